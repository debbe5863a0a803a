// The receiver's side of the update protocol, as the host relies on it:
//   FRAME_UPDATE_REQUEST   -> FRAME_IMAGE_REQUEST
//   CMD_START              -> REPLY_NEXT (step 0)
//   k-th CMD_DATA          -> REPLY_NEXT (step k)
//   CMD_GET_VERSION        -> version reply, the word at body bytes 3..6
//   CMD_END, FRAME_POLL    -> nothing
// with the fault plan deciding otherwise at chosen steps. A CMD_END that
// closes an update the receiver took (the whole section, or its own
// completion notice) restarts it into the new firmware: it leaves the bus
// and comes back reporting the image's version.
#include "device/sim/receiver_emulator.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "device/device_globals.h"
#include "protocol/frames.h"

namespace kavrix::sim {
namespace {

using Clock = std::chrono::steady_clock;
using Report = std::array<std::uint8_t, 64>;

// The largest frame a report carries behind the report ID and length byte.
constexpr std::size_t REPORT_FRAME_MAX = 62;
constexpr std::size_t FRAME_HEADER_SIZE = 4;

}  // namespace

struct ReceiverEmulator::Impl {
  struct Pending {
    Clock::time_point due;
    Report report;
  };

  explicit Impl(FaultPlan p)
      : plan(std::move(p)),
        unplugged(plan.absent || plan.plugAfterMs.has_value()),
        driveMode(plan.driveMode),
        versionWord(plan.versionWord) {}

  FaultPlan plan;  // guarded by mutex once SetPlan is used

  mutable std::mutex mutex;
  std::condition_variable readable;
  bool unplugged = false;
  bool driveMode;
  std::uint32_t versionWord;  // the firmware it runs; the image's after a restart
  std::uint64_t connection = 1;
  const Clock::time_point epoch = Clock::now();
  std::deque<Pending> queue;
  EmulatorRecord record;
  VerdictKeeper verdict;  // what it made of the current update

  // Protocol state, reset whenever the receiver (re)appears.
  std::uint32_t dataSinceStart = 0;
  bool silenced = false;
  bool noticeSent = false;
  bool started = false;          // a CMD_START was taken
  bool refused = false;          // ... and answered with a failure or a rejection
  std::uint32_t startVersion = 0;  // dwVersion of that CMD_START
  bool restartDue = false;       // CMD_END closed a finished update
  std::vector<std::uint8_t> partial;  // a CMD_DATA frame arriving in pieces
  std::size_t partialTotal = 0;
  bool lastDataCompleted = false;  // the latest CMD_DATA completed the announced section

  std::mutex observerMutex;  // held while observers run, so removal waits for them
  std::map<int, std::function<void(PresenceChange)>> observers;
  int nextObserverId = 1;

  bool HidUpLocked() const { return !unplugged && !driveMode; }

  void ResetProtocolLocked() {
    dataSinceStart = 0;
    silenced = false;
    noticeSent = false;
    started = false;
    refused = false;
    restartDue = false;
    lastDataCompleted = false;
    partial.clear();
    partialTotal = 0;
  }

  // The HID node vanishes: ports of this connection die, answers are lost.
  void EndConnectionLocked() {
    ++connection;
    queue.clear();
    ResetProtocolLocked();
    readable.notify_all();
  }

  void Notify(std::initializer_list<PresenceChange> changes) {
    std::lock_guard lock(observerMutex);
    for (PresenceChange change : changes) {
      for (auto& [id, observer] : observers) observer(change);
    }
  }

  // --- answers ---

