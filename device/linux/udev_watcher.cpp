// DeviceWatcher on a libudev monitor of the "udev" source (events after
// udev has processed them, so nodes exist and rules have been applied).
#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "device/linux/linux_devices.h"
#include "device/linux/udev_handles.h"

namespace kavrix {
namespace {

class UdevWatcher final : public DeviceWatcher {
 public:
  UdevWatcher(udevx::Udev u, udevx::Monitor m) : m_udev(std::move(u)), m_monitor(std::move(m)) {}

  bool RegisterHidNotification() override {
    m_registered = true;
    return true;
  }
  void UnregisterHidNotification() override { m_registered = false; }

  int EventFd() const override { return udev_monitor_get_fd(m_monitor.get()); }

  // The "udev" source carries events only once the daemon has handled them.
  bool Delivering() const override {
    std::lock_guard lock(m_mutex);
    udev_queue* queue = udev_queue_new(m_udev.get());
    if (queue == nullptr) return true;
    const bool active = udev_queue_get_udev_is_active(queue) != 0;
    udev_queue_unref(queue);
    return active;
  }

  std::vector<DeviceEvent> TakeEvents() override {
    std::lock_guard lock(m_mutex);
    std::vector<DeviceEvent> events;
    // The monitor's socket is non-blocking: this drains what is queued.
    while (udevx::Device dev{udev_monitor_receive_device(m_monitor.get())}) {
      const char* subsystem = udev_device_get_subsystem(dev.get());
      const char* action = udev_device_get_action(dev.get());
      if (!subsystem || !action) continue;
      // A removal carries its subsystem, action and node in the event
      // itself; nothing has to be read from the vanished device.
      if (std::strcmp(subsystem, "hidraw") == 0) {
        if (!m_registered) continue;
        if (std::strcmp(action, "add") == 0) events.push_back(DeviceEvent::Arrival);
        if (std::strcmp(action, "remove") == 0) events.push_back(DeviceEvent::RemoveComplete);
      } else if (std::strcmp(subsystem, "usb") == 0) {
        if (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0 ||
            std::strcmp(action, "change") == 0) {
          events.push_back(DeviceEvent::DevNodesChanged);
        }
      }
    }
    return events;
  }

 private:
  mutable std::mutex m_mutex;
  std::atomic<bool> m_registered{false};
  udevx::Udev m_udev;
  udevx::Monitor m_monitor;
};

}  // namespace

std::unique_ptr<DeviceWatcher> MakeUdevWatcher() {
  udevx::Udev u(udev_new());
  if (!u) return nullptr;
  udevx::Monitor m(udev_monitor_new_from_netlink(u.get(), "udev"));
  if (!m) return nullptr;
  // USB devices (not their interfaces: one event per device) and hidraw nodes.
  if (udev_monitor_filter_add_match_subsystem_devtype(m.get(), "usb", "usb_device") < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(m.get(), "hidraw", nullptr) < 0 ||
      udev_monitor_enable_receiving(m.get()) < 0) {
    return nullptr;
  }
  // TakeEvents must never block, whoever made the socket.
  const int fd = udev_monitor_get_fd(m.get());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return nullptr;
  return std::make_unique<UdevWatcher>(std::move(u), std::move(m));
}

}  // namespace kavrix
