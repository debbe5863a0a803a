/*
 * Builds the record of an update from the bytes that pass in both directions. OnHostFrame and
 * OnInputReport take raw bytes apart and hand them to the other handlers, which can also be called
 * directly and all change the one m_verdict. Order matters: data and the end command are ignored
 * before a start, and an acknowledgement covers only what arrived before it. A refusal lasts until
 * the next update request, even across a new start.
 */
#include "device/sim/update_verdict.h"

#include <algorithm>

#include "device/device_globals.h"
#include "protocol/frames.h"

namespace kavrix::sim {

// With 128 bytes acknowledged and an announced length of 100, the first 100 are returned; with
// fewer acknowledged, all of them.
std::vector<std::uint8_t> UpdateVerdict::AcceptedSection() const {
  const std::size_t n = std::min<std::size_t>(acknowledged.size(), sectionLength);
  return std::vector<std::uint8_t>(acknowledged.begin(), acknowledged.begin() + static_cast<std::ptrdiff_t>(n));
}

void VerdictKeeper::OnUpdateRequest() {
  m_verdict = UpdateVerdict{};
  m_verdict.updateRequested = true;
}

// Twelve payload bytes are needed to reach the end of the length word; 00 01 02 00 there gives
// 66048.
void VerdictKeeper::OnStart(const std::uint8_t* payload, std::size_t length) {
  UpdateVerdict& v = m_verdict;
  v.started = true;
  v.startPayload.assign(payload, payload + length);
  // dwLength: the big-endian word at payload offset 8.
  v.sectionLength = length >= 12 ? (std::uint32_t{payload[8]} << 24 | std::uint32_t{payload[9]} << 16 |
                                    std::uint32_t{payload[10]} << 8 | payload[11])
                                 : 0;
  // Only the section's state starts over. The replies and the refused flag belong to the whole
  // update and stay.
  v.received.clear();
  v.acknowledged.clear();
  v.completedByAck = false;
  v.completedByNotice = false;
  v.endReceived = false;
}

void VerdictKeeper::OnData(const std::uint8_t* payload, std::size_t length) {
  if (!m_verdict.started) return;  // data nobody announced is not part of a section
  m_verdict.received.insert(m_verdict.received.end(), payload, payload + length);
}

void VerdictKeeper::OnEnd() {
  if (m_verdict.started) m_verdict.endReceived = true;
}

void VerdictKeeper::OnReply(std::uint8_t type, std::uint8_t code) {
  UpdateVerdict& v = m_verdict;
  // Recorded before any test, so replies that change nothing else are listed too.
  v.replies.push_back({type, code});
  if (type == FRAME_COMMAND) {
    if (code == REPLY_FAILED || code == REPLY_REJECTED) {
      v.refused = true;
    } else if (code == REPLY_NEXT && v.started && !v.endReceived) {
      // An acknowledgement takes everything received so far.
      v.acknowledged = v.received;
      // For a length of 100 sent in 32-byte chunks, the acknowledgement at 96 bytes does not
      // complete the section and the one at 128 does. A length of 0 never completes this way.
      if (v.sectionLength > 0 && !v.received.empty() && v.received.size() >= v.sectionLength) {
        v.completedByAck = true;
      }
    }
  } else if (type == FRAME_NOTICE && code == NOTICE_COMPLETE && v.started) {
    v.completedByNotice = true;
  }
}

void VerdictKeeper::OnHostFrame(const std::uint8_t* frame, std::size_t length) {
  constexpr std::size_t HEADER = 4;
  if (length <= HEADER || frame[0] != 0x00) return;
  // The declared length, low byte first, is cut to the bytes really present, so later reads stay
  // inside the frame.
  const std::size_t bodyLength = std::min<std::size_t>(frame[2] | (std::size_t{frame[3]} << 8), length - HEADER);
  const std::uint8_t* body = frame + HEADER;
  if (frame[1] == FRAME_UPDATE_REQUEST) {
    OnUpdateRequest();
    return;
  }
  if (frame[1] != FRAME_COMMAND || bodyLength == 0) return;
  std::size_t payloadLength = 0;
  // A body too short for its own length field counts as having no payload.
  if (bodyLength >= 3) payloadLength = std::min<std::size_t>(body[1] | (std::size_t{body[2]} << 8), bodyLength - 3);
  switch (body[0]) {
    case CMD_START: OnStart(body + 3, payloadLength); return;
    case CMD_DATA: OnData(body + 3, payloadLength); return;
    case CMD_END: OnEnd(); return;
    default: return;
  }
}

void VerdictKeeper::OnInputReport(const std::uint8_t* report, std::size_t length) {
  // Report ID, length byte, then the frame: 00, type, body length (2), body.
  if (length < 7 || report[0] != UPDATE_REPORT_ID || report[2] != 0x00) return;
  const std::uint8_t type = report[3];
  if (type != FRAME_COMMAND && type != FRAME_NOTICE) return;
  // Bytes 4 and 5 are the body length, so byte 6 is the first of the body: the code.
  OnReply(type, report[6]);
}

}  // namespace kavrix::sim
