// Test doubles for the main window's presenter: a view that records what
// it is told and answers questions from a script, a scripted device set
// and HID ports that stay silent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/update_dlg.h"
#include "app/update_view.h"
#include "device/device_enumerator.h"
#include "device/device_globals.h"
#include "device/device_watcher.h"
#include "device/drive_list.h"
#include "device/hid_port.h"
#include "ui/prompt_dlg.h"

namespace kavrix::test {

// Replaces the window, the device search, the HID ports and the drives so that a CUpdateDlg can be
// driven without hardware. A test picks a Present value in ScriptedDevices, pushes events into
// RecordingWatcher or calls the presenter, drains the mailbox with PumpUntil and then reads what
// FakeView recorded. Ports share two counters with the SilentPortOpener that made them, so a test
// can follow held ports and begun reads from outside. The image and directory helpers supply the
// files an update or a copy is given.
struct PromptSeen {
  std::string text;
  int mode = 0;
  int left = 0;
  int top = 0;
};

// Records every call; questions are answered by the answer functions
// (default: OK, no file). UI thread only, like a real view.
class FakeView : public UpdateView {
 public:
  // Only counts. Nothing is scheduled, so posted tasks stay queued until the test drains the
  // mailbox itself. The counter is atomic because a worker's post may raise it while the test
  // reads it.
  void RequestDrain() override { ++drainRequests; }
  void SetCaption(const std::string& text) override { caption = text; }
  void SetGuideText(const std::string& text) override { guide = text; }
  void SetButtonEnabled(bool enable) override { buttonEnabled = enable; }
  void SetVersionText(const std::string& text) override { versionText = text; }
  void SetProgressRange(int low, int high) override { range = {low, high}; }
  // Appended rather than overwritten, so order and repeats can be checked: positions 64, 96 and
  // 128 in a range of 0 to 100 leave 64, 96, 100 here.
  void SetProgress(int position) override { progress.push_back(position); }
  void SetAccessHint(bool denied) override { accessHint = denied; }
  void SetStatusText(const std::string& text) override { statusText = text; }
  void StartTimer(int intervalMs) override { timers.push_back(intervalMs); }
  std::optional<ScreenRect> WindowRect() const override { return window; }
  ScreenSize PrimaryScreenSize() const override { return screen; }
  int RunPrompt(const CPromptDlg& prompt) override {
    // Recorded before the answer is asked for, so an answer function that looks at prompts already
    // finds its own prompt there.
    prompts.push_back({prompt.Text(), prompt.Mode(), prompt.Left(), prompt.Top()});
    return answerPrompt ? answerPrompt(prompts.back()) : IDOK;
  }
  void RunMessageBox(const std::string& text, const std::string& caption_) override {
    messageBoxes.emplace_back(text, caption_);
  }
  std::optional<std::filesystem::path> RunFileDialog(const FileDialogRequest& request) override {
    fileRequests.push_back(request);
    // With no answer function the result is empty, as when the user cancels the dialog; the
    // request is recorded either way.
    return answerFile ? answerFile(request) : std::nullopt;
  }
  void CancelQuestions() override { ++cancels; }
  // Withdrawing ends the open prompt of that model with IDCANCEL when the
  // test's answer function asks (PromptWithdrawn); it is counted in any case.
  void WithdrawPrompt(const CPromptDlg& prompt) override {
    withdrawn.push_back(prompt.Text());
    if (onWithdraw) onWithdraw(prompt);
  }
  void SetTransferRunning(bool running) override { transferStates.push_back(running); }
  void RunModal() override {}
  void EndModal() override { ++endModals; }

