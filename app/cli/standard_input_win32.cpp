// Standard input on Windows, by what the handle is: a console is waited
// on and read in its line mode (the answer comes once Enter is pressed); a
// pipe is asked how much it holds (PeekNamedPipe) before it is read, so no
// read ever blocks; a file is read directly.
#include "app/cli/standard_input.h"

#include <windows.h>

#include <chrono>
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

}  // namespace

InputRead ReadInputByte(char& byte, int timeoutMs) {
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
        if (ConsoleHasKey(in)) return ReadOne(in, byte);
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
