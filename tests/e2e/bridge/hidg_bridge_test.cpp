// The gadget bridge on a socket pair standing in for /dev/hidgN (one
// message per report, as the gadget node hands them out): reports reach the
// emulator with the report ID first whether or not the node kept it, the
// answers come back as whole 64-byte reports, and an unplug takes the
// gadget off the bus.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/e2e/bridge/hidg_bridge.h"

#include "protocol/frames.h"
#include "protocol/report_writer.h"

namespace kavrix::e2e {
namespace {

constexpr int kWaitMs = 10000;  // generous: the machine may be busy

struct Rig {
  explicit Rig(sim::FaultPlan plan = {}, std::string udc = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    host = fds[0];
    emulator = std::make_shared<sim::ReceiverEmulator>(plan);
    bridge = std::make_unique<HidgBridge>(emulator, BridgeOptions{"", std::move(udc), false});
    EXPECT_TRUE(bridge->StartOnFd(fds[1]));
  }
  ~Rig() {
    bridge.reset();
    ::close(host);
  }
  void Send(const std::vector<std::uint8_t>& report) const {
    ASSERT_EQ(::write(host, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  }
  std::optional<std::vector<std::uint8_t>> Receive() const {
    pollfd p{host, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(512);
    const ssize_t n = ::read(host, buf.data(), buf.size());
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  int host = -1;
  std::shared_ptr<sim::ReceiverEmulator> emulator;
  std::unique_ptr<HidgBridge> bridge;
};

// The version query as the host writes it: 81 05 00 16 01 00 04, zeros to 64.
std::vector<std::uint8_t> VersionQuery(bool withReportId) {
  std::vector<std::uint8_t> r{0x81, 0x05, 0x00, 0x16, 0x01, 0x00, 0x04};
  r.resize(64, 0);
  if (!withReportId) r.erase(r.begin());
  return r;
}

TEST(HidgBridge, AnswersAVersionQueryWithOrWithoutTheReportIdOnTheNode) {
  for (const bool withId : {true, false}) {
    SCOPED_TRACE(withId ? "64 bytes, 0x81 first" : "63 bytes, report ID stripped");
    sim::FaultPlan plan;
    plan.versionWord = 0x0141;
    Rig rig(plan);
    rig.Send(VersionQuery(withId));
    const auto reply = rig.Receive();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->size(), 64u);
    EXPECT_EQ((*reply)[0], 0x81);
    // Frame after the length byte: 00 16 <len u16> 04 .. version LE at 9..12.
    EXPECT_EQ((*reply)[2], 0x00);
    EXPECT_EQ((*reply)[3], 0x16);
    EXPECT_EQ((*reply)[6], 0x04);
    EXPECT_EQ(std::vector<std::uint8_t>(reply->begin() + 9, reply->begin() + 13),
              (std::vector<std::uint8_t>{0x41, 0x01, 0x00, 0x00}));
    rig.bridge->Stop();
    const BridgeStats stats = rig.bridge->Stats();
    EXPECT_EQ(stats.firstOutputLength, withId ? 64u : 63u);
    EXPECT_EQ(stats.reportIdIncluded, withId);
    EXPECT_EQ(stats.oddReports, 0u);
    EXPECT_EQ(stats.outputReports, 1u);
    EXPECT_EQ(stats.inputReports, 1u);
    const sim::EmulatorRecord record = rig.emulator->Record();
    EXPECT_EQ(record.versionQueries, 1u);
    EXPECT_EQ(record.invalidReports, 0u);
  }
}

TEST(HidgBridge, ReportsOfOtherLengthsAreCountedAndStillHandedOn) {
  Rig rig;
  std::vector<std::uint8_t> shortReport{0x81, 0x05, 0x00, 0x16, 0x01, 0x00, 0x04};
  rig.Send(shortReport);  // padded with zeros to 64 on the way in
  ASSERT_TRUE(rig.Receive().has_value());
  rig.bridge->Stop();
  EXPECT_EQ(rig.bridge->Stats().oddReports, 1u);
  EXPECT_EQ(rig.emulator->Record().versionQueries, 1u);
}

TEST(HidgBridge, AnUnpluggedReceiverTakesTheGadgetOffTheBus) {
  const auto udc = std::filesystem::temp_directory_path() /
                   ("kavrix-bridge-udc-" + std::to_string(::getpid()));
  std::ofstream(udc) << "dummy_udc.0\n";
  {
    Rig rig({}, udc.string());
    rig.emulator->Unplug();
    for (int i = 0; i < kWaitMs / 10 && !rig.bridge->Stats().leftBus; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(rig.bridge->Stats().leftBus);
    rig.Send(VersionQuery(true));  // a gone receiver answers nothing
    pollfd p{rig.host, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0);
  }
  std::stringstream content;
  content << std::ifstream(udc).rdbuf();
  EXPECT_EQ(content.str(), "\n");  // written empty: the gadget is unbound
  std::filesystem::remove(udc);
}

// Writes the host's reports into the rig's socket, as hidraw would hand
// them to the gadget: the report ID, then the frame, zeros to 64 bytes.
struct SocketWriter : ReportWriter {
  explicit SocketWriter(const Rig& r) : rig(r) {}
  bool WriteHid(const std::uint8_t* payload, std::uint8_t length) override {
    std::vector<std::uint8_t> report(64, 0);
    report[0] = 0x81;
    std::copy(payload, payload + length, report.begin() + 1);
    rig.Send(report);
    return true;
  }
  const Rig& rig;
};

// A receiver that took an update restarts: the gadget leaves the bus and
// is bound to its UDC again, so the host sees it go and come back.
TEST(HidgBridge, ARestartTakesTheGadgetOffTheBusAndBack) {
  const auto udc = std::filesystem::temp_directory_path() /
                   ("kavrix-bridge-restart-udc-" + std::to_string(::getpid()));
  std::ofstream(udc) << "dummy_udc.0\n";
  {
    Rig rig({}, udc.string());
    SocketWriter writer(rig);
    std::uint8_t header[START_PAYLOAD_SIZE] = {};
    header[8] = 32;  // dwLength, little-endian as in the image
    ASSERT_TRUE(SendStartCommand(writer, header));
    ASSERT_TRUE(rig.Receive());  // the start acknowledged
    std::uint8_t chunk[32] = {};
    ASSERT_TRUE(SendDataChunk(writer, chunk, 32));
    ASSERT_TRUE(rig.Receive());
    ASSERT_TRUE(SendCommand(writer, CMD_END, nullptr, 0));
    for (int i = 0; i < kWaitMs / 10 && rig.bridge->Stats().restarts == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rig.bridge->Stats().restarts, 1u);
    EXPECT_FALSE(rig.bridge->Stats().leftBus) << "a restart is no unplug";
    EXPECT_EQ(rig.emulator->Record().restarts, 1u);
  }
  std::stringstream content;
  content << std::ifstream(udc).rdbuf();
  EXPECT_EQ(content.str(), "dummy_udc.0\n");  // bound again after the unbind
  std::filesystem::remove(udc);
}

TEST(HidgBridge, StopsPromptlyWithNothingToCarryAndWhenStoppedTwice) {
  Rig rig;
  const auto start = std::chrono::steady_clock::now();
  rig.bridge->Stop();
  rig.bridge->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HidgBridge, StartFailsOnAMissingNode) {
  HidgBridge bridge(std::make_shared<sim::ReceiverEmulator>(),
                    BridgeOptions{"/nonexistent/hidg9", "", false});
  std::string error;
  EXPECT_FALSE(bridge.Start(&error));
  EXPECT_NE(error.find("/nonexistent/hidg9"), std::string::npos);
}

}  // namespace
}  // namespace kavrix::e2e
