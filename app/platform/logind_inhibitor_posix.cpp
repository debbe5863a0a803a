// The power inhibitor on Linux: a logind "block" inhibitor lock, asked for
// over the system bus with sd-bus. logind keeps the lock while we hold the
// descriptor it hands back; closing it releases the lock. libsystemd is
// loaded when the first lock is asked for, and only when a system bus is
// there to ask.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/platform/power_inhibitor.h"
#include "app/platform/shared_library_posix.h"

namespace kavrix {
namespace {

constexpr const char* INHIBIT_WHAT = "sleep:shutdown:idle";
constexpr const char* INHIBIT_WHO = "Kavrix Update";
constexpr const char* INHIBIT_WHY = "Updating the receiver's firmware";
constexpr const char* INHIBIT_MODE = "block";

// How long logind may take to answer: it answers in milliseconds when it
// works; sd-bus's own default (25 s) would hold the update up that long.
constexpr std::uint64_t INHIBIT_CALL_TIMEOUT_US = 1'000'000;

// sd-bus's own default when DBUS_SYSTEM_BUS_ADDRESS is not set.
constexpr const char* SYSTEM_BUS_SOCKET = "/run/dbus/system_bus_socket";

// The part of sd-bus the lock needs, looked up in libsystemd.
struct SdBus {
  decltype(sd_bus_open_system)* open_system = nullptr;
  decltype(sd_bus_call_method)* call_method = nullptr;
  decltype(sd_bus_message_read)* message_read = nullptr;
  decltype(sd_bus_message_unref)* message_unref = nullptr;
  decltype(sd_bus_error_free)* error_free = nullptr;
  decltype(sd_bus_flush_close_unref)* flush_close_unref = nullptr;
  decltype(sd_bus_set_method_call_timeout)* set_method_call_timeout = nullptr;  // libsystemd 240 on
  std::string error;  // why libsystemd could not be used, when it cannot
};

const SdBus& LoadSdBus() {
  static const SdBus bus = [] {
    static SharedLibrary library("libsystemd.so.0");
    SdBus b;
    const bool bound = library.Bind("sd_bus_open_system", &b.open_system) &&
                       library.Bind("sd_bus_call_method", &b.call_method) &&
                       library.Bind("sd_bus_message_read", &b.message_read) &&
                       library.Bind("sd_bus_message_unref", &b.message_unref) &&
                       library.Bind("sd_bus_error_free", &b.error_free) &&
                       library.Bind("sd_bus_flush_close_unref", &b.flush_close_unref);
    if (!bound) {
      b = SdBus{};
      b.error = "libsystemd cannot be used: " + library.Error();
    } else if (!library.Bind("sd_bus_set_method_call_timeout", &b.set_method_call_timeout)) {
      b.set_method_call_timeout = nullptr;  // an older one: its default timeout it is
    }
    return b;
  }();
  return bus;
}

class LogindInhibitor final : public PowerInhibitor {
 public:
  ~LogindInhibitor() override { Release(); }

  bool Acquire(std::string* why) override {
    if (m_fd >= 0) return true;
    // With no bus to connect to there is no logind to ask: say so as
    // sd-bus would, without loading it.
    if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr && ::access(SYSTEM_BUS_SOCKET, F_OK) != 0) {
      if (why) *why = std::string("no system bus (") + std::strerror(errno) + ")";
      return false;
    }
    const SdBus& sd = LoadSdBus();
    if (sd.open_system == nullptr) {
      if (why) *why = sd.error;
      return false;
    }
    sd_bus* bus = nullptr;
    int r = sd.open_system(&bus);
    if (r < 0) {
      if (why) *why = std::string("no system bus (") + std::strerror(-r) + ")";
      return false;
    }
    if (sd.set_method_call_timeout != nullptr) sd.set_method_call_timeout(bus, INHIBIT_CALL_TIMEOUT_US);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd.call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                           INHIBIT_WHAT, INHIBIT_WHO, INHIBIT_WHY, INHIBIT_MODE);
    bool held = false;
    if (r == -ETIMEDOUT) {
      if (why) *why = "logind did not answer within " + std::to_string(INHIBIT_CALL_TIMEOUT_US / 1'000'000) + " s";
    } else if (r < 0) {
      if (why) {
        *why = std::string("logind refused or is not running (") +
               (error.message != nullptr ? error.message : std::strerror(-r)) + ")";
      }
    } else {
      int fd = -1;
      r = sd.message_read(reply, "h", &fd);
      // The descriptor belongs to the message: keep a copy of our own.
      if (r >= 0) m_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      held = m_fd >= 0;
      if (!held && why) *why = "logind's answer carried no lock";
    }
    sd.message_unref(reply);
    sd.error_free(&error);
    sd.flush_close_unref(bus);
    return held;
  }

  void Release() override {
    if (m_fd < 0) return;
    ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

}  // namespace

std::unique_ptr<PowerInhibitor> MakePowerInhibitor() { return std::make_unique<LogindInhibitor>(); }

namespace {

class ForwardingInhibitor final : public PowerInhibitor {
 public:
  explicit ForwardingInhibitor(PowerInhibitor* inner) : m_inner(inner) {}
  bool Acquire(std::string* why) override {
    if (m_inner != nullptr) return m_inner->Acquire(why);
    if (why) *why = "no inhibitor";
    return false;
  }
  void Release() override {
    if (m_inner != nullptr) m_inner->Release();
  }

 private:
  PowerInhibitor* m_inner;
};

}  // namespace

std::unique_ptr<PowerInhibitor> MakeShutdownRefusingInhibitor(PowerInhibitor* inner) {
  return std::make_unique<ForwardingInhibitor>(inner);
}

}  // namespace kavrix
