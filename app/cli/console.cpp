#include "app/cli/console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/cli/terminal.h"
#include "app/cli/texts.h"

namespace kavrix::cli {
namespace {

constexpr int BAR_MAX = 40;          // the bar's cells at most
constexpr int BAR_MIN = 10;          // fewer than this and the bar is left out
constexpr int ASSUMED_COLUMNS = 80;  // a terminal that does not tell its width
constexpr auto BAR_REDRAW_INTERVAL = std::chrono::milliseconds(100);

// 0 when all of text was written, else the errno of the failure.
int WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno != 0 ? errno : EIO;  // a closed terminal or pipe, a full disk
    }
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

std::string BytesText(std::uint32_t sent, std::uint32_t total) {
  return GroupDigits(sent) + " / " + GroupDigits(total) + " bytes";
}

std::string PercentText(int position) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%3d %%", position);
  return buf;
}

}  // namespace

int OutputColumns(StdStream stream) {
  const int columns = IsTerminal(stream) ? TerminalColumns(stream) : 0;
  return columns > 0 ? columns : ASSUMED_COLUMNS;
}

std::string NormaliseNewlines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

// The byte as a C escape: \t, \n and \r by name, any other as three octal
// digits (\033).
void AppendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                         static_cast<char>('0' + (c & 7))};
  out.append(digits, sizeof digits);
}

// The length of the control character at name[i]: 1 for C0 and DEL, 2 for
// a C1 control in UTF-8 (U+0080..U+009F, CSI among them), else 0.
std::size_t ControlAt(const std::string& name, std::size_t i) {
  const auto c = static_cast<unsigned char>(name[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < name.size()) {
    const auto next = static_cast<unsigned char>(name[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

}  // namespace

bool HasControlCharacters(const std::string& name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ControlAt(name, i) != 0) return true;
  }
  return false;
}

std::string ShownName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const std::size_t n = ControlAt(name, i);
    if (n == 0) {
      out += name[i];
      continue;
    }
    for (std::size_t k = 0; k < n; ++k) AppendEscaped(out, static_cast<unsigned char>(name[i + k]));
    i += n - 1;
  }
  return out;
}