  std::atomic<int> drainRequests{0};
  std::string caption;
  std::string guide;
  // Empty until the presenter first sets it, so a check against false fails when the button was
  // never touched.
  std::optional<bool> buttonEnabled;
  std::string versionText;
  // A range of -1 to -1 means that none was set yet.
  std::pair<int, int> range{-1, -1};
  std::vector<int> progress;
  std::optional<bool> accessHint;
  std::string statusText;
  std::vector<int> timers;
  int endModals = 0;
  // 376 wide and 263 high, and clear of the left and top edges, so a prompt is placed relative to
  // it: 100 + 60 = 160 and 80 + 125 = 205.
  std::optional<ScreenRect> window = ScreenRect{100, 80, 476, 343};
  ScreenSize screen{1920, 1080};
  std::vector<PromptSeen> prompts;
  // Text first, caption second.
  std::vector<std::pair<std::string, std::string>> messageBoxes;
  std::vector<FileDialogRequest> fileRequests;
  int cancels = 0;
  std::vector<std::string> withdrawn;
  std::function<void(const CPromptDlg&)> onWithdraw;
  std::vector<bool> transferStates;
  std::function<int(const PromptSeen&)> answerPrompt;
  std::function<std::optional<std::filesystem::path>(const FileDialogRequest&)> answerFile;
};

// A port that never answers: reads wait out their timeout (or a Cancel).
// `live`, when given, counts the ports not yet destroyed.
class SilentPort : public HidPort {
 public:
  // Either counter may be null. The port shares ownership of them, so a port that outlives its
  // opener can still count itself out.
  explicit SilentPort(std::shared_ptr<std::atomic<int>> live = nullptr,
                      std::shared_ptr<std::atomic<int>> reads = nullptr)
      : m_live(std::move(live)), m_reads(std::move(reads)) {
    if (m_live) ++*m_live;
  }
  ~SilentPort() override {
    if (m_live) --*m_live;
  }
  // Reports success and keeps nothing, so a caller gets past its request and goes on to read.
  bool Write(std::span<const std::uint8_t>) override { return true; }
  HidReadResult Read(std::span<std::uint8_t>, std::uint32_t timeoutMs) override {
    // Counted before the wait, so a test can tell that a reader has arrived here while the read is
    // still blocked.
    if (m_reads) ++*m_reads;
    std::unique_lock lock(m_mutex);
    // The predicate ignores spurious wake-ups and also covers a Cancel that came before this read,
    // which then returns at once.
    m_cancelled.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_bCancelled; });
    return {m_bCancelled ? HidReadStatus::Cancelled : HidReadStatus::Timeout, 0};
  }
  void Cancel() override {
    std::lock_guard lock(m_mutex);
    // Set under the mutex, so a reader between checking the flag and going to sleep can't miss the
    // notification. The flag is not reset: later reads of this port end as Cancelled too.
    m_bCancelled = true;
    m_cancelled.notify_all();
  }

 private:
  std::shared_ptr<std::atomic<int>> m_live;
  std::shared_ptr<std::atomic<int>> m_reads;
  std::mutex m_mutex;
  std::condition_variable m_cancelled;
  bool m_bCancelled = false;
};

// Gives out a new SilentPort for any path and access mode, or fails on demand through failOpen.
class SilentPortOpener : public HidPortOpener {
 public:
  std::unique_ptr<HidPort> Open(const std::string&, HidAccess, HidOpenError* error) override {
    // Failed attempts count as well, so an unchanged value proves that no open was even tried.
    ++opens;
    if (failOpen) {
      if (error) *error = HidOpenError::Failed;
      return nullptr;
    }
    return std::make_unique<SilentPort>(live, reads);
  }
  // Ports opened and not yet destroyed (held by CHid or by a reader).
  int LivePorts() const { return live->load(); }
  std::atomic<int> opens{0};
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);  // reads begun
  std::atomic<bool> failOpen{false};
};

// What a scripted device set holds now.
enum class Present { Nothing, Receiver, UpdateDrive, OtherHid, ReceiverAndOtherHid, ReceiverNoAccess };

// USB devices and HID interfaces for a Present value; changeable any time.
class ScriptedDevices : public DeviceEnumerator {
 public:
  void Set(Present present) {
    // The same mutex guards both list queries, so each answers from one whole Present value even
    // if another thread is searching.
    std::lock_guard lock(m_mutex);
    m_present = present;
  }
  std::vector<UsbDeviceRecord> UsbDevices() override {
    std::lock_guard lock(m_mutex);
    switch (m_present) {
      case Present::Receiver:
        return {{"usb-receiver", KAVRIX_VENDOR_ID, RECEIVER_HID_PRODUCT_ID}};
      case Present::UpdateDrive:
        return {{"usb-drive", KAVRIX_VENDOR_ID, 0x6A33}};
      case Present::OtherHid:
        return {{"usb-mouse", 0x046D, 0xC52B}};
      case Present::ReceiverAndOtherHid:
        return {{"usb-mouse", 0x046D, 0xC52B}, {"usb-receiver", KAVRIX_VENDOR_ID, RECEIVER_HID_PRODUCT_ID}};
      case Present::ReceiverNoAccess:
        // The same USB record as for Receiver: lack of access shows only in the interface path and
        // in what probing it returns.
        return {{"usb-receiver", KAVRIX_VENDOR_ID, RECEIVER_HID_PRODUCT_ID}};
      case Present::Nothing:
        break;
    }
    return {};
  }
  std::vector<HidInterfaceRecord> HidInterfaces() override {
    std::lock_guard lock(m_mutex);
    switch (m_present) {
      case Present::Receiver:
        return {{"/dev/hidraw-receiver", "", true}};
      case Present::OtherHid:
        return {{"/dev/hidraw-mouse", "", false}};
      case Present::ReceiverAndOtherHid:
        return {{"/dev/hidraw-mouse", "", false}, {"/dev/hidraw-receiver", "", true}};
      case Present::ReceiverNoAccess:
        return {{"/dev/hidraw-locked", "", true}};
      // The update drive is visible as a USB device but offers no HID interface.
      case Present::UpdateDrive:
      case Present::Nothing:
        break;
    }
    return {};
  }
  HidProbe ProbeHidInterface(const HidInterfaceRecord& iface) override {
    ++probes;
    // Decided by the path alone, not by the present state, so the paths here must match those
    // HidInterfaces returns. A record fetched before a Set still probes as the device it named.
    if (iface.path == "/dev/hidraw-receiver") return {HidProbeStatus::Ok, KAVRIX_VENDOR_ID, RECEIVER_HID_PRODUCT_ID};
    if (iface.path == "/dev/hidraw-locked") {
      // The IDs come with the refusal, so a receiver that may not be opened can be told from an
      // absent one.
      return {HidProbeStatus::PermissionDenied, KAVRIX_VENDOR_ID, RECEIVER_HID_PRODUCT_ID};
    }
    return {HidProbeStatus::Ok, 0x046D, 0xC52B};
  }

