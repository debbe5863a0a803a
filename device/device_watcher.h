// The device watcher seam: arrival, removal and "device nodes changed"
// events for the front end's event loop, which runs the presence reactions.
#pragma once

#include <vector>

namespace kavrix {

enum class DeviceEvent {
  DevNodesChanged,  // some USB device came or went (always delivered)
  Arrival,          // a HID interface arrived (only once registered)
  RemoveComplete,   // a HID interface was removed (only once registered)
};

class DeviceWatcher {
 public:
  virtual ~DeviceWatcher() = default;

  // From now on Arrival and RemoveComplete are delivered too. True when the
  // registration succeeded.
  virtual bool RegisterHidNotification() = 0;
  virtual void UnregisterHidNotification() = 0;

  // A descriptor that becomes readable when events are pending, for the
  // front end's event loop; -1 when the watcher has none (events are then
  // delivered by other means, e.g. a simulated watcher).
  virtual int EventFd() const = 0;

  // False when no events can come now because nothing delivers them (on
  // Linux: no udev daemon is running); a front end that waits for a device
  // must then search now and then instead.
  virtual bool Delivering() const { return true; }

  // Takes the events that are pending now, oldest first. Never blocks.
  virtual std::vector<DeviceEvent> TakeEvents() = 0;
};

}  // namespace kavrix
