#include "app/cli/cli_host.h"

#include <algorithm>
#include <cctype>

#include "app/cli/answer_line.h"
#include "app/cli/interrupt.h"
#include "app/cli/standard_input.h"

namespace kavrix::cli {
namespace {

constexpr int ANSWER_POLL_MS = 100;

std::string Trimmed(const std::string& text) {
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  auto begin = std::find_if(text.begin(), text.end(), notSpace);
  auto end = std::find_if(text.rbegin(), text.rend(), notSpace).base();
  return begin < end ? std::string(begin, end) : std::string();
}

// Standard input is one stream for the whole run: a CR LF split across
// two questions (update --all asks once per receiver) is still one end of line.
AnswerLine& StandardInputAnswers() {
  static AnswerLine answers;
  return answers;
}

bool IsYes(const std::string& answer) {
  std::string lower = Trimmed(answer);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "y" || lower == "yes";
}

}  // namespace

CliHost::CliHost(Console& console, HostOptions options)
    : m_console(console), m_options(std::move(options)) {}

void CliHost::EnableUpdate(bool /*enable*/) {}

void CliHost::ShowVersion(bool /*present*/) {}

void CliHost::SetVersionLabel(const std::string& text) {
  std::lock_guard lock(m_labelMutex);
  m_versionLabel = text;
}

std::string CliHost::VersionLabel() const {
  std::lock_guard lock(m_labelMutex);
  return m_versionLabel;
}

void CliHost::SetProgress(int position, std::uint32_t bytesSent, std::uint32_t total) {
  m_console.Progress(position, bytesSent, total);
}

std::optional<std::string> CliHost::ReadAnswerLine() {
  AnswerLine& answers = StandardInputAnswers();
  for (;;) {
    if (m_closed.load() || Interrupted()) return std::nullopt;
    char c = 0;
    switch (ReadInputByte(c, ANSWER_POLL_MS)) {
      case InputRead::Timeout:
        continue;
      case InputRead::Failed:
        return std::nullopt;
      case InputRead::End:
        return answers.End();
      case InputRead::Byte:
        break;
    }
    if (std::optional<std::string> answer = answers.Take(c)) return answer;
  }
}

int CliHost::ShowPrompt(const std::string& text, int mode) {
  if (mode != PROMPT_OKCANCEL) {
    m_console.Message(text, "prompt");
    return IDOK;
  }
  m_console.Event({{"event", "prompt"}, {"mode", "okcancel"}, {"text", text}});
  if (m_closed.load()) return IDCANCEL;

  bool yes = false;
  std::string by;
  if (m_options.assumeYes) {
    m_console.Message(text + " (confirmed by --yes)", "prompt");
    yes = true;
    by = "--yes";
  } else {
    // The question's text is in the user's language, the tool's own words
    // are English: each keeps a line of its own.
    m_console.Ask(text + "\nContinue? [y/N] ");
    const std::optional<std::string> answer = ReadAnswerLine();
    m_console.AnswerTaken();
    // A typed answer ends its line on a terminal; a piped one does not.
    if (!answer || !InputIsTerminal()) m_console.Ask("\n");
    if (!answer) {
      by = Interrupted() || m_closed.load() ? "interrupted" : "end-of-input";
    } else {
      yes = IsYes(*answer);
      by = "stdin";
    }
  }
  m_console.Event({{"event", "answer"}, {"confirmed", yes}, {"by", by}});
  if (yes) m_confirmed.store(true);
  return yes ? IDOK : IDCANCEL;
}

void CliHost::ShowMessageBox(const std::string& text, const std::string& /*caption*/) {
  m_console.Message(text, "message");
}

std::optional<std::filesystem::path> CliHost::ChooseImageFile(
    const std::string& /*filter*/, const std::filesystem::path& /*initialDirectory*/,
    const std::string& /*initialName*/) {
  if (m_closed.load()) return std::nullopt;
  return m_options.image;
}

void CliHost::OnOutcome(UpdateOutcome outcome) { m_outcome.store(outcome); }

void CliHost::Close() { m_closed.store(true); }

}  // namespace kavrix::cli
