// The trace reader and the replay receiver: the input is a trace's text.
// It is loaded as --simulate=replay:FILE loads it, and when it loads, one
// whole update runs against it with a fixed image, as the CLI's update
// command does (unpaced). Invariants: a trace that does not load says why;
// nothing throws or hangs; the run ends the way a CLI run would end with
// exit 1 or 2, or in success only when the replay found no difference and
// every report the host wrote matched a recorded write, in order, with
// none left over.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/chid.h"
#include "device/device_globals.h"
#include "device/sim/trace.h"
#include "tests/fuzz/fuzz_support.h"
#include "update/update_session.h"

namespace kavrix {
namespace {

// Every report the host wrote, whether or not the replay took it.
struct Written {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> reports;
};

class WatchedPort : public HidPort {
 public:
  WatchedPort(std::unique_ptr<HidPort> inner, Written& written)
      : m_inner(std::move(inner)), m_written(written) {}
  bool Write(std::span<const std::uint8_t> report) override {
    {
      std::lock_guard lock(m_written.mutex);
      m_written.reports.emplace_back(report.begin(), report.end());
    }
    return m_inner->Write(report);
  }
  HidReadResult Read(std::span<std::uint8_t> buffer, std::uint32_t timeoutMs) override {
    return m_inner->Read(buffer, timeoutMs);
  }
  void Cancel() override { m_inner->Cancel(); }
  bool Alive() override { return m_inner->Alive(); }

 private:
  std::unique_ptr<HidPort> m_inner;
  Written& m_written;
};

class WatchedOpener : public HidPortOpener {
 public:
  WatchedOpener(std::unique_ptr<HidPortOpener> inner, Written& written)
      : m_inner(std::move(inner)), m_written(written) {}
  std::unique_ptr<HidPort> Open(const std::string& path, HidAccess access, HidOpenError* error) override {
    std::unique_ptr<HidPort> port = m_inner->Open(path, access, error);
    if (!port) return nullptr;
    return std::make_unique<WatchedPort>(std::move(port), m_written);
  }

 private:
  std::unique_ptr<HidPortOpener> m_inner;
  Written& m_written;
};

// Confirms the fixed image, as --yes does.
class Host : public UpdateHost {
 public:
  explicit Host(std::filesystem::path image) : m_image(std::move(image)) {}
  void EnableUpdate(bool) override {}
  void ShowVersion(bool) override {}
  void SetVersionLabel(const std::string&) override {}
  void SetProgress(int, std::uint32_t, std::uint32_t) override {}
  int ShowPrompt(const std::string&, int) override { return IDOK; }
  void ShowMessageBox(const std::string&, const std::string&) override {}
  std::optional<std::filesystem::path> ChooseImageFile(const std::string&, const std::filesystem::path&,
                                                       const std::string&) override {
    return m_image;
  }
  void OnOutcome(UpdateOutcome) override {}

 private:
  std::filesystem::path m_image;
};

// The image every run offers: a 512-byte lead block, the header, a
// 100-byte section (the seeds' traces were recorded with these bytes).
const std::filesystem::path& TheImage() {
  static const std::filesystem::path path = [] {
    std::vector<std::uint8_t> b(512, 0x11);
    b[12] = 0;
    b[13] = 0;
    const std::uint32_t words[7] = {0x000300D2, 0x08004000, 100, 0xA1B2C3D4, 0x01020304, 0x05060708,
                                    0x090A0B0C};
    for (std::uint32_t w : words) {
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    for (std::uint32_t i = 0; i < 100; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + 5));
    const std::filesystem::path p =
        std::filesystem::temp_directory_path() /
        ("kavrix-fuzz-trace-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
         ".dat");
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                             static_cast<std::streamsize>(b.size()));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(TheImage(), ec);
    });
    return p;
  }();
  return path;
}

// The recorded writes, in order (what a matching host must have written).
std::vector<const nlohmann::json*> RecordedWrites(const sim::Trace& trace) {
  std::vector<const nlohmann::json*> writes;
  for (const nlohmann::json& event : trace.events) {
    if (event.value("ev", "") == "write") writes.push_back(&event);
  }
  return writes;
}

}  // namespace
}  // namespace kavrix

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavrix;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::optional<sim::Trace> trace = sim::ParseTrace(text, "fuzz.trace", &error);
  if (!trace) {
    // exit 2: "Cannot replay: ..." with the reason.
    KAVRIX_FUZZ_CHECK(!error.empty(), "a trace refused without a reason");
    return 0;
  }
  const std::vector<const nlohmann::json*> recorded = RecordedWrites(*trace);
  auto replay = std::make_shared<sim::Replay>(std::move(*trace), false);
  Written written;
  WatchedOpener opener(replay->MakePortOpener(), written);
  std::unique_ptr<DeviceEnumerator> enumerator = replay->MakeEnumerator();
  g_nDeviceType = DEVICE_TYPE_RECEIVER;
  g_bMassStorageMode = false;

  UpdateOutcome outcome = UpdateOutcome::None;
  {
    CHid hid(opener, *enumerator);
    if (hid.FindDevice() && !g_bMassStorageMode.load() && hid.OpenDevice()) {
      Host host(TheImage());
      CUpdateSession session(hid, host, SessionOptions{std::chrono::milliseconds(200)});
      session.Initialise();
      KAVRIX_FUZZ_CHECK(session.StartUpdateWorker(), "the worker did not start");
      KAVRIX_FUZZ_CHECK(session.WaitForWorker(std::chrono::seconds(20)), "the update never ended");
      outcome = session.Outcome();
      session.Shutdown();
    }
  }
  replay->Finish(OutcomeName(outcome));
  const std::optional<std::string> difference = replay->Difference();
  // The CLI's exit: 0 only for a success that matches the recording.
  const bool success = outcome == UpdateOutcome::Success && !difference;
  if (!success) return 0;
  std::lock_guard lock(written.mutex);
  KAVRIX_FUZZ_CHECK(written.reports.size() == recorded.size(),
                    std::to_string(written.reports.size()) + " reports written, " +
                        std::to_string(recorded.size()) + " recorded");
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    const nlohmann::json got = sim::ReportFields(written.reports[i]);
    for (const char* field : {"hex", "data", "tail", "len"}) {
      const nlohmann::json want = recorded[i]->contains(field) ? (*recorded[i])[field] : nlohmann::json();
      const nlohmann::json have = got.contains(field) ? got[field] : nlohmann::json();
      KAVRIX_FUZZ_CHECK(want == have, "write " + std::to_string(i + 1) + " differs in " + field);
    }
  }
  return 0;
}
