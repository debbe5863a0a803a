// The update session's dispatch under a scripted receiver: a sequence of
// input reports (update reports, raw reports of any ID, silences) and
// write results, fed through CHid to one whole run of the update worker.
// Invariants: never success after a failure reply or a failed write, nor
// with nothing but foreign reports to go on; progress within 0..100 and
// never back until the success resets it; what reaches the receiver is
// CMD_START with the confirmed header and a prefix of the bytes from the
// section's start, at most the section rounded up to 32 plus one chunk;
// the worker always ends, with exactly one outcome. The judge is the
// receiver's own verdict, kept from what it took and what it sent (also
// what it had queued when the host stopped reading): a host success means
// it accepted, with exactly the confirmed section.
//
// The script plays the receiver's timing: reports up to the next gap or
// silence are already waiting; a read that does not wait stops at a gap,
// a read that waits passes it.
#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "device/chid.h"
#include "device/device_globals.h"
#include "device/sim/update_verdict.h"
#include "tests/fuzz/fuzz_support.h"
#include "protocol/frames.h"
#include "update/update_session.h"

namespace kavrix {
namespace {

using fuzz::Input;

// What the script says happens at the receiver's end.
struct Step {
  enum Kind { Report, Silence, FailNextWrite, Gap } kind = Report;
  std::vector<std::uint8_t> report;  // report ID first
};

// The receiver as the script plays it, and what it was sent.
struct Receiver {
  std::deque<Step> script;
  bool failNextWrite = false;
  bool anyWriteFailed = false;
  bool failureReplyDelivered = false;
  bool successReportDelivered = false;  // an update report that could end an update well
  bool noticeDelivered = false;         // the receiver's completion notice
  std::vector<std::vector<std::uint8_t>> written;  // output reports that were taken
  sim::VerdictKeeper verdict;                      // what the receiver made of it
};

class ScriptPort : public HidPort {
 public:
  explicit ScriptPort(Receiver& receiver) : m_receiver(receiver) {}
  bool Write(std::span<const std::uint8_t> report) override {
    if (m_receiver.failNextWrite) {
      m_receiver.failNextWrite = false;
      m_receiver.anyWriteFailed = true;
      return false;
    }
    m_receiver.written.emplace_back(report.begin(), report.end());
    if (report.size() >= 2 && report[0] == UPDATE_REPORT_ID) {
      m_receiver.verdict.OnHostFrame(report.data() + 2, std::min<std::size_t>(report[1], report.size() - 2));
    }
    return true;
  }
  HidReadResult Read(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) override {
    for (;;) {
      if (m_receiver.script.empty()) return {HidReadStatus::Gone, 0};
      const Step::Kind kind = m_receiver.script.front().kind;
      // Nothing is waiting before a gap or a silence: a read that does not
      // wait ends there and leaves it for the next read that does.
      if ((kind == Step::Gap || kind == Step::Silence) && timeoutMs == 0) {
        return {HidReadStatus::Timeout, 0};
      }
      Step step = std::move(m_receiver.script.front());
      m_receiver.script.pop_front();
      switch (step.kind) {
        case Step::FailNextWrite:
          m_receiver.failNextWrite = true;
          continue;
        case Step::Gap:
          continue;  // the next report comes within this wait
        case Step::Silence:
          // Long enough that the worker takes it as a wait, not as a read
          // that failed at once.
          std::this_thread::sleep_for(std::chrono::microseconds(1100));
          return {HidReadStatus::Timeout, 0};
        case Step::Report: {
          Note(step.report);
          const std::size_t n = std::min(step.report.size(), buffer.size());
          std::copy_n(step.report.begin(), n, buffer.begin());
          return {HidReadStatus::Report, n};
        }
      }
    }
  }
  void Cancel() override {}

