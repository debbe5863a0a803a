// The terminal on Windows: a console window. Its width is the visible part
// of the screen buffer (GetConsoleScreenBufferInfo); a resize is noticed
// when the width asked for differs from the width seen before.
#include "app/cli/terminal.h"

#include <windows.h>

#include <atomic>

namespace kavrix::cli {
namespace {

std::atomic<std::uint32_t> resizeCount{0};
std::atomic<int> lastColumns{-1};
std::atomic<bool> watching{false};

HANDLE Handle(StdStream stream) {
  return GetStdHandle(stream == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

int VisibleColumns(HANDLE h) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(h, &info)) return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? columns : 0;
}

}  // namespace

bool IsTerminal(StdStream stream) {
  const HANDLE h = Handle(stream);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR &&
         GetConsoleMode(h, &mode) != FALSE;
}

int TerminalColumns(StdStream stream) {
  const int columns = VisibleColumns(Handle(stream));
  if (watching.load()) lastColumns.store(columns);
  return columns;
}

// The program switches its console to control sequences when it starts
// (ENABLE_VIRTUAL_TERMINAL_PROCESSING); a console that refused stays without.
bool TerminalTakesControlSequences(StdStream stream) {
  DWORD mode = 0;
  return GetConsoleMode(Handle(stream), &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void WatchTerminalResize() {
  lastColumns.store(VisibleColumns(GetStdHandle(STD_ERROR_HANDLE)));
  watching.store(true);
}

// The console tells of a resize only to a reader of its input; asking for
// the width is cheap, so the count is brought up to date here.
std::uint32_t TerminalResizeCount() {
  if (watching.load()) {
    const int now = VisibleColumns(GetStdHandle(STD_ERROR_HANDLE));
    if (now != lastColumns.exchange(now)) resizeCount.fetch_add(1);
  }
  return resizeCount.load();
}

}  // namespace kavrix::cli
