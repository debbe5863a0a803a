/*
 * Takes the command line's options to one receiver that can be talked to, and closes the run's
 * trace and replay. OpenPlatform builds the platform, AwaitReceiver can hold until a receiver is
 * plugged in, DetectReceiver settles which interface or drive is meant, and OpenReceiver opens it.
 * FindReceivers lists what is attached: DetectReceiver resolves identifiers with it, and
 * AwaitReturn looks there for a receiver coming back, while PresenceWatch says when to look again
 * and QueryVersion asks for the version. The drive-mode flag is global: DetectReceiver reads and
 * clears it and QueryVersion clears it, so the order of these calls matters.
 */
#include "app/cli/receiver.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <thread>
#include <condition_variable>
#include <mutex>

#include "app/cli/cli_host.h"
#include "app/cli/descriptor_wait.h"
#include "app/cli/exit_codes.h"
#include "app/cli/utf8_path.h"
#include "update/update_session.h"
#include "app/cli/interrupt.h"
#include "device/sim/receiver_emulator.h"
#include "app/platform/trace_recorder.h"
#include "device/device_globals.h"
#include "device/sim/trace.h"

#ifndef KAVRIX_VERSION
// Used when the build defines no KAVRIX_VERSION; a recording is then started under the name
// "kavrix-update-cli 0".
#define KAVRIX_VERSION "0"
#endif

