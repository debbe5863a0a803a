// The receiver emulator behind CHid: what it answers, what it keeps, how
// its fault plans and presence changes look to the host.
#include "device/sim/receiver_emulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "device/chid.h"
#include "device/device_globals.h"
#include "device/sim/sim_device_watcher.h"
#include "device/sim/sim_drive_list.h"
#include "protocol/frames.h"
#include "update/image.h"

namespace kavrix::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// CHid over the emulator's seams, opened on "sim:".
struct Rig {
  // Builds the chain from the emulator up and opens it at once. Each Rig owns its emulator, so
  // step counts, records and faults start fresh with every one.
  explicit Rig(FaultPlan plan = {})
      : emulator(std::make_shared<ReceiverEmulator>(plan)),
        ports(MakeSimPortOpener(emulator)),
        enumerator(MakeSimEnumerator(emulator)),
        hid(*ports, *enumerator) {
    // Must come before the first report goes through: CHid takes its report lengths from this
    // global, 64 bytes each way for a receiver but only 9 out and 8 in for type 0.
    g_nDeviceType = DEVICE_TYPE_RECEIVER;
    hid.SetDevicePath(SIM_DEVICE_PATH);
    // Kept in a member because gtest's fatal assertions cannot be used in a constructor; a test
    // that depends on the open checks it itself.
    opened = hid.OpenDevice();
  }
  // The type is global and not per Rig, so where two Rigs live in one scope, both must be finished
  // with before either one ends.
  ~Rig() { g_nDeviceType = 0; }

  // Every answer that is ready now, as (frame type, body code) pairs;
  // invalid frames show as type 0xFF.
  struct Answer {
    // The frame's own type, or 0xFF put in by Answers when the frame did not parse as valid.
    std::uint8_t type;
    std::uint8_t code;
    // Lets EXPECT_EQ compare whole answer lists, so a missing, extra or reordered answer fails the
    // check as well as a wrong one.
    bool operator==(const Answer&) const = default;
  };
  // Takes the queued answers off as it reads them, so a second call sees only newer ones. Any
  // result but HID_READ_OK ends the loop, a timeout just like a gone device; an empty list
  // therefore does not say which of them it was.
  std::vector<Answer> Answers() {
    std::vector<Answer> answers;
    // Zero makes the loop stop as soon as nothing is ready. The setting outlasts this call: a test
    // that wants to wait in a later ReadHid has to set its own timeout again, unless OpenDevice
    // has put it back to 200 ms in between.
    hid.SetReadTimeout(0);
    Bytes buffer(64);
    while (hid.ReadHid(buffer.data()) == HID_READ_OK) {
      const ReceivedFrame f = ParseReceivedReport(buffer);
      // Starts at 0 for each frame because the result of BodyCode is ignored here; the code of the
      // previous answer cannot carry over into this one.
      std::uint8_t code = 0;
      BodyCode(f, code);
      answers.push_back({f.valid ? f.type : std::uint8_t{0xFF}, code});
    }
    return answers;
  }

  // The order of these members matters. They are initialised in the order declared: the opener and
  // the enumerator are made from the emulator, and hid from both of them. Destruction runs the
  // other way, so hid goes before what it was built on.
  std::shared_ptr<ReceiverEmulator> emulator;
  std::unique_ptr<HidPortOpener> ports;
  std::unique_ptr<DeviceEnumerator> enumerator;
  CHid hid;
  bool opened = false;
};

using Answer = Rig::Answer;
const Answer kNext{FRAME_COMMAND, REPLY_NEXT};
const Answer kFailed{FRAME_COMMAND, REPLY_FAILED};
const Answer kRejected{FRAME_COMMAND, REPLY_REJECTED};
const Answer kNotice{FRAME_NOTICE, NOTICE_COMPLETE};
const Answer kImageRequest{FRAME_IMAGE_REQUEST, 0x00};
const Answer kGarbageInvalid{0xFF, 0};
// The garbage plan's frame for even steps. It parses and even carries REPLY_NEXT, so a host that
// looked at the code without the type would take it for a go-ahead.
const Answer kGarbageIgnored{FRAME_IGNORED, REPLY_NEXT};

