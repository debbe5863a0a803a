// Texts the CLI builds from what happened, kept apart so that their
// layout can be checked without running a command.
#pragma once

#include <cstdint>
#include <string>

namespace kavrix::cli {

// path as one shell word: unchanged when it holds only characters no
// shell treats specially, else in single quotes (a quote inside becomes '\''),
// and with control characters in $'...' with ShownName's escapes.
std::string ShellQuoted(const std::string& path);

// What to do after an update was stopped halfway: the guide's first two
// steps (guideText, in the user's language), then running this program on
// the same image again, or the window's "USB_Update" button. Lines are
// kept short, so a terminal and a pipe show the same layout.
std::string RecoveryText(const std::string& guideText, const std::string& imagePath);

// The receiver ended the update (its completion notice) before the whole
// section was sent: "The receiver reported completion after 96 of 65,536
// bytes." Empty when sent reached total.
std::string EarlyCompletionText(std::uint32_t sent, std::uint32_t total);

}  // namespace kavrix::cli