namespace kavrix::cli {

std::string AccessDeniedText() {
  return "A Kavrix Orvan Receiver is attached, but this user may not open it. Install the "
         "udev rule 70-kavrix-orvan.rules (see the README, \"Access without root\"), then "
         "unplug the receiver and plug it in again.";
}

// Returns the platform, or nothing with a message shown and *exitCode set; on success *exitCode is
// left alone. A bad simulation plan, replay or recording target counts as a usage error, while
// failing to reach the real system's devices is EXIT_FAILED.
std::optional<Platform> OpenPlatform(const GlobalOptions& global, Console& console, int* exitCode,
                                     std::vector<std::filesystem::path> keep) {
  std::string error;
  std::optional<Platform> platform = CreatePlatform(global.simulate, &error);
  if (global.simulate) {
    // The file being replayed joins the keep list before StartRecording receives it, so a run that
    // replays and records at once names its own input there.
    if (const std::optional<sim::ReplayPlan> replay = sim::ParseReplayPlan(*global.simulate)) {
      keep.emplace_back(replay->file);
    }
  }
  // Tested before the general failure below, which would otherwise call an unreadable recording an
  // unknown simulation plan.
  if (!platform && global.simulate && sim::ParseReplayPlan(*global.simulate)) {
    console.Message("Cannot replay: " + error, "error");
    *exitCode = EXIT_USAGE;
    return platform;
  }
  // Recording starts before the platform is handed out, so no caller can use a platform whose
  // requested trace failed to start.
  if (platform && global.record &&
      !StartRecording(*platform, *global.record, std::string("kavrix-update-cli ") + KAVRIX_VERSION,
                      &error, keep)) {
    console.Message("Cannot record: " + ShownName(error), "error");
    *exitCode = EXIT_USAGE;
    return std::nullopt;
  }
  if (!platform) {
    if (global.simulate) {
      console.Message("Unknown simulation plan \"" + *global.simulate + "\": " + error, "error");
      *exitCode = EXIT_USAGE;
    } else {
      console.Message("Cannot look for receivers: " + error, "error");
      *exitCode = EXIT_FAILED;
    }
  }
  return platform;
}

namespace {

// Whether two device paths name the same interface. Windows spells one
// interface in several letter cases (the device list, its notifications)
// and treats them alike; Linux paths are exact.
bool SameDevicePath(const std::string& a, const std::string& b) {
#ifdef _WIN32
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
#else
  return a == b;
#endif
}

// The longest a Ctrl-C goes unnoticed in waits that a signal cannot wake: the condition variables
// here and the version reply in QueryVersion.
constexpr auto SIM_SIGNAL_CHECK = std::chrono::milliseconds(50);
// The pause between searches when no events come, and also the longest single poll in
// PresenceWatch::Wait.
constexpr auto NO_WATCHER_SEARCH = std::chrono::milliseconds(500);

// %g drops trailing zeros: 500 ms gives "0.5" and 2000 ms gives "2".
std::string Seconds(std::chrono::milliseconds ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

}  // namespace

// Returns true when the caller may go on: a receiver was found, or --wait was not given and
// nothing was looked for. On false the message has been shown and *exitCode is set. The event
// sources are attached before the first search, so a receiver plugged in between that search and
// the wait still wakes it.
bool AwaitReceiver(const GlobalOptions& global, Platform& platform, CHid& hid, Console& console,
                   int* exitCode) {
  if (!global.wait) return true;
  using Clock = std::chrono::steady_clock;

  // Arrivals wake the wait: the watcher's descriptor on a real system, the
  // simulated receiver's presence otherwise.
  DeviceWatcher* watcher = platform.watcher.get();
  int fd = watcher != nullptr ? watcher->EventFd() : -1;
  if (fd >= 0 && !watcher->Delivering()) {
    console.Detail("No udev daemon is running, so no device events come: searching every " +
                   Seconds(NO_WATCHER_SEARCH) + " s instead.");
    // Only the local copy is dropped. EventFd() itself stays non-negative, which keeps the
    // callback route below off and sends the loop to its timed search.
    fd = -1;
  }
  if (watcher != nullptr) watcher->RegisterHidNotification();
  // Shared with the observer and callback lambdas, which hold references to these locals; finish
  // must detach them before the function returns.
  std::mutex mutex;
  std::condition_variable changed;
  bool presenceChanged = false;
  int observer = -1;
  if (platform.emulator) {
    observer = platform.emulator->AddPresenceObserver([&](sim::PresenceChange) {
      std::lock_guard lock(mutex);
      presenceChanged = true;
      changed.notify_all();
    });
  }
  // A watcher without a descriptor (Windows' device notifications) says
  // through its callback that events are pending.
  const bool callback = observer < 0 && watcher != nullptr && fd < 0 && watcher->EventFd() < 0;
  if (callback) {
    watcher->SetEventsPendingCallback([&] {
      std::lock_guard lock(mutex);
      presenceChanged = true;
      changed.notify_all();
    });
  }
  // Each return from here on goes through finish. It clears the callback and the observer while
  // the mutex and flag they refer to still exist, and ends the notification registration.
  const auto finish = [&](bool found) {
    if (callback) watcher->SetEventsPendingCallback({});
    if (observer >= 0) platform.emulator->RemovePresenceObserver(observer);
    if (watcher != nullptr) watcher->UnregisterHidNotification();
    return found;
  };

  // A receiver this user may not open is there: waiting cannot help, and
  // it is told at once, as without --wait.
  const auto denied = [&] {
    if (!hid.AccessDenied()) return false;
    console.Message(AccessDeniedText(), "error");
    *exitCode = EXIT_NO_RECEIVER;
    return true;
  };
  // The search comes before denied(), which reads what the search learned. The interrupt handler
  // is installed only once there is really something to wait for.
  if (hid.FindDevice()) return finish(true);
  if (denied()) return finish(false);
  InstallInterruptHandler();
  // Without a limit the deadline is never reached.
  const Clock::time_point deadline =
      global.waitLimit ? Clock::now() + *global.waitLimit : Clock::time_point::max();
  console.Message(std::string("Waiting for a Kavrix Orvan Receiver to be plugged in") +
                  (global.waitLimit ? " (up to " + Seconds(*global.waitLimit) + " s)" : "") +
                  "; Ctrl-C ends the wait.");
  console.Event({{"event", "waiting"},
                 {"limit", global.waitLimit ? nlohmann::json(global.waitLimit->count() / 1000.0)
                                            : nlohmann::json(nullptr)}});
  for (;;) {
    if (Interrupted()) {
      // The shell convention of 128 plus the signal number: SIGINT (2) gives 130, SIGTERM (15)
      // gives 143.
      console.Message("Interrupted while waiting for a receiver.", "warning");
      *exitCode = 128 + InterruptSignal();
      return finish(false);
    }
    const auto now = Clock::now();
    if (global.waitLimit && now >= deadline) {
      console.Message("No Kavrix Orvan Receiver was plugged in within " +
                          Seconds(*global.waitLimit) + " s.",
                      "error");
      *exitCode = EXIT_NO_RECEIVER;
      return finish(false);
    }
    // Without a limit the deadline is not used in arithmetic. INT_MAX milliseconds is almost 25
    // days; when a poll of that length times out, the loop just goes round again.
    const auto left = global.waitLimit
                          ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                          : std::chrono::milliseconds(INT_MAX);
    // Stays false after a timeout or a signal, so the loop returns to the interrupt and deadline
    // checks without searching the devices.
    bool search = false;
    if (fd >= 0) {
      // poll takes an int, so a limit longer than INT_MAX milliseconds is waited out in several
      // rounds.
      const DescriptorWait ready =
          WaitReadable(fd, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
      if (ready == DescriptorWait::Readable) {
        // The queued events must be taken, or the descriptor stays readable and the next poll
        // returns at once. Their kind does not matter here: whatever they say, a search follows.
        watcher->TakeEvents();
        search = true;
      } else if (ready == DescriptorWait::Failed) {
        search = true;  // the watcher broke: fall back to searching now and then
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, NO_WATCHER_SEARCH));
      }
    } else if (callback || (observer >= 0 && (watcher == nullptr || watcher->EventFd() < 0))) {
      std::unique_lock lock(mutex);
      // A signal cannot notify a condition variable: look at it in short steps.
      changed.wait_for(lock, std::min<std::chrono::milliseconds>(left, SIM_SIGNAL_CHECK),
                       [&] { return presenceChanged; });
      // Read and cleared under the lock, before the search. A change that arrives while FindDevice
      // runs sets the flag again and causes another search instead of being lost.
      search = std::exchange(presenceChanged, false);
      if (search && callback) watcher->TakeEvents();
    } else {
      // No event source at all (no udev monitor): search now and then.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, NO_WATCHER_SEARCH));
      search = true;
    }
    if (search && hid.FindDevice()) {
      console.Message("A receiver was plugged in.");
      return finish(true);
    }
    if (search && denied()) return finish(false);
  }
}

// False on each call once something was lost, so callers can adjust their exit code;
// FirstLossNotice decides whether the message is shown as well.
bool TraceWritten(Platform& platform, Console& console) {
  if (!platform.trace) return true;
  const std::string lost = platform.trace->Lost();
  if (lost.empty()) return true;
  if (platform.trace->FirstLossNotice()) {
    console.Message("Cannot record: the trace " + ShownName(Utf8(platform.trace->Path())) +
                        " could not be written in full: " + lost + ".",
                    "error");
  }
  return false;
}

// Ends the trace and the replay and returns the exit code to use. A lost trace changes only a
// success: 0 becomes 5, while 130 stays 130. A replay that differs overrides whatever came before,
// so even 130 becomes 1.
int EndRun(Platform& platform, const std::string& command, const std::string& outcome, int code,
           Console& console) {
  if (platform.trace) {
    // Written before the loss check, so that a result line that fails to reach the disk is noticed
    // too. It holds the code passed in, not one changed below.
    platform.trace->Event({{"ev", "result"}, {"command", command}, {"outcome", outcome}, {"exit", code}});
    if (!TraceWritten(platform, console) && code == EXIT_OK) code = EXIT_OUTPUT_LOST;
  }
  if (!platform.replay) return code;
  platform.replay->Finish(outcome);
  if (const std::optional<std::string> difference = platform.replay->Difference()) {
    console.Message("The run differs from the recording: " + *difference, "error");
    console.MarkReplayDiffers();
    return EXIT_FAILED;
  }
  console.Detail("The run matches the recording (" + std::to_string(platform.replay->Matched()) +
                 " reports and timeouts).");
  return code;
}

// Lists the attached receivers, HID interfaces first and update drives after them, all in the one
// vector. Interfaces of the same USB device are merged into one entry.
std::vector<ReceiverEntry> FindReceivers(DeviceEnumerator& enumerator) {
  std::vector<ReceiverEntry> hid;
  for (const HidInterfaceRecord& iface : enumerator.HidInterfaces()) {
    const HidProbe probe = enumerator.ProbeHidInterface(iface);
    // Interfaces without permission are kept and marked inaccessible, so that a receiver this user
    // may not open still shows up.
    if (probe.status != HidProbeStatus::Ok && probe.status != HidProbeStatus::PermissionDenied) {
      continue;
    }
    if (probe.vendorId != KAVRIX_VENDOR_ID || probe.productId != RECEIVER_HID_PRODUCT_ID) continue;
    ReceiverEntry entry{ReceiverMode::Hid, iface.path, iface.portPath, iface.serial,
                        probe.status == HidProbeStatus::Ok};
    // One USB device, several interfaces: the one that carries updates.
    // Where the platform tells no port (wine), the serial tells the device.
    const auto same = std::find_if(hid.begin(), hid.end(), [&](const ReceiverEntry& e) {
      if (!e.portPath.empty() || !entry.portPath.empty()) return e.portPath == entry.portPath;
      return !e.serial.empty() && e.serial == entry.serial;
    });
    if (same == hid.end()) {
      hid.push_back(std::move(entry));
    } else if (iface.declaresUpdateReport) {
      *same = std::move(entry);
    }
  }
  for (const UsbDeviceRecord& device : enumerator.UsbDevicesOfVendor(KAVRIX_VENDOR_ID)) {
    std::optional<ParsedUsbIds> ids;
    if (device.vendorId && device.productId) {
      ids = ParsedUsbIds{*device.vendorId, *device.productId};
    } else {
      // Where the record lacks either numeric ID, both are read from the instance ID. That text
      // may not parse or may name another vendor, hence the vendor check below.
      ids = ParseInstanceIds(device.instanceId);
    }
    if (!ids || ids->vendorId != KAVRIX_VENDOR_ID) continue;
    const auto* end = std::end(MASS_STORAGE_PRODUCT_IDS);
    if (std::find(std::begin(MASS_STORAGE_PRODUCT_IDS), end, ids->productId) == end) continue;
    hid.push_back({ReceiverMode::Drive, device.instanceId, device.portPath, device.serial});
  }
  return hid;
}

// Opens a second, short-lived connection to the interface at path and waits up to wait for its
// version. Nothing is returned both when the open fails and when no reply comes; *opened tells the
// two apart. It changes the global device type, and after a successful open clears the drive-mode
// flag, so callers must not count on their earlier values.
std::optional<std::uint32_t> QueryVersion(Platform& platform, const std::string& path,
                                          std::chrono::milliseconds wait, Console& console,
                                          bool* opened) {
  CHid one(*platform.ports, *platform.enumerator);
  // The caller found this interface by the receiver's IDs: it is opened as
  // the receiver without searching for it again.
  g_nDeviceType = DEVICE_TYPE_RECEIVER;
  one.m_bDeviceFound = true;
  one.SetDevicePath(path);
  *opened = one.OpenDevice();
  if (!*opened) return std::nullopt;
  g_bMassStorageMode = false;  // another receiver may be the one in drive mode
  CliHost host(console, HostOptions{});
  // The session refers to both the device and the host, so they are declared first and destroyed
  // after it.
  CUpdateSession session(one, host);
  session.Initialise();
  session.StartListener();
  // Woken by the reply itself (or by the listener's end). A signal cannot
  // wake that wait, so Ctrl-C is looked at between short slices of it.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!Interrupted()) {
    // A wait of 120 ms runs as slices of at most 50, 50 and 20 ms. The last slice is cut to what
    // is left, so slicing does not stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || session.WaitForVersion(std::min(left, SIM_SIGNAL_CHECK))) break;
  }
  const std::uint32_t word = session.m_dwDeviceVersion.load();
  session.Shutdown();
  host.Close();
  // The version still holds its pending mark when time ran out or Ctrl-C ended the loop before a
  // reply.
  if (word == VERSION_PENDING) return std::nullopt;
  return word;
}