 private:
  void Note(const std::vector<std::uint8_t>& r) {
    m_receiver.verdict.OnInputReport(r.data(), r.size());
    // Only update reports whose frame is valid count; others must change nothing.
    if (r.size() < 7 || r[0] != UPDATE_REPORT_ID || r[2] != 0x00) return;
    const std::uint8_t type = r[3];
    const std::uint8_t code = r[6];
    if (type == FRAME_COMMAND && (code == REPLY_FAILED || code == REPLY_REJECTED)) {
      m_receiver.failureReplyDelivered = true;
    }
    if ((type == FRAME_COMMAND && code == REPLY_NEXT) ||
        (type == FRAME_NOTICE && code == NOTICE_COMPLETE)) {
      m_receiver.successReportDelivered = true;
    }
    if (type == FRAME_NOTICE && code == NOTICE_COMPLETE) m_receiver.noticeDelivered = true;
  }
  Receiver& m_receiver;
};

class ScriptOpener : public HidPortOpener {
 public:
  explicit ScriptOpener(Receiver& receiver) : m_receiver(receiver) {}
  std::unique_ptr<HidPort> Open(const std::string&, HidAccess, HidOpenError*) override {
    return std::make_unique<ScriptPort>(m_receiver);
  }

 private:
  Receiver& m_receiver;
};

class NoDevices : public DeviceEnumerator {
 public:
  std::vector<UsbDeviceRecord> UsbDevices() override { return {}; }
  std::vector<HidInterfaceRecord> HidInterfaces() override { return {}; }
  HidProbe ProbeHidInterface(const HidInterfaceRecord&) override { return {}; }
};

class Host : public UpdateHost {
 public:
  std::optional<std::filesystem::path> file;
  bool confirm = true;
  std::vector<int> progress;
  std::vector<UpdateOutcome> outcomes;
  int messageBoxes = 0;

  void EnableUpdate(bool) override {}
  void ShowVersion(bool) override {}
  void SetVersionLabel(const std::string&) override {}
  void SetProgress(int position, std::uint32_t, std::uint32_t) override { progress.push_back(position); }
  int ShowPrompt(const std::string&, int mode) override {
    if (mode != PROMPT_OKCANCEL) return IDOK;
    progress.push_back(QUESTION);  // a new announcement may follow: the bar starts again
    return confirm ? IDOK : IDCANCEL;
  }
  static constexpr int QUESTION = -1;
  void ShowMessageBox(const std::string&, const std::string&) override { ++messageBoxes; }
  std::optional<std::filesystem::path> ChooseImageFile(const std::string&, const std::filesystem::path&,
                                                       const std::string&) override {
    return file;
  }
  void OnOutcome(UpdateOutcome outcome) override { outcomes.push_back(outcome); }
};

// The images the host may choose, written once.
struct Images {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> paths;
  std::vector<std::vector<std::uint8_t>> bytes;
};

std::vector<std::uint8_t> MakeImage(std::uint16_t leadExtra, std::uint32_t dwLength,
                                    std::uint32_t sectionBytes, std::uint32_t behind) {
  const std::uint32_t lead = leadExtra + 512u;
  std::vector<std::uint8_t> b(lead, 0x11);
  b[12] = static_cast<std::uint8_t>(leadExtra >> 8);
  b[13] = static_cast<std::uint8_t>(leadExtra);
  const std::uint32_t words[7] = {0x000300D2, 0x08004000, dwLength, 0xA1B2C3D4, 0x01020304, 0x05060708,
                                  0x090A0B0C};
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  for (std::uint32_t i = 0; i < sectionBytes + behind; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + 5));
  return b;
}

Images& TheImages() {
  static Images images = [] {
    Images im;
    im.dir = std::filesystem::temp_directory_path() /
             ("kavrix-fuzz-session-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(im.dir);
    const std::vector<std::vector<std::uint8_t>> all = {
        MakeImage(0, 100, 100, 40),     // 100 bytes, more behind
        MakeImage(0, 20, 20, 0),        // 20 bytes, the file ends there
        MakeImage(0x0180, 64, 64, 3),   // long lead block
        MakeImage(0, 0, 50, 0),         // invalid: section length 0
        MakeImage(0, 4000, 100, 0),     // invalid: section beyond the file
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto p = im.dir / ("image" + std::to_string(i) + ".dat");
      std::ofstream(p, std::ios::binary)
          .write(reinterpret_cast<const char*>(all[i].data()), static_cast<std::streamsize>(all[i].size()));
      im.paths.push_back(p);
      im.bytes.push_back(all[i]);
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TheImages().dir, ec);
    });
    return im;
  }();
  return images;
}

