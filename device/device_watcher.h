// The device watcher seam: arrival, removal and "device nodes changed"
// events for the front end's event loop, which runs the presence reactions.
#pragma once

#include <functional>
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

  // How a front end learns that events are pending. A POSIX watcher offers
  // a descriptor that becomes readable then, for the front end's event
  // loop; the default, -1, means it has none.
  virtual int EventFd() const { return -1; }

  // The other way, for watchers without a descriptor (Windows' device
  // notifications arrive at a window): `pending` is called, on whatever
  // thread queued the events, each time events are queued; the front end
  // then wakes its own thread, which calls TakeEvents. Once this returns,
  // an earlier function is never called again; an empty one stops the
  // calls. `pending` must not call back into the watcher. Watchers that
  // have an EventFd ignore it; TellsPending says whether a watcher calls it.
  virtual void SetEventsPendingCallback(std::function<void()> pending) { (void)pending; }
  // True when SetEventsPendingCallback's function is called (so that a
  // front end need not ask now and then).
  virtual bool TellsPending() const { return false; }

  // False when no events can come now because nothing delivers them (on
  // Linux: no udev daemon is running); a front end that waits for a device
  // must then search now and then instead.
  virtual bool Delivering() const { return true; }

  // Takes the events that are pending now, oldest first. Never blocks.
  virtual std::vector<DeviceEvent> TakeEvents() = 0;
};

}  // namespace kavrix
