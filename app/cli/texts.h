// Texts the CLI builds from what happened, kept apart so that their
// layout can be checked without running a command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrix::cli {

// path as one shell word: unchanged when it holds only characters no
// shell treats specially, else in single quotes (a quote inside becomes '\''),
// and with control characters in $'...' with ShownName's escapes.
std::string ShellQuoted(const std::string& path);

// The command that runs the same update again, pasted into a shell as it
// is: the --simulate plan (so practice never turns into a run against a
// real receiver) and the --device a run was given are kept.
// simulate: the plan when --simulate was given ("" for the option alone).
std::string RerunCommand(const std::optional<std::string>& simulate, const std::string& device,
                         const std::string& imagePath);

// Why the update needs running again: it was interrupted, or it failed
// after the receiver had begun taking the image.
enum class RecoveryCause { Interrupted, Failed };

// What to do after an update ended halfway: the cause, the guide's first
// two steps (guideText, in the user's language), then rerunCommand, or the
// window's "USB_Update" button. The first line is one sentence of any
// length: WrapToColumns fits the text to the terminal it is shown on.
std::string RecoveryText(RecoveryCause cause, const std::string& guideText,
                         const std::string& rerunCommand);

// The columns a line takes on a terminal: CJK characters take two.
std::size_t TextColumns(std::string_view line);

// text with every line longer than columns - 1 broken at spaces (and
// between CJK characters), never inside a word: a word wider than the
// terminal keeps a line of its own. A broken line goes on under where its
// text began: under an option's description in help, after a step's
// number ("1. "), or at its own indent. unbroken, where it occurs, is
// kept whole as one word (a command to paste back into a shell: the
// terminal may show it on two rows, but a copy of it is one line).
// columns <= 0: text unchanged.
std::string WrapToColumns(const std::string& text, int columns, std::string_view unbroken = {});

// The receiver ended the update (its completion notice) before the whole
// section was sent: "The receiver reported completion after 96 of 65,536
// bytes." Empty when sent reached total.
std::string EarlyCompletionText(std::uint32_t sent, std::uint32_t total);

}  // namespace kavrix::cli
