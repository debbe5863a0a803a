/*
 * Decorators around the HID port, the opener, the enumerator and the update host pass calls
 * through and turn the results into JSON events. All of them end in TraceRecorder::Event, which
 * stamps the time, builds one line and writes it under m_mutex. That mutex also guards the loss
 * state, the thread numbers and the known interfaces. Probing has to come before opening:
 * NoteInterface stores a receiver's identity by path, and Opened writes it ahead of the first
 * successful open of that path.
 */
#include "app/platform/trace_recorder.h"

#include <atomic>

#include "device/device_globals.h"
#include "device/sim/trace.h"

namespace kavrix {
namespace {

const char* AccessName(HidAccess access) {
  switch (access) {
    case HidAccess::Read: return "read";
    case HidAccess::Write: return "write";
    case HidAccess::ReadWrite: return "read-write";
  }
  // Reached only by a value outside the enumerators, so the result is never null.
  return "?";
}

class RecordingPort : public HidPort {
 public:
  RecordingPort(std::unique_ptr<HidPort> inner, std::shared_ptr<TraceRecorder> trace)
      : m_inner(std::move(inner)), m_trace(std::move(trace)) {}

  bool Write(std::span<const std::uint8_t> report) override {
    const bool ok = m_inner->Write(report);
    // Built after the inner write returns, so the event's time is that of completion and the
    // result is known. "ok" appears only when the write failed; a line without it means success.
    nlohmann::json event = sim::ReportFields(report);
    event["ev"] = "write";
    event["thread"] = m_trace->ThreadNumber();
    if (!ok) event["ok"] = false;
    m_trace->Event(std::move(event));
    return ok;
  }

  HidReadResult Read(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) override {
    const HidReadResult result = m_inner->Read(buffer, timeoutMs);
    nlohmann::json event;
    switch (result.status) {
      case HidReadStatus::Report:
        // first() requires a count no larger than the span, hence the min: a reported length of 70
        // with a 64-byte buffer records 64 bytes.
        event = sim::ReportFields(buffer.first(std::min(result.length, buffer.size())));
        event["ev"] = "read";
        break;
      case HidReadStatus::Timeout:
        // "ms" is the timeout the caller asked for, not the time that passed.
        event = {{"ev", "timeout"}, {"ms", timeoutMs}};
        break;
      case HidReadStatus::Gone:
        event = {{"ev", "gone"}};
        break;
      case HidReadStatus::Failed:
        event = {{"ev", "failed"}};
        break;
      case HidReadStatus::Cancelled:
        // The owner retired the port (a reopen, the end): not the receiver's doing.
        return result;
    }
    event["thread"] = m_trace->ThreadNumber();
    m_trace->Event(std::move(event));
    return result;
  }

  void Cancel() override { m_inner->Cancel(); }
  bool Alive() override { return m_inner->Alive(); }

 private:
  std::unique_ptr<HidPort> m_inner;
  std::shared_ptr<TraceRecorder> m_trace;
};

class RecordingOpener : public HidPortOpener {
 public:
  RecordingOpener(std::unique_ptr<HidPortOpener> inner, std::shared_ptr<TraceRecorder> trace)
      : m_inner(std::move(inner)), m_trace(std::move(trace)) {}

  std::unique_ptr<HidPort> Open(const std::string& path, HidAccess access,
                                HidOpenError* error) override {
    std::unique_ptr<HidPort> port = m_inner->Open(path, access, error);
    // Recorded before the port is wrapped and handed out, so the open line precedes any line from
    // that port. Failed opens are recorded too.
    m_trace->Opened(path, access, port != nullptr);
    if (!port) return nullptr;
    // The port shares ownership of the recorder, so it may outlive the opener that made it.
    return std::make_unique<RecordingPort>(std::move(port), m_trace);
  }

 private:
  std::unique_ptr<HidPortOpener> m_inner;
  std::shared_ptr<TraceRecorder> m_trace;
};

class RecordingEnumerator : public DeviceEnumerator {
 public:
  RecordingEnumerator(std::unique_ptr<DeviceEnumerator> inner, std::shared_ptr<TraceRecorder> trace)
      : m_inner(std::move(inner)), m_trace(std::move(trace)) {}