std::string GroupDigits(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string JsonLine(const nlohmann::json& value) {
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The dump escapes C0 controls; DEL and the C1 controls (which a
  // terminal may take as commands) are escaped here too. Outside strings
  // JSON text is plain ASCII, so any of them is inside a string.
  std::string out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t n = ControlAt(text, i);
    if (n == 0) {
      out += text[i];
      continue;
    }
    const unsigned code = n == 1 ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(text[i + 1]);
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", code);
    out += escape;
    i += n - 1;
  }
  return out + "\n";
}

std::string ProgressBarLine(int position, std::uint32_t bytesSent, std::uint32_t total,
                            int columns) {
  position = std::clamp(position, 0, 100);
  // The last column is left free: writing there makes some terminals wrap.
  const int room = (columns > 0 ? columns : ASSUMED_COLUMNS) - 1;
  const std::string percent = PercentText(position);
  const std::string bytes = "  " + BytesText(std::min(bytesSent, total), total);
  // Laid out for the widest the bytes get, so the bar keeps its length.
  const int widestBytes = static_cast<int>(BytesText(total, total).size()) + 2;
  const int percentWidth = static_cast<int>(percent.size());

  const auto bar = [&](int cells) {
    const int filled = position * cells / 100;
    std::string text = "[";
    text.append(static_cast<std::size_t>(filled), '#');
    text.append(static_cast<std::size_t>(cells - filled), '-');
    return text + "] ";
  };
  const int withBytes = room - 3 - percentWidth - widestBytes;
  if (withBytes >= BAR_MIN) return bar(std::min(withBytes, BAR_MAX)) + percent + bytes;
  const int withPercent = room - 3 - percentWidth;
  if (withPercent >= BAR_MIN) return bar(std::min(withPercent, BAR_MAX)) + percent;
  return percent;
}

Console::Console(ConsoleOptions options)
    : m_options(options), m_stdoutColumns(IsTerminal(StdStream::Out) ? TerminalColumns(StdStream::Out) : 0) {
  if (m_options.stderrIsTty && !m_options.json) WatchTerminalResize();
}

Console::~Console() {
  std::lock_guard lock(m_mutex);
  EndBarLocked();
}

// Nothing is left to tell a failure on stderr to.
void Console::WriteErr(const std::string& text) { WriteAll(STDERR_FILENO, text); }

void Console::WriteOut(const std::string& text) {
  const int error = WriteAll(STDOUT_FILENO, text);
  if (error != 0 && m_stdoutLost.empty()) m_stdoutLost = std::strerror(error);
}

std::string Console::StdoutLost() const {
  std::lock_guard lock(m_mutex);
  return m_stdoutLost;
}

void Console::EndBarLocked() {
  if (m_barDrawn) {
    WriteErr("\n");
    m_barDrawn = false;
  }
}

void Console::Message(const std::string& text, const std::string& kind, bool fitted) {
  std::lock_guard lock(m_mutex);
  EndBarLocked();
  std::string shown = NormaliseNewlines(text);
  if (shown.empty() || shown.back() != '\n') shown += '\n';
  WriteErr(fitted ? shown : FittedLocked(shown));
  if (m_options.json) {
    WriteOut(JsonLine({{"event", "message"}, {"kind", kind}, {"text", text}}));
  }
}

void Console::Detail(const std::string& text) {
  if (m_options.verbose) Message(text, "detail");
}

void Console::Result(const std::string& line) {
  if (m_options.json) return;
  std::lock_guard lock(m_mutex);
  // Laid out for a terminal only: a pipe gets the line as it is, for scripts.
  if (m_stdoutColumns > 0) {
    WriteOut(WrapToColumns(line, m_stdoutColumns) + "\n");
  } else {
    WriteOut(line + "\n");
  }
}

void Console::Note(const std::string& line) {
  std::lock_guard lock(m_mutex);
  EndBarLocked();
  WriteErr(FittedLocked(NormaliseNewlines(line) + "\n"));
}

std::string Console::FittedLocked(const std::string& text) {
  if (!m_options.stderrIsTty) return text;
  // Asked apart from the bar's width, whose resize handling is its own.
  if (m_textColumns < 0 || TerminalResizeCount() != m_textResizeSeen) {
    m_textResizeSeen = TerminalResizeCount();
    m_textColumns = TerminalColumns(StdStream::Err);
  }
  return WrapToColumns(text, m_textColumns);
}

void Console::Event(const nlohmann::json& event) {
  std::lock_guard lock(m_mutex);
  if (event.is_object() && event.value("event", "") == "result") {
    m_result = event;
    return;
  }
  if (!m_options.json) return;
  WriteOut(JsonLine(event));
}

void Console::WriteResult(int exitCode, const std::string& command) {
  std::lock_guard lock(m_mutex);
  nlohmann::json result = m_result.value_or(nlohmann::json::object());
  m_result.reset();
  if (!m_options.json) return;
  result["event"] = "result";
  if (!result.contains("command")) result["command"] = command;
  result["exit"] = exitCode;
  const std::string outcome = result.value("outcome", "");
  const std::vector<std::string>& known = ResultOutcomes();
  if (m_replayDiffers) {
    result["outcome"] = "replay-differs";
  } else if (std::find(known.begin(), known.end(), outcome) == known.end() ||
             (exitCode == 0) != (outcome == "success")) {
    // An outcome the command did not tell, or one that does not go with
    // the exit code (a replay that differed, a failure after a success).
    result["outcome"] = OutcomeForExit(exitCode);
  }
  WriteOut(JsonLine(result));
}

void Console::MarkReplayDiffers() {
  std::lock_guard lock(m_mutex);
  m_replayDiffers = true;
}

const std::vector<std::string>& ResultOutcomes() {
  static const std::vector<std::string> outcomes = {
      // Every command.
      "success", "failed", "usage", "no-receiver", "stopped",
      // update: the receiver's or the image's part.
      "cancelled", "refused", "rejected", "invalid-image", "open-error", "short-image",
      "device-gone", "silence", "write-failed", "ended-before-start", "no-drive", "copy-failed",
      "not-taken",
      // the run's own output could not be written (exit 5).
      "output-lost",
      // --help and --version with --json.
      "help", "version",
      // a replay that went another way than its recording.
      "replay-differs"};
  return outcomes;
}

std::string OutcomeForExit(int exitCode) {
  switch (exitCode) {
    case 0: return "success";
    case 2: return "usage";
    case 3: return "no-receiver";
    case 4: return "cancelled";
    case 5: return "output-lost";
    default: return exitCode >= 128 ? "stopped" : "failed";
  }
}

void Console::Ask(const std::string& text) {
  std::lock_guard lock(m_mutex);
  EndBarLocked();
  WriteErr(NormaliseNewlines(text));
}

void Console::AnswerTaken() {
  std::lock_guard lock(m_mutex);
  m_barDrawn = false;
}

void Console::Progress(int position, std::uint32_t bytesSent, std::uint32_t total) {
  position = std::clamp(position, 0, 100);
  std::lock_guard lock(m_mutex);

  if (position == 0 && m_lastPosition > 0) {
    // The session resets the bar when a transfer has ended.
    EndBarLocked();
    m_lastPosition = 0;
    m_lastDecile = 0;
    return;
  }

  // The last chunk is read whole and may carry bytes from behind the
  // section; the section's share is what is shown and sent.
  bytesSent = std::min(bytesSent, total);
  if (m_options.json) {
    if (position != m_lastPosition) {
      m_lastPosition = position;
      WriteOut(JsonLine({{"event", "progress"},
                         {"percent", position},
                         {"bytes", bytesSent},
                         {"total", total}}));
    }
    return;
  }

  if (m_options.stderrIsTty) {
    // Only the bar looks at the clock; lines and JSON follow the position.
    const auto now = std::chrono::steady_clock::now();
    const std::uint32_t resizes = TerminalResizeCount();
    const bool resized = m_columns < 0 || resizes != m_resizeSeen;
    if (resized) {
      m_resizeSeen = resizes;
      m_columns = TerminalColumns(StdStream::Err);
      // A line drawn wider than the terminal now is has been wrapped (or
      // cut) by it; going back to the start of the line would then leave
      // part of it standing. The bar goes on on a line of its own.
      if (m_barDrawn && m_columns > 0 && m_barLength >= static_cast<std::size_t>(m_columns)) {
        WriteErr("\n");
      }
    }
    if (!resized && position == m_lastPosition && now - m_lastDraw < BAR_REDRAW_INTERVAL) return;
    m_lastPosition = position;
    m_lastDraw = now;
    const std::string bar = ProgressBarLine(position, bytesSent, total, m_columns);
    // What stood behind the bar's end is erased; a console without control
    // sequences gets blanks over the longer line drawn before.
    const std::string erase = TerminalTakesControlSequences(StdStream::Err)
                                  ? std::string("\x1b[K")
                                  : std::string(m_barLength > bar.size() ? m_barLength - bar.size() : 0, ' ');
    WriteErr("\r" + bar + erase);
    m_barDrawn = true;
    m_barLength = bar.size();
    return;
  }

  m_lastPosition = position;
  const int decile = position / 10;
  if (decile > m_lastDecile) {
    m_lastDecile = decile;
    WriteErr("Progress: " + PercentText(position) + "  (" + BytesText(bytesSent, total) + ")\n");
  }
}

}  // namespace kavrix::cli
