// The replay receiver: the recorded reads handed out in order, every
// written report checked against the recording.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "device/device_globals.h"
#include "device/sim/trace.h"
#include "protocol/frames.h"

namespace kavrix::sim {
namespace {

using Clock = std::chrono::steady_clock;

// The host's answer to a read that timed out.
bool IsPoll(std::span<const std::uint8_t> report) {
  return report.size() >= 4 && report[0] == UPDATE_REPORT_ID && report[2] == 0x00 &&
         report[3] == FRAME_POLL;
}

bool IsIoEvent(const std::string& ev) {
  return ev == "write" || ev == "read" || ev == "timeout" || ev == "gone" || ev == "failed";
}

std::string Where(std::size_t line) { return "trace line " + std::to_string(line); }

}  // namespace

struct Replay::Impl {
  Trace trace;
  bool paced = false;
  std::vector<std::size_t> io;  // indices of the I/O events in trace.events

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;  // into io
  std::size_t writes = 0;
  std::optional<std::string> difference;
  std::optional<Clock::time_point> start;  // when the first I/O event was replayed
  std::int64_t firstT = 0;                 // its recorded time
  // Paced: reads that ended at their timeout before the next recorded
  // event was due. The host answers each with a poll the recording does
  // not have (it was ahead of the recording there); those polls match.
  std::size_t earlyTimeouts = 0;

  const nlohmann::json& Event(std::size_t i) const { return trace.events[io[i]]; }
  std::size_t Line(std::size_t i) const { return trace.lines[io[i]]; }

  std::string EndText() const {
    return trace.cutShort ? "the end of the recording (the trace was cut short)"
                          : "the end of the recording";
  }

  // Needs mutex held. Only the first difference is kept; once it is set, writes fail, new reads
  // report Gone and Alive turns false. The notify ends a read that is waiting.
  void Differ(std::string text) {
    if (!difference) difference = std::move(text);
    changed.notify_all();
  }

  // The last line of defence: the trace was checked when it was loaded, so
  // nothing here should throw; if something does, the replay ends with a
  // difference instead of the exception leaving the host's thread.
  void Broken(const std::exception& e) {
    std::lock_guard lock(mutex);
    Differ(std::string("the recording could not be replayed: ") + e.what());
  }

  // The moment the recorded event at i is due when paced.
  std::optional<Clock::time_point> DueTime(std::size_t i) {
    if (!paced) return std::nullopt;
    const std::int64_t t = Event(i).value("t", std::int64_t{0});
    // The first I/O event replayed ties the recorded clock to the real one. With firstT 5000, an
    // event recorded at 12000 is due 7000 microseconds after start; one recorded before firstT is
    // due at start.
    if (!start) {
      start = Clock::now();
      firstT = t;
    }
    return *start + std::chrono::microseconds(std::max<std::int64_t>(0, t - firstT));
  }

  bool Write(std::span<const std::uint8_t> report) {
    std::unique_lock lock(mutex);
    if (difference) return false;
    const std::size_t written = ++writes;
    if (next >= io.size()) {
      Differ("the host wrote report " + std::to_string(written) + " after " + EndText() +
             ":\n  got: " + DescribeReport(report));
      return false;
    }
    const nlohmann::json& event = Event(next);
    const bool recordedWrite = event.value("ev", "") == "write";
    if (earlyTimeouts > 0 && IsPoll(report) && (!recordedWrite || !ReportMatches(event, report, nullptr))) {
      --earlyTimeouts;
      --writes;
      return true;
    }
    if (!recordedWrite) {
      Differ(Where(Line(next)) + ": the recording has the receiver's " + event.value("ev", "") +
             " next, but the host wrote report " + std::to_string(written) + ":\n  got: " +
             DescribeReport(report));
      return false;
    }
    std::string diff;
    if (!ReportMatches(event, report, &diff)) {
      Differ(Where(Line(next)) + ": report " + std::to_string(written) +
             " the host wrote differs from the recording:\n" + diff);
      return false;
    }
    if (!start) DueTime(next);
    ++next;
    changed.notify_all();
    return event.value("ok", true);
  }

