#include "tests/e2e/bridge/hidg_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kavrix::e2e {
namespace {

constexpr std::uint8_t kReportId = 0x81;
constexpr std::size_t kReportLength = 64;  // report ID included
constexpr int kPollMs = 50;

void LogReport(const char* direction, const std::uint8_t* data, std::size_t length) {
  std::fprintf(stderr, "bridge: %s %zu:", direction, length);
  for (std::size_t i = 0; i < length && i < 16; ++i) std::fprintf(stderr, " %02x", data[i]);
  std::fprintf(stderr, "\n");
}

// Waits up to kPollMs for the node to be ready for events; false on
// timeout or error (the caller checks its stop token and tries again).
bool WaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  const int n = ::poll(&p, 1, kPollMs);
  return n > 0 && (p.revents & events) != 0;
}

}  // namespace

HidgBridge::HidgBridge(std::shared_ptr<sim::ReceiverEmulator> emulator, BridgeOptions options)
    : m_emulator(std::move(emulator)), m_options(std::move(options)) {}

HidgBridge::~HidgBridge() { Stop(); }

bool HidgBridge::Start(std::string* error) {
  const int fd = ::open(m_options.hidgPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = m_options.hidgPath + ": " + std::strerror(errno);
    return false;
  }
  return StartOnFd(fd);
}

bool HidgBridge::StartOnFd(int fd) {
  if (fd < 0) return false;
  if (!m_options.udcPath.empty()) std::getline(std::ifstream(m_options.udcPath), m_udcName);
  // The emulator comes back (HidArrived) only by a restart here: an
  // unplugged one stays away.
  m_observer = m_emulator->AddPresenceObserver([this](sim::PresenceChange change) {
    if (change == sim::PresenceChange::HidArrived) ++m_arrivals;
  });
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  m_fd = fd;
  m_output = std::jthread([this](std::stop_token stop) { PumpOutput(stop); });
  m_input = std::jthread([this](std::stop_token stop) { PumpInput(stop); });
  return true;
}

void HidgBridge::Stop() {
  if (m_observer >= 0) {
    m_emulator->RemovePresenceObserver(m_observer);
    m_observer = -1;
  }
  m_output.request_stop();
  m_input.request_stop();
  if (m_output.joinable()) m_output.join();
  if (m_input.joinable()) m_input.join();
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

BridgeStats HidgBridge::Stats() const {
  BridgeStats s;
  s.outputReports = m_outputReports.load();
  s.inputReports = m_inputReports.load();
  s.oddReports = m_oddReports.load();
  s.firstOutputLength = m_firstOutputLength.load();
  s.reportIdIncluded = m_reportIdIncluded.load();
  s.leftBus = m_leftBus.load();
  s.restarts = m_restarts.load();
  return s;
}

// Host to receiver. The gadget hands each output report over as the host's
// interrupt transfer carried it: with a numbered report that is the report
// ID and 63 bytes. A gadget that stripped the ID gives 63 bytes; put it back.
void HidgBridge::PumpOutput(std::stop_token stop) {
  std::array<std::uint8_t, 512> buf{};
  while (!stop.stop_requested()) {
    if (!WaitReady(m_fd, POLLIN)) continue;
    const ssize_t n = ::read(m_fd, buf.data(), buf.size());
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // Unbound gadget: nothing to read until it is bound again.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      }
      continue;
    }
    const auto length = static_cast<std::size_t>(n);
    std::size_t expected = 0;
    if (m_firstOutputLength.compare_exchange_strong(expected, length)) {
      m_reportIdIncluded = buf[0] == kReportId;
      std::fprintf(stderr, "bridge: first output report: %zu bytes, first byte %02x\n", length,
                   buf[0]);
    }
    if (m_options.verbose) LogReport("host->receiver", buf.data(), length);

    std::array<std::uint8_t, kReportLength> report{};
    if (length == kReportLength - 1) {
      report[0] = kReportId;
      std::memcpy(report.data() + 1, buf.data(), length);
    } else {
      if (length != kReportLength) ++m_oddReports;
      std::memcpy(report.data(), buf.data(), std::min(length, kReportLength));
    }
    ++m_outputReports;
    m_emulator->HandleOutputReport(report.data(), report.size());
    LeaveBusIfUnplugged();
    RebindIfRestarted();
  }
}

// Receiver to host: every input report the emulator has due, 64 bytes with
// the report ID first, which is what the host's hidraw node hands out.
void HidgBridge::PumpInput(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (m_emulator->Unplugged()) {
      LeaveBusIfUnplugged();
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    auto report = m_emulator->NextInputReport(std::chrono::milliseconds(kPollMs));
    if (!report) continue;
    if (m_options.verbose) LogReport("receiver->host", report->data(), report->size());
    // One report at a time: the gadget takes the next write once the host
    // has collected the previous one.
    while (!stop.stop_requested()) {
      const ssize_t n = ::write(m_fd, report->data(), report->size());
      if (n == static_cast<ssize_t>(report->size())) {
        ++m_inputReports;
        break;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        std::fprintf(stderr, "bridge: input report dropped: %s\n", std::strerror(errno));
        break;
      }
      WaitReady(m_fd, POLLOUT);
    }
  }
}

// A receiver restarts into its new firmware by leaving the bus and coming
// back: the gadget is unbound and bound again, so the host sees the
// removal and a fresh device with a fresh hidraw node.
void HidgBridge::RebindIfRestarted() {
  const std::uint64_t arrivals = m_arrivals.load();
  if (arrivals == m_arrivalsSeen || m_options.udcPath.empty() || m_udcName.empty()) return;
  m_arrivalsSeen = arrivals;
  {
    std::ofstream udc(m_options.udcPath);
    udc << "\n";
  }
  // Long enough for the host to take the removal as one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::ofstream udc(m_options.udcPath);
  udc << m_udcName << "\n";
  udc.flush();
  ++m_restarts;
  std::fprintf(stderr, "bridge: receiver restarted: gadget %s\n",
               udc ? "bound again" : "could not be bound again");
}

void HidgBridge::LeaveBusIfUnplugged() {
  if (!m_emulator->Unplugged() || m_options.udcPath.empty()) return;
  if (m_leftBus.exchange(true)) return;
  std::ofstream udc(m_options.udcPath);
  udc << "\n";
  udc.flush();
  std::fprintf(stderr, "bridge: receiver unplugged: gadget %s\n",
               udc ? "left the bus" : "could not leave the bus");
}

}  // namespace kavrix::e2e
