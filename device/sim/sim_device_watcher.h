// A device watcher for the simulated receiver: events are injected by a
// test or follow the emulator's presence, and are taken with TakeEvents.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "device/device_watcher.h"
#include "device/sim/receiver_emulator.h"

namespace kavrix::sim {

class SimDeviceWatcher : public DeviceWatcher {
 public:
  // Events only by Inject.
  SimDeviceWatcher();
  // Also follows the emulator: unplug or drive mode gives RemoveComplete
  // then DevNodesChanged, plugging in (HID) Arrival then DevNodesChanged,
  // the drive coming or going DevNodesChanged.
  explicit SimDeviceWatcher(std::shared_ptr<ReceiverEmulator> emulator);
  ~SimDeviceWatcher() override;
  SimDeviceWatcher(const SimDeviceWatcher&) = delete;
  SimDeviceWatcher& operator=(const SimDeviceWatcher&) = delete;

  bool RegisterHidNotification() override;
  void UnregisterHidNotification() override;
  bool Registered() const;

  // -1: there is no descriptor; the pending-events callback tells when to
  // call TakeEvents.
  int EventFd() const override { return -1; }
  void SetEventsPendingCallback(std::function<void()> pending) override;
  bool TellsPending() const override { return true; }
  std::vector<DeviceEvent> TakeEvents() override;

  // Queues an event as the platform would deliver it: DevNodesChanged
  // always, Arrival and RemoveComplete only while registered. Any thread.
  void Inject(DeviceEvent event);

 private:
  void OnPresence(PresenceChange change);

  std::shared_ptr<ReceiverEmulator> m_emulator;
  int m_observerId = -1;
  mutable std::mutex m_mutex;
  bool m_registered = false;
  std::vector<DeviceEvent> m_pending;
  std::mutex m_callbackMutex;  // held while calling, so a replaced callback is never called late
  std::function<void()> m_pendingCallback;
};

}  // namespace kavrix::sim