// A header whose words are easy to spot once swapped; dwLength = length.
void MakeHeader(std::uint8_t (&header)[START_PAYLOAD_SIZE], std::uint32_t length) {
  // Fills with 0x40, 0x41, 0x42 and so on, which makes the first word, read little-endian,
  // 0x43424140.
  for (std::size_t i = 0; i < START_PAYLOAD_SIZE; ++i) header[i] = static_cast<std::uint8_t>(0x40 + i);
  // Overwrites bytes 8 to 11 of the pattern, so it has to follow the fill. The length goes in
  // little-endian: 100 becomes 64 00 00 00 in hex.
  for (int i = 0; i < 4; ++i) header[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

// Yields 3, 10, 17 and so on, modulo 256. As 7 and 256 share no factor, a value comes back only
// after 256 bytes, so lost, doubled or swapped bytes show up in a comparison.
Bytes Section(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

TEST(Emulator, VersionQueryDecodesToTheVersionText) {
  // All three words have 0x00D2, which is 210, in their low half, and all must read as V2.10. The
  // high half differs: it has to survive in the decoded word but leave the text unchanged.
  for (const std::uint32_t word : {210u, 0x000300D2u, 0xABCD00D2u}) {
    SCOPED_TRACE(word);
    FaultPlan plan;
    plan.versionWord = word;
    Rig rig(plan);
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(SendCommand(rig.hid, CMD_GET_VERSION, nullptr, 0));
    Bytes buffer(64, 0xEE);
    ASSERT_EQ(rig.hid.ReadHid(buffer.data()), HID_READ_OK);
    // ReadHid has already removed the report ID. 0x0B is 11: four frame header bytes (00, 16, 07
    // 00) and the 7 body bytes which that header announces. The body begins 04 04 00, and its last
    // four bytes lie behind the eight compared here, so the same check fits each version word.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8),
              (Bytes{0x0B, 0x00, 0x16, 0x07, 0x00, 0x04, 0x04, 0x00}));
    const ReceivedFrame f = ParseReceivedReport(buffer);
    std::uint8_t code = 0;
    std::uint32_t decoded = 0;
    ASSERT_TRUE(BodyCode(f, code));
    EXPECT_EQ(code, CMD_GET_VERSION);
    ASSERT_TRUE(VersionWord(f, decoded));
    EXPECT_EQ(decoded, word);
    EXPECT_EQ(DeviceVersionText(decoded), "V2.10");
    EXPECT_EQ(rig.emulator->Record().versionQueries, 1u);
  }
}

TEST(Emulator, AWholeUpdateIsAnsweredAndKept) {
  Rig rig;
  ASSERT_TRUE(SendShortFrame(rig.hid, FRAME_UPDATE_REQUEST, 0));
  EXPECT_EQ(rig.Answers(), std::vector<Answer>{kImageRequest});

  const Bytes section = Section(100);
  std::uint8_t header[START_PAYLOAD_SIZE];
  MakeHeader(header, 100);
  ASSERT_TRUE(SendStartCommand(rig.hid, header));
  EXPECT_EQ(rig.Answers(), std::vector<Answer>{kNext});
  // Chunks of 32, the last one reading 32 (4 of the section, 28 behind it).
  Bytes file = section;
  // Rounds the 100 bytes up to four chunks of 32. The filler 0x77 makes the 28 bytes behind the
  // section recognisable in the record.
  file.resize(128, 0x77);
  for (std::size_t off = 0; off < file.size(); off += 32) {
    ASSERT_TRUE(SendDataChunk(rig.hid, file.data() + off, 32));
    EXPECT_EQ(rig.Answers(), std::vector<Answer>{kNext});
  }
  ASSERT_TRUE(SendShortFrame(rig.hid, FRAME_POLL, 0));
  ASSERT_TRUE(SendCommand(rig.hid, CMD_END, nullptr, 0));
  EXPECT_TRUE(rig.Answers().empty()) << "poll and end get no answer";

  const EmulatorRecord r = rig.emulator->Record();
  EXPECT_EQ(r.updateRequests, 1u);
  EXPECT_EQ(r.startCommands, 1u);
  EXPECT_EQ(r.dataFrames, 4u);
  EXPECT_EQ(r.endCommands, 1u);
  EXPECT_EQ(r.polls, 1u);
  EXPECT_EQ(r.invalidReports, 0u);
  EXPECT_EQ(r.sectionLength, 100u);
  // The record keeps the data frames whole, 128 bytes, and is not cut to the section length;
  // whoever wants just the section takes the first sectionLength bytes.
  EXPECT_EQ(r.section, file);
  EXPECT_EQ(Bytes(r.section.begin(), r.section.begin() + 100), section);
  ASSERT_EQ(r.startPayload.size(), 28u);
  // Each four-byte word arrives with its bytes reversed: 40 41 42 43 is sent as 43 42 41 40, and
  // the length 64 00 00 00 as 00 00 00 64, which is 100 in big-endian order.
  EXPECT_EQ(Bytes(r.startPayload.begin(), r.startPayload.begin() + 12),
            (Bytes{0x43, 0x42, 0x41, 0x40, 0x47, 0x46, 0x45, 0x44, 0x00, 0x00, 0x00, 0x64}));
  // From byte 16 on nothing is swapped; the bytes at both ends of that stretch arrive where they
  // were in the header.
  EXPECT_EQ(r.startPayload[16], header[16]);
  EXPECT_EQ(r.startPayload[27], header[27]);
  // One request, one start, four chunks, one poll and one end make eight. The sum works out only
  // because each of these frames fits into a single 64-byte report.
  ASSERT_EQ(r.outputReports.size(), 8u);
  EXPECT_EQ(r.outputReports[0].size(), 64u);
  EXPECT_EQ(r.outputReports[0][0], 0x81);
}

TEST(Emulator, DataFramesInSeveralPiecesAreJoined) {
  Rig rig;
  const Bytes data = Section(100);
  // 100 bytes do not fit into one 64-byte report, so the frame is spread over several. It still
  // counts as one data frame and gets one answer, after its last piece.
  ASSERT_TRUE(SendDataChunk(rig.hid, data.data(), 100));
  EXPECT_EQ(rig.Answers(), std::vector<Answer>{kNext});
  const Bytes empty;
  // A chunk of no bytes is a frame too: it is answered and counted, which is why dataFrames is 2
  // below, but it adds nothing to the section. No CMD_START came before either frame, and the data
  // is kept all the same.
  ASSERT_TRUE(SendDataChunk(rig.hid, empty.data(), 0));
  EXPECT_EQ(rig.Answers(), std::vector<Answer>{kNext});
  const EmulatorRecord r = rig.emulator->Record();
  EXPECT_EQ(r.section, data);
  EXPECT_EQ(r.dataFrames, 2u);
}

// The answers to CMD_START (step 0) and five CMD_DATA frames of 32 bytes,
// for a section of 100 bytes, under each plan.
TEST(Emulator, FaultPlansShapeTheAnswers) {
  struct Case {
    const char* plan;
    std::vector<std::vector<Answer>> steps;  // answers to steps 0..5
  };
  const std::vector<Answer> next{kNext};
  const std::vector<Answer> none;
  // A fault at one step leaves the others alone: after fail-at=2 the third chunk is acknowledged
  // again. Silence, by contrast, lasts from its step on. duplicate-every=2 hits steps 0, 2 and 4,
  // and garbage puts a useless frame before each real answer.
  const Case cases[] = {
      {"", {next, next, next, next, next, next}},
      {"fail-at=2", {next, next, {kFailed}, next, next, next}},
      {"reject", {{kRejected}, next, next, next, next, next}},
      {"reject-at=5", {next, next, next, next, next, {kRejected}}},
      {"notice-at=3", {next, next, next, {kNotice}, next, next}},
      {"notice", {next, next, next, next, {kNotice}, next}},  // 4 * 32 >= 100
      {"silent-from=2", {next, next, none, none, none, none}},
      {"silent", {none, none, none, none, none, none}},
      {"duplicate-at=1", {next, {kNext, kNext}, next, next, next, next}},
      {"duplicate-every=2", {{kNext, kNext}, next, {kNext, kNext}, next, {kNext, kNext}, next}},
      {"garbage",
       {{kGarbageIgnored, kNext}, {kGarbageInvalid, kNext}, {kGarbageIgnored, kNext},
        {kGarbageInvalid, kNext}, {kGarbageIgnored, kNext}, {kGarbageInvalid, kNext}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    std::string error;
    const auto plan = FaultPlan::Parse(c.plan, &error);
    ASSERT_TRUE(plan.has_value()) << error;
    // Needs a new Rig for each plan, because the steps are counted inside the emulator.
    Rig rig(*plan);
    std::uint8_t header[START_PAYLOAD_SIZE];
    MakeHeader(header, 100);
    ASSERT_TRUE(SendStartCommand(rig.hid, header));
    EXPECT_EQ(rig.Answers(), c.steps[0]) << "step 0";
    // The same 32 bytes go out five times, since the content has no influence on the answers. That
    // makes 160 bytes for a section of 100; the fifth chunk, beyond the end, is still
    // acknowledged.
    const Bytes chunk = Section(32);
    for (std::size_t k = 1; k < c.steps.size(); ++k) {
      ASSERT_TRUE(SendDataChunk(rig.hid, chunk.data(), 32));
      // Reading the queue empty after every chunk is what ties an answer to its step; left in the
      // queue, a duplicate would be counted with the next one.
      EXPECT_EQ(rig.Answers(), c.steps[k]) << "step " << k;
    }
  }
}

TEST(Emulator, SilenceAndMissingAnswersBeyondTheSteps) {
  FaultPlan plan;
  plan.silentVersion = true;
  plan.noImageRequest = true;
  Rig rig(plan);
  SendCommand(rig.hid, CMD_GET_VERSION, nullptr, 0);
  SendShortFrame(rig.hid, FRAME_UPDATE_REQUEST, 0);
  EXPECT_TRUE(rig.Answers().empty());

  // Once silent from a step on, nothing at all is answered any more.
  FaultPlan silent;
  // Step 0 is CMD_START itself. The version query sent after it is not a step of its own, yet it
  // stays unanswered too.
  silent.silentFrom = 0;
  Rig quiet(silent);
  std::uint8_t header[START_PAYLOAD_SIZE];
  MakeHeader(header, 100);
  SendStartCommand(quiet.hid, header);
  SendCommand(quiet.hid, CMD_GET_VERSION, nullptr, 0);
  EXPECT_TRUE(quiet.Answers().empty());
  // Silence concerns the answers only: the query was received and is counted.
  EXPECT_EQ(quiet.emulator->Record().versionQueries, 1u);
}

TEST(Emulator, UnplugAtAStepMakesTheDeviceGone) {
  FaultPlan plan;
  // CMD_START is step 0, so step 2 is the second data chunk.
  plan.unplugAt = 2;
  Rig rig(plan);
  std::uint8_t header[START_PAYLOAD_SIZE];
  MakeHeader(header, 100);
  SendStartCommand(rig.hid, header);
  const Bytes chunk = Section(32);
  SendDataChunk(rig.hid, chunk.data(), 32);
  // The two answers have to be collected now, while the device is still there; after the next
  // chunk a read yields only HID_READ_GONE.
  EXPECT_EQ(rig.Answers(), (std::vector<Answer>{kNext, kNext}));
  EXPECT_TRUE(SendDataChunk(rig.hid, chunk.data(), 32)) << "the report that ends it was taken";
  EXPECT_TRUE(rig.emulator->Unplugged());

  Bytes buffer(64, 0xAB);
  // Answers left the timeout at 0, with which any read returns at once. Only with a long one does
  // the 5 s bound below show that a gone device ends the wait early.
  rig.hid.SetReadTimeout(10'000);
  const auto start = Clock::now();
  EXPECT_EQ(rig.hid.ReadHid(buffer.data()), HID_READ_GONE);
  EXPECT_EQ(rig.hid.ReadHid(buffer.data()), HID_READ_GONE);
  EXPECT_LT(Clock::now() - start, 5s) << "a gone device is reported at once";
  EXPECT_EQ(buffer, Bytes(64, 0xAB));
  EXPECT_FALSE(SendDataChunk(rig.hid, chunk.data(), 32)) << "writes fail while unplugged";
  EXPECT_FALSE(rig.hid.OpenDevice());
  EXPECT_TRUE(rig.enumerator->UsbDevices().empty());
  EXPECT_TRUE(rig.enumerator->HidInterfaces().empty());
  // The chunk that set off the unplugging is counted, the one refused afterwards is not.
  EXPECT_EQ(rig.emulator->Record().dataFrames, 2u);

  // Plugged back in: a fresh open works; what it recorded is kept.
  rig.emulator->Plug();
  ASSERT_TRUE(rig.hid.OpenDevice());
  SendCommand(rig.hid, CMD_GET_VERSION, nullptr, 0);
  // Has to follow OpenDevice, which sets the timeout back to 200 ms.
  rig.hid.SetReadTimeout(5000);
  EXPECT_EQ(rig.hid.ReadHid(buffer.data()), HID_READ_OK);
  EXPECT_EQ(rig.emulator->Record().dataFrames, 2u);
}

// A receiver that took an update restarts into it: the node goes and comes
// back, and the new firmware reports the image's version.
TEST(Emulator, AFinishedUpdateRestartsIntoTheImagesVersion) {
  struct Row {
    const char* name;
    FaultPlan plan;
    std::size_t chunks;  // CMD_DATA frames before CMD_END
    bool restarts;
    // Says something only where restarts is true; without a restart the old version is expected in
    // any case.
    bool newVersion = true;  // after a restart: the image's version, else the old one
  };
  FaultPlan noticeEarly;
  // The completion notice answers the first chunk, when 32 of the 100 bytes have come. That alone
  // counts as finished, so CMD_END restarts the receiver.
  noticeEarly.noticeAt = 1;
  FaultPlan failing;
  // The second chunk is refused, and although four chunks cover the section, the one failure reply
  // is enough to rule out the restart.
  failing.failAt = 2;
  const Row rows[] = {
      {"whole section", {}, 4, true},
      {"completion notice after one chunk", noticeEarly, 1, true},
      {"end before the section is through", {}, 2, false},
      {"end after a failure reply", failing, 4, false},
      {"no-restart", [] {
         FaultPlan p;
         p.noRestart = true;
         return p;
       }(), 4, false},
      {"restart-old", *FaultPlan::Parse("restart-old", nullptr), 4, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(row.plan);
    std::vector<PresenceChange> changes;
    // The list is checked straight after CMD_END with no waiting, so the test relies on the
    // observer running before that send returns.
    rig.emulator->AddPresenceObserver([&](PresenceChange c) { changes.push_back(c); });
    std::uint8_t header[START_PAYLOAD_SIZE];
    MakeHeader(header, 100);  // dwVersion 0x43424140
    ASSERT_TRUE(SendStartCommand(rig.hid, header));
    const Bytes chunk = Section(32);
    for (std::size_t i = 0; i < row.chunks; ++i) SendDataChunk(rig.hid, chunk.data(), 32);
    // Clears the acknowledgements out of the queue. In the rows without a restart the same
    // connection goes on, and the version read below would otherwise meet an old REPLY_NEXT first.
    rig.Answers();
    EXPECT_TRUE(SendCommand(rig.hid, CMD_END, nullptr, 0)) << "the end itself is taken";

    EXPECT_EQ(rig.emulator->Record().restarts, row.restarts ? 1u : 0u);
    if (row.restarts) {
      EXPECT_EQ(changes, (std::vector<PresenceChange>{PresenceChange::HidRemoved,
                                                      PresenceChange::HidArrived}));
      // The node is already back by now, but the handles belong to the connection that ended; only
      // a new OpenDevice reaches the restarted receiver.
      EXPECT_FALSE(SendCommand(rig.hid, CMD_GET_VERSION, nullptr, 0)) << "the old node is gone";
      ASSERT_TRUE(rig.hid.OpenDevice());
    } else {
      EXPECT_TRUE(changes.empty());
    }
    ASSERT_TRUE(SendCommand(rig.hid, CMD_GET_VERSION, nullptr, 0));
    Bytes buffer(64);
    rig.hid.SetReadTimeout(5000);
    ASSERT_EQ(rig.hid.ReadHid(buffer.data()), HID_READ_OK);
    std::uint32_t word = 0;
    ASSERT_TRUE(VersionWord(ParseReceivedReport(buffer), word));
    // The new version is the first header word in host order: bytes 40 41 42 43 give 0x43424140,
    // not the swapped form that travels in the payload. 210 is the plan's default.
    EXPECT_EQ(word, row.restarts && row.newVersion ? 0x43424140u : 210u);
  }
}

TEST(Emulator, PortsOfAnEndedConnectionStayDead) {
  auto emulator = std::make_shared<ReceiverEmulator>();
  auto opener = MakeSimPortOpener(emulator);
  // Starts with a value other than None, so that the check below proves that a successful Open
  // writes its result.
  HidOpenError error = HidOpenError::Failed;
  auto port = opener->Open(SIM_DEVICE_PATH, HidAccess::ReadWrite, &error);
  ASSERT_TRUE(port);
  EXPECT_EQ(error, HidOpenError::None);
  EXPECT_FALSE(opener->Open("/dev/hidraw0", HidAccess::ReadWrite, &error));
  EXPECT_EQ(error, HidOpenError::NotFound);
  EXPECT_TRUE(port->Alive());

  // The device is present again at once, so the port below is dead because its connection ended
  // and not because the device is missing.
  emulator->Unplug();
  emulator->Plug();
  EXPECT_FALSE(port->Alive());
  // A complete version query, padded with zeros. It is accepted from a fresh port further down, so
  // the refusal here comes from the port.
  std::array<std::uint8_t, 64> report{0x81, 0x05, 0x00, 0x16, 0x01, 0x00, 0x04};
  EXPECT_FALSE(port->Write(report));
  std::array<std::uint8_t, 64> in{};
  EXPECT_EQ(port->Read(in, 0).status, HidReadStatus::Gone);

  // Access is what was asked for.
  auto reader = opener->Open(SIM_DEVICE_PATH, HidAccess::Read, nullptr);
  auto writer = opener->Open(SIM_DEVICE_PATH, HidAccess::Write, nullptr);
  EXPECT_FALSE(reader->Write(report));
  // Failed, not Gone: the device is there, the port was merely opened without read access. A
  // caller must not take this for an unplugged receiver.
  EXPECT_EQ(writer->Read(in, 0).status, HidReadStatus::Failed);
  EXPECT_TRUE(writer->Write(report));
  // The question went in through one port and the answer comes out of another. CHid depends on
  // this, as it writes and reads through separate ports.
  EXPECT_EQ(reader->Read(in, 1000).status, HidReadStatus::Report);
  EXPECT_EQ(in[0], 0x81);
}

TEST(Emulator, WaitingReadersWakeOnCancelAndOnUnplug) {
  for (const bool unplug : {false, true}) {
    SCOPED_TRACE(unplug ? "unplug" : "cancel");
    auto emulator = std::make_shared<ReceiverEmulator>();
    // The opener is a temporary that ends with this statement, so the port has to work without it.
    auto port = MakeSimPortOpener(emulator)->Open(SIM_DEVICE_PATH, HidAccess::Read, nullptr);
    std::atomic<int> status{-1};
    std::jthread reader([&] {
      std::array<std::uint8_t, 64> in{};
      status = static_cast<int>(port->Read(in, 60'000).status);
    });
    // Gives the thread time to get into Read, so that an actual wait is interrupted. The 60 s read
    // timeout is far above the 10 s bound, so running into it cannot pass for a wake-up.
    std::this_thread::sleep_for(20ms);
    const auto start = Clock::now();
    if (unplug) {
      emulator->Unplug();
    } else {
      port->Cancel();
    }
    reader.join();
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(status.load(), static_cast<int>(unplug ? HidReadStatus::Gone : HidReadStatus::Cancelled));
  }
}

TEST(Emulator, BadOutputReportsAreCountedNotAnswered) {
  auto emulator = std::make_shared<ReceiverEmulator>();
  struct Case {
    const char* name;
    Bytes report;
  };
  // Most rows change the valid query 81 05 00 16 01 00 04, whose length byte 5 covers the five
  // bytes behind it. 0x3F claims 63 of them, length 4 leaves a header with no body, and 0x40 in
  // the header announces a 64-byte command of which one byte is there.
  const Case cases[] = {
      {"empty", {}},
      {"report ID only", {0x81}},
      {"other report ID", {0x80, 0x05, 0x00, 0x16, 0x01, 0x00, 0x04}},
      {"length byte 0", {0x81, 0x00, 0x00, 0x16, 0x01, 0x00, 0x04}},
      {"length byte beyond the report", {0x81, 0x3F, 0x00, 0x16, 0x01, 0x00, 0x04}},
      {"frame byte 0 not 0x00", {0x81, 0x05, 0x01, 0x16, 0x01, 0x00, 0x04}},
      {"frame header only", {0x81, 0x04, 0x00, 0x16, 0x01, 0x00}},
      {"command longer than its report", {0x81, 0x05, 0x00, 0x16, 0x40, 0x00, 0x04}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = emulator->Record().invalidReports;
    // True means the report was taken, as a write to a real node would succeed; that it made no
    // sense shows in the counter alone.
    EXPECT_TRUE(emulator->HandleOutputReport(c.report.data(), c.report.size()));
    EXPECT_EQ(emulator->Record().invalidReports, before + 1);
    EXPECT_FALSE(emulator->NextInputReport(0ms).has_value());
  }
  // A null pointer with a length that is not zero is accepted as well and must not be read
  // through.
  EXPECT_TRUE(emulator->HandleOutputReport(nullptr, 10));

  // Random reports: never a crash, and the emulator keeps answering.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    Bytes r(1 + rng() % 64);
    for (auto& b : r) b = static_cast<std::uint8_t>(rng());
    // Purely random bytes would seldom get past the first checks. Odd rounds get the right report
    // ID, and every fourth round also a frame byte 0 of 0x00, so that those reach the parsing
    // behind it. The size test keeps the second write inside short reports.
    if (i % 2) r[0] = 0x81;
    if (i % 4 == 1 && r.size() > 2) r[2] = 0x00;
    emulator->HandleOutputReport(r.data(), r.size());
    while (emulator->NextInputReport(0ms)) {
    }
  }
  const Bytes version = {0x81, 0x05, 0x00, 0x16, 0x01, 0x00, 0x04};
  // A half-received data frame may swallow one report; the next one is heard.
  emulator->HandleOutputReport(version.data(), version.size());
  emulator->HandleOutputReport(version.data(), version.size());
  EXPECT_TRUE(emulator->NextInputReport(1000ms).has_value());
}

TEST(Emulator, WhatItKeepsIsBounded) {
  auto emulator = std::make_shared<ReceiverEmulator>();
  const Bytes poll = {0x81, 0x05, 0x00, 0x1D, 0x01, 0x00, 0x00};
  const Bytes version = {0x81, 0x05, 0x00, 0x16, 0x01, 0x00, 0x04};
  // Polls get no answer, so this loop fills the record of output reports without touching the
  // input queue. The version queries after it do fill the queue, since nothing is read in between.
  for (std::size_t i = 0; i < OUTPUT_REPORTS_KEPT + 10; ++i) emulator->HandleOutputReport(poll.data(), poll.size());
  for (std::size_t i = 0; i < INPUT_QUEUE_MAX + 5; ++i) emulator->HandleOutputReport(version.data(), version.size());
  const EmulatorRecord r = emulator->Record();
  // The counters go on past the limit; only the stored reports are capped.
  EXPECT_EQ(r.polls, OUTPUT_REPORTS_KEPT + 10);
  EXPECT_EQ(r.outputReports.size(), OUTPUT_REPORTS_KEPT);
  EXPECT_EQ(r.droppedInputReports, 5u);
  std::size_t queued = 0;
  while (emulator->NextInputReport(0ms)) ++queued;
  EXPECT_EQ(queued, INPUT_QUEUE_MAX);
}

TEST(Emulator, UsbFrameLatencyPacesTheAnswers) {
  FaultPlan plan;
  plan.latency = Latency::UsbFrame;
  Rig rig(plan);
  constexpr int kRounds = 30;
  const auto start = Clock::now();
  Bytes buffer(64);
  rig.hid.SetReadTimeout(5000);
  // One question at a time is essential: each is sent after the previous answer was read, so no
  // two answers can share a boundary.
  for (int i = 0; i < kRounds; ++i) {
    SendCommand(rig.hid, CMD_GET_VERSION, nullptr, 0);
    ASSERT_EQ(rig.hid.ReadHid(buffer.data()), HID_READ_OK);
  }
  // Each answer waits for the next 1 ms boundary after its question.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kRounds - 1));
}

TEST(FaultPlanText, Parses) {
  std::string error;
  auto p = FaultPlan::Parse("", &error);
  ASSERT_TRUE(p);
  // These fields are optionals: unset means that the fault never happens, which differs from 0,
  // the step of CMD_START.
  EXPECT_FALSE(p->failAt || p->rejectAt || p->noticeAt || p->silentFrom || p->unplugAt || p->duplicateAt);
  EXPECT_EQ(p->versionWord, 210u);
  EXPECT_EQ(p->latency, Latency::Immediate);

  p = FaultPlan::Parse(" fail-at=5, reject-at=7,notice-at=0x10 ,silent-from=9,unplug-at=11,"
                       "duplicate-at=2,garbage,silent-version,drive,usb-frame,version=0x000300D2,"
                       "no-image-request,no-restart,,",
                       &error);
  ASSERT_TRUE(p) << error;
  // The text above also has blanks around items, a hexadecimal number (0x10 is 16) and empty items
  // at the end; all of these are allowed.
  EXPECT_EQ(p->failAt, 5u);
  EXPECT_EQ(p->rejectAt, 7u);
  EXPECT_EQ(p->noticeAt, 16u);
  EXPECT_EQ(p->silentFrom, 9u);
  EXPECT_EQ(p->unplugAt, 11u);
  EXPECT_EQ(p->duplicateAt, 2u);
  EXPECT_TRUE(p->garbage && p->silentVersion && p->driveMode && p->noImageRequest && p->noRestart);
  EXPECT_EQ(p->latency, Latency::UsbFrame);
  EXPECT_EQ(p->versionWord, 0x000300D2u);

  p = FaultPlan::Parse("reject,notice,silent", &error);
  ASSERT_TRUE(p);
  // Without a number, reject and silent mean step 0. A bare notice is different: it sets
  // noticeAtEnd and leaves noticeAt unset, since the step depends on the section length.
  EXPECT_EQ(p->rejectAt, 0u);
  EXPECT_TRUE(p->noticeAtEnd);
  EXPECT_FALSE(p->noticeAt);
  EXPECT_EQ(p->silentFrom, 0u);
  // When an item is repeated, the last one counts.
  EXPECT_EQ(FaultPlan::Parse("fail-at=1,fail-at=3", &error)->failAt, 3u);
}

TEST(FaultPlanText, ParsesTheTimingItems) {
  std::string error;
  const auto p = FaultPlan::Parse("duplicate-every=3,duplicate-gap=2,delay=20,last-delay=200,notice-at-request",
                                  &error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->duplicateEvery, 3u);
  EXPECT_EQ(p->duplicateGapMs, 2u);
  EXPECT_EQ(p->replyDelayMs, 20u);
  EXPECT_EQ(p->lastReplyDelayMs, 200u);
  EXPECT_TRUE(p->noticeAtRequest);
  // Items that take a number refuse a missing, empty, negative or non-numeric one, and a plain
  // switch refuses to be given any.
  for (const char* text : {"delay", "delay=x", "last-delay=", "duplicate-gap=-1", "notice-at-request=1"}) {
    EXPECT_FALSE(FaultPlan::Parse(text, &error)) << text;
  }
}

// The emulator's verdict on an update, from what it took and what it sent:
// accepted only after CMD_START with the acknowledgement of the chunk that
// completes the section (or its completion notice after CMD_START), and no
// failure or rejection sent at any point.
TEST(Emulator, ItsVerdictFollowsWhatItSent) {
  struct Case {
    const char* plan;
    std::size_t chunks;  // CMD_DATA frames of 32 bytes sent after CMD_START
    bool accepted;
    // Tells how the section was completed, not whether the update holds: with fail-at=6 it stays
    // true although the later failure makes the update unaccepted.
    bool byAck;
    // Bytes of the acknowledged chunks only. With fail-at=4 that is 3 * 32 = 96; with notice-at=2
    // it is 32, because the second chunk got a notice in place of its acknowledgement.
    std::size_t acknowledged;
  };
  const Case cases[] = {
      {"", 4, true, true, 128},
      {"", 3, false, false, 96},           // one chunk short of the 100-byte section
      {"fail-at=4", 4, false, false, 96},  // the chunk that completes it is refused
      {"reject-at=0", 0, false, false, 0},
      {"notice-at=2", 2, true, false, 32},  // its notice instead of the second acknowledgement
      {"silent-from=4", 4, false, false, 96},
      {"duplicate-at=1,fail-at=4", 4, false, false, 96},
      {"fail-at=6", 6, false, true, 160},  // a failure after the acknowledgement still counts
      {"last-delay=50", 4, true, true, 128},  // sent, though not read yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    std::string error;
    const auto plan = FaultPlan::Parse(c.plan, &error);
    ASSERT_TRUE(plan.has_value()) << error;
    Rig rig(*plan);
    ASSERT_TRUE(SendShortFrame(rig.hid, FRAME_UPDATE_REQUEST, 0));
    std::uint8_t header[START_PAYLOAD_SIZE];
    MakeHeader(header, 100);
    ASSERT_TRUE(SendStartCommand(rig.hid, header));
    const Bytes chunk = Section(32);
    // The answers are left unread on purpose of the check: the verdict goes by what was sent, so
    // last-delay=50 is accepted before its last answer can be read.
    for (std::size_t k = 0; k < c.chunks; ++k) ASSERT_TRUE(SendDataChunk(rig.hid, chunk.data(), 32));
    const UpdateVerdict v = rig.emulator->Verdict();
    EXPECT_TRUE(v.updateRequested && v.started);
    EXPECT_EQ(v.sectionLength, 100u);
    EXPECT_EQ(v.Accepted(), c.accepted);
    EXPECT_EQ(v.completedByAck, c.byAck);
    EXPECT_EQ(v.acknowledged.size(), c.acknowledged);
    // Cut to the section length: 128 or 160 acknowledged bytes give 100, while 96 stay 96. It
    // holds bytes even where Accepted() is false, so check that first.
    EXPECT_EQ(v.AcceptedSection().size(), std::min<std::size_t>(c.acknowledged, 100));
    // Counts every chunk that arrived, including refused and unanswered ones: 128 with fail-at=4,
    // against 96 acknowledged.
    EXPECT_EQ(v.received.size(), 32 * c.chunks);
  }

  // A notice in answer to the update request, before any CMD_START, is no
  // acceptance; a new update request drops the old verdict.
  std::string error;
  Rig rig(*FaultPlan::Parse("notice-at-request", &error));
  ASSERT_TRUE(SendShortFrame(rig.hid, FRAME_UPDATE_REQUEST, 0));
  EXPECT_EQ(rig.Answers(), std::vector<Answer>{kNotice});
  UpdateVerdict v = rig.emulator->Verdict();
  EXPECT_FALSE(v.started || v.Accepted());
  EXPECT_EQ(v.replies, (std::vector<SentReply>{{FRAME_NOTICE, NOTICE_COMPLETE}}));
  ASSERT_TRUE(SendShortFrame(rig.hid, FRAME_UPDATE_REQUEST, 0));
  // One reply, not two: the second request started a new list, which holds only its own notice.
  EXPECT_EQ(rig.emulator->Verdict().replies.size(), 1u);
}

// Delays: an answer is ready only after the plan's delay, a late copy of a
// duplicate after its gap; the verdict counts them from when they were sent.
TEST(Emulator, AnswersComeAfterTheirDelay) {
  std::string error;
  // The first copy is due about 30 ms after CMD_START and the second about 30 ms after that.
  Rig rig(*FaultPlan::Parse("delay=30,duplicate-at=0,duplicate-gap=30", &error));
  std::uint8_t header[START_PAYLOAD_SIZE];
  MakeHeader(header, 100);
  ASSERT_TRUE(SendStartCommand(rig.hid, header));
  EXPECT_TRUE(rig.Answers().empty()) << "nothing before the delay";
  // Both copies already count as sent, though neither can be read yet.
  EXPECT_EQ(rig.emulator->Verdict().replies.size(), 2u);
  Bytes buffer(64);
  rig.hid.SetReadTimeout(1000);
  EXPECT_EQ(rig.hid.ReadHid(buffer.data()), HID_READ_OK);
  EXPECT_TRUE(rig.Answers().empty()) << "the second copy comes later";
  // Needed again, because the call to Answers just before set the timeout to 0, and this read has
  // to wait for the second copy.
  rig.hid.SetReadTimeout(1000);
  EXPECT_EQ(rig.hid.ReadHid(buffer.data()), HID_READ_OK);
}

TEST(FaultPlanText, RefusesWhatItDoesNotKnow) {
  // Names are case-sensitive, numbers must be complete, and 4294967296 is 2^32, one more than 32
  // bits can hold.
  for (const char* text : {"explode", "fail-at", "fail-at=", "fail-at=x", "fail-at=-1", "fail-at=5x",
                           "fail-at=4294967296", "garbage=1", "version=0x", "FAIL-AT=1", "=3"}) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(FaultPlan::Parse(text, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
  // A caller that does not want the message may pass null, on the failing path too.
  EXPECT_FALSE(FaultPlan::Parse("explode", nullptr).has_value());
}

TEST(FaultPlanText, SeveralReceiversWithFaultsOfTheirOwn) {
  std::string error;
  const auto p = FaultPlan::Parse("receivers=3,version=300,fail-at=5@2,drive@3,plug-after=50", &error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->receivers, 3u);
  // Receivers are counted from 1. An item with '@' ends up only in the plan of the receiver it
  // names.
  const FaultPlan first = p->ForReceiver(1), second = p->ForReceiver(2), third = p->ForReceiver(3);
  EXPECT_FALSE(first.failAt || first.driveMode);
  EXPECT_EQ(second.failAt, 5u);
  EXPECT_FALSE(second.driveMode);
  EXPECT_TRUE(third.driveMode && !third.failAt);
  for (const FaultPlan& r : {first, second, third}) {
    EXPECT_EQ(r.versionWord, 300u);  // items without '@' go to all
    EXPECT_EQ(r.plugAfterMs, 50u);
  }
  // Refused are 0 and 17 receivers, a target of 0 and a target beyond the number of receivers;
  // fail-at=5@2 fails because without receivers= there is only one. The item in front of '@' has
  // to be valid too.
  for (const char* text : {"receivers=0", "receivers=17", "receivers", "fail-at=5@2", "fail-at=5@0",
                           "receivers=2,explode@1", "receivers=2,fail-at=5@x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(FaultPlan::Parse(text, &error).has_value());
  }
}

// Each simulated receiver has a node, port and serial of its own, and
// only its own faults.
TEST(SimPresence, SeveralReceiversEachAtTheirOwnPort) {
  std::vector<std::shared_ptr<ReceiverEmulator>> emulators;
  const auto plan = FaultPlan::Parse("receivers=2,version=7@2", nullptr);
  for (std::uint32_t k = 1; k <= 2; ++k) {
    emulators.push_back(std::make_shared<ReceiverEmulator>(plan->ForReceiver(k)));
  }
  auto enumerator = MakeSimEnumerator(emulators);
  auto opener = MakeSimPortOpener(emulators);
  const auto ifaces = enumerator->HidInterfaces();
  ASSERT_EQ(ifaces.size(), 2u);
  EXPECT_EQ(ifaces[0].path, "sim:");
  // The first receiver keeps the plain path, so code that knows just one device works unchanged;
  // the number appears from the second on.
  EXPECT_EQ(ifaces[1].path, "sim:2");
  EXPECT_EQ(ifaces[1].portPath, "sim-2");
  EXPECT_EQ(ifaces[1].serial, "SIM0002");
  EXPECT_EQ(enumerator->UsbDevices().at(1).portPath, "sim-2");
  EXPECT_EQ(emulators[1]->Plan().versionWord, 7u);
  EXPECT_EQ(emulators[0]->Plan().versionWord, 210u);
  emulators[1]->Unplug();
  EXPECT_EQ(enumerator->HidInterfaces().size(), 1u);
  EXPECT_EQ(opener->Open("sim:2", HidAccess::Read, nullptr), nullptr);
  EXPECT_NE(opener->Open("sim:", HidAccess::Read, nullptr), nullptr);
}

TEST(SimPresence, EnumeratorAndSearchFollowTheMode) {
  Rig rig;
  auto usb = rig.enumerator->UsbDevices();
  ASSERT_EQ(usb.size(), 1u);
  EXPECT_EQ(usb[0].vendorId, 0x7C5D);
  EXPECT_EQ(usb[0].productId, 0x6A45);
  auto hidIfs = rig.enumerator->HidInterfaces();
  ASSERT_EQ(hidIfs.size(), 1u);
  EXPECT_EQ(hidIfs[0].path, "sim:");
  EXPECT_TRUE(hidIfs[0].declaresUpdateReport);
  const HidProbe probe = rig.enumerator->ProbeHidInterface(hidIfs[0]);
  EXPECT_EQ(probe.status, HidProbeStatus::Ok);
  EXPECT_EQ(probe.vendorId, 0x7C5D);
  EXPECT_EQ(probe.productId, 0x6A45);

  // Emptied so that the path checked below can only have come from FindDevice.
  rig.hid.SetDevicePath("");
  EXPECT_TRUE(rig.hid.FindDevice());
  EXPECT_FALSE(g_bMassStorageMode.load());
  EXPECT_EQ(rig.hid.DevicePath(), "sim:");

  rig.emulator->SetDriveMode(true);
  usb = rig.enumerator->UsbDevices();
  ASSERT_EQ(usb.size(), 1u);
  // In drive mode the device is still on the bus, under another product ID and without a HID
  // interface.
  EXPECT_EQ(usb[0].productId, 0x6A33);
  EXPECT_TRUE(rig.enumerator->HidInterfaces().empty());
  EXPECT_EQ(rig.enumerator->ProbeHidInterface(hidIfs[0]).status, HidProbeStatus::OpenFailed);
  // FindDevice succeeds in both modes; the global flag tells them apart, so a caller has to look
  // at it before opening the HID node.
  EXPECT_TRUE(rig.hid.FindDevice());
  EXPECT_TRUE(g_bMassStorageMode.load());
  Bytes buffer(64);
  EXPECT_EQ(rig.hid.ReadHid(buffer.data()), HID_READ_GONE) << "the HID node went with the switch";
  EXPECT_FALSE(rig.hid.OpenDevice());

  rig.emulator->SetDriveMode(false);
  EXPECT_TRUE(rig.hid.FindDevice());
  EXPECT_FALSE(g_bMassStorageMode.load());
  EXPECT_TRUE(rig.hid.OpenDevice());

  rig.emulator->Unplug();
  EXPECT_FALSE(rig.hid.FindDevice());
  // Put back by hand: this flag is global too, and Rig's destructor resets only the device type.
  g_bMassStorageMode = false;
}

TEST(SimPresence, WatcherFollowsTheEmulatorAndInjections) {
  auto emulator = std::make_shared<ReceiverEmulator>();
  SimDeviceWatcher watcher(emulator);
  EXPECT_EQ(watcher.EventFd(), -1);
  using E = DeviceEvent;

  // Before registration only "device nodes changed" comes through.
  emulator->Unplug();
  // Dropped, not kept for later: HID events count only while registered, and this one does not
  // turn up after the registration below either.
  watcher.Inject(E::Arrival);
  EXPECT_EQ(watcher.TakeEvents(), (std::vector<E>{E::DevNodesChanged}));
  EXPECT_TRUE(watcher.TakeEvents().empty());

  ASSERT_TRUE(watcher.RegisterHidNotification());
  emulator->Plug();
  EXPECT_EQ(watcher.TakeEvents(), (std::vector<E>{E::Arrival, E::DevNodesChanged}));
  emulator->SetDriveMode(true);
  // A mode switch is one device leaving and another arriving, each with a DevNodesChanged. The HID
  // event stands before the one of its own node, so it comes first when the HID node leaves and in
  // the middle when it returns.
  EXPECT_EQ(watcher.TakeEvents(), (std::vector<E>{E::RemoveComplete, E::DevNodesChanged, E::DevNodesChanged}));
  emulator->SetDriveMode(false);
  EXPECT_EQ(watcher.TakeEvents(), (std::vector<E>{E::DevNodesChanged, E::Arrival, E::DevNodesChanged}));
  watcher.Inject(E::RemoveComplete);
  EXPECT_EQ(watcher.TakeEvents(), (std::vector<E>{E::RemoveComplete}));

  watcher.UnregisterHidNotification();
  emulator->Unplug();
  EXPECT_EQ(watcher.TakeEvents(), (std::vector<E>{E::DevNodesChanged}));

  // A plain watcher hears only what is injected.
  SimDeviceWatcher plain;
  // The receiver was unplugged above, so this is a real change of presence, and a watcher with an
  // emulator would report it.
  emulator->Plug();
  EXPECT_TRUE(plain.TakeEvents().empty());
}

TEST(SimPresence, DriveListShowsTheDriveInDriveModeOnly) {
  const std::filesystem::path root = std::filesystem::temp_directory_path();
  auto always = MakeSimDriveList(root);
  auto drives = always->Drives();
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].root, root);
  EXPECT_EQ(drives[0].capacity, 106496u);
  EXPECT_TRUE(drives[0].isReceiver);
  // An empty root means no drive at all, not a drive with an empty path.
  EXPECT_TRUE(MakeSimDriveList(std::filesystem::path{})->Drives().empty());
  EXPECT_EQ(MakeSimDriveList(root, 4096)->Drives()[0].capacity, 4096u);

  auto emulator = std::make_shared<ReceiverEmulator>();
  auto following = MakeSimDriveList(emulator, root);
  EXPECT_TRUE(following->Drives().empty());
  emulator->SetDriveMode(true);
  EXPECT_EQ(following->Drives().size(), 1u);
  // Drive mode is still on, so the drive has to vanish because of the missing device alone.
  emulator->Unplug();
  EXPECT_TRUE(following->Drives().empty());
}

// Host threads on both sides of the emulator at once: a reader, a writer
// and presence changes. The sanitizer builds check the locking.
TEST(Emulator, ConcurrentUse) {
  // Declared before the threads, and so destroyed after them: a jthread joins in its destructor,
  // so rig and stop outlive both loops.
  Rig rig;
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    Bytes buffer(64);
    while (!stop) {
      // Without reopening, the loop would stay on dead handles after the first unplugging and the
      // rest of the run would test nothing. OpenDevice may fail while the device is away; the next
      // round tries again.
      if (rig.hid.ReadHid(buffer.data()) == HID_READ_GONE) rig.hid.OpenDevice();
    }
  });
  std::jthread writer([&] {
    while (!stop) SendCommand(rig.hid, CMD_GET_VERSION, nullptr, 0);
  });
  SimDeviceWatcher watcher(rig.emulator);
  watcher.RegisterHidNotification();
  for (int i = 0; i < 100; ++i) {
    // Repeated in each round because the reader's OpenDevice puts the timeout back to 200 ms.
    rig.hid.SetReadTimeout(1);
    // The two rhythms overlap on purpose of variety: the mode changes every third round, on in
    // even ones and off in odd ones, and the device is away from each fifth round until two rounds
    // later.
    if (i % 3 == 0) rig.emulator->SetDriveMode(i % 2 == 0);
    if (i % 5 == 0) rig.emulator->Unplug();
    if (i % 5 == 2) rig.emulator->Plug();
    watcher.TakeEvents();
    rig.emulator->Record();
    std::this_thread::sleep_for(1ms);
  }
  // Has to come before the end of the scope. The threads watch only this flag, not the stop token
  // of jthread, so the joining destructors would otherwise wait without end.
  stop = true;
}

}  // namespace
}  // namespace kavrix::sim
