// Received reports: raw input reports of any length and ID through
// CHid::ReadHid, then taken apart (ParseReceivedReport, BodyCode,
// VersionWord) and dispatched to a session with no update running.
// Invariants: only reports with ID 0x81 are handed over, and then exactly
// their bytes after the ID (zeros past a short report, never a byte of an
// earlier report); a dispatch outside an update asks nothing of the user
// and sends nothing but what a version reply may cause.
#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "device/chid.h"
#include "device/device_globals.h"
#include "tests/fuzz/fuzz_support.h"
#include "protocol/frames.h"
#include "update/update_session.h"

namespace kavrix {
namespace {

class RawPort : public HidPort {
 public:
  std::deque<std::vector<std::uint8_t>>* input = nullptr;
  std::size_t* writes = nullptr;
  bool Write(std::span<const std::uint8_t>) override {
    ++*writes;
    return true;
  }
  HidReadResult Read(std::span<std::uint8_t> buffer, std::uint32_t) override {
    if (input->empty()) return {HidReadStatus::Timeout, 0};
    const std::vector<std::uint8_t> r = std::move(input->front());
    input->pop_front();
    const std::size_t n = std::min(r.size(), buffer.size());
    std::copy_n(r.begin(), n, buffer.begin());
    return {HidReadStatus::Report, n};
  }
  void Cancel() override {}
};

class RawOpener : public HidPortOpener {
 public:
  std::deque<std::vector<std::uint8_t>> input;
  std::size_t writes = 0;
  std::unique_ptr<HidPort> Open(const std::string&, HidAccess, HidOpenError*) override {
    auto port = std::make_unique<RawPort>();
    port->input = &input;
    port->writes = &writes;
    return port;
  }
};

class NoDevices : public DeviceEnumerator {
 public:
  std::vector<UsbDeviceRecord> UsbDevices() override { return {}; }
  std::vector<HidInterfaceRecord> HidInterfaces() override { return {}; }
  HidProbe ProbeHidInterface(const HidInterfaceRecord&) override { return {}; }
};

class QuietHost : public UpdateHost {
 public:
  int asked = 0;
  int labels = 0;
  void EnableUpdate(bool) override { ++asked; }
  void ShowVersion(bool) override { ++asked; }
  void SetVersionLabel(const std::string&) override { ++labels; }
  void SetProgress(int, std::uint32_t, std::uint32_t) override { ++asked; }
  int ShowPrompt(const std::string&, int) override { return ++asked, IDOK; }
  void ShowMessageBox(const std::string&, const std::string&) override { ++asked; }
  std::optional<std::filesystem::path> ChooseImageFile(const std::string&, const std::filesystem::path&,
                                                       const std::string&) override {
    ++asked;
    return std::nullopt;
  }
  void OnOutcome(UpdateOutcome) override { ++asked; }
};

}  // namespace
}  // namespace kavrix

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavrix;
  fuzz::Input in(data, size);
  g_nDeviceType = DEVICE_TYPE_RECEIVER;

  // Reports: a length byte (0..80), then that many bytes.
  RawOpener opener;
  while (!in.Empty() && opener.input.size() < 64) opener.input.push_back(in.Bytes(in.Byte() % 81));
  const std::deque<std::vector<std::uint8_t>> sentReports = opener.input;

  NoDevices devices;
  CHid hid(opener, devices);
  hid.SetDevicePath("raw:");
  if (!hid.OpenDevice()) return 0;
  hid.SetReadTimeout(0);
  QuietHost host;
  CUpdateSession session(hid, host);
  session.Initialise();

  // The update reports among them, in order, padded to 64 bytes.
  std::deque<std::vector<std::uint8_t>> expected;
  for (const auto& r : sentReports) {
    if (r.empty() || r[0] != UPDATE_REPORT_ID) continue;
    std::vector<std::uint8_t> padded(r.begin(), r.begin() + std::min<std::ptrdiff_t>(64, static_cast<std::ptrdiff_t>(r.size())));
    padded.resize(64, 0);
    expected.push_back(padded);
  }

  for (;;) {
    std::uint8_t buffer[64];
    std::fill(std::begin(buffer), std::end(buffer), 0xA5);
    const std::uint32_t result = hid.ReadHid(buffer);
    if (result != HID_READ_OK) {
      KAVRIX_FUZZ_CHECK(std::all_of(std::begin(buffer), std::end(buffer), [](std::uint8_t b) { return b == 0xA5; }),
                        "a read without a report wrote to the buffer");
      // With no time to wait, a skipped report ends the call; go on with the rest.
      if (opener.input.empty()) break;
      continue;
    }
    KAVRIX_FUZZ_CHECK(!expected.empty(), "a report was handed over that is not an update report");
    const std::vector<std::uint8_t> want = expected.front();
    expected.pop_front();
    KAVRIX_FUZZ_CHECK(std::equal(buffer, buffer + 63, want.begin() + 1), "handed-over bytes differ");
    KAVRIX_FUZZ_CHECK(buffer[63] == 0xA5, "a byte past the report data was written");

    const std::span<const std::uint8_t> report(buffer, 63);
    const ReceivedFrame frame = ParseReceivedReport(report);
    KAVRIX_FUZZ_CHECK(frame.valid == (buffer[1] == 0x00), "frame validity");
    std::uint8_t code = 0;
    if (BodyCode(frame, code)) KAVRIX_FUZZ_CHECK(code == buffer[5], "body code position");
    std::uint32_t word = 0;
    if (VersionWord(frame, word)) {
      KAVRIX_FUZZ_CHECK(word == (buffer[8] | (std::uint32_t{buffer[9]} << 8) | (std::uint32_t{buffer[10]} << 16) |
                                 (std::uint32_t{buffer[11]} << 24)),
                        "version word position");
    }
    const std::size_t writesBefore = opener.writes;
    session.OnDeviceReport(report);
    KAVRIX_FUZZ_CHECK(opener.writes == writesBefore, "a report outside an update sent something");
  }
  KAVRIX_FUZZ_CHECK(expected.empty(), "an update report was skipped");
  KAVRIX_FUZZ_CHECK(host.asked == 0, "a report outside an update reached the user");
  KAVRIX_FUZZ_CHECK(session.m_bDone.load(), "a report started an update");
  return 0;
}
