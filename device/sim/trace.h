// Traces of a session with a receiver: JSON lines, one event each, written
// as the session goes (app/platform/trace_recorder.h) and played back by
// the replay receiver below (--simulate=replay:FILE).
//
// Every line is an object with "ev" and, for events in time, "t" (µs since
// the trace began). Reports are hex with their trailing zero bytes left out
// ("hex") and their full length ("len"). A CMD_DATA report carries image
// bytes: those are never written; the report is split into the bytes
// before them ("hex"), their count and 64-bit fingerprint ("data"), and
// the bytes after them ("tail"), so a replay can still tell whether the
// host sent the same chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/device_enumerator.h"
#include "device/hid_port.h"

namespace kavrix::sim {

inline constexpr int TRACE_FORMAT = 1;
inline constexpr const char* TRACE_KIND = "kavrix-update-trace";

std::string ToHex(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> FromHex(const std::string& text);

// FNV-1a, 64 bits: a fingerprint that tells two chunks apart, not a seal.
std::uint64_t Fingerprint(std::span<const std::uint8_t> bytes);

// The trace fields of one report (hex, len, and for CMD_DATA data/tail).
nlohmann::json ReportFields(std::span<const std::uint8_t> report);

// Whether a report written now matches the recorded fields; when not,
// *diff says how (the first differing byte, or the chunk's fingerprint).
bool ReportMatches(const nlohmann::json& recorded, std::span<const std::uint8_t> report,
                   std::string* diff);

// A report for people, as the trace has it ("81 27 00 16 ... + 32 image
// bytes (fingerprint ...)"), without image bytes.
std::string DescribeReport(std::span<const std::uint8_t> report);
std::string DescribeRecorded(const nlohmann::json& fields);

// The bytes of a recorded receiver report (reads carry no image bytes).
std::optional<std::vector<std::uint8_t>> RecordedReport(const nlohmann::json& fields);

// A trace read back.
struct Trace {
  std::vector<nlohmann::json> events;  // every line, in order
  std::vector<std::size_t> lines;      // the line number of each event
  bool cutShort = false;               // the last line was incomplete (a crash)
  // The device identity recorded ("ev":"device"), if any.
  std::optional<nlohmann::json> device;
  // How the recorded run ended ("ev":"outcome"), if it got that far.
  std::optional<nlohmann::json> outcome;
};

// Reads a trace. Empty, with *error set, when the file cannot be read, is
// not a trace, or holds a broken line before its last. Every field a
// replay uses is checked for its type and range here; a wrong one is told
// as "trace line N: FIELD: what was expected".
std::optional<Trace> LoadTrace(const std::string& path, std::string* error);
// The same over a trace's text; name is the file it came from.
std::optional<Trace> ParseTrace(const std::string& text, const std::string& name, std::string* error);

// The recorded receiver, for --simulate=replay:FILE[,paced]: it answers the
// host's reads with the recorded reads in order (at once, or paced at the
// recorded times) and checks every report the host writes against the
// recorded one. The first difference ends the replay: from then on the
// device is gone, and Difference() tells what differed.
class Replay {
 public:
  Replay(Trace trace, bool paced);
  ~Replay();

  std::unique_ptr<HidPortOpener> MakePortOpener();
  std::unique_ptr<DeviceEnumerator> MakeEnumerator();

  // Called when the run is over: what the recording still held (a write
  // the host never made) and a different outcome count as a difference.
  void Finish(const std::string& outcomeName);

  // The image this run read, as the trace's image event has it (its name
  // aside): it must be the recorded one, field by field (lead length,
  // header words, size, SHA-256); a recording without an image event, or
  // with another image, is a difference.
  void CompareImage(const nlohmann::json& image);

  // Empty while the run matches the recording.
  std::optional<std::string> Difference() const;
  // Whether the recording holds an event of this kind ("ev"): the steps a
  // front end took only in some runs are taken again only when it does.
  bool Recorded(const std::string& ev) const;
  // Events matched so far (writes, reads, timeouts).
  std::size_t Matched() const;

  struct Impl;  // shared with the ports it hands out

 private:
  std::shared_ptr<Impl> m_impl;
};

// "replay:FILE" or "replay:FILE,paced": the file and the pacing; empty
// when the plan is not a replay.
struct ReplayPlan {
  std::string file;
  bool paced = false;
};
std::optional<ReplayPlan> ParseReplayPlan(const std::string& plan);

}  // namespace kavrix::sim
