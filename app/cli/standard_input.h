// Standard input for the confirmation question, a byte at a time with a
// bound on each wait, so the waiting thread can notice Ctrl-C. One
// implementation per platform (standard_input_posix.cpp, _win32.cpp).
#pragma once

namespace kavrix::cli {

enum class InputRead {
  Byte,     // one byte was read
  Timeout,  // nothing within the time asked for
  End,      // end of input
  Failed,   // input cannot be read
};

// Waits up to timeoutMs for one byte of standard input.
InputRead ReadInputByte(char& byte, int timeoutMs);

// True when standard input is a terminal (a console on Windows).
bool InputIsTerminal();

}  // namespace kavrix::cli