  // Queues one answer, ready delay after now (and not before the next
  // USB frame with that latency). A valid reply or notice is part of the
  // verdict from the moment it is sent, whether or not the host reads it.
  void QueueFrameLocked(std::initializer_list<std::uint8_t> frame,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    if (queue.size() >= INPUT_QUEUE_MAX) {
      ++record.droppedInputReports;
      return;
    }
    const std::uint8_t* f = frame.begin();
    if (frame.size() >= 5 && f[0] == 0x00) verdict.OnReply(f[1], f[4]);
    Pending p{};
    p.report[0] = UPDATE_REPORT_ID;
    p.report[1] = static_cast<std::uint8_t>(frame.size());
    std::copy(frame.begin(), frame.end(), p.report.begin() + 2);
    const Clock::time_point now = Clock::now() + delay;
    if (plan.latency == Latency::UsbFrame) {
      // The next 1 ms frame boundary after now.
      const auto frames = std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch) +
                          std::chrono::milliseconds(1);
      p.due = epoch + frames;
    } else {
      p.due = now;
    }
    queue.push_back(p);
    readable.notify_all();
  }

  void QueueGarbageLocked() {
    // Alternately an invalid frame (byte 0 is not 0x00) that would read as
    // a failure, and a frame of the ignored type 0x04 that would read as an
    // acknowledgement: a host must take neither.
    const bool invalid = (record.dataFrames + record.startCommands) % 2 == 0;
    if (invalid) {
      QueueFrameLocked({0x01, FRAME_COMMAND, 0x01, 0x00, REPLY_FAILED});
    } else {
      QueueFrameLocked({0x00, FRAME_IGNORED, 0x01, 0x00, REPLY_NEXT});
    }
  }

