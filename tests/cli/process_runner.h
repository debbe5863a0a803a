// Runs a program as a child process with given arguments, environment and
// standard input, and collects its exit status and both output streams.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kavrix::testing {

struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;
  // Set (NAME=value) or removed (NAME) on top of this process's environment.
  std::vector<std::string> env;
  std::string stdinText;
  bool closeStdin = true;  // false: stdin stays open (and empty) until the child ends
  // When given, checked against stdout and stderr as they grow; the first
  // time it says true, signalToSend is sent to the child.
  std::function<bool(const std::string& outSoFar, const std::string& errSoFar)> signalWhen;
  int signalToSend = 0;  // 0: none, only stdinAfterSignal
  // With closeStdin false: typed into stdin (which is then closed) at the
  // moment signalWhen says true.
  std::string stdinAfterSignal{};
  // When not 0: the signal is sent once more if the child is still running
  // this long after the first (a user who presses Ctrl-C again). For
  // ThreadSanitizer builds, whose own signal handling can swallow a signal
  // that comes while a thread waits on a condition variable.
  std::chrono::milliseconds resignalAfter{0};
  // When not 0, the reading end of stdout is closed once this many bytes
  // have come (a reader that went away).
  std::size_t closeStdoutAfter = 0;
  std::chrono::seconds limit{90};  // the child is killed beyond this
};

struct ProcessResult {
  int exitCode = -1;     // -1 when it did not exit normally
  int termSignal = 0;    // the signal that ended it, if any
  bool killedAtLimit = false;
  bool signalSent = false;
  bool resignalled = false;  // see resignalAfter
  std::string out;
  std::string err;
};

ProcessResult RunProcess(const ProcessSpec& spec);

// The same with a pseudo-terminal as stdin, stdout and stderr: everything
// the child writes lands in out; stdinText is typed once the child has
// written promptBeforeInput (at once when that is empty). closeStdin and
// signalWhen are not used.
ProcessResult RunInTerminal(const ProcessSpec& spec, const std::string& promptBeforeInput);

// ProcessSpec::env for English texts, whatever the machine's locale.
inline const std::vector<std::string> ENGLISH = {"LANG=C", "LC_ALL", "LC_MESSAGES"};

// A whole file's bytes ("" when it cannot be read).
std::string ReadText(const std::filesystem::path& path);

}  // namespace kavrix::testing