// The port comes first because it tells two receivers with equal serials apart. The bare path is
// the last resort; without a prefix IsReceiverId does not take it for an identifier, and
// DetectReceiver treats it as a device path.
std::string ReceiverId(const ReceiverEntry& entry) {
  if (!entry.portPath.empty()) return "usb:" + entry.portPath;
  if (!entry.serial.empty()) return "serial:" + entry.serial;
  return entry.path;
}

bool IsReceiverId(const std::string& text) {
  return text.starts_with("usb:") || text.starts_with("serial:");
}

// Decides which receiver the command works on. None means the reason has been shown. Hid means
// that hid holds the path to open: the search's own choice, or the named interface set at the end.
// The search runs first even for a named receiver, since the access check and the drive-mode flag
// are read after it.
ReceiverMode DetectReceiver(CHid& hid, DeviceEnumerator& enumerator, const std::string& devicePathIn,
                            Console& console) {
  if (!hid.FindDevice()) {
    if (hid.AccessDenied()) {
      console.Message(AccessDeniedText(), "error");
    } else {
      console.Message("No Kavrix Orvan Receiver found.", "error");
    }
    return ReceiverMode::None;
  }
  std::string devicePath = devicePathIn;
  // A receiver named on the command line (node or identifier) is used even
  // while another one is in update-drive mode.
  const bool named = !devicePath.empty();
  if (IsReceiverId(devicePath)) {
    const std::vector<ReceiverEntry> receivers = FindReceivers(enumerator);
    const auto it = std::find_if(receivers.begin(), receivers.end(), [&](const ReceiverEntry& e) {
      // The serial is accepted even where the list shows a port: an entry with port 1-2 and serial
      // A1 has the identifier "usb:1-2", but "serial:A1" finds it as well.
      return ReceiverId(e) == devicePath ||
             (!e.serial.empty() && devicePath == "serial:" + e.serial);
    });
    if (it == receivers.end()) {
      console.Message("No Kavrix Orvan Receiver at " + ShownName(devicePath) + " (see kavrix-update-cli list).",
                      "error");
      return ReceiverMode::None;
    }
    // The matched entry decides the mode, not the global flag, which may be about another
    // receiver.
    if (it->mode == ReceiverMode::Drive) return ReceiverMode::Drive;
    devicePath = it->path;
  }
  // With no receiver named, one in drive mode takes precedence over an HID interface.
  if (g_bMassStorageMode.load() && !named) return ReceiverMode::Drive;
  if (devicePath.empty()) return ReceiverMode::Hid;

  // An explicit interface must be one of the receiver's: the update must
  // never go to some other HID device by a slip of the finger.
  const std::vector<HidInterfaceRecord> interfaces = enumerator.HidInterfaces();
  const auto it = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const HidInterfaceRecord& r) { return SameDevicePath(r.path, devicePath); });
  if (it == interfaces.end()) {
    console.Message(ShownName(devicePath) + " is not a HID interface that is present.", "error");
    return ReceiverMode::None;
  }
  devicePath = it->path;  // as the device list spells it
  const HidProbe probe = enumerator.ProbeHidInterface(*it);
  if (probe.status == HidProbeStatus::PermissionDenied) {
    console.Message(AccessDeniedText(), "error");
    return ReceiverMode::None;
  }
  if (probe.status != HidProbeStatus::Ok || probe.vendorId != KAVRIX_VENDOR_ID ||
      probe.productId != RECEIVER_HID_PRODUCT_ID) {
    console.Message(ShownName(devicePath) + " is not the receiver's HID interface.", "error");
    return ReceiverMode::None;
  }
  // The receiver may expose several interfaces with its IDs; only the one
  // that declares the update report carries the protocol. The hint names
  // that interface of the same receiver (the same USB device), not the
  // one the search chose, which may be another receiver's.
  const std::string chosen = hid.DevicePath();
  // Where no port is known, the search's choice is the only interface that can be offered as the
  // hint.
  const auto update = std::find_if(interfaces.begin(), interfaces.end(), [&](const HidInterfaceRecord& r) {
    if (!r.declaresUpdateReport) return false;
    return it->portPath.empty() ? r.path == chosen : r.portPath == it->portPath;
  });
  // Refused only when a better interface can be named. If no matching interface declares the
  // report, the one given is accepted.
  if (!it->declaresUpdateReport && update != interfaces.end()) {
    console.Message(ShownName(devicePath) + " is one of the receiver's interfaces, but not the one that " +
                        "carries updates; that is " + update->path + ".",
                    "error");
    return ReceiverMode::None;
  }
  // Reached only for a named HID interface while the flag was set. It is cleared, and
  // CheckDeviceIds gets the IDs just probed, so that the global state follows the receiver chosen.
  if (g_bMassStorageMode.load()) {
    g_bMassStorageMode = false;
    CheckDeviceIds(probe.vendorId, probe.productId);
  }
  hid.SetDevicePath(devicePath);
  return ReceiverMode::Hid;
}

