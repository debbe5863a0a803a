// The receiver's own record of one update: what it was told and what it
// answered, and whether it ended up taking the image. Tests judge an
// update by this record, never by the host's counters. The emulator keeps
// one; a test that plays the receiver itself can keep one the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kavrix::sim {

// One answer the receiver sent: the frame type and its code byte.
struct SentReply {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  bool operator==(const SentReply&) const = default;
};

struct UpdateVerdict {
  bool updateRequested = false;             // a FRAME_UPDATE_REQUEST opened this update
  bool started = false;                     // a CMD_START was taken
  std::vector<std::uint8_t> startPayload;   // its 28 bytes, as sent (words big-endian)
  std::uint32_t sectionLength = 0;          // dwLength announced by it
  std::vector<std::uint8_t> received;       // CMD_DATA payloads since it, in order
  std::vector<std::uint8_t> acknowledged;   // the part of `received` it acknowledged
  std::vector<SentReply> replies;           // every answer sent in this update
  bool refused = false;                     // it sent REPLY_FAILED or REPLY_REJECTED
  bool completedByAck = false;              // it acknowledged the chunk completing the section
  bool completedByNotice = false;           // it sent NOTICE_COMPLETE after CMD_START
  bool endReceived = false;                 // CMD_END came after CMD_START

  // Took the image: CMD_START, then the acknowledgement of the chunk that
  // completes the section or its completion notice, and no failure or
  // rejection sent at any point of the update.
  bool Accepted() const { return started && !refused && (completedByAck || completedByNotice); }

  // The section bytes it accepted: what it acknowledged, cut to the
  // announced length (the last 32-byte read may carry bytes from behind).
  std::vector<std::uint8_t> AcceptedSection() const;
};

// Builds an UpdateVerdict from the frames the receiver takes and the
// answers it sends. Not thread-safe; the owner serialises the calls.
class VerdictKeeper {
 public:
  // A FRAME_UPDATE_REQUEST: a new update begins, the old record is dropped.
  void OnUpdateRequest();
  // CMD_START with its payload (a shorter payload announces length 0).
  void OnStart(const std::uint8_t* payload, std::size_t length);
  void OnData(const std::uint8_t* payload, std::size_t length);
  void OnEnd();
  // An answer the receiver sent (or queued to send).
  void OnReply(std::uint8_t type, std::uint8_t code);
  // A whole frame from the host (byte 0 first), taken apart as the
  // receiver does; frames it does not know change nothing.
  void OnHostFrame(const std::uint8_t* frame, std::size_t length);
  // A received input report (report ID first), as the receiver sent it;
  // anything but a valid update frame changes nothing.
  void OnInputReport(const std::uint8_t* report, std::size_t length);

  const UpdateVerdict& Verdict() const { return m_verdict; }

 private:
  UpdateVerdict m_verdict;
};

}  // namespace kavrix::sim
