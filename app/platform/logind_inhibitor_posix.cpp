// The power inhibitor on Linux: a logind "block" inhibitor lock, asked for
// over the system bus with sd-bus. logind keeps the lock while we hold the
// descriptor it hands back; closing it releases the lock.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

#include "app/platform/power_inhibitor.h"

namespace kavrix {
namespace {

constexpr const char* INHIBIT_WHAT = "sleep:shutdown:idle";
constexpr const char* INHIBIT_WHO = "Kavrix Update";
constexpr const char* INHIBIT_WHY = "Updating the receiver's firmware";
constexpr const char* INHIBIT_MODE = "block";

class LogindInhibitor final : public PowerInhibitor {
 public:
  ~LogindInhibitor() override { Release(); }

  bool Acquire(std::string* why) override {
    if (m_fd >= 0) return true;
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
      if (why) *why = std::string("no system bus (") + std::strerror(-r) + ")";
      return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                           INHIBIT_WHAT, INHIBIT_WHO, INHIBIT_WHY, INHIBIT_MODE);
    bool held = false;
    if (r < 0) {
      if (why) {
        *why = std::string("logind refused or is not running (") +
               (error.message != nullptr ? error.message : std::strerror(-r)) + ")";
      }
    } else {
      int fd = -1;
      r = sd_bus_message_read(reply, "h", &fd);
      // The descriptor belongs to the message: keep a copy of our own.
      if (r >= 0) m_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      held = m_fd >= 0;
      if (!held && why) *why = "logind's answer carried no lock";
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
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

}  // namespace kavrix
