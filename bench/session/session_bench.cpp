// Complete updates of a 64 KiB section against the receiver emulator.
// Prints the host's time per chunk with an immediate emulator (median and
// p99 over several runs) and the total time with the 1 ms USB frame model
// against its floor: each acknowledgement waits for the next 1 ms frame, so
// no host can take less than one frame per chunk. The transfer (to the
// last chunk) and the end (the listening before CMD_END, FINAL_SETTLE) are
// shown apart, and so is the cost of the duplicate rule itself: one read
// that does not wait before each chunk.
//
// Usage: bench_session [runs]   (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/chid.h"
#include "device/sim/receiver_emulator.h"
#include "update/update_host.h"
#include "update/update_session.h"

namespace {

using namespace kavrix;
using Clock = std::chrono::steady_clock;

// WriteImage uses this both for the length field in the header and for the number of payload
// bytes, so the two always agree.
constexpr std::uint32_t SECTION = 64 * 1024;

// Answers everything with OK and stamps each progress step (one per chunk).
class BenchHost : public UpdateHost {
 public:
  explicit BenchHost(std::filesystem::path image) : m_image(std::move(image)) {}
  void EnableUpdate(bool) override {}
  void ShowVersion(bool) override {}
  void SetVersionLabel(const std::string&) override {}
  // Ignores the values and records only the arrival time. The lock is needed because the session's
  // worker runs while another thread may read the stamps.
  void SetProgress(int, std::uint32_t, std::uint32_t) override {
    std::lock_guard lock(m_mutex);
    m_stamps.push_back(Clock::now());
  }
  int ShowPrompt(const std::string&, int) override { return IDOK; }
  void ShowMessageBox(const std::string&, const std::string&) override {}
  std::optional<std::filesystem::path> ChooseImageFile(const std::string&,
                                                       const std::filesystem::path&,
                                                       const std::string&) override {
    return m_image;
  }
  void OnOutcome(UpdateOutcome outcome) override {
    std::lock_guard lock(m_mutex);
    m_outcome = outcome;
  }
  // Returns a copy made under the lock, so the caller can walk it while further steps are still
  // being stamped.
  std::vector<Clock::time_point> Stamps() {
    std::lock_guard lock(m_mutex);
    return m_stamps;
  }
  UpdateOutcome Outcome() {
    std::lock_guard lock(m_mutex);
    return m_outcome;
  }