  HidReadResult Read(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs,
                     const std::atomic<bool>& cancelled) {
    std::unique_lock lock(mutex);
    const auto waitUntil = [&](Clock::time_point due) {
      changed.wait_until(lock, due, [&] { return cancelled.load() || difference.has_value(); });
    };
    if (cancelled.load()) return {HidReadStatus::Cancelled, 0};
    if (difference) return {HidReadStatus::Gone, 0};
    if (next >= io.size() || Event(next).value("ev", "") == "write") {
      // Nothing recorded for this read: no report within the timeout. The
      // host's next write then shows where it went its own way.
      waitUntil(Clock::now() + std::chrono::milliseconds(std::min<std::uint32_t>(timeoutMs, 10)));
      if (cancelled.load()) return {HidReadStatus::Cancelled, 0};
      return {difference ? HidReadStatus::Gone : HidReadStatus::Timeout, 0};
    }
    // Paced, a read waits for the recorded time, but no longer than its
    // own timeout, as a read of a real port does: a Ctrl-C, a stop or the
    // silence limit is then noticed between reads whatever the recording's
    // pauses (a user who took a minute to answer).
    if (const auto due = DueTime(next)) {
      const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(timeoutMs);
      waitUntil(std::min(*due, limit));
      if (cancelled.load()) return {HidReadStatus::Cancelled, 0};
      if (difference) return {HidReadStatus::Gone, 0};
      if (*due > limit && Clock::now() < *due) {
        // A recorded read that found nothing is this one, answered sooner
        // (the host's reads that only take what is waiting come early).
        if (Event(next).value("ev", "") == "timeout") {
          ++next;
          return {HidReadStatus::Timeout, 0};
        }
        ++earlyTimeouts;
        return {HidReadStatus::Timeout, 0};
      }
    }
    const std::size_t at = next++;
    const nlohmann::json& event = Event(at);
    const std::string ev = event.value("ev", "");
    if (ev == "timeout") return {HidReadStatus::Timeout, 0};
    if (ev == "gone") return {HidReadStatus::Gone, 0};
    if (ev == "failed") return {HidReadStatus::Failed, 0};
    const std::vector<std::uint8_t> report = *RecordedReport(event);  // checked when loaded
    const std::size_t n = std::min(buffer.size(), report.size());
    std::copy_n(report.begin(), n, buffer.begin());
    return {HidReadStatus::Report, n};
  }
};

namespace {

class ReplayPort : public HidPort {
 public:
  ReplayPort(std::shared_ptr<Replay::Impl> impl, HidAccess access)
      : m_impl(std::move(impl)), m_access(access) {}

  bool Write(std::span<const std::uint8_t> report) override {
    if (m_access == HidAccess::Read || m_cancelled.load()) return false;
    try {
      return m_impl->Write(report);
    } catch (const std::exception& e) {
      m_impl->Broken(e);
      return false;
    }
  }

  HidReadResult Read(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) override {
    if (m_access == HidAccess::Write) return {HidReadStatus::Failed, 0};
    try {
      return m_impl->Read(buffer, timeoutMs, m_cancelled);
    } catch (const std::exception& e) {
      m_impl->Broken(e);
      return {HidReadStatus::Gone, 0};
    }
  }

  void Cancel() override {
    m_cancelled = true;
    // Read tests the flag under this mutex. Taking it after setting the flag means a reader is
    // either already waiting and gets the notify, or has yet to test the flag and sees it; without
    // the lock the notify could fall between test and wait and be lost.
    std::lock_guard lock(m_impl->mutex);
    m_impl->changed.notify_all();
  }

  // Running out of recorded events or a Cancel does not make the port dead; only a difference
  // does.
  bool Alive() override {
    std::lock_guard lock(m_impl->mutex);
    return !m_impl->difference.has_value();
  }

 private:
  std::shared_ptr<Replay::Impl> m_impl;
  const HidAccess m_access;
  std::atomic<bool> m_cancelled{false};
};

std::string RecordedPath(const Replay::Impl& impl) {
  return impl.trace.device ? impl.trace.device->value("path", "") : std::string();
}

class ReplayOpener : public HidPortOpener {
 public:
  explicit ReplayOpener(std::shared_ptr<Replay::Impl> impl) : m_impl(std::move(impl)) {}

  std::unique_ptr<HidPort> Open(const std::string& path, HidAccess access,
                                HidOpenError* error) override {
    // RecordedPath is empty for a trace without a device, so without the first test an empty path
    // would open it.
    if (path.empty() || path != RecordedPath(*m_impl)) {
      if (error) *error = HidOpenError::NotFound;
      return nullptr;
    }
    if (error) *error = HidOpenError::None;
    return std::make_unique<ReplayPort>(m_impl, access);
  }

 private:
  std::shared_ptr<Replay::Impl> m_impl;
};

// The recorded receiver as the search sees it: the one device of the trace.
class ReplayEnumerator : public DeviceEnumerator {
 public:
  explicit ReplayEnumerator(std::shared_ptr<Replay::Impl> impl) : m_impl(std::move(impl)) {}

