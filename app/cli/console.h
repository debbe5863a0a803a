// The terminal side of the CLI: messages and progress on stderr, results
// and JSON events on stdout. Thread-safe: the update worker, the listener
// and the main thread write through one Console.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavrix::cli {

struct ConsoleOptions {
  bool json = false;          // results and events as JSON lines on stdout
  bool stderrIsTty = false;   // progress as a bar redrawn in place
  bool verbose = false;       // --verbose: Detail lines are shown too
};

// The progress line drawn in place on a terminal of the given width (0:
// unknown, taken as 80). It never reaches the last column, so it cannot
// wrap: a bar with percent and bytes when there is room, a bar with the
// percent when not, and the percent alone on very narrow terminals.
std::string ProgressBarLine(int position, std::uint32_t bytesSent, std::uint32_t total, int columns);

class Console {
 public:
  explicit Console(ConsoleOptions options);
  ~Console();  // ends a progress bar that is still drawn
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  bool Json() const { return m_options.json; }

  // Why a write to stdout failed, once one has (the first failure's
  // reason, e.g. "No space left on device"); empty while none has. Results
  // on stdout that are lost make the run fail (EXIT_OUTPUT_LOST).
  std::string StdoutLost() const;

  // A message for the user on stderr (ended with a newline; CR LF pairs
  // become LF; on a terminal, lines are broken between words to fit it,
  // where they were not already laid out for it). In JSON mode it is also sent as {"event":"message"}.
  // fitted: the text is already laid out for the terminal (and may hold a
  // line that must stay whole), so it is written as it is.
  void Message(const std::string& text, const std::string& kind = "info", bool fitted = false);

  // A message only --verbose shows: what the tool did on the side (kind
  // "detail" in JSON mode).
  void Detail(const std::string& text);

  // A line of the command's result on stdout (plain mode only; on a
  // terminal, broken between words to fit it).
  void Result(const std::string& line);

  // A line on stderr only, never as an event (with --json, the human form
  // of a result that stdout carries as JSON).
  void Note(const std::string& line);

  // One JSON object as one line on stdout (JSON mode only). A "result"
  // event is held instead: the run has exactly one, written last by
  // WriteResult (a later one replaces an earlier one).
  void Event(const nlohmann::json& event);

  // Ends the run's output: in JSON mode the result held (or, when the
  // command held none, one of its own) as the last line on stdout, with
  // "exit" the process's exit code and "outcome" from ResultOutcomes().
  void WriteResult(int exitCode, const std::string& command);
  // A replay went another way than its recording: the result's outcome
  // says so, whatever the command made of the run.
  void MarkReplayDiffers();

  // Shows the transfer's progress: on a TTY a bar that fits the terminal's
  // width (ProgressBarLine), redrawn in place and again when the terminal
  // is resized (on a fresh line when it became narrower than the bar drawn);
  // otherwise one line each time another 10 % is reached.
  // In JSON mode one event per change of the percentage instead.
  // A position of 0 after progress was shown ends the bar (the session
  // resets it when a transfer ends).
  void Progress(int position, std::uint32_t bytesSent, std::uint32_t total);

  // Writes text to stderr as it is (a question without its newline).
  void Ask(const std::string& text);
  // Tells the console that the cursor is at the start of a line again
  // (after the user typed an answer).
  void AnswerTaken();

 private:
  void EndBarLocked();
  // text laid out for the terminal's width when stderr is one.
  std::string FittedLocked(const std::string& text);
  void WriteErr(const std::string& text);
  void WriteOut(const std::string& text);

  ConsoleOptions m_options;
  mutable std::mutex m_mutex;
  std::string m_stdoutLost;     // see StdoutLost()
  bool m_barDrawn = false;      // a bar line stands unfinished on stderr
  int m_lastPosition = -1;      // last position drawn or sent
  int m_lastDecile = 0;         // last 10 % step printed (non-TTY)
  int m_columns = -1;           // terminal width; -1 until asked
  std::size_t m_barLength = 0;  // columns of the bar line last drawn
  std::uint32_t m_resizeSeen = 0;
  int m_stdoutColumns = 0;  // stdout's terminal width when it is one, else 0
  int m_textColumns = -1;  // the width messages are laid out for; -1 until asked
  std::uint32_t m_textResizeSeen = 0;
  std::chrono::steady_clock::time_point m_lastDraw{};
  std::optional<nlohmann::json> m_result;  // held for WriteResult
  bool m_replayDiffers = false;
};

// Every "outcome" a result can carry.
const std::vector<std::string>& ResultOutcomes();

// The outcome a run that ended with this exit code reports when its
// command told none: success, failed, usage, no-receiver, cancelled or
// stopped.
std::string OutcomeForExit(int exitCode);

// Text for the terminal: CR LF and lone CR become LF.
std::string NormaliseNewlines(const std::string& text);

// A name from outside (a file name, a device path, an error text that
// holds one) as text output shows it: every control character (C0, DEL,
// and C1 in UTF-8) is written as a C escape, \t, \n and \r by name and
// any other byte as \ and three octal digits ("\033"), so a name cannot
// move the cursor, end a line or send a terminal a command. JSON carries
// names as they are, escaped the JSON way (JsonLine).
std::string ShownName(const std::string& name);

// Whether ShownName would change name.
bool HasControlCharacters(const std::string& name);

// "65,536" style digit grouping.
std::string GroupDigits(std::uint64_t value);

// JSON text for one line, safe for any bytes (invalid UTF-8 is replaced).
std::string JsonLine(const nlohmann::json& value);

}  // namespace kavrix::cli