// A report the receiver might send: mostly the frames the session knows.
std::vector<std::uint8_t> KnownReport(Input& in) {
  static constexpr std::uint8_t TYPES[] = {FRAME_IMAGE_REQUEST, FRAME_COMMAND, FRAME_COMMAND,
                                           FRAME_COMMAND, FRAME_NOTICE, FRAME_IGNORED};
  static constexpr std::uint8_t CODES[] = {REPLY_NEXT, REPLY_NEXT, REPLY_NEXT, REPLY_FAILED,
                                           REPLY_REJECTED, CMD_GET_VERSION, NOTICE_COMPLETE, 0x00};
  const std::uint8_t pick = in.Byte();
  std::vector<std::uint8_t> r(64, 0);
  r[0] = UPDATE_REPORT_ID;
  r[1] = 0x05;
  r[2] = 0x00;
  r[3] = TYPES[pick % std::size(TYPES)];
  r[4] = 0x01;
  r[6] = CODES[(pick >> 3) % std::size(CODES)];
  if (r[3] == FRAME_NOTICE && (pick & 0x80)) r[6] = NOTICE_COMPLETE;
  return r;
}

}  // namespace
}  // namespace kavrix

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavrix;
  Input in(data, size);
  Images& images = TheImages();
  g_nDeviceType = DEVICE_TYPE_RECEIVER;
  g_bMassStorageMode = false;

  Receiver receiver;
  Host host;
  const std::uint8_t setup = in.Byte();
  const std::size_t choice = setup % (images.paths.size() + 2);
  if (choice < images.paths.size()) {
    host.file = images.paths[choice];
  } else if (choice == images.paths.size()) {
    host.file = images.dir / "missing.dat";
  }  // else: the file dialog is cancelled
  host.confirm = (setup & 0x80) == 0;

  int silences = 0;
  const auto commandReport = [](std::uint8_t code) {
    std::vector<std::uint8_t> r(64, 0);
    r[0] = UPDATE_REPORT_ID;
    r[1] = 0x05;
    r[3] = FRAME_COMMAND;
    r[4] = 0x01;
    r[6] = code;
    return r;
  };
  while (!in.Empty() && receiver.script.size() < 400) {
    const std::uint8_t op = in.Byte();
    Step step;
    // 0..7 as in the first seeds; 8..15 the receiver's timing and its
    // adversarial habits.
    switch (op % 16 < 8 ? op % 8 : op % 16) {
      case 0:
        if (silences++ < 4) step.kind = Step::Silence;
        else step.report = KnownReport(in);
        break;
      case 1:
        step.kind = Step::FailNextWrite;
        break;
      case 2: {  // any bytes at all, any report ID
        step.report = in.Bytes(1 + in.Byte() % 64);
        break;
      }
      case 3: {  // a known report behind another report ID
        step.report = KnownReport(in);
        step.report[0] = in.Byte();
        break;
      }
      case 8:
      case 9:
      case 10:
        step.kind = Step::Gap;
        break;
      case 11: {  // a stream of frames the session ignores, all waiting at once
        const int n = 1 + in.Byte() % 48;
        for (int i = 0; i < n && receiver.script.size() < 400; ++i) {
          Step ignored;
          ignored.report = commandReport(0x33);
          if (i % 2) ignored.report[3] = FRAME_IGNORED;
          receiver.script.push_back(std::move(ignored));
        }
        continue;
      }
      case 12: {  // a duplicated acknowledgement: both copies waiting at once
        Step first;
        first.report = commandReport(REPLY_NEXT);
        receiver.script.push_back(std::move(first));
        step.report = commandReport(REPLY_NEXT);
        break;
      }
      case 13:  // the completion notice, wherever it falls
        step.report = commandReport(NOTICE_COMPLETE);
        step.report[3] = FRAME_NOTICE;
        break;
      case 14:  // a failure or a rejection, wherever it falls
        step.report = commandReport(in.Byte() & 1 ? REPLY_REJECTED : REPLY_FAILED);
        break;
      default:
        step.report = KnownReport(in);
        break;
    }
    receiver.script.push_back(std::move(step));
  }

  ScriptOpener opener(receiver);
  NoDevices devices;
  CHid hid(opener, devices);
  hid.SetDevicePath("script:");
  if (!hid.OpenDevice()) return 0;
  std::optional<std::vector<std::uint8_t>> confirmed;
  {
    CUpdateSession session(hid, host);
    session.Initialise();
    KAVRIX_FUZZ_CHECK(session.StartUpdateWorker(), "the worker did not start");
    // The script is finite and ends with the receiver gone: the worker must end.
    KAVRIX_FUZZ_CHECK(session.WaitForWorker(std::chrono::seconds(20)), "the worker did not end");
    KAVRIX_FUZZ_CHECK(session.m_bDone.load(), "the worker ended with the update still running");
    confirmed = session.ConfirmedSection();
  }
  // What the receiver had already sent when the host stopped reading
  // counts as sent: everything up to the next gap or silence.
  for (const Step& step : receiver.script) {
    if (step.kind == Step::Gap || step.kind == Step::Silence) break;
    if (step.kind == Step::Report) receiver.verdict.OnInputReport(step.report.data(), step.report.size());
  }

  // One outcome, and success only when earned.
  KAVRIX_FUZZ_CHECK(host.outcomes.size() == 1, "outcomes: " + std::to_string(host.outcomes.size()));
  const UpdateOutcome outcome = host.outcomes.front();
  const bool success = outcome == UpdateOutcome::Success;
  KAVRIX_FUZZ_CHECK(!(success && receiver.anyWriteFailed), "success after a failed write");
  KAVRIX_FUZZ_CHECK(!(success && receiver.failureReplyDelivered), "success after a failure reply");
  KAVRIX_FUZZ_CHECK(!success || receiver.successReportDelivered,
                    "success without an update report that completes");

  // The judge: a host success is the receiver's acceptance of exactly the
  // confirmed section (a leading part of it when its notice ended it);
  // a refusal the host reported, or an end before CMD_START, is none.
  const sim::UpdateVerdict& verdict = receiver.verdict.Verdict();
  if (success) {
    KAVRIX_FUZZ_CHECK(verdict.Accepted(), "success that the receiver did not accept");
    KAVRIX_FUZZ_CHECK(confirmed.has_value(), "success without a confirmed image");
    const std::vector<std::uint8_t> took = verdict.AcceptedSection();
    if (verdict.completedByAck) {
      KAVRIX_FUZZ_CHECK(took == *confirmed, "the receiver took bytes that are not the confirmed section");
    } else {
      KAVRIX_FUZZ_CHECK(took.size() <= confirmed->size() && std::equal(took.begin(), took.end(), confirmed->begin()),
                        "before its notice the receiver took bytes that are not the confirmed section's");
    }
  }
  if (outcome == UpdateOutcome::Failed || outcome == UpdateOutcome::Rejected) {
    KAVRIX_FUZZ_CHECK(!verdict.Accepted(), "a refusal the receiver does not record");
  }
  if (outcome == UpdateOutcome::EndedBeforeStart) {
    KAVRIX_FUZZ_CHECK(!verdict.started, "ended before the start although CMD_START went out");
  }

  // Progress: within the bar, never back within one announcement (a
  // second image request starts the transfer again), except the reset
  // after success.
  std::vector<int> progress = host.progress;
  if (success && !progress.empty() && progress.back() != Host::QUESTION) {
    KAVRIX_FUZZ_CHECK(progress.back() == 0, "success leaves the bar at 0");
    progress.pop_back();
  }
  int previous = 0;
  for (const int p : progress) {
    if (p == Host::QUESTION) {
      previous = 0;
      continue;
    }
    KAVRIX_FUZZ_CHECK(p >= 0 && p <= 100, "progress out of range");
    KAVRIX_FUZZ_CHECK(p >= previous, "progress went back");
    previous = p;
  }

  // What the receiver got, announcement by announcement: each CMD_START
  // carries the confirmed header, and the data behind it is a prefix of
  // the bytes from the section's start, bounded by the section.
  int ends = 0;
  std::vector<std::vector<std::uint8_t>> sent;  // data after each CMD_START
  std::vector<std::vector<std::uint8_t>> startPayloads;
  std::size_t dataBeforeStart = 0;
  for (const auto& r : receiver.written) {
    if (r.size() < 7 || r[0] != UPDATE_REPORT_ID || r[2] != 0x00 || r[3] != FRAME_COMMAND) continue;
    const std::uint8_t command = r[6];
    const std::size_t frameLength = r[1];
    if (command == CMD_START) {
      startPayloads.emplace_back(r.begin() + 9, r.begin() + 9 + 28);
      sent.emplace_back();
    } else if (command == CMD_END) {
      ++ends;
    } else if (command == CMD_DATA && frameLength > 5) {
      const std::size_t n = r[7] | (std::size_t{r[8]} << 8);
      if (sent.empty()) {
        dataBeforeStart += n;
      } else {
        sent.back().insert(sent.back().end(), r.begin() + 9, r.begin() + 9 + static_cast<std::ptrdiff_t>(n));
      }
    }
  }
  KAVRIX_FUZZ_CHECK(!success || ends == 1, "success without CMD_END");
  KAVRIX_FUZZ_CHECK(ends <= 1, "CMD_END more than once");
  KAVRIX_FUZZ_CHECK(dataBeforeStart == 0, "data without CMD_START");
  if (!startPayloads.empty()) KAVRIX_FUZZ_CHECK(choice < images.paths.size(), "CMD_START for no image");
  for (std::size_t k = 0; k < startPayloads.size(); ++k) {
    const std::vector<std::uint8_t>& startPayload = startPayloads[k];
    const std::vector<std::uint8_t>& file = images.bytes[choice];
    const std::uint32_t lead = ((std::uint32_t{file[12]} << 8) | file[13]) + 512u;
    const std::uint8_t* header = file.data() + lead;
    for (int w = 0; w < 4; ++w) {
      for (int b = 0; b < 4; ++b) {
        KAVRIX_FUZZ_CHECK(startPayload[w * 4 + b] == header[w * 4 + 3 - b], "CMD_START header word");
      }
    }
    KAVRIX_FUZZ_CHECK(std::equal(startPayload.begin() + 16, startPayload.end(), header + 16),
                      "CMD_START trailer");
    const std::uint32_t n = header[8] | (std::uint32_t{header[9]} << 8);
    KAVRIX_FUZZ_CHECK(n > 0 && lead + 28 + n <= file.size(), "an invalid image was announced");
    KAVRIX_FUZZ_CHECK(sent[k].size() <= (n + 31) / 32 * 32 + 32, "more sent than the section allows");
    const std::size_t from = lead + 28;
    KAVRIX_FUZZ_CHECK(from + sent[k].size() <= file.size() &&
                          std::equal(sent[k].begin(), sent[k].end(), file.begin() + static_cast<std::ptrdiff_t>(from)),
                      "sent bytes are not the section's");
    // A success the receiver's own notice did not bring took the whole
    // section of the last announcement.
    if (success && !receiver.noticeDelivered && k + 1 == startPayloads.size()) {
      KAVRIX_FUZZ_CHECK(sent[k].size() >= n, "success with part of the section sent");
    }
  }
  KAVRIX_FUZZ_CHECK(!success || receiver.noticeDelivered || !startPayloads.empty(),
                    "success without a notice and without CMD_START");
  return 0;
}