  std::vector<UsbDeviceRecord> UsbDevices() override {
    if (!m_impl->trace.device) return {};
    UsbDeviceRecord rec;
    rec.instanceId = "replay";
    rec.vendorId = VendorId();
    rec.productId = ProductId();
    return {rec};
  }

  std::vector<HidInterfaceRecord> HidInterfaces() override {
    if (!m_impl->trace.device) return {};
    HidInterfaceRecord rec;
    rec.path = RecordedPath(*m_impl);
    rec.syspath = "replay";
    rec.declaresUpdateReport = m_impl->trace.device->value("updateInterface", true);
    return {rec};
  }

  HidProbe ProbeHidInterface(const HidInterfaceRecord& iface) override {
    if (!m_impl->trace.device || iface.path != RecordedPath(*m_impl)) return {};
    return {HidProbeStatus::Ok, VendorId(), ProductId()};
  }

 private:
  std::uint16_t VendorId() const {
    return static_cast<std::uint16_t>(m_impl->trace.device->value("vendorId", 0));
  }
  std::uint16_t ProductId() const {
    return static_cast<std::uint16_t>(m_impl->trace.device->value("productId", 0));
  }

  std::shared_ptr<Replay::Impl> m_impl;
};

}  // namespace

// Collects the positions of the I/O events. For a header, a device, a write, a read and an
// outcome, io becomes {2, 3}.
Replay::Replay(Trace trace, bool paced) : m_impl(std::make_shared<Impl>()) {
  m_impl->trace = std::move(trace);
  m_impl->paced = paced;
  for (std::size_t i = 0; i < m_impl->trace.events.size(); ++i) {
    if (IsIoEvent(m_impl->trace.events[i].value("ev", ""))) m_impl->io.push_back(i);
  }
}

Replay::~Replay() = default;

std::unique_ptr<HidPortOpener> Replay::MakePortOpener() {
  return std::make_unique<ReplayOpener>(m_impl);
}

std::unique_ptr<DeviceEnumerator> Replay::MakeEnumerator() {
  return std::make_unique<ReplayEnumerator>(m_impl);
}

// Compares how the run ended, if no difference came up before. Recorded reads left over are passed
// over; a recorded write left over is a difference. After 3 writes by the host it is named as
// report 4.
void Replay::Finish(const std::string& outcomeName) {
  Impl& impl = *m_impl;
  std::lock_guard lock(impl.mutex);
  if (impl.difference) return;
  for (std::size_t i = impl.next; i < impl.io.size(); ++i) {
    if (impl.Event(i).value("ev", "") != "write") continue;
    impl.Differ(Where(impl.Line(i)) + ": the run ended, but the recording goes on with report " +
                std::to_string(impl.writes + 1) + " written:\n  expected: " +
                DescribeRecorded(impl.Event(i)));
    return;
  }
  if (!impl.trace.outcome) {
    impl.Differ("the trace ends without an outcome (" +
                std::string(impl.trace.cutShort ? "it was cut short" : "the recorded run never ended") +
                "); this run ended " + outcomeName);
    return;
  }
  const std::string recorded = impl.trace.outcome->value("outcome", "");
  if (recorded != outcomeName) {
    impl.Differ("the recorded run ended " + recorded + ", this run ended " + outcomeName);
  }
}

void Replay::CompareImage(const nlohmann::json& image) {
  Impl& impl = *m_impl;
  std::lock_guard lock(impl.mutex);
  if (impl.difference) return;
  for (std::size_t i = 0; i < impl.trace.events.size(); ++i) {
    const nlohmann::json& recorded = impl.trace.events[i];
    if (!recorded.is_object() || recorded.value("ev", "") != "image") continue;
    for (const char* field : {"leadLength", "header", "size", "sha256"}) {
      const nlohmann::json want = recorded.contains(field) ? recorded[field] : nlohmann::json();
      const nlohmann::json got = image.contains(field) ? image[field] : nlohmann::json();
      if (want != got) {
        impl.Differ(Where(impl.trace.lines[i]) + ": the recorded image differs in its " + field +
                    ":\n  expected: " + want.dump() + "\n  got: " + got.dump());
        return;
      }
    }
    return;
  }
  impl.Differ("the recording holds no image, but this run read one");
}

bool Replay::Recorded(const std::string& ev) const {
  // The trace is read once and never changed: no lock needed.
  const std::vector<nlohmann::json>& events = m_impl->trace.events;
  return std::any_of(events.begin(), events.end(),
                     [&](const nlohmann::json& e) { return e.value("ev", "") == ev; });
}

std::optional<std::string> Replay::Difference() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->difference;
}

// Counts the I/O events used up, reads included; a read still waiting for its due time is in it
// already.
std::size_t Replay::Matched() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->next;
}

}  // namespace kavrix::sim
