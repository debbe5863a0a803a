// kavrix-e2e-bridge: runs the receiver emulator behind a USB HID gadget node
// inside the end-to-end test VM, until SIGTERM or SIGINT; then writes what
// the receiver received.
//
//   kavrix-e2e-bridge --hidg /dev/hidg0 [--plan PLAN] [--udc FILE]
//                     [--record DIR] [--ready FILE] [--verbose]
//
// --plan takes the emulator's fault plans ("fail-at=5", "unplug-at=40", ...).
// --udc names the gadget's UDC attribute, written empty when the plan unplugs
// the receiver, so that the host sees it leave the bus.
// --record DIR receives record.txt (counters, key=value), section.bin (every
// data byte received, in order) and start.bin (the last start payload).
// --ready FILE is created once the bridge is carrying reports.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/bridge/hidg_bridge.h"

namespace {

using kavrix::e2e::BridgeOptions;
using kavrix::e2e::BridgeStats;
using kavrix::sim::EmulatorRecord;

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool WriteRecord(const std::string& dir, const EmulatorRecord& r, const BridgeStats& s,
                 bool unplugged) {
  std::ofstream out(dir + "/record.txt", std::ios::trunc);
  out << "update_requests=" << r.updateRequests << "\n"
      << "polls=" << r.polls << "\n"
      << "version_queries=" << r.versionQueries << "\n"
      << "start_commands=" << r.startCommands << "\n"
      << "data_frames=" << r.dataFrames << "\n"
      << "end_commands=" << r.endCommands << "\n"
      << "invalid_reports=" << r.invalidReports << "\n"
      << "section_bytes=" << r.section.size() << "\n"
      << "unplugged=" << (unplugged ? 1 : 0) << "\n"
      << "output_reports=" << s.outputReports << "\n"
      << "input_reports=" << s.inputReports << "\n"
      << "odd_reports=" << s.oddReports << "\n"
      << "first_output_length=" << s.firstOutputLength << "\n"
      << "report_id_included=" << (s.reportIdIncluded ? 1 : 0) << "\n"
      << "left_bus=" << (s.leftBus ? 1 : 0) << "\n"
      << "restarts=" << s.restarts << "\n";
  WriteBytes(dir + "/section.bin", r.section);
  WriteBytes(dir + "/start.bin", r.startPayload);
  return static_cast<bool>(out);
}

int Usage() {
  std::fprintf(stderr,
               "usage: kavrix-e2e-bridge --hidg NODE [--plan PLAN] [--udc FILE] "
               "[--record DIR] [--ready FILE] [--verbose]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  BridgeOptions options;
  std::string plan;
  std::string recordDir;
  std::string readyFile;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--hidg" && hasValue) {
      options.hidgPath = argv[++i];
    } else if (arg == "--plan" && hasValue) {
      plan = argv[++i];
    } else if (arg == "--udc" && hasValue) {
      options.udcPath = argv[++i];
    } else if (arg == "--record" && hasValue) {
      recordDir = argv[++i];
    } else if (arg == "--ready" && hasValue) {
      readyFile = argv[++i];
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else {
      return Usage();
    }
  }
  if (options.hidgPath.empty()) return Usage();

  std::string error;
  auto parsed = kavrix::sim::FaultPlan::Parse(plan, &error);
  if (!parsed) {
    std::fprintf(stderr, "kavrix-e2e-bridge: bad plan \"%s\": %s\n", plan.c_str(), error.c_str());
    return 2;
  }

  // The pumps inherit this mask, so the signals reach sigwait() alone.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto emulator = std::make_shared<kavrix::sim::ReceiverEmulator>(*parsed);
  kavrix::e2e::HidgBridge bridge(emulator, options);
  if (!bridge.Start(&error)) {
    std::fprintf(stderr, "kavrix-e2e-bridge: %s\n", error.c_str());
    return 1;
  }
  if (!readyFile.empty()) std::ofstream(readyFile) << "ready\n";
  std::fprintf(stderr, "kavrix-e2e-bridge: carrying reports on %s (plan \"%s\")\n",
               options.hidgPath.c_str(), plan.c_str());

  int received = 0;
  sigwait(&stopSignals, &received);
  bridge.Stop();

  const BridgeStats stats = bridge.Stats();
  const EmulatorRecord record = emulator->Record();
  std::fprintf(stderr,
               "kavrix-e2e-bridge: stopped: %llu reports in, %llu out, %zu section bytes\n",
               static_cast<unsigned long long>(stats.outputReports),
               static_cast<unsigned long long>(stats.inputReports), record.section.size());
  if (!recordDir.empty() && !WriteRecord(recordDir, record, stats, emulator->Unplugged())) {
    std::fprintf(stderr, "kavrix-e2e-bridge: cannot write the record to %s\n", recordDir.c_str());
    return 1;
  }
  return 0;
}