bool OpenReceiver(CHid& hid, Console& console) {
  if (hid.OpenDevice()) return true;
  console.Message("Could not open the receiver at " + ShownName(hid.DevicePath()) +
                      " (unplugged, or no permission: see the README, \"Access without root\").",
                  "error");
  return false;
}

}  // namespace kavrix::cli

namespace kavrix::cli {

// The state behind PresenceWatch. One source feeds it: the emulators' observers if there are any,
// else the platform's watcher through its descriptor or its callback, else nothing and Wait falls
// back to timed searches. The mutex guards pending and removed; the other members are set up in
// the constructor.
struct PresenceWatch::Impl {
  Platform& platform;
  DeviceWatcher* watcher = nullptr;
  int fd = -1;
  bool callback = false;
  std::vector<std::pair<sim::ReceiverEmulator*, int>> observers;
  mutable std::mutex mutex;
  std::condition_variable changed;
  // Something changed since Wait last looked; Wait clears it.
  bool pending = false;
  // Set by the first removal and never cleared, so a quick unplug and replug between two searches
  // is still known.
  bool removed = false;
  explicit Impl(Platform& p) : platform(p) {}

  void Note(bool removal) {
    std::lock_guard lock(mutex);
    pending = true;
    removed = removed || removal;
    changed.notify_all();
  }
  // Locks the mutex through Note, so it must be called without holding it. Only removals are
  // noted; other events have done their work by waking the wait.
  void Take() {
    for (const DeviceEvent event : watcher->TakeEvents()) {
      if (event == DeviceEvent::RemoveComplete) Note(true);
    }
  }
};

PresenceWatch::PresenceWatch(Platform& platform) : m_impl(std::make_unique<Impl>(platform)) {
  Impl& w = *m_impl;
  std::vector<sim::ReceiverEmulator*> emulators;
  for (const auto& e : platform.emulators) emulators.push_back(e.get());
  // The single emulator is used only when the list is empty, so no receiver is observed twice.
  if (emulators.empty() && platform.emulator) emulators.push_back(platform.emulator.get());
  for (sim::ReceiverEmulator* e : emulators) {
    // The lambda refers to the Impl, which lives on the heap and keeps its address for as long as
    // the watch exists.
    const int id = e->AddPresenceObserver([&w](sim::PresenceChange change) {
      w.Note(change == sim::PresenceChange::HidRemoved);
    });
    w.observers.emplace_back(e, id);
  }
  if (!w.observers.empty()) return;  // the simulated receivers tell it themselves
  w.watcher = platform.watcher.get();
  if (w.watcher == nullptr) return;
  w.watcher->RegisterHidNotification();
  w.fd = w.watcher->Delivering() ? w.watcher->EventFd() : -1;
  // A watcher that has a descriptor but delivers nothing gets neither fd nor callback, and Wait
  // then searches at intervals.
  if (w.fd < 0 && w.watcher->EventFd() < 0) {
    w.callback = true;
    w.watcher->SetEventsPendingCallback([&w] {
      std::lock_guard lock(w.mutex);
      w.pending = true;
      w.changed.notify_all();
    });
  }
}

// Observers and the callback refer to the Impl, so they are detached before it is destroyed.
PresenceWatch::~PresenceWatch() {
  Impl& w = *m_impl;
  for (const auto& [emulator, id] : w.observers) emulator->RemovePresenceObserver(id);
  if (w.watcher != nullptr) {
    if (w.callback) w.watcher->SetEventsPendingCallback({});
    w.watcher->UnregisterHidNotification();
  }
}

// Whether a removal was noted at any time since the watch began. Although const, it takes events
// waiting on the descriptor, so that a removal during a search counts without a Wait in between.
bool PresenceWatch::SawRemoval() const {
  Impl& w = *m_impl;
  if (w.fd >= 0) {
    // Events queued on the descriptor since the last wait.
    if (WaitReadable(w.fd, 0) == DescriptorWait::Readable) w.Take();
  }
  std::lock_guard lock(w.mutex);
  return w.removed;
}

// True means "search again", not that something surely changed: it is also returned after a timed
// pause. False means the deadline passed or a signal came, and the caller asks Interrupted()
// which.
bool PresenceWatch::Wait(std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  Impl& w = *m_impl;
  for (;;) {
    if (Interrupted()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (w.fd >= 0) {
      // A signal ends the wait early (EINTR); look at it in short steps all the same.
      const auto step = std::min<std::chrono::milliseconds>(left, NO_WATCHER_SEARCH);
      switch (WaitReadable(w.fd, static_cast<int>(step.count()))) {
        case DescriptorWait::Readable:
          w.Take();
          return true;
        case DescriptorWait::Failed:
          std::this_thread::sleep_for(step);
          return true;  // the watcher broke: search now and then
        // A timeout or a signal: the continue applies to the outer loop, which checks both the
        // interrupt and the deadline again.
        default:
          continue;
      }
    }
    if (w.callback || !w.observers.empty()) {
      std::unique_lock lock(w.mutex);
      w.changed.wait_for(lock, std::min<std::chrono::milliseconds>(left, SIM_SIGNAL_CHECK),
                         [&] { return w.pending; });
      if (!std::exchange(w.pending, false)) continue;
      // Take locks the same mutex through Note, and std::mutex is not recursive: still holding it
      // here would deadlock. A removal taken now sets pending again, so the next Wait returns at
      // once for one more search.
      lock.unlock();
      if (w.callback) w.Take();
      return true;
    }
    // No event source at all: search now and then.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, NO_WATCHER_SEARCH));
    return true;
  }
}

// Waits until the receiver known by id or serial is back in HID mode and reports its version. With
// mustLeave it must first be seen to go, so that a receiver that has not restarted yet is not
// taken for one that returned.
ReturnCheck AwaitReturn(Platform& platform, PresenceWatch& watch, const std::string& id,
                        const std::string& serial, bool mustLeave,
                        std::chrono::steady_clock::time_point deadline, Console& console,
                        const std::function<void()>& beforeQuery) {
  using Clock = std::chrono::steady_clock;
  bool left = !mustLeave;
  bool drive = false;
  for (;;) {
    std::optional<ReceiverEntry> back;
    bool present = false;
    for (const ReceiverEntry& e : FindReceivers(*platform.enumerator)) {
      // The serial finds a receiver whose identifier changed, for example after moving to another
      // port. An empty serial matches nothing.
      if (ReceiverId(e) != id && (serial.empty() || e.serial != serial)) continue;
      present = true;
      drive = e.mode == ReceiverMode::Drive;
      // An interface that cannot be opened yet does not count as back; the next change brings
      // another look.
      if (e.mode == ReceiverMode::Hid && e.accessible) back = e;
    }
    // Either proof is enough: missing from this search, or a removal event for an absence too
    // short for a search to see.
    if (!present || watch.SawRemoval()) left = true;
    if (back && left) {
      const auto now = Clock::now();
      // The search above takes time, so the deadline may have passed: 20 ms late would give -20,
      // and 1 is passed instead.
      const auto wait = std::max(std::chrono::milliseconds(1),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      bool opened = false;
      // Runs before each query, so it may be called several times in one wait.
      if (beforeQuery) beforeQuery();
      if (const std::optional<std::uint32_t> word = QueryVersion(platform, back->path, wait, console, &opened)) {
        return {ReturnCheck::Result::Reported, *word};
      }
      // Opened too early (the node not ready yet), or it does not answer:
      // try again on the next change until the deadline.
      if (Clock::now() >= deadline) return {ReturnCheck::Result::NoAnswer, 0};
    }
    if (!watch.Wait(deadline)) {
      // Asked first, because Wait returns false for a signal as well as for the deadline.
      if (Interrupted()) return {ReturnCheck::Result::Interrupted, 0};
      // A receiver that never left is not back, whatever its mode.
      if (!left) return {ReturnCheck::Result::NotBack, 0};
      // drive is the mode at the last sighting. Otherwise a receiver present in HID mode that gave
      // no version is NoAnswer, and one that is absent or cannot be opened is NotBack.
      return {drive ? ReturnCheck::Result::DriveMode
                    : back ? ReturnCheck::Result::NoAnswer : ReturnCheck::Result::NotBack, 0};
    }
  }
}

}  // namespace kavrix::cli
