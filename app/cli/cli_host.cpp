#include "app/cli/cli_host.h"

#include <algorithm>
#include <cctype>

#include "app/cli/answer_line.h"
#include "app/cli/interrupt.h"
#include "app/cli/standard_input.h"
#include "app/cli/utf8_path.h"
#include "update/image.h"

namespace kavrix::cli {
namespace {

constexpr int ANSWER_POLL_MS = 100;
// An answer is a word; a line longer than this (stdin from /dev/zero, a
// stray file) is no, and reading stops there.
constexpr std::size_t MAX_ANSWER_BYTES = 4096;

std::string Trimmed(const std::string& text) {
  // The unsigned char parameter matters: isspace is undefined for negative values, which UTF-8
  // bytes can give as plain char.
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  auto begin = std::find_if(text.begin(), text.end(), notSpace);
  // base() of the reverse hit lies one past the last non-space character. For blank text begin is
  // at the end and end at the start, hence the comparison below.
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

// The image's name (the engine's texts name the file, not its folder) as
// text output shows it, wherever it occurs in text.
std::string WithNameShown(const std::string& text, const std::filesystem::path& image) {
  const std::string name = Utf8(image.filename());
  if (name.empty() || !HasControlCharacters(name)) return text;
  const std::string shown = ShownName(name);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, from)) {
    out.append(text, from, at - from);
    out += shown;
    from = at + name.size();
  }
  return out + text.substr(from);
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
    // An answer without an end (stdin from /dev/zero) is cut off: it
    // counts as no.
    if (answers.Pending() > MAX_ANSWER_BYTES) {
      m_answerTooLong = true;
      return answers.End();
    }
  }
}

int CliHost::ShowPrompt(const std::string& text, int mode) {
  if (mode != PROMPT_OKCANCEL) {
    m_console.Message(WithNameShown(text, m_options.image), "prompt");
    return IDOK;
  }
  nlohmann::json question = {{"event", "prompt"}, {"mode", "okcancel"}, {"text", text}};
  {
    std::lock_guard lock(m_labelMutex);
    if (m_versions) {
      const auto [receiver, image] = *m_versions;
      question["receiverVersion"] = DeviceVersionText(receiver);
      question["imageVersion"] = ImageVersionText(image);
      const std::optional<VersionChange> change = CompareWithReceiver(image, receiver);
      question["change"] = change ? nlohmann::json(VersionChangeName(*change)) : nlohmann::json();
    }
  }
  m_console.Event(question);
  // A signal that came before the answer is the answer: no, whatever
  // --yes says (the update must not start after the user asked to stop).
  if (m_closed.load() || Interrupted()) {
    m_console.Event({{"event", "answer"}, {"confirmed", false}, {"by", "interrupted"}});
    return IDCANCEL;
  }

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
    } else if (m_answerTooLong) {
      m_console.Message("The answer is longer than " + std::to_string(MAX_ANSWER_BYTES) +
                            " bytes: taken as no.",
                        "warning");
      by = "stdin";
    } else {
      yes = IsYes(*answer);
      by = "stdin";
    }
  }
  // A signal while the question was open (or while --yes answered it)
  // still wins: nothing is confirmed once the user asked to stop.
  if (yes && (Interrupted() || m_closed.load())) {
    yes = false;
    by = "interrupted";
  }
  m_console.Event({{"event", "answer"}, {"confirmed", yes}, {"by", by}});
  if (yes) m_confirmed.store(true);
  return yes ? IDOK : IDCANCEL;
}

void CliHost::ShowMessageBox(const std::string& text, const std::string& /*caption*/) {
  m_console.Message(WithNameShown(text, m_options.image), "message");
}

std::optional<std::filesystem::path> CliHost::ChooseImageFile(
    const std::string& /*filter*/, const std::filesystem::path& /*initialDirectory*/,
    const std::string& /*initialName*/) {
  if (m_closed.load()) return std::nullopt;
  return m_options.image;
}

void CliHost::OnOutcome(UpdateOutcome outcome) { m_outcome.store(outcome); }

void CliHost::Close() { m_closed.store(true); }

void CliHost::SetVersions(std::uint32_t receiverWord, std::uint32_t imageVersion) {
  std::lock_guard lock(m_labelMutex);
  m_versions = std::make_pair(receiverWord, imageVersion);
}

}  // namespace kavrix::cli
