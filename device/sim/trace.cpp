// Trace lines: how a report is written down, reading a trace back.
#include "device/sim/trace.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "protocol/frames.h"

namespace kavrix::sim {
namespace {

// A CMD_DATA report: 0x81, the piece's length, the 7-byte frame header
// (00 16 len len 00 n n), then n bytes of the image.
constexpr std::size_t DATA_HEADER = 9;

struct DataSpan {
  std::size_t begin = 0;
  std::size_t count = 0;
};

std::optional<DataSpan> DataBytes(std::span<const std::uint8_t> r) {
  if (r.size() < DATA_HEADER || r[2] != 0x00 || r[3] != FRAME_COMMAND || r[6] != CMD_DATA ||
      r[1] < 7) {
    return std::nullopt;
  }
  std::size_t n = static_cast<std::size_t>(r[7]) | (static_cast<std::size_t>(r[8]) << 8);
  n = std::min({n, static_cast<std::size_t>(r[1]) - 7, r.size() - DATA_HEADER});
  return DataSpan{DATA_HEADER, n};
}

std::span<const std::uint8_t> TrimZeros(std::span<const std::uint8_t> bytes) {
  std::size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0) --n;
  return bytes.first(n);
}

std::string FingerprintText(std::span<const std::uint8_t> bytes) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(Fingerprint(bytes)));
  return buf;
}

// "81 07 00 16 ..." for people.
std::string Spaced(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", bytes[i]);
    out += buf;
  }
  return out.empty() ? "(all zero)" : out;
}

// The report as recorded, with its image bytes (not known) left as zeros.
std::vector<std::uint8_t> Expand(const nlohmann::json& fields) {
  std::vector<std::uint8_t> bytes = FromHex(fields.value("hex", "")).value_or(std::vector<std::uint8_t>{});
  if (fields.contains("data")) {
    bytes.resize(DATA_HEADER, 0);
    bytes.resize(DATA_HEADER + fields["data"].value("len", 0u), 0);
    const auto tail = FromHex(fields.value("tail", "")).value_or(std::vector<std::uint8_t>{});
    bytes.insert(bytes.end(), tail.begin(), tail.end());
  }
  bytes.resize(std::max<std::size_t>(bytes.size(), fields.value("len", 0u)), 0);
  return bytes;
}

}  // namespace

std::string ToHex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> FromHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

std::uint64_t Fingerprint(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

nlohmann::json ReportFields(std::span<const std::uint8_t> report) {
  nlohmann::json fields;
  const std::optional<DataSpan> data = DataBytes(report);
  if (!data) {
    fields["hex"] = ToHex(TrimZeros(report));
  } else {
    const auto chunk = report.subspan(data->begin, data->count);
    fields["hex"] = ToHex(report.first(data->begin));
    fields["data"] = {{"len", data->count}, {"fnv", FingerprintText(chunk)}};
    const auto tail = TrimZeros(report.subspan(data->begin + data->count));
    if (!tail.empty()) fields["tail"] = ToHex(tail);
  }
  fields["len"] = report.size();
  return fields;
}

bool ReportMatches(const nlohmann::json& recorded, std::span<const std::uint8_t> report,
                   std::string* diff) {
  const nlohmann::json got = ReportFields(report);
  const auto field = [](const nlohmann::json& j, const char* name) {
    return j.contains(name) ? j[name] : nlohmann::json();
  };
  if (field(recorded, "hex") == field(got, "hex") && field(recorded, "data") == field(got, "data") &&
      field(recorded, "tail") == field(got, "tail") && field(recorded, "len") == field(got, "len")) {
    return true;
  }
  if (diff == nullptr) return false;
  const std::vector<std::uint8_t> expected = Expand(recorded);
  const std::vector<std::uint8_t> actual = Expand(got);
  std::ostringstream out;
  out << "  expected: " << DescribeRecorded(recorded) << "\n";
  out << "  got:      " << DescribeRecorded(got) << "\n";
  std::size_t at = 0;
  const std::size_t common = std::min(expected.size(), actual.size());
  while (at < common && expected[at] == actual[at]) ++at;
  const bool inData = recorded.contains("data") && got.contains("data") && at >= DATA_HEADER &&
                      at < DATA_HEADER + std::min<std::size_t>(recorded["data"].value("len", 0u),
                                                               got["data"].value("len", 0u));
  if (at < common && !inData) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "  first difference at byte %zu: expected 0x%02x, got 0x%02x",
                  at, expected[at], actual[at]);
    out << buf;
  } else if (at < common || (recorded.contains("data") && got.contains("data"))) {
    out << "  the image bytes differ (the chunk's fingerprint)";
  } else {
    out << "  the lengths differ";
  }
  *diff = out.str();
  return false;
}

