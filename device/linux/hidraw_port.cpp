// HidPort on a hidraw node: numbered reports (the report ID is the first
// byte written and the first byte read), poll() for bounded waits, an
// eventfd to wake a waiting reader.
#include "device/linux/hidraw_port.h"
#include "device/coarse_clock.h"
#include "device/linux/linux_devices.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>

namespace kavrix {
namespace {

using Clock = std::chrono::steady_clock;

// The largest report hidraw hands out; a longer one would be cut by the
// kernel anyway.
constexpr std::size_t kMaxReport = 4096;
// How long a write may wait for room when the descriptor is not ready.
// hidraw writes are synchronous and never wait here; a socket might.
constexpr std::uint32_t kWriteTimeoutMs = 5000;

bool IsGoneErrno(int err) { return err == EIO || err == ENODEV || err == EPIPE || err == ECONNRESET; }

int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

class HidrawPort final : public HidPort {
 public:
  HidrawPort(int fd, int wakeFd) : m_fd(fd), m_wakeFd(wakeFd) {}
  ~HidrawPort() override {
    ::close(m_fd);
    ::close(m_wakeFd);
  }
  HidrawPort(const HidrawPort&) = delete;
  HidrawPort& operator=(const HidrawPort&) = delete;

  bool Write(std::span<const std::uint8_t> report) override {
    if (m_gone) return false;
    // The clock is read only when the descriptor is not ready; a hidraw
    // write never waits, so the common path reads no clock.
    std::optional<Clock::time_point> deadline;
    for (;;) {
      const ssize_t n = ::write(m_fd, report.data(), report.size());
      if (n >= 0) return static_cast<std::size_t>(n) == report.size();
      const int err = errno;
      if (err == EINTR) continue;
      if (IsGoneErrno(err)) {
        m_gone = true;
        return false;
      }
      if (err != EAGAIN && err != EWOULDBLOCK) return false;
      // Not ready to take it: wait for room, for Cancel, or give up.
      if (!deadline) deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
      const int wait = RemainingMs(*deadline);
      if (wait == 0) return false;
      const Wait w = WaitFor(POLLOUT, wait, deadline, *deadline);
      if (w != Wait::Ready) {
        if (w == Wait::Gone) m_gone = true;
        return false;
      }
    }
  }

  HidReadResult Read(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) override {
    if (m_cancelled) return {HidReadStatus::Cancelled, 0};
    if (m_gone) return {HidReadStatus::Gone, 0};
    // The first wait takes the timeout as it is. The start is taken from
    // the coarse clock, which the kernel's vDSO answers without a system
    // call on every clocksource, and which never runs ahead of the precise
    // one: a wait cut short without a report (a signal, or another reader of
    // this port took it) goes on until start + timeout, so the read never
    // waits longer than its timeout.
    const Clock::time_point start = CoarseSteadyNow();
    std::optional<Clock::time_point> deadline;
    std::array<std::uint8_t, kMaxReport> report;
    int waitMs = static_cast<int>(std::min<std::uint32_t>(timeoutMs, INT_MAX));
    for (;;) {
      switch (WaitFor(POLLIN, waitMs, deadline, start + std::chrono::milliseconds(timeoutMs))) {
        case Wait::Ready:
          break;
        case Wait::TimedOut:
          return {HidReadStatus::Timeout, 0};
        case Wait::Cancelled:
          return {HidReadStatus::Cancelled, 0};
        case Wait::Gone:
          m_gone = true;
          return {HidReadStatus::Gone, 0};
        case Wait::Failed:
          return {HidReadStatus::Failed, 0};
      }
      const ssize_t n = ::read(m_fd, report.data(), report.size());
      if (n > 0) {
        const std::size_t len = std::min(static_cast<std::size_t>(n), buffer.size());
        std::copy_n(report.begin(), len, buffer.begin());
        return {HidReadStatus::Report, len};
      }
      if (n == 0) {  // end of file: the other side is gone (never a report)
        m_gone = true;
        return {HidReadStatus::Gone, 0};
      }
      const int err = errno;
      // Another thread sharing this port took the report, or a signal
      // came: wait again for what is left of the timeout.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        if (!deadline) deadline = start + std::chrono::milliseconds(timeoutMs);
        waitMs = RemainingMs(*deadline);
        if (waitMs == 0) return {HidReadStatus::Timeout, 0};
        continue;
      }
      if (IsGoneErrno(err)) {
        m_gone = true;
        return {HidReadStatus::Gone, 0};
      }
      return {HidReadStatus::Failed, 0};
    }
  }