  std::atomic<int> probes{0};  // interfaces opened to read their IDs (searches)

 private:
  std::mutex m_mutex;
  Present m_present = Present::Nothing;
};

// Hands the test's events to the presenter in the order pushed, and only when asked for them.
class RecordingWatcher : public DeviceWatcher {
 public:
  bool RegisterHidNotification() override {
    ++registrations;
    return true;
  }
  void UnregisterHidNotification() override {}
  // There is no descriptor to wait on, so the presenter has the view start a timer of
  // WATCHER_POLL_INTERVAL_MS.
  int EventFd() const override { return -1; }
  std::vector<DeviceEvent> TakeEvents() override {
    // Copying and clearing happen under one lock, so an event pushed meanwhile lands in this batch
    // or the next, never in both.
    std::lock_guard lock(m_mutex);
    std::vector<DeviceEvent> events(m_events.begin(), m_events.end());
    m_events.clear();
    return events;
  }
  void Push(DeviceEvent event) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(event);
  }
  int registrations = 0;

 private:
  std::mutex m_mutex;
  std::deque<DeviceEvent> m_events;
};

// Stays empty even when ScriptedDevices shows an update drive; a test whose copy must find its
// drive needs another DriveList.
class NoDrives : public DriveList {
 public:
  std::vector<DriveRecord> Drives() override { return {}; }
};

// Drains the presenter's mailbox on this (UI) thread until done() holds;
// false after timeout.
inline bool PumpUntil(CUpdateDlg& dlg, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Drained before the check, so done() sees the effects of tasks already posted, and workers
    // blocked in a question get their answer.
    dlg.DrainUiTasks();
    if (done()) return true;
    // Tested after done(), so the condition is checked at least once, even with a timeout of zero.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Waits, without draining anything, until done() holds; false after timeout.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // As nothing is drained, a worker's question stays pending; tests use this to catch a worker
  // while it waits.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A valid image: lead block of 512 bytes, header, section of n bytes.
inline std::vector<std::uint8_t> ImageBytes(std::uint32_t sectionLength, std::uint32_t version = 123) {
  // Section data starts at 540, so a section of 64 bytes makes a file of 604. Header bytes not
  // written below stay zero.
  std::vector<std::uint8_t> bytes(512 + 28 + sectionLength, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    // Lowest byte first: a version of 220 is stored as DC 00 00 00.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(512, version);
  put32(516, 0x08004000);
  // Counts the section alone, without lead block or header.
  put32(520, sectionLength);
  // Runs 1, 8, 15 and so on, wrapping at 256: index 36 gives 253 and index 37 gives 4. The values
  // repeat only after 256 bytes, so shifted or swapped data shows.
  for (std::uint32_t i = 0; i < sectionLength; ++i) bytes[540 + i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

inline std::filesystem::path WriteImage(const std::filesystem::path& path, std::uint32_t sectionLength,
                                        std::uint32_t version = 123) {
  const auto bytes = ImageBytes(sectionLength, version);
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // path is returned.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A fresh directory under the system's temporary directory.
inline std::filesystem::path FreshDirectory(const std::string& name) {
  // The process ID separates tests running in parallel, the clock value repeated calls in one
  // process. Removing the directory is left to the caller.
  auto dir = std::filesystem::temp_directory_path() /
             (name + "-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace kavrix::test
