// Standard input on POSIX: poll() for the bounded wait, read() for the byte.
#include "app/cli/standard_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kavrix::cli {

InputRead ReadInputByte(char& byte, int timeoutMs) {
  for (;;) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) return InputRead::Timeout;  // the caller looks at the signal
      return InputRead::Failed;
    }
    if (ready == 0) return InputRead::Timeout;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 1) return InputRead::Byte;
    if (n == 0) return InputRead::End;
    if (errno == EINTR || errno == EAGAIN) return InputRead::Timeout;
    return InputRead::Failed;
  }
}

bool InputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace kavrix::cli
