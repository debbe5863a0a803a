// Standard input on Windows, by what the handle is: a console is waited
// on and read in its line mode (the answer comes once Enter is pressed),
// a whole line at a time: what one read leaves of a line stays in the
// console's own buffer, where no wait sees it, so reading it a byte at a
// time would wait for the next key before handing over the rest; a
// pipe is asked how much it holds (PeekNamedPipe) before it is read, so no
// read ever blocks; a file is read directly.
#include "app/cli/standard_input.h"

#include <windows.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace kavrix::cli {
namespace {

// How often a pipe is asked again while it is empty.
constexpr DWORD kPipePollMs = 10;

InputRead ReadOne(HANDLE in, char& byte) {
  DWORD n = 0;
  if (!ReadFile(in, &byte, 1, &n, nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return InputRead::End;
    if (err == ERROR_OPERATION_ABORTED) return InputRead::Timeout;  // Ctrl-C in a console read
    return InputRead::Failed;
  }
  return n == 1 ? InputRead::Byte : InputRead::End;
}

// True when the console holds a key press; other input events (focus,
// mouse, key releases, resizes) are taken out of the way.
bool ConsoleHasKey(HANDLE in) {
  for (;;) {
    INPUT_RECORD record;
    DWORD n = 0;
    if (!PeekConsoleInputW(in, &record, 1, &n) || n == 0) return false;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return true;
    ReadConsoleInputW(in, &record, 1, &n);
  }
}

// The rest of the console line last read, handed out a byte at a time.
struct ConsoleLine {
  std::mutex mutex;
  std::string bytes;
  std::size_t next = 0;
};

ConsoleLine& PendingConsoleLine() {
  static ConsoleLine line;
  return line;
}

// Reads what the console's line mode hands over (up to the end of the
// line, CR LF included) and returns its first byte.
InputRead ReadConsoleLine(HANDLE in, char& byte) {
  char buffer[512];
  DWORD n = 0;
  if (!ReadFile(in, buffer, sizeof buffer, &n, nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return InputRead::End;
    if (err == ERROR_OPERATION_ABORTED) return InputRead::Timeout;  // Ctrl-C in a console read
    return InputRead::Failed;
  }
  if (n == 0) return InputRead::End;
  ConsoleLine& line = PendingConsoleLine();
  std::lock_guard lock(line.mutex);
  line.bytes.assign(buffer + 1, buffer + n);
  line.next = 0;
  byte = buffer[0];
  return InputRead::Byte;
}

bool TakePendingByte(char& byte) {
  ConsoleLine& line = PendingConsoleLine();
  std::lock_guard lock(line.mutex);
  if (line.next >= line.bytes.size()) return false;
  byte = line.bytes[line.next++];
  return true;
}

}  // namespace

InputRead ReadInputByte(char& byte, int timeoutMs) {
  if (TakePendingByte(byte)) return InputRead::Byte;
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return InputRead::End;
  switch (GetFileType(in)) {
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      if (!GetConsoleMode(in, &mode)) return ReadOne(in, byte);  // e.g. NUL
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return InputRead::Timeout;
        if (WaitForSingleObject(in, static_cast<DWORD>(left.count())) != WAIT_OBJECT_0) {
          return InputRead::Timeout;
        }
        if (ConsoleHasKey(in)) return ReadConsoleLine(in, byte);
      }
    }
    case FILE_TYPE_PIPE: {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) {
          const DWORD err = GetLastError();
          if (err == ERROR_BROKEN_PIPE) return InputRead::End;
          // A pipe that cannot be asked (wine's pipes from the host say
          // ERROR_NOT_SUPPORTED) is read directly; that read waits.
          if (err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION) return ReadOne(in, byte);
          return InputRead::Failed;
        }
        if (available > 0) return ReadOne(in, byte);
        if (std::chrono::steady_clock::now() >= deadline) return InputRead::Timeout;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPipePollMs));
      }
    }
    default:
      return ReadOne(in, byte);
  }
}

bool InputIsTerminal() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return GetFileType(in) == FILE_TYPE_CHAR && GetConsoleMode(in, &mode) != FALSE;
}

}  // namespace kavrix::cli