  std::vector<UsbDeviceRecord> UsbDevices() override { return m_inner->UsbDevices(); }
  std::vector<UsbDeviceRecord> UsbDevicesOfVendor(std::uint16_t vendorId) override {
    return m_inner->UsbDevicesOfVendor(vendorId);
  }
  std::vector<HidInterfaceRecord> HidInterfaces() override { return m_inner->HidInterfaces(); }

  HidProbe ProbeHidInterface(const HidInterfaceRecord& iface) override {
    const HidProbe probe = m_inner->ProbeHidInterface(iface);
    // Only stored here; nothing reaches the trace until a port opens on the interface.
    m_trace->NoteInterface(iface, probe);
    return probe;
  }

 private:
  std::unique_ptr<DeviceEnumerator> m_inner;
  std::shared_ptr<TraceRecorder> m_trace;
};

}  // namespace

// The steady clock keeps "t" from jumping when the system time is changed.
TraceRecorder::TraceRecorder(std::intptr_t file, std::filesystem::path path)
    : m_file(file), m_path(std::move(path)), m_start(std::chrono::steady_clock::now()) {}

std::string TraceRecorder::Lost() const {
  std::lock_guard lock(m_mutex);
  return m_lost;
}

bool TraceRecorder::FirstLossNotice() {
  std::lock_guard lock(m_mutex);
  if (m_lost.empty() || m_lossNoticed) return false;
  m_lossNoticed = true;
  return true;
}

// The event must be a JSON object, as value() throws on other types. It should carry no "t" of its
// own, which would replace the time set here. The time and the text are made before the lock is
// taken, so "t" excludes the wait for it and lines stand in the order the lock was won.
void TraceRecorder::Event(nlohmann::json event) {
  const auto t = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - m_start)
                     .count();
  // "t" and "ev" first, so that a trace reads well in a pager.
  nlohmann::ordered_json line;
  line["t"] = t;
  line["ev"] = event.value("ev", "");
  for (auto it = event.begin(); it != event.end(); ++it) {
    if (it.key() != "ev") line[it.key()] = it.value();
  }
  // An indent of -1 keeps the event on one line, and line breaks inside strings are escaped. With
  // the replace handler, bytes that are not valid UTF-8, as a path may hold, become a replacement
  // character instead of making dump() throw.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(m_mutex);
  if (m_lost.empty()) WriteLine(text);
}

int TraceRecorder::ThreadNumber() {
  std::lock_guard lock(m_mutex);
  // The argument is computed before the insertion: with two threads known, a third gets 2 + 1 = 3.
  // For a known thread emplace changes nothing and returns the existing entry.
  const auto [it, added] =
      m_threads.emplace(std::this_thread::get_id(), static_cast<int>(m_threads.size()) + 1);
  return it->second;
}

void TraceRecorder::NoteInterface(const HidInterfaceRecord& iface, const HidProbe& probe) {
  // Keeps failed probes and other vendors' devices out of the map, so Opened never writes their
  // identity.
  if (probe.status != HidProbeStatus::Ok || probe.vendorId != KAVRIX_VENDOR_ID) return;
  std::lock_guard lock(m_mutex);
  // A later probe of the same path replaces the stored identity.
  m_interfaces[iface.path] = {{"ev", "device"},
                              {"path", iface.path},
                              {"syspath", iface.syspath},
                              {"vendorId", probe.vendorId},
                              {"productId", probe.productId},
                              {"updateInterface", iface.declaresUpdateReport},
                              {"port", iface.portPath},
                              {"serial", iface.serial}};
}

void TraceRecorder::Opened(const std::string& path, HidAccess access, bool ok) {
  // The identity is copied out under the lock and written after it is released, because Event and
  // ThreadNumber take the same non-recursive mutex. Setting the flag in the same locked step lets
  // just one of two concurrent opens announce the device.
  std::optional<nlohmann::json> device;
  {
    std::lock_guard lock(m_mutex);
    const auto it = m_interfaces.find(path);
    // The order of the tests matters: m_announced[path] inserts an entry, so it is reached only
    // for a successful open of a known receiver. A failed open leaves the announcement to a later
    // one.
    if (ok && it != m_interfaces.end() && !m_announced[path]) {
      m_announced[path] = true;
      device = it->second;
    }
  }
  if (device) Event(*device);
  Event({{"ev", "open"}, {"path", path}, {"access", AccessName(access)}, {"ok", ok},
         {"thread", ThreadNumber()}});
}

