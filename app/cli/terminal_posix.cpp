// The terminal on POSIX systems: isatty, TIOCGWINSZ and SIGWINCH.
#include "app/cli/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>

namespace kavrix::cli {
namespace {

// The signal handler adds to this count, and a handler must not take a lock that the interrupted
// thread may hold.
std::atomic<std::uint32_t> resizeCount{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the handler needs a lock-free counter");

// Relaxed order is enough, since the count guards no other data.
extern "C" void OnWindowChange(int /*signo*/) { resizeCount.fetch_add(1, std::memory_order_relaxed); }

int Descriptor(StdStream stream) { return stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

bool IsTerminal(StdStream stream) { return ::isatty(Descriptor(stream)) == 1; }

int TerminalColumns(StdStream stream) {
  winsize size{};
  // The call fails when the stream is a file or a pipe, so 0 stands for an unknown width.
  if (::ioctl(Descriptor(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool TerminalTakesControlSequences(StdStream stream) { return IsTerminal(stream); }

void WatchTerminalResize() {
  static std::once_flag once;
  // Later calls find the flag set and leave the installed handler alone.
  std::call_once(once, [] {
    struct sigaction action = {};
    action.sa_handler = OnWindowChange;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // reads and writes under way just go on
    sigaction(SIGWINCH, &action, nullptr);
  });
}

// Stays 0 until WatchTerminalResize has run.
std::uint32_t TerminalResizeCount() { return resizeCount.load(std::memory_order_relaxed); }

}  // namespace kavrix::cli
