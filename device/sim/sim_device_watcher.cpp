// The simulated device watcher.
#include "device/sim/sim_device_watcher.h"

#include <utility>

namespace kavrix::sim {

// Turns presence changes of an emulator, or events injected directly, into a queue that the
// consumer drains with TakeEvents. Every event goes through Inject, which appends under m_mutex
// and then, with that mutex released, runs the pending callback under m_callbackMutex. The
// callback may therefore call TakeEvents on the same thread, but not Inject or
// SetEventsPendingCallback, which lock m_callbackMutex again.
SimDeviceWatcher::SimDeviceWatcher() = default;

SimDeviceWatcher::SimDeviceWatcher(std::shared_ptr<ReceiverEmulator> emulator)
    : m_emulator(std::move(emulator)) {
  if (m_emulator) {
    m_observerId = m_emulator->AddPresenceObserver([this](PresenceChange c) { OnPresence(c); });
  }
}

SimDeviceWatcher::~SimDeviceWatcher() {
  // Waits for an observer call in progress, so none runs on a dead watcher.
  if (m_emulator) m_emulator->RemovePresenceObserver(m_observerId);
}

bool SimDeviceWatcher::RegisterHidNotification() {
  std::lock_guard lock(m_mutex);
  m_registered = true;
  return true;
}

void SimDeviceWatcher::UnregisterHidNotification() {
  std::lock_guard lock(m_mutex);
  m_registered = false;
}

bool SimDeviceWatcher::Registered() const {
  std::lock_guard lock(m_mutex);
  return m_registered;
}

std::vector<DeviceEvent> SimDeviceWatcher::TakeEvents() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_pending, {});
}

void SimDeviceWatcher::SetEventsPendingCallback(std::function<void()> pending) {
  std::lock_guard lock(m_callbackMutex);
  m_pendingCallback = std::move(pending);
}

void SimDeviceWatcher::Inject(DeviceEvent event) {
  {
    std::lock_guard lock(m_mutex);
    // An event dropped here returns before the callback, so the consumer is not woken for nothing.
    if (event != DeviceEvent::DevNodesChanged && !m_registered) return;
    m_pending.push_back(event);
  }
  std::lock_guard lock(m_callbackMutex);
  if (m_pendingCallback) m_pendingCallback();
}

void SimDeviceWatcher::OnPresence(PresenceChange change) {
  switch (change) {
    case PresenceChange::HidArrived:
      Inject(DeviceEvent::Arrival);
      break;
    case PresenceChange::HidRemoved:
      Inject(DeviceEvent::RemoveComplete);
      break;
    case PresenceChange::DriveArrived:
    case PresenceChange::DriveRemoved:
      break;
  }
  // While registered, HidArrived thus queues two events and runs the callback twice; a drive
  // change queues just this one.
  Inject(DeviceEvent::DevNodesChanged);
}

}  // namespace kavrix::sim