nlohmann::json ImageRecord(const std::string& name, const ImageSnapshot& image) {
  const ImageHeaderInfo info = image.Header();
  nlohmann::json words = nlohmann::json::array();
  for (std::size_t i = 0; i < IMAGE_HEADER_SIZE; i += 4) {
    const std::uint8_t* b = info.header.bytes + i;
    // Little-endian whatever the host's byte order: bytes 78 56 34 12 give 0x12345678. The casts
    // come before the shifts so that a high top byte does not shift into an int's sign bit. Each
    // step reads four bytes, so IMAGE_HEADER_SIZE must be a multiple of 4.
    words.push_back(static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                    static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24);
  }
  return {{"ev", "image"},
          {"name", name},
          {"leadLength", info.headerOffset},
          {"header", words},
          {"size", image.Size()},
          {"sha256", Sha256(image.Bytes())}};
}

void TraceRecorder::Image(const std::string& name, const ImageSnapshot& image) {
  Event(ImageRecord(name, image));
}

std::unique_ptr<HidPortOpener> MakeRecordingPortOpener(std::unique_ptr<HidPortOpener> inner,
                                                       std::shared_ptr<TraceRecorder> trace) {
  return std::make_unique<RecordingOpener>(std::move(inner), std::move(trace));
}

std::unique_ptr<DeviceEnumerator> MakeRecordingEnumerator(std::unique_ptr<DeviceEnumerator> inner,
                                                          std::shared_ptr<TraceRecorder> trace) {
  return std::make_unique<RecordingEnumerator>(std::move(inner), std::move(trace));
}

// --- the host ---

void TracingHost::SetVersionLabel(const std::string& text) {
  // m_trace is a plain pointer here, so the recorder must outlive this host.
  if (m_trace) m_trace->Event({{"ev", "version"}, {"text", text}});
  Inner().SetVersionLabel(text);
}

int TracingHost::ShowPrompt(const std::string& text, int mode) {
  // Asked first, since the event includes the answer; its time is therefore when the question was
  // answered, not when it appeared.
  const int answer = Inner().ShowPrompt(text, mode);
  if (m_trace) {
    // Any mode other than PROMPT_OKCANCEL is written as "ok", and any answer other than IDOK or
    // IDCANCEL as "failed".
    m_trace->Event({{"ev", "prompt"},
                    {"text", text},
                    {"mode", mode == PROMPT_OKCANCEL ? "ok-cancel" : "ok"},
                    {"answer", answer == IDOK ? "ok" : answer == IDCANCEL ? "cancel" : "failed"}});
  }
  return answer;
}

void TracingHost::ShowMessageBox(const std::string& text, const std::string& caption) {
  Inner().ShowMessageBox(text, caption);
  if (m_trace) m_trace->Event({{"ev", "message"}, {"text", text}, {"caption", caption}});
}

std::optional<std::filesystem::path> TracingHost::ChooseImageFile(
    const std::string& filter, const std::filesystem::path& initialDirectory,
    const std::string& initialName) {
  std::optional<std::filesystem::path> chosen =
      Inner().ChooseImageFile(filter, initialDirectory, initialName);
  if (m_trace) {
    // A cancelled dialog is written as a JSON null, which keeps it distinct from any name. The
    // directory is left out of the trace.
    m_trace->Event({{"ev", "file"},
                    {"chosen", chosen ? nlohmann::json(chosen->filename().string()) : nlohmann::json()}});
  }
  return chosen;
}

void TracingHost::OnOutcome(UpdateOutcome outcome) {
  // Written before forwarding, so the line is already handed to the recorder when the inner host
  // acts on the outcome.
  if (m_trace) m_trace->Event({{"ev", "outcome"}, {"outcome", OutcomeName(outcome)}});
  Inner().OnOutcome(outcome);
}

}  // namespace kavrix
