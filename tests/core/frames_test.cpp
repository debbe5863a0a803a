// Frames as they leave the host, byte for byte, and received reports taken apart.
#include "protocol/frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

namespace kavrix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps every WriteHid call as the bytes handed over (length byte first).
class RecordingWriter : public ReportWriter {
 public:
  std::optional<std::size_t> failCall;  // this call (0-based) and every later one fail
  std::vector<Bytes> calls;

  // The call is recorded before its result is chosen, so a failing write also appears in calls.
  // The tests rely on that to count attempts, not successes.
  bool WriteHid(const std::uint8_t* pPayload, std::uint8_t nLength) override {
    calls.emplace_back(pPayload, pPayload + nLength);
    // The size already includes the current call, so it is the 0-based call number plus one. With
    // failCall = 1, the first call compares 1 > 1 and succeeds, and the second compares 2 > 1 and
    // fails.
    return !(failCall && calls.size() > *failCall);
  }
};

// Values count up from first and wrap at 256: 100 bytes from 0xA0 reach 0xFF at index 95 and end
// at 0x03. Up to 256 bytes no value repeats, so a dropped, doubled or shifted byte shows up in a
// comparison.
Bytes Sequence(std::size_t n, std::uint8_t first = 0xA0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Frames, ShortFramesAndPayloadFreeCommands) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures anything; a
    // capturing lambda would not convert.
    bool (*send)(ReportWriter&);
    Bytes expected;
  };
  const Case cases[] = {
      {"update request", [](ReportWriter& w) { return SendShortFrame(w, FRAME_UPDATE_REQUEST, 0); },
       {0x05, 0x00, 0x1A, 0x01, 0x00, 0x00}},
      {"poll", [](ReportWriter& w) { return SendShortFrame(w, FRAME_POLL, 0); },
       {0x05, 0x00, 0x1D, 0x01, 0x00, 0x00}},
      {"version query", [](ReportWriter& w) { return SendCommand(w, CMD_GET_VERSION, nullptr, 0); },
       {0x05, 0x00, 0x16, 0x01, 0x00, 0x04}},
      {"end", [](ReportWriter& w) { return SendCommand(w, CMD_END, nullptr, 0); },
       {0x05, 0x00, 0x16, 0x01, 0x00, 0x02}},
      {"negative length is the short form",
       [](ReportWriter& w) {
         // The pointer is valid and the bytes are nonzero, so only the negative length can select
         // the short form, and any byte copied by mistake would show in the frame.
         const std::uint8_t junk[4] = {1, 2, 3, 4};
         return SendCommand(w, CMD_END, junk, -3);
       },
       {0x05, 0x00, 0x16, 0x01, 0x00, 0x02}},
      {"data, no bytes", [](ReportWriter& w) { return SendDataChunk(w, nullptr, 0); },
       {0x05, 0x00, 0x16, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    EXPECT_TRUE(c.send(w));
    // ASSERT rather than EXPECT, since indexing calls[0] would be undefined if nothing had been
    // written.
    ASSERT_EQ(w.calls.size(), 1u);
    EXPECT_EQ(w.calls[0], c.expected);
  }
}

TEST(Frames, DataChunksOfEveryLengthUpToOneReport) {
  for (int n = 1; n <= 32; ++n) {
    SCOPED_TRACE(n);
    const Bytes data = Sequence(static_cast<std::size_t>(n));
    RecordingWriter w;
    EXPECT_TRUE(SendDataChunk(w, data.data(), n));
    ASSERT_EQ(w.calls.size(), 1u);
    const auto un = static_cast<std::uint8_t>(n);
    // The report's length byte counts the 7 header bytes after it plus the data. The 16-bit body
    // length counts the code byte, the 2-byte data count and the data, hence n + 3. For n = 32
    // these are 39 (0x27) and 35 (0x23), which is the largest chunk that still goes out in one
    // report.
    const Bytes head = {static_cast<std::uint8_t>(n + 7), 0x00, 0x16,
                        static_cast<std::uint8_t>(n + 3), 0x00, 0x00, un, 0x00};
    EXPECT_EQ(w.calls[0], Concat(head, data));
  }
  // The two lengths the protocol's examples spell out.
  RecordingWriter w;
  const Bytes five = Sequence(5);
  SendDataChunk(w, five.data(), 5);
  EXPECT_EQ(w.calls[0], Concat({0x0C, 0x00, 0x16, 0x08, 0x00, 0x00, 0x05, 0x00}, five));
  const Bytes full = Sequence(32);
  SendDataChunk(w, full.data(), 32);
  EXPECT_EQ(w.calls[1], Concat({0x27, 0x00, 0x16, 0x23, 0x00, 0x00, 0x20, 0x00}, full));
}

TEST(Frames, LongDataFrameIsSplitIntoPiecesOf39) {
  const Bytes data = Sequence(40);
  RecordingWriter w;
  EXPECT_TRUE(SendDataChunk(w, data.data(), 40));
  // This is the whole frame without any report length byte: 7 header bytes and 40 data bytes, with
  // 0x2B = 43 as body length and 0x28 = 40 as data count.
  const Bytes frame = Concat({0x00, 0x16, 0x2B, 0x00, 0x00, 0x28, 0x00}, data);
  ASSERT_EQ(frame.size(), 47u);
  ASSERT_EQ(w.calls.size(), 2u);
  EXPECT_EQ(w.calls[0], Concat({0x27}, Bytes(frame.begin(), frame.begin() + 39)));
  // The second report carries only its own length byte, 47 - 39 = 8, and the rest of the frame.
  // The frame header is not repeated.
  EXPECT_EQ(w.calls[1], Concat({0x08}, Bytes(frame.begin() + 39, frame.end())));

  // 100 bytes: a 107-byte frame in pieces of 39, 39 and 29.
  RecordingWriter w3;
  const Bytes big = Sequence(100);
  EXPECT_TRUE(SendDataChunk(w3, big.data(), 100));
  ASSERT_EQ(w3.calls.size(), 3u);
  EXPECT_EQ(w3.calls[0][0], 39);
  EXPECT_EQ(w3.calls[1][0], 39);
  EXPECT_EQ(w3.calls[2][0], 29);
  Bytes joined;
  // Each report's length byte is skipped, so joining the pieces must give back the unsplit frame.
  for (const Bytes& c : w3.calls) joined.insert(joined.end(), c.begin() + 1, c.end());
  EXPECT_EQ(joined, Concat({0x00, 0x16, 0x67, 0x00, 0x00, 0x64, 0x00}, big));
}

TEST(Frames, SplitStopsAtTheFirstFailedWrite) {
  const Bytes data = Sequence(100);
  // 100 data bytes need three reports, so these values make the first, middle and last write fail
  // in turn.
  for (std::size_t failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE(failing);
    RecordingWriter w;
    w.failCall = failing;
    EXPECT_FALSE(SendDataChunk(w, data.data(), 100));
    // The failing write is the last one attempted. A sender that carried on would leave more
    // entries here, even if it still returned false.
    EXPECT_EQ(w.calls.size(), failing + 1);
  }
}

TEST(Frames, StartCommandSwapsTheFirstFourWordsOnly) {
  std::uint8_t header[START_PAYLOAD_SIZE];
  const Bytes words = {0xD2, 0x00, 0x00, 0x00,   // dwVersion 210
                       0x00, 0x40, 0x00, 0x08,   // dwAddress 0x08004000
                       0x64, 0x00, 0x00, 0x00,   // dwLength 100
                       0x11, 0x22, 0x33, 0x44};  // dwExtra
  std::copy(words.begin(), words.end(), header);
  // The tail gets distinct values from 0xF0 upward, so a swap that ran past byte 16 would be
  // noticed.
  for (std::size_t i = 16; i < START_PAYLOAD_SIZE; ++i) header[i] = static_cast<std::uint8_t>(0xE0 + i);

  RecordingWriter w;
  EXPECT_TRUE(SendStartCommand(w, header));
  ASSERT_EQ(w.calls.size(), 1u);
  // Only the four words turn big-endian: 0x08004000 goes from 00 40 00 08 to 08 00 40 00. The
  // frame's own length fields stay little-endian, 0x1F = 28 + 3 and 0x1C = 28.
  Bytes expected = {0x23, 0x00, 0x16, 0x1F, 0x00, 0x01, 0x1C, 0x00,
                    0x00, 0x00, 0x00, 0xD2, 0x08, 0x00, 0x40, 0x00,
                    0x00, 0x00, 0x00, 0x64, 0x44, 0x33, 0x22, 0x11};
  expected.insert(expected.end(), header + 16, header + START_PAYLOAD_SIZE);
  EXPECT_EQ(w.calls[0], expected);
  EXPECT_EQ(header[0], 0xD2) << "the caller's header is left as it was";
}

TEST(Frames, RefusesFramesTheLengthFieldsCannotCarry) {
  RecordingWriter w;
  const Bytes big = Sequence(56);
  // A non-data command must fit one report (62 frame bytes): 55 payload bytes do, 56 do not.
  EXPECT_TRUE(SendCommand(w, CMD_START, big.data(), 55));
  // 55 payload bytes plus the 7 header bytes give 62; one more byte would make 63.
  EXPECT_EQ(w.calls.back()[0], 62);
  // Emptied so that the final check covers the refused calls alone.
  w.calls.clear();
  EXPECT_FALSE(SendCommand(w, CMD_START, big.data(), 56));
  EXPECT_FALSE(SendDataChunk(w, nullptr, 4));
  const Bytes huge(0x10000);
  // The body length would be 0xFFFD + 3 = 0x10000, one more than 16 bits can hold. The buffer
  // really has that many bytes, so the length is the only reason to refuse.
  EXPECT_FALSE(SendDataChunk(w, huge.data(), 0xFFFD));
  // Refusal has to come before the first write, so that no partial frame is sent.
  EXPECT_TRUE(w.calls.empty());
}

TEST(Frames, ByteOrderHelpersRewriteInPlace) {
  std::uint16_t h = 0x1234;
  PutU16BE(h);
  // Looking at the bytes in memory checks the order that would be sent, which the integer value
  // alone would not show.
  const auto* hb = reinterpret_cast<const std::uint8_t*>(&h);
  EXPECT_EQ(hb[0], 0x12);
  EXPECT_EQ(hb[1], 0x34);
  std::uint32_t v = 0xD2;
  PutU32BE(v);
  const auto* vb = reinterpret_cast<const std::uint8_t*>(&v);
  EXPECT_EQ(Bytes(vb, vb + 4), (Bytes{0x00, 0x00, 0x00, 0xD2}));
}

TEST(ReceivedReports, TakenApartByPosition) {
  // Report data as ReadHid hands it over: length byte, then the frame.
  Bytes version(63, 0xEE);
  const Bytes frame = {0x0B, 0x00, 0x16, 0x07, 0x00, 0x04, 0x04, 0x00, 0xD2, 0x00, 0x00, 0x00};
  std::copy(frame.begin(), frame.end(), version.begin());
  ReceivedFrame f = ParseReceivedReport(version);
  ASSERT_TRUE(f.valid);
  EXPECT_EQ(f.type, FRAME_COMMAND);
  std::uint8_t code = 0;
  ASSERT_TRUE(BodyCode(f, code));
  EXPECT_EQ(code, CMD_GET_VERSION);
  std::uint32_t word = 0;
  ASSERT_TRUE(VersionWord(f, word));
  EXPECT_EQ(word, 210u);
  // The body runs to the end of the report, 0xEE filler included, and is not trimmed to the
  // frame's length field of 7. Callers cannot take its size as the length of the reply.
  EXPECT_EQ(f.body.size(), 63u - 5u);

  // High bytes count too: positions 8..11 little-endian.
  version[8] = 0x78; version[9] = 0x56; version[10] = 0x34; version[11] = 0x12;
  ASSERT_TRUE(VersionWord(ParseReceivedReport(version), word));
  EXPECT_EQ(word, 0x12345678u);

  const Bytes notice = {0x05, 0x00, 0x14, 0x01, 0x00, 0x32};
  f = ParseReceivedReport(notice);
  ASSERT_TRUE(f.valid);
  EXPECT_EQ(f.type, FRAME_NOTICE);
  ASSERT_TRUE(BodyCode(f, code));
  EXPECT_EQ(code, NOTICE_COMPLETE);
}

TEST(ReceivedReports, MalformedReportsGiveNoFields) {
  struct Case {
    const char* name;
    Bytes data;
    bool valid;
    bool hasCode;
    bool hasVersion;
  };
  // The code sits at position 5 and the version word at 8 to 11, so 5 bytes are valid without a
  // code and 11 bytes have a code but no version. The 0xFF case is 12 bytes long, so only its
  // second byte rules it out.
  const Case cases[] = {
      {"empty", {}, false, false, false},
      {"length byte only", {0x05}, false, false, false},
      {"no type", {0x05, 0x00}, false, false, false},
      {"frame byte 0 is 0x01", {0x05, 0x01, 0x16, 0x01, 0x00, 0x14}, false, false, false},
      {"frame byte 0 is 0xFF", {0x05, 0xFF, 0x16, 0x07, 0x00, 0x04, 0, 0, 1, 2, 3, 4}, false, false, false},
      {"type, no body", {0x05, 0x00, 0x16, 0x01, 0x00}, true, false, false},
      {"version reply cut short", {0x0B, 0x00, 0x16, 0x07, 0x00, 0x04, 0x04, 0x00, 0xD2, 0x00, 0x00}, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReceivedFrame f = ParseReceivedReport(c.data);
    EXPECT_EQ(f.valid, c.valid);
    // Marker values that must survive a failed read, showing that the outputs are written only on
    // success.
    std::uint8_t code = 0x99;
    std::uint32_t word = 0x99;
    EXPECT_EQ(BodyCode(f, code), c.hasCode);
    EXPECT_EQ(VersionWord(f, word), c.hasVersion);
    if (!c.hasCode) {
      EXPECT_EQ(code, 0x99);
    }
    if (!c.hasVersion) {
      EXPECT_EQ(word, 0x99u);
    }
  }
}

// Every report of every length and a spread of contents: never a read out
// of bounds (the ASan build watches), and fields only where the bytes are.
TEST(ReceivedReports, ArbitraryBytesNeverReadOutOfBounds) {
  // A fixed seed repeats the same reports on every run, so a failure can be reproduced.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short cycles, so the byte is taken from bits
    // 16 to 23.
    return static_cast<std::uint8_t>(seed >> 16);
  };
  for (std::size_t len = 0; len <= 80; ++len) {
    for (int round = 0; round < 200; ++round) {
      std::vector<std::uint8_t> data(len);
      for (auto& b : data) b = next();
      // A random byte is zero about once in 256, so without this nearly every report would be
      // rejected early and the field readers hardly exercised. The length test keeps the write
      // inside the vector.
      if (round % 2 == 0 && len > 1) data[1] = 0x00;
      const ReceivedFrame f = ParseReceivedReport(data);
      std::uint8_t code;
      std::uint32_t word;
      const bool hasCode = BodyCode(f, code);
      const bool hasVersion = VersionWord(f, word);
      // The length is tested first, so data[1] is not read from an empty or one-byte report.
      ASSERT_EQ(f.valid, len >= 3 && data[1] == 0x00);
      ASSERT_EQ(hasCode, f.valid && len >= 6);
      // 12 bytes is the shortest report in which position 11, the last byte of the version word,
      // exists.
      ASSERT_EQ(hasVersion, f.valid && len >= 12);
      if (hasCode) {
        ASSERT_EQ(code, data[5]);
      }
    }
  }
}

}  // namespace
}  // namespace kavrix
