// The gadget side of the end-to-end tests: carries the reports between a
// HID gadget node (/dev/hidgN, the receiver's update interface as the USB
// host sees it) and the receiver emulator, so a real kernel's hidraw node
// on the host side answers like a receiver.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "device/sim/receiver_emulator.h"

namespace kavrix::e2e {

struct BridgeOptions {
  std::string hidgPath;  // the gadget's HID node of the update interface
  std::string udcPath;   // the gadget's UDC attribute; written empty to leave
                         // the bus when the emulator unplugs, and empty and
                         // then bound again when it restarts after an update
                         // (empty: do nothing)
  bool verbose = false;  // log every report on stderr
};

struct BridgeStats {
  std::uint64_t outputReports = 0;  // reports read from the host
  std::uint64_t inputReports = 0;   // reports written to the host
  std::uint64_t oddReports = 0;     // output reports that were neither 63 nor 64 bytes
  std::size_t firstOutputLength = 0;  // length of the first output report as read
  bool reportIdIncluded = false;      // the first output report came with 0x81 first
  bool leftBus = false;               // the gadget was unbound after an unplug
  std::uint64_t restarts = 0;         // times it left the bus and came back after an update
};

class HidgBridge {
 public:
  HidgBridge(std::shared_ptr<sim::ReceiverEmulator> emulator, BridgeOptions options);
  ~HidgBridge();  // stops and joins both pumps
  HidgBridge(const HidgBridge&) = delete;
  HidgBridge& operator=(const HidgBridge&) = delete;

  // Opens the gadget node and starts the two pumps (host to emulator and
  // emulator to host). False with *error set when the node cannot be opened.
  bool Start(std::string* error);

  // The same on a descriptor that is already open (one message per report,
  // e.g. a SOCK_SEQPACKET socket in tests); the bridge takes it over and
  // makes it non-blocking. False when fd is negative.
  bool StartOnFd(int fd);

  // Stops both pumps and closes the node. Safe to call more than once.
  void Stop();

  BridgeStats Stats() const;

 private:
  void PumpOutput(std::stop_token stop);
  void PumpInput(std::stop_token stop);
  void LeaveBusIfUnplugged();
  void RebindIfRestarted();

  std::shared_ptr<sim::ReceiverEmulator> m_emulator;
  BridgeOptions m_options;
  int m_fd = -1;
  std::atomic<std::uint64_t> m_outputReports{0};
  std::atomic<std::uint64_t> m_inputReports{0};
  std::atomic<std::uint64_t> m_oddReports{0};
  std::atomic<std::size_t> m_firstOutputLength{0};
  std::atomic<bool> m_reportIdIncluded{false};
  std::atomic<bool> m_leftBus{false};
  std::atomic<std::uint64_t> m_restarts{0};
  int m_observer = -1;
  std::atomic<std::uint64_t> m_arrivals{0};  // the emulator came back after a restart
  std::uint64_t m_arrivalsSeen = 0;          // the arrivals the bus has followed
  std::string m_udcName;             // what the UDC attribute held at the start
  std::jthread m_output;
  std::jthread m_input;
};

}  // namespace kavrix::e2e