 private:
  std::filesystem::path m_image;
  std::mutex m_mutex;
  std::vector<Clock::time_point> m_stamps;
  // Starting from None means a run that never reports an outcome is not counted as a success.
  UpdateOutcome m_outcome = UpdateOutcome::None;
};

// Builds 512 zero bytes, a 28-byte header (four words and 12 zero bytes) and the payload: 512 + 28
// + 65536 = 66076 bytes.
std::filesystem::path WriteImage(const std::filesystem::path& dir) {
  std::vector<std::uint8_t> file(512, 0);
  const std::uint32_t words[4] = {210, 0x08004000, SECTION, 0};
  for (std::uint32_t w : words) {
    // Writes each word low byte first whatever the host's byte order: SECTION, 0x10000, becomes 00
    // 00 01 00 at offsets 520 to 523.
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  file.resize(file.size() + 12, 0);
  // The cast keeps the low 8 bits, giving 5, 12, 19 and so on; i = 36 gives 257, stored as 1. The
  // pattern repeats every 256 bytes.
  for (std::uint32_t i = 0; i < SECTION; ++i) file.push_back(static_cast<std::uint8_t>(i * 7 + 5));
  const auto path = dir / "bench.dat";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any run opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return path;
}

struct Run {
  bool ok = false;
  double totalMs = 0;
  double transferMs = 0;  // from the start to the last chunk's progress step
  double endMs = 0;       // from there to the end of the worker
  std::uint32_t chunks = 0;
  std::vector<double> perChunkUs;  // between consecutive chunks
};

Run RunUpdate(const std::filesystem::path& image, sim::Latency latency) {
  sim::FaultPlan plan;
  plan.latency = latency;
  auto emulator = std::make_shared<sim::ReceiverEmulator>(plan);
  auto opener = sim::MakeSimPortOpener(emulator);
  auto enumerator = sim::MakeSimEnumerator(emulator);
  CHid hid(*opener, *enumerator);
  BenchHost host(image);
  Run run;
  Clock::time_point started, ended;
  {
    CUpdateSession session(hid, host);
    session.Initialise();
    if (!hid.FindDevice() || !hid.OpenDevice()) return run;
    started = Clock::now();
    if (!session.StartUpdateWorker()) return run;
    if (!session.WaitForWorker(std::chrono::minutes(2))) return run;
    ended = Clock::now();
    run.totalMs = std::chrono::duration<double, std::milli>(ended - started).count();
  }
  run.ok = host.Outcome() == UpdateOutcome::Success;
  run.chunks = emulator->Record().dataFrames;
  const auto stamps = host.Stamps();
  // The last stamp is the reset to 0 after the final acknowledgement.
  for (std::size_t i = 1; i + 1 < stamps.size(); ++i) {
    run.perChunkUs.push_back(
        std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count());
  }
  if (stamps.size() >= 2) {
    const Clock::time_point lastChunk = stamps[stamps.size() - 2];
    run.transferMs = std::chrono::duration<double, std::milli>(lastChunk - started).count();
    run.endMs = std::chrono::duration<double, std::milli>(ended - lastChunk).count();
  }
  return run;
}

// The duplicate rule's own cost: one read that takes only what waits,
// against a receiver with nothing waiting (as before every chunk).
double ZeroWaitReadUs() {
  auto emulator = std::make_shared<sim::ReceiverEmulator>();
  auto opener = sim::MakeSimPortOpener(emulator);
  auto enumerator = sim::MakeSimEnumerator(emulator);
  CHid hid(*opener, *enumerator);
  if (!hid.FindDevice() || !hid.OpenDevice()) return 0;
  std::uint8_t buffer[64];
  constexpr int N = 100000;
  const auto t0 = Clock::now();
  for (int i = 0; i < N; ++i) hid.ReadHid(buffer, 0);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / N;
}

// Takes the nearest rank without interpolating: for 4 values and p = 0.5, 1.5 + 0.5 gives index 2,
// the upper middle one. The vector is passed by value because it is sorted here.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kavrix-bench-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directory(dir);
  const auto image = WriteImage(dir);

  std::vector<double> perChunk;
  std::vector<double> immediateTotals;
  std::vector<double> immediateEnds;
  for (int i = 0; i < runs; ++i) {
    const Run r = RunUpdate(image, sim::Latency::Immediate);
    if (!r.ok) {
      std::fprintf(stderr, "immediate run %d did not succeed\n", i);
      return 1;
    }
    perChunk.insert(perChunk.end(), r.perChunkUs.begin(), r.perChunkUs.end());
    immediateTotals.push_back(r.totalMs);
    immediateEnds.push_back(r.endMs);
  }
  std::printf("64 KiB section, %d runs per model\n", runs);
  std::printf("immediate emulator: host time per chunk  median %.1f us  p99 %.1f us  (%zu chunks)\n",
              Percentile(perChunk, 0.5), Percentile(perChunk, 0.99), perChunk.size());
  std::printf("immediate emulator: whole update         median %.1f ms  (of it the end: %.1f ms, "
              "listening %lld ms before CMD_END)\n",
              Percentile(immediateTotals, 0.5), Percentile(immediateEnds, 0.5),
              static_cast<long long>(FINAL_SETTLE.count()));
  std::printf("duplicate rule:     one read that does not wait  %.2f us per chunk\n", ZeroWaitReadUs());

  std::vector<double> frameTotals;
  std::vector<double> frameTransfers;
  std::uint32_t chunks = 0;
  for (int i = 0; i < runs; ++i) {
    const Run r = RunUpdate(image, sim::Latency::UsbFrame);
    if (!r.ok) {
      std::fprintf(stderr, "usb-frame run %d did not succeed\n", i);
      return 1;
    }
    frameTotals.push_back(r.totalMs);
    frameTransfers.push_back(r.transferMs);
    chunks = r.chunks;
  }
  const double floorMs = 1.0 * chunks;  // one USB frame per chunk
  const double median = Percentile(frameTotals, 0.5);
  std::printf("1 ms frame model:   whole update  median %.1f ms  max %.1f ms  for %u chunks\n",
              median, *std::max_element(frameTotals.begin(), frameTotals.end()), chunks);
  const double transfer = Percentile(frameTransfers, 0.5);
  std::printf("1 ms frame model:   floor 1 frame x chunks = %.1f ms  transfer median %.1f ms  ratio "
              "transfer/floor %.3f (goal <= 1.02); the end adds the listening before CMD_END\n",
              floorMs, transfer, transfer / floorMs);

  // Each answer waits for the next frame, so a chunk that takes longer
  // than one frame is a wake-up that came late: the machine's load decides.
  if (std::ifstream load("/proc/loadavg"); load) {
    std::string one;
    load >> one;
    std::printf("1 ms frame model:   (load average %s on %u CPUs while this ran)\n", one.c_str(),
                std::thread::hardware_concurrency());
  }

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
