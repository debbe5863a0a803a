// The update protocol's frames: building what the host sends, taking apart
// what the receiver sends. Each send builds its frame in storage of its own
// and writes it through the given ReportWriter (normally CHid).
#pragma once

#include <cstdint>
#include <span>

#include "protocol/report_writer.h"

namespace kavrix {

// Frame types.
inline constexpr std::uint8_t FRAME_COMMAND = 0x16;         // both directions
inline constexpr std::uint8_t FRAME_UPDATE_REQUEST = 0x1A;  // host to receiver
inline constexpr std::uint8_t FRAME_POLL = 0x1D;            // host to receiver
inline constexpr std::uint8_t FRAME_IMAGE_REQUEST = 0x19;   // receiver to host
inline constexpr std::uint8_t FRAME_NOTICE = 0x14;          // receiver to host
inline constexpr std::uint8_t FRAME_IGNORED = 0x04;         // receiver to host, ignored

// Command codes sent by the host.
inline constexpr std::uint8_t CMD_DATA = 0x00;
inline constexpr std::uint8_t CMD_START = 0x01;
inline constexpr std::uint8_t CMD_END = 0x02;
inline constexpr std::uint8_t CMD_GET_VERSION = 0x04;  // also the version reply's code

// Reply codes sent by the receiver in FRAME_COMMAND.
inline constexpr std::uint8_t REPLY_NEXT = 0x14;
inline constexpr std::uint8_t REPLY_FAILED = 0x15;
inline constexpr std::uint8_t REPLY_REJECTED = 0x18;

// Notice codes sent by the receiver in FRAME_NOTICE.
inline constexpr std::uint8_t NOTICE_COMPLETE = 0x32;

inline constexpr std::size_t START_PAYLOAD_SIZE = 28;
inline constexpr std::size_t DATA_PIECE_MAX = 39;  // CMD_DATA frames go out in pieces of at most this

// Rewrite a value in memory so that its bytes stand most significant first.
void PutU16BE(std::uint16_t& value);
void PutU32BE(std::uint32_t& value);

// One report holding the short frame 00 type 01 00 arg. Returns WriteHid's result.
bool SendShortFrame(ReportWriter& writer, std::uint8_t frameType, std::uint8_t arg);

// A FRAME_COMMAND: the 5-byte form when payloadLength <= 0, otherwise the
// n+7-byte form. CMD_DATA frames are split into pieces of at most 39 bytes,
// stopping at the first failed write. True when every report was written.
bool SendCommand(ReportWriter& writer, std::uint8_t command, const std::uint8_t* payload,
                 int payloadLength);

// CMD_START with the 28 header bytes: words 0..3 big-endian, bytes 16..27 verbatim.
bool SendStartCommand(ReportWriter& writer, const std::uint8_t (&header)[START_PAYLOAD_SIZE]);

// CMD_DATA with length bytes of image data (0 allowed).
bool SendDataChunk(ReportWriter& writer, const std::uint8_t* data, int length);

// A received report, given as the bytes that follow its report ID
// (position 0 is the length byte, the frame starts at position 1).
struct ReceivedFrame {
  bool valid = false;            // long enough and frame byte 0 is 0x00
  std::uint8_t type = 0;         // position 2
  std::span<const std::uint8_t> body;  // from position 5 to the end of the report data
};
ReceivedFrame ParseReceivedReport(std::span<const std::uint8_t> reportData);

// Reply or notice code: body byte 0 (position 5). False when the report has no body.
bool BodyCode(const ReceivedFrame& frame, std::uint8_t& code);

// The version word of a version reply: body bytes 3..6 (positions 8..11), little-endian.
bool VersionWord(const ReceivedFrame& frame, std::uint32_t& word);

}  // namespace kavrix