  // Asks poll() without waiting: hidraw marks a node whose device has gone
  // with POLLERR | POLLHUP. Nothing is read, so no report is lost.
  bool Alive() override {
    if (m_gone) return false;
    pollfd fd{m_fd, 0, 0};
    if (::poll(&fd, 1, 0) < 0) return true;  // cannot tell
    if (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      m_gone = true;
      return false;
    }
    return true;
  }

  void Cancel() override {
    m_cancelled = true;
    const std::uint64_t one = 1;
    // The counter is never read back, so the eventfd stays readable and
    // every later wait returns at once.
    [[maybe_unused]] const ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
  }

 private:
  enum class Wait { Ready, TimedOut, Cancelled, Gone, Failed };

  // Waits for the descriptor to be ready for `events`: first waitMs; after
  // an interrupted poll() until deadline, which is set then (to `until`)
  // when the caller has none yet.
  Wait WaitFor(short events, int waitMs, std::optional<Clock::time_point>& deadline,
               Clock::time_point until) {
    for (;;) {
      if (m_cancelled) return Wait::Cancelled;
      pollfd fds[2] = {{m_fd, events, 0}, {m_wakeFd, POLLIN, 0}};
      const int r = ::poll(fds, 2, waitMs);
      if (r < 0) {
        if (errno == EINTR) {
          if (!deadline) deadline = until;
          waitMs = RemainingMs(*deadline);
          continue;
        }
        return Wait::Failed;
      }
      if (fds[1].revents != 0 || m_cancelled) return Wait::Cancelled;
      if (r == 0) return Wait::TimedOut;
      // Data still waiting comes first, even when the peer hung up after it.
      if (fds[0].revents & events) return Wait::Ready;
      if (fds[0].revents & POLLNVAL) return Wait::Failed;
      if (fds[0].revents & (POLLERR | POLLHUP)) return Wait::Gone;
      return Wait::Failed;
    }
  }

  const int m_fd;
  const int m_wakeFd;
  std::atomic<bool> m_cancelled{false};
  std::atomic<bool> m_gone{false};
};

int OpenFlags(HidAccess access) {
  switch (access) {
    case HidAccess::Read:
      return O_RDONLY;
    case HidAccess::Write:
      return O_WRONLY;
    case HidAccess::ReadWrite:
      break;
  }
  return O_RDWR;
}

class LinuxPortOpener final : public HidPortOpener {
 public:
  std::unique_ptr<HidPort> Open(const std::string& path, HidAccess access,
                                HidOpenError* error) override {
    return OpenHidrawPort(path, access, error);
  }
};

}  // namespace

HidOpenError HidOpenErrorFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return HidOpenError::NotFound;
    case EACCES:
    case EPERM:
      return HidOpenError::PermissionDenied;
    default:
      return HidOpenError::Failed;
  }
}

std::unique_ptr<HidPort> MakeHidrawPort(int fd) {
  if (fd < 0) return nullptr;
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int flags = ::fcntl(fd, F_GETFL);
  if (wakeFd < 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    if (wakeFd >= 0) ::close(wakeFd);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<HidrawPort>(fd, wakeFd);
}

std::unique_ptr<HidPort> OpenHidrawPort(const std::string& path, HidAccess access,
                                        HidOpenError* error) {
  const int fd = ::open(path.c_str(), OpenFlags(access) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (error) *error = HidOpenErrorFromErrno(errno);
    return nullptr;
  }
  auto port = MakeHidrawPort(fd);
  if (error) *error = port ? HidOpenError::None : HidOpenError::Failed;
  return port;
}

std::unique_ptr<HidPortOpener> MakeLinuxPortOpener() { return std::make_unique<LinuxPortOpener>(); }

}  // namespace kavrix
