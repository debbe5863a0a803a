// Building the host's frames and taking the receiver's reports apart.
#include "protocol/frames.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace kavrix {
namespace {

// A report carries its length byte and at most this many frame bytes.
constexpr std::size_t REPORT_FRAME_MAX = 62;
// The body length field is 16 bits: body = code + u16 length + payload.
constexpr int PAYLOAD_MAX = 0xFFFF - 3;

// Positions in a received report's data (the bytes after the report ID).
constexpr std::size_t POS_FRAME = 1;
constexpr std::size_t POS_TYPE = 2;
constexpr std::size_t POS_BODY = 5;

// Writes one report holding the length byte and bytes [0, count) of frame.
bool WritePiece(ReportWriter& writer, const std::uint8_t* frame, std::size_t count) {
  std::array<std::uint8_t, 1 + REPORT_FRAME_MAX> report{};
  report[0] = static_cast<std::uint8_t>(count);
  std::memcpy(report.data() + 1, frame, count);
  return writer.WriteHid(report.data(), static_cast<std::uint8_t>(count + 1));
}

}  // namespace

void PutU16BE(std::uint16_t& value) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value)};
  std::memcpy(&value, bytes, sizeof bytes);
}

void PutU32BE(std::uint32_t& value) {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  std::memcpy(&value, bytes, sizeof bytes);
}

bool SendShortFrame(ReportWriter& writer, std::uint8_t frameType, std::uint8_t arg) {
  const std::uint8_t frame[5] = {0x00, frameType, 0x01, 0x00, arg};
  return WritePiece(writer, frame, sizeof frame);
}

bool SendCommand(ReportWriter& writer, std::uint8_t command, const std::uint8_t* payload,
                 int payloadLength) {
  if (payloadLength <= 0) {
    const std::uint8_t frame[5] = {0x00, FRAME_COMMAND, 0x01, 0x00, command};
    return WritePiece(writer, frame, sizeof frame);
  }
  // A payload the length fields cannot describe, or that is not there, is
  // refused rather than sent with a wrong length.
  if (payload == nullptr || payloadLength > PAYLOAD_MAX) return false;

  const auto n = static_cast<std::size_t>(payloadLength);
  const std::size_t frameLength = n + 7;
  // Only CMD_DATA may span several reports; anything else must fit one.
  if (command != CMD_DATA && frameLength > REPORT_FRAME_MAX) return false;

  // A chunk's frame (39 bytes) and every single-report frame fit on the
  // stack; only a longer CMD_DATA takes the heap.
  std::array<std::uint8_t, 64> small;
  std::vector<std::uint8_t> large;
  std::uint8_t* frame = small.data();
  if (frameLength > small.size()) {
    large.resize(frameLength);
    frame = large.data();
  }
  const std::size_t bodyLength = n + 3;
  frame[0] = 0x00;
  frame[1] = FRAME_COMMAND;
  frame[2] = static_cast<std::uint8_t>(bodyLength);
  frame[3] = static_cast<std::uint8_t>(bodyLength >> 8);
  frame[4] = command;
  frame[5] = static_cast<std::uint8_t>(n);
  frame[6] = static_cast<std::uint8_t>(n >> 8);
  std::memcpy(frame + 7, payload, n);

  if (command != CMD_DATA) return WritePiece(writer, frame, frameLength);

  for (std::size_t offset = 0; offset < frameLength; offset += DATA_PIECE_MAX) {
    const std::size_t count = std::min(DATA_PIECE_MAX, frameLength - offset);
    if (!WritePiece(writer, frame + offset, count)) return false;
  }
  return true;
}

bool SendStartCommand(ReportWriter& writer, const std::uint8_t (&header)[START_PAYLOAD_SIZE]) {
  std::uint8_t payload[START_PAYLOAD_SIZE];
  std::memcpy(payload, header, START_PAYLOAD_SIZE);
  // Words 0..3 are stored little-endian; the receiver wants them
  // most significant byte first. Decoding the value first keeps this
  // independent of the host's own byte order.
  for (std::size_t word = 0; word < 4; ++word) {
    std::uint8_t* p = payload + word * 4;
    std::uint32_t value = static_cast<std::uint32_t>(p[0]) |
                          (static_cast<std::uint32_t>(p[1]) << 8) |
                          (static_cast<std::uint32_t>(p[2]) << 16) |
                          (static_cast<std::uint32_t>(p[3]) << 24);
    PutU32BE(value);
    std::memcpy(p, &value, 4);
  }
  return SendCommand(writer, CMD_START, payload, static_cast<int>(START_PAYLOAD_SIZE));
}

bool SendDataChunk(ReportWriter& writer, const std::uint8_t* data, int length) {
  return SendCommand(writer, CMD_DATA, data, length);
}

ReceivedFrame ParseReceivedReport(std::span<const std::uint8_t> reportData) {
  ReceivedFrame frame;
  if (reportData.size() <= POS_TYPE || reportData[POS_FRAME] != 0x00) return frame;
  frame.valid = true;
  frame.type = reportData[POS_TYPE];
  if (reportData.size() > POS_BODY) frame.body = reportData.subspan(POS_BODY);
  return frame;
}

bool BodyCode(const ReceivedFrame& frame, std::uint8_t& code) {
  if (!frame.valid || frame.body.empty()) return false;
  code = frame.body[0];
  return true;
}

bool VersionWord(const ReceivedFrame& frame, std::uint32_t& word) {
  if (!frame.valid || frame.body.size() < 7) return false;
  word = static_cast<std::uint32_t>(frame.body[3]) |
         (static_cast<std::uint32_t>(frame.body[4]) << 8) |
         (static_cast<std::uint32_t>(frame.body[5]) << 16) |
         (static_cast<std::uint32_t>(frame.body[6]) << 24);
  return true;
}

}  // namespace kavrix