  // The answer to step k (0: CMD_START, k: the k-th CMD_DATA). Returns true
  // when the plan unplugs the receiver here.
  bool AnswerStepLocked(std::uint32_t k) {
    if (plan.unplugAt && *plan.unplugAt == k) return true;
    if (plan.silentFrom && k >= *plan.silentFrom) silenced = true;
    if (silenced) return false;

    std::uint8_t type = FRAME_COMMAND;
    std::uint8_t code = REPLY_NEXT;
    if (plan.failAt && *plan.failAt == k) {
      code = REPLY_FAILED;
      refused = true;
    } else if (plan.rejectAt && *plan.rejectAt == k) {
      code = REPLY_REJECTED;
      refused = true;
    } else if ((plan.noticeAt && *plan.noticeAt == k) ||
               (plan.noticeAtEnd && !noticeSent && k > 0 && record.sectionLength > 0 &&
                record.section.size() >= record.sectionLength)) {
      type = FRAME_NOTICE;
      code = NOTICE_COMPLETE;
      noticeSent = true;
    }
    const bool duplicate = (plan.duplicateAt && *plan.duplicateAt == k) ||
                           (plan.duplicateEvery && *plan.duplicateEvery > 0 && k % *plan.duplicateEvery == 0);
    std::chrono::milliseconds delay(plan.replyDelayMs);
    if (k > 0 && lastDataCompleted && plan.lastReplyDelayMs) delay = std::chrono::milliseconds(*plan.lastReplyDelayMs);
    const int copies = duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      if (plan.garbage) QueueGarbageLocked();
      QueueFrameLocked({0x00, type, 0x01, 0x00, code},
                       delay + std::chrono::milliseconds(i == 0 ? 0 : plan.duplicateGapMs));
    }
    return false;
  }

  // --- what the host sends ---

  // One whole frame. Returns true when the plan unplugs the receiver.
  bool HandleFrameLocked(const std::uint8_t* frame, std::size_t length) {
    const std::uint8_t type = frame[1];
    const std::size_t bodyLength =
        std::min<std::size_t>(frame[2] | (std::size_t{frame[3]} << 8), length - FRAME_HEADER_SIZE);
    const std::uint8_t* body = frame + FRAME_HEADER_SIZE;

    switch (type) {
      case FRAME_UPDATE_REQUEST:
        ++record.updateRequests;
        verdict.OnUpdateRequest();
        if (plan.noticeAtRequest && !silenced) {
          QueueFrameLocked({0x00, FRAME_NOTICE, 0x01, 0x00, NOTICE_COMPLETE});
          return false;
        }
        if (!plan.noImageRequest && !silenced) {
          if (plan.garbage) QueueGarbageLocked();
          QueueFrameLocked({0x00, FRAME_IMAGE_REQUEST, 0x01, 0x00, 0x00});
        }
        return false;
      case FRAME_POLL:
        ++record.polls;
        return false;
      case FRAME_COMMAND:
        break;
      default:
        return false;  // nothing the receiver knows
    }
    if (bodyLength == 0) {
      ++record.invalidReports;
      return false;
    }

    // Command body: code, then (when there is a payload) its u16 length and bytes.
    const std::uint8_t command = body[0];
    const std::uint8_t* payload = body + 3;
    std::size_t payloadLength = 0;
    if (bodyLength >= 3) {
      payloadLength = std::min<std::size_t>(body[1] | (std::size_t{body[2]} << 8), bodyLength - 3);
    }

    switch (command) {
      case CMD_GET_VERSION: {
        ++record.versionQueries;
        if (plan.silentVersion || silenced) return false;
        const std::uint32_t v = versionWord;
        QueueFrameLocked({0x00, FRAME_COMMAND, 0x07, 0x00, CMD_GET_VERSION, 0x04, 0x00,
                          static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
        return false;
      }
      case CMD_START:
        ++record.startCommands;
        verdict.OnStart(payload, payloadLength);
        lastDataCompleted = false;
        record.startPayload.assign(payload, payload + payloadLength);
        record.section.clear();
        // dwLength: the big-endian word at payload offset 8.
        record.sectionLength =
            payloadLength >= 12 ? (std::uint32_t{payload[8]} << 24 | std::uint32_t{payload[9]} << 16 |
                                   std::uint32_t{payload[10]} << 8 | payload[11])
                                : 0;
        dataSinceStart = 0;
        noticeSent = false;
        started = true;
        refused = false;
        // dwVersion: the big-endian word at payload offset 0.
        startVersion = payloadLength >= 4 ? (std::uint32_t{payload[0]} << 24 |
                                             std::uint32_t{payload[1]} << 16 |
                                             std::uint32_t{payload[2]} << 8 | payload[3])
                                          : 0;
        return AnswerStepLocked(0);
      case CMD_DATA: {
        ++record.dataFrames;
        ++dataSinceStart;
        const std::size_t before = record.section.size();
        record.section.insert(record.section.end(), payload, payload + payloadLength);
        verdict.OnData(payload, payloadLength);
        lastDataCompleted = record.sectionLength > 0 && before < record.sectionLength &&
                            record.section.size() >= record.sectionLength;
        return AnswerStepLocked(dataSinceStart);
      }
      case CMD_END:
        ++record.endCommands;
        verdict.OnEnd();
        // Only an update it took restarts it into the new firmware.
        if (!plan.noRestart && started && verdict.Verdict().Accepted()) restartDue = true;
        return false;
      default:
        return false;
    }
  }

  // Whether the plan refuses this output report: the CMD_START or CMD_DATA
  // frame that its write-fail-at step would answer, or with
  // version-write-fail every version query. A refused report is
  // not taken at all, as when a write to the node fails.
  bool RefusesLocked(const std::uint8_t* report, std::size_t length) const {
    if ((!plan.writeFailAt && !plan.versionWriteFail) || !partial.empty() || length < 7 ||
        report[0] != UPDATE_REPORT_ID || report[2] != 0x00 || report[3] != FRAME_COMMAND) {
      return false;
    }
    if (report[6] == CMD_GET_VERSION) return plan.versionWriteFail;
    if (!plan.writeFailAt) return false;
    if (report[6] == CMD_START) return *plan.writeFailAt == 0;
    if (report[6] == CMD_DATA) return *plan.writeFailAt == dataSinceStart + 1;
    return false;
  }

  // One output report. Returns true when the plan unplugs the receiver.
  bool HandleReportLocked(const std::uint8_t* report, std::size_t length) {
    if (record.outputReports.size() < OUTPUT_REPORTS_KEPT) {
      record.outputReports.emplace_back(report, report + length);
    }
    if (length < 2 || report[0] != UPDATE_REPORT_ID) {
      ++record.invalidReports;
      return false;
    }
    const std::size_t pieceLength = report[1];
    if (pieceLength == 0 || pieceLength > REPORT_FRAME_MAX || pieceLength > length - 2) {
      ++record.invalidReports;
      partial.clear();
      return false;
    }
    const std::uint8_t* piece = report + 2;

    if (!partial.empty()) {
      partial.insert(partial.end(), piece, piece + pieceLength);
      if (partial.size() < partialTotal) return false;
      std::vector<std::uint8_t> frame;
      frame.swap(partial);
      return HandleFrameLocked(frame.data(), partialTotal);
    }

    if (pieceLength <= FRAME_HEADER_SIZE || piece[0] != 0x00) {
      ++record.invalidReports;
      return false;
    }
    const std::size_t total = FRAME_HEADER_SIZE + (piece[2] | (std::size_t{piece[3]} << 8));
    if (total > pieceLength) {
      // Only a CMD_DATA frame may continue in the reports that follow.
      if (piece[1] == FRAME_COMMAND && piece[4] == CMD_DATA) {
        partial.assign(piece, piece + pieceLength);
        partialTotal = total;
      } else {
        ++record.invalidReports;
      }
      return false;
    }
    return HandleFrameLocked(piece, total);
  }
};

ReceiverEmulator::ReceiverEmulator(FaultPlan plan) : m_impl(std::make_unique<Impl>(std::move(plan))) {
  if (const std::optional<std::uint32_t> after = m_impl->plan.plugAfterMs) {
    // Someone plugs the receiver in a while after the program started.
    m_plugTimer = std::jthread([this, after](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, stop, std::chrono::milliseconds(*after), [] { return false; }) &&
          !stop.stop_requested()) {
        Plug();
      }
    });
  }
}