std::string DescribeRecorded(const nlohmann::json& fields) {
  std::string text =
      Spaced(FromHex(fields.value("hex", "")).value_or(std::vector<std::uint8_t>{}));
  if (fields.contains("data")) {
    text += " + " + std::to_string(fields["data"].value("len", 0u)) + " image bytes (fingerprint " +
            fields["data"].value("fnv", "?") + ")";
    if (fields.contains("tail")) {
      text += " + " + Spaced(FromHex(fields.value("tail", "")).value_or(std::vector<std::uint8_t>{}));
    }
  }
  return text + ", " + std::to_string(fields.value("len", 0u)) + " bytes";
}

std::string DescribeReport(std::span<const std::uint8_t> report) {
  return DescribeRecorded(ReportFields(report));
}

std::optional<std::vector<std::uint8_t>> RecordedReport(const nlohmann::json& fields) {
  if (!fields.is_object() || !fields.contains("hex") || !fields["hex"].is_string() ||
      fields.contains("data")) {
    return std::nullopt;
  }
  std::optional<std::vector<std::uint8_t>> bytes = FromHex(fields["hex"].get<std::string>());
  if (!bytes) return std::nullopt;
  const std::size_t len = fields.value("len", bytes->size());
  if (len < bytes->size() || len > 64) return std::nullopt;
  bytes->resize(len, 0);
  return bytes;
}

std::optional<Trace> LoadTrace(const std::string& path, std::string* error) {
  const auto fail = [&](const std::string& message) -> std::optional<Trace> {
    if (error) *error = message;
    return std::nullopt;
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read the trace " + path);
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();

  Trace trace;
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    const bool complete = end != std::string::npos;
    const std::string line = text.substr(pos, complete ? end - pos : std::string::npos);
    pos = complete ? end + 1 : text.size();
    ++lineNo;
    if (line.empty()) continue;
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    const bool isEvent = event.is_object() && (lineNo == 1 ? event.value("trace", "") == TRACE_KIND
                                                           : event.contains("ev"));
    if (!isEvent) {
      // A crash mid-line leaves the trace's last line unfinished: what
      // came before it is still the recording.
      if (!complete && lineNo > 1) {
        trace.cutShort = true;
        break;
      }
      return fail("trace line " + std::to_string(lineNo) +
                  (lineNo == 1 ? " does not start a Kavrix Update trace" : " is not a trace event"));
    }
    if (lineNo == 1 && event.value("format", 0) != TRACE_FORMAT) {
      return fail("the trace has format " + event.value("format", nlohmann::json()).dump() +
                  "; this tool reads format " + std::to_string(TRACE_FORMAT));
    }
    const std::string ev = event.value("ev", "");
    if (ev == "read" && !RecordedReport(event)) {
      return fail("trace line " + std::to_string(lineNo) + ": the report read is not valid");
    }
    if (ev == "write" && (!event.contains("hex") || !event["hex"].is_string() ||
                          !FromHex(event["hex"].get<std::string>()))) {
      return fail("trace line " + std::to_string(lineNo) + ": the report written is not valid");
    }
    if (ev == "device" && !trace.device) trace.device = event;
    // How the recorded run ended: the engine's outcome, and after it the
    // command's result (which alone tells how a list or a version query
    // ended, and how a run of several updates did).
    if (ev == "outcome" || ev == "result") trace.outcome = event;
    trace.events.push_back(std::move(event));
    trace.lines.push_back(lineNo);
  }
  if (trace.events.empty()) return fail("the trace " + path + " is empty");
  return trace;
}

std::optional<ReplayPlan> ParseReplayPlan(const std::string& plan) {
  static constexpr std::string_view kPrefix = "replay:";
  if (plan.rfind(kPrefix, 0) != 0) return std::nullopt;
  ReplayPlan replay;
  replay.file = plan.substr(kPrefix.size());
  static constexpr std::string_view kPaced = ",paced";
  if (replay.file.size() > kPaced.size() &&
      replay.file.compare(replay.file.size() - kPaced.size(), kPaced.size(), kPaced) == 0) {
    replay.file.resize(replay.file.size() - kPaced.size());
    replay.paced = true;
  }
  return replay;
}

}  // namespace kavrix::sim
