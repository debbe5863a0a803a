// Prints what the engine core costs: building frames, a report round trip
// through CHid and the receiver emulator (both latency models), a whole
// 64 KiB section streamed chunk by chunk, and validating an image.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "device/chid.h"
#include "device/device_globals.h"
#include "device/sim/receiver_emulator.h"
#include "protocol/frames.h"
#include "update/image.h"

namespace {

using namespace kavrix;
using Clock = std::chrono::steady_clock;

// Times the engine core in process, against a discarding writer, an emulated receiver or a
// temporary file. Each benchmark prepares its input first, reads the steady clock around its loop
// alone and then prints an average or a rate. The round trip and section benchmarks build a fresh
// Rig per run, so no emulator state carries over between latency models. main sets the global
// device type before the first of them.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class NullWriter : public ReportWriter {
 public:
  bool WriteHid(const std::uint8_t* p, std::uint8_t n) override {
    // Reading a frame byte and adding the length gives each frame a visible result, printed later,
    // so the building can't be optimised away. The unsigned sum may wrap harmlessly.
    sink += p[8] + n;
    return true;
  }
  unsigned sink = 0;
};

// Member order matters: the opener and enumerator are made from the emulator, and hid's
// initialiser dereferences both. Destruction runs in reverse, so hid goes first.
struct Rig {
  explicit Rig(sim::FaultPlan plan)
      : emulator(std::make_shared<sim::ReceiverEmulator>(plan)),
        ports(sim::MakeSimPortOpener(emulator)),
        enumerator(sim::MakeSimEnumerator(emulator)),
        hid(*ports, *enumerator) {
    hid.SetDevicePath(sim::SIM_DEVICE_PATH);
    hid.OpenDevice();
    hid.SetReadTimeout(1000);
  }
  std::shared_ptr<sim::ReceiverEmulator> emulator;
  std::unique_ptr<HidPortOpener> ports;
  std::unique_ptr<DeviceEnumerator> enumerator;
  CHid hid;
};

void BenchFrames() {
  NullWriter w;
  std::uint8_t chunk[32] = {};
  constexpr int kIterations = 2'000'000;
  const auto start = Clock::now();
  for (int i = 0; i < kIterations; ++i) {
    // Varies the payload from frame to frame; the cast wraps to 0 after 255.
    chunk[0] = static_cast<std::uint8_t>(i);
    SendDataChunk(w, chunk, 32);
  }
  const double s = Seconds(Clock::now() - start);
  std::printf("frames: CMD_DATA of 32 bytes built and handed over: %.1f ns each (sink %u)\n",
              s / kIterations * 1e9, w.sink);
}

void BenchRoundTrip(sim::Latency latency, const char* name, int rounds) {
  sim::FaultPlan plan;
  plan.latency = latency;
  Rig rig(plan);
  std::vector<std::uint8_t> buffer(64);
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    SendCommand(rig.hid, CMD_GET_VERSION, nullptr, 0);
    // One query is outstanding at a time. A lost answer is reported but still counts in the
    // average, since the division uses all rounds.
    if (rig.hid.ReadHid(buffer.data()) != HID_READ_OK) std::printf("  lost answer\n");
  }
  const double s = Seconds(Clock::now() - start);
  std::printf("round trip (%s): version query and reply through CHid: %.1f us each\n", name,
              s / rounds * 1e6);
}

void BenchSection(sim::Latency latency, const char* name) {
  sim::FaultPlan plan;
  plan.latency = latency;
  Rig rig(plan);
  constexpr std::uint32_t kLength = 64 * 1024;
  std::uint8_t header[START_PAYLOAD_SIZE] = {};
  // The length goes in low byte first: 65536 is 0x10000, so these three bytes become 0, 0 and 1,
  // and byte 11 stays zero.
  header[8] = kLength & 0xFF;
  header[9] = (kLength >> 8) & 0xFF;
  header[10] = (kLength >> 16) & 0xFF;
  std::vector<std::uint8_t> section(kLength, 0x5A);
  std::vector<std::uint8_t> buffer(64);
  const auto start = Clock::now();
  SendStartCommand(rig.hid, header);
  rig.hid.ReadHid(buffer.data());
  // The length must be a multiple of 32: 65536 / 32 gives 2048 chunks, the last starting at 65504
  // and ending exactly at the section's end.
  for (std::uint32_t off = 0; off < kLength; off += 32) {
    SendDataChunk(rig.hid, section.data() + off, 32);
    // Waiting for a reply before the next chunk makes the latency count once per chunk.
    rig.hid.ReadHid(buffer.data());
  }
  const double s = Seconds(Clock::now() - start);
  // Taken after the clock has stopped, so fetching the record isn't part of the measured time.
  const sim::EmulatorRecord r = rig.emulator->Record();
  std::size_t kept = 0;
  for (const auto& rep : r.outputReports) kept += rep.size();
  std::printf("section (%s): 64 KiB in %u chunks: %.3f s, %.1f KiB/s; emulator kept %zu reports "
              "(%zu KiB) and a %zu KiB section\n",
              name, r.dataFrames, s, kLength / 1024.0 / s, r.outputReports.size(), kept / 1024,
              r.section.size() / 1024);
}

void BenchValidate() {
  const auto path = std::filesystem::temp_directory_path() /
                    ("kavrix-bench-" + std::to_string(::getpid()) + ".dat");
  {
    std::vector<std::uint8_t> b(512 + 28 + 65536, 0);
    b[512 + 8 + 2] = 1;  // dwLength 65536
    // The stream closes at the end of this block, which flushes the image before the timed loop
    // reads it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  constexpr int kIterations = 20000;
  std::uint32_t total = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kIterations; ++i) {
    const auto info = ReadImageHeader(path);
    // Dereferencing info relies on the header just written being accepted. Summing the results
    // keeps the calls in use.
    total += ValidateImage(path, info->headerOffset);
  }
  const double s = Seconds(Clock::now() - start);
  std::printf("image: ReadImageHeader + ValidateImage of a 64 KiB image: %.1f us (sum %u)\n",
              s / kIterations * 1e6, total);
  std::filesystem::remove(path);
}

}  // namespace

int main() {
  g_nDeviceType = DEVICE_TYPE_RECEIVER;
  BenchFrames();
  BenchRoundTrip(sim::Latency::Immediate, "immediate", 100000);
  // Far fewer rounds, because waiting dominates here: at 1 ms a round, 500 take half a second
  // where 100000 would take 100 seconds.
  BenchRoundTrip(sim::Latency::UsbFrame, "1 ms USB frames", 500);
  BenchSection(sim::Latency::Immediate, "immediate");
  BenchSection(sim::Latency::UsbFrame, "1 ms USB frames");
  BenchValidate();
  return 0;
}