ReceiverEmulator::~ReceiverEmulator() {
  if (m_plugTimer.joinable()) {
    m_plugTimer.request_stop();
    m_plugTimer.join();
  }
}

bool ReceiverEmulator::HandleOutputReport(const std::uint8_t* report, std::size_t length) {
  return HandleOutputReport(report, length, Connection());
}

bool ReceiverEmulator::HandleOutputReport(const std::uint8_t* report, std::size_t length,
                                          std::uint64_t connection) {
  bool unplug = false;
  bool restart = false;
  {
    std::lock_guard lock(m_impl->mutex);
    if (!m_impl->HidUpLocked() || connection != m_impl->connection) return false;
    if (report == nullptr) length = 0;
    if (m_impl->RefusesLocked(report, length)) return false;
    unplug = m_impl->HandleReportLocked(report, length);
    restart = !unplug && m_impl->restartDue;
    if (unplug) {
      m_impl->unplugged = true;
      m_impl->EndConnectionLocked();
    } else if (restart) {
      // Into the new firmware (or, by the plan, the old one again): the
      // old node goes, a new one comes.
      if (!m_impl->plan.restartOld) m_impl->versionWord = m_impl->startVersion;
      m_impl->EndConnectionLocked();
      ++m_impl->record.restarts;
    }
  }
  // The report itself was taken; the receiver vanishes right after it.
  if (unplug) m_impl->Notify({PresenceChange::HidRemoved});
  if (restart) m_impl->Notify({PresenceChange::HidRemoved, PresenceChange::HidArrived});
  return true;
}

void ReceiverEmulator::SetPlan(FaultPlan plan) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->plan = std::move(plan);
  m_impl->queue.clear();
  m_impl->ResetProtocolLocked();
}

