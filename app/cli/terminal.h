// The terminal the CLI draws on: whether a standard stream is one, how
// wide it is, and whether it was resized. One implementation per platform
// (terminal_posix.cpp, terminal_win32.cpp); nothing here blocks.
#pragma once

#include <cstdint>

namespace kavrix::cli {

enum class StdStream { Out, Err };

// True when the stream writes to a terminal (a console window on Windows).
bool IsTerminal(StdStream stream);

// The width in columns of the terminal the stream writes to; 0 when the
// stream is not a terminal or the terminal does not tell its size.
int TerminalColumns(StdStream stream);

// The width text written to the stream is laid out for: the terminal's,
// or 80 columns when it is not a terminal or does not tell.
int OutputColumns(StdStream stream);

// True when the terminal acts on control sequences (erase to the end of the
// line); a Windows console that cannot be switched to them does not.
bool TerminalTakesControlSequences(StdStream stream);

// Starts noticing resizes of the terminal (SIGWINCH on POSIX). Safe to call
// more than once and from any thread; never changes how other signals are
// handled.
void WatchTerminalResize();

// A number that changes each time the terminal was resized after
// WatchTerminalResize; compare it with the last value seen to know whether
// TerminalColumns must be asked again. Safe to call from any thread.
std::uint32_t TerminalResizeCount();

}  // namespace kavrix::cli