InputWait ReceiverEmulator::WaitInputReport(std::chrono::milliseconds timeout,
                                            std::uint64_t connection,
                                            const std::atomic<bool>* cancel, Report& report) {
  std::unique_lock lock(m_impl->mutex);
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    if (cancel != nullptr && cancel->load()) return InputWait::Cancelled;
    if (!m_impl->HidUpLocked() || connection != m_impl->connection) return InputWait::Gone;
    const Clock::time_point now = Clock::now();
    auto& queue = m_impl->queue;
    if (!queue.empty() && queue.front().due <= now) {
      report = queue.front().report;
      queue.pop_front();
      return InputWait::Report;
    }
    if (now >= deadline) return InputWait::Timeout;
    Clock::time_point wake = deadline;
    if (!queue.empty()) wake = std::min(wake, queue.front().due);
    m_impl->readable.wait_until(lock, wake);
  }
}

std::optional<Report> ReceiverEmulator::NextInputReport(std::chrono::milliseconds timeout) {
  Report report{};
  if (WaitInputReport(timeout, Connection(), nullptr, report) == InputWait::Report) return report;
  return std::nullopt;
}

void ReceiverEmulator::WakeWaiters() {
  std::lock_guard lock(m_impl->mutex);
  m_impl->readable.notify_all();
}

void ReceiverEmulator::Unplug() {
  bool wasDrive = false;
  {
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->unplugged) return;
    m_impl->unplugged = true;
    wasDrive = m_impl->driveMode;
    m_impl->EndConnectionLocked();
  }
  m_impl->Notify({wasDrive ? PresenceChange::DriveRemoved : PresenceChange::HidRemoved});
}

bool ReceiverEmulator::Unplugged() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->unplugged;
}

void ReceiverEmulator::Plug() {
  bool drive = false;
  {
    std::lock_guard lock(m_impl->mutex);
    if (!m_impl->unplugged) return;
    m_impl->unplugged = false;
    drive = m_impl->driveMode;
    m_impl->EndConnectionLocked();
  }
  m_impl->Notify({drive ? PresenceChange::DriveArrived : PresenceChange::HidArrived});
}

void ReceiverEmulator::SetDriveMode(bool driveMode) {
  bool present = false;
  {
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->driveMode == driveMode) return;
    m_impl->driveMode = driveMode;
    present = !m_impl->unplugged;
    m_impl->EndConnectionLocked();
  }
  if (!present) return;
  if (driveMode) {
    m_impl->Notify({PresenceChange::HidRemoved, PresenceChange::DriveArrived});
  } else {
    m_impl->Notify({PresenceChange::DriveRemoved, PresenceChange::HidArrived});
  }
}

bool ReceiverEmulator::DriveMode() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->driveMode;
}

bool ReceiverEmulator::HidPresent() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->HidUpLocked();
}

std::uint64_t ReceiverEmulator::Connection() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->connection;
}

EmulatorRecord ReceiverEmulator::Record() const {
  std::lock_guard lock(m_impl->mutex);
  EmulatorRecord record = m_impl->record;
  record.verdict = m_impl->verdict.Verdict();
  return record;
}

UpdateVerdict ReceiverEmulator::Verdict() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->verdict.Verdict();
}

std::vector<std::uint8_t> ReceiverEmulator::Section() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->record.section;
}

const FaultPlan& ReceiverEmulator::Plan() const { return m_impl->plan; }

int ReceiverEmulator::AddPresenceObserver(std::function<void(PresenceChange)> observer) {
  std::lock_guard lock(m_impl->observerMutex);
  const int id = m_impl->nextObserverId++;
  m_impl->observers.emplace(id, std::move(observer));
  return id;
}

void ReceiverEmulator::RemovePresenceObserver(int id) {
  std::lock_guard lock(m_impl->observerMutex);
  m_impl->observers.erase(id);
}

}  // namespace kavrix::sim
