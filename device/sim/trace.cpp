// Trace lines: how a report is written down, reading a trace back.
#include "device/sim/trace.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "protocol/frames.h"

namespace kavrix::sim {
namespace {

// A CMD_DATA report: 0x81, the piece's length, the 7-byte frame header
// (00 16 len len 00 n n), then n bytes of the image.
constexpr std::size_t DATA_HEADER = 9;

// An offset and a length within the report, not a copy, so it stays usable with any span over the
// same bytes.
struct DataSpan {
  std::size_t begin = 0;
  std::size_t count = 0;
};

// Decides whether a report carries image bytes and where they lie. Nothing is returned for a
// report too short for the header, for another command, or for a length byte under 7, which could
// not cover the frame header and would make the subtraction below wrap.
std::optional<DataSpan> DataBytes(std::span<const std::uint8_t> r) {
  if (r.size() < DATA_HEADER || r[2] != 0x00 || r[3] != FRAME_COMMAND || r[6] != CMD_DATA ||
      r[1] < 7) {
    return std::nullopt;
  }
  std::size_t n = static_cast<std::size_t>(r[7]) | (static_cast<std::size_t>(r[8]) << 8);
  // The count the frame declares is cut to what the length byte covers and to what the report
  // holds. With r[1] = 39, a declared 32 and a 64-byte report this is min(32, 32, 55) = 32, so the
  // chunk is bytes 9 to 40.
  n = std::min({n, static_cast<std::size_t>(r[1]) - 7, r.size() - DATA_HEADER});
  return DataSpan{DATA_HEADER, n};
}

// Returns a view into the caller's bytes, so they must outlive it. A report of zeros gives an
// empty span; zeros before the last non-zero byte stay.
std::span<const std::uint8_t> TrimZeros(std::span<const std::uint8_t> bytes) {
  std::size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0) --n;
  return bytes.first(n);
}

// Zero-padded to 16 digits, so equal fingerprints give equal text; the buffer adds one byte for
// the terminator.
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
    // Each byte after the first brings its own leading space, so three characters and the
    // terminator fill buf exactly.
    std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", bytes[i]);
    out += buf;
  }
  // Reports are recorded without trailing zeros, so one with nothing but zeros has no bytes left
  // to print.
  return out.empty() ? "(all zero)" : out;
}

// The report as recorded, with its image bytes (not known) left as zeros.
std::vector<std::uint8_t> Expand(const nlohmann::json& fields) {
  // Missing or malformed hex counts as no bytes here, which keeps the description of a difference
  // from failing.
  std::vector<std::uint8_t> bytes = FromHex(fields.value("hex", "")).value_or(std::vector<std::uint8_t>{});
  if (fields.contains("data")) {
    // The header is brought to its full size first, so the image bytes start at DATA_HEADER and
    // the tail lands right behind them.
    bytes.resize(DATA_HEADER, 0);
    bytes.resize(DATA_HEADER + fields["data"].value("len", 0u), 0);
    const auto tail = FromHex(fields.value("tail", "")).value_or(std::vector<std::uint8_t>{});
    bytes.insert(bytes.end(), tail.begin(), tail.end());
  }
  // Puts back the trimmed zeros. Taking the larger size means that a "len" that is missing or too
  // small never cuts bytes off.
  bytes.resize(std::max<std::size_t>(bytes.size(), fields.value("len", 0u)), 0);
  return bytes;
}

}  // namespace

// Two lowercase digits for each byte, high half first (0x4F gives "4f"). Equal bytes thus give
// equal text, which ReportMatches relies on when it compares fields as strings.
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

// The reverse of ToHex, taking digits of either case. An odd length or a single wrong character
// rejects the whole text, while an empty text is valid and gives no bytes.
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
    // The shift binds tighter than the or: "a7" gives 10 << 4 | 7 = 167.
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

// The result is stored in traces as text, so a change to the constants or to the order of the two
// steps would make earlier recordings differ on each chunk. The product wraps modulo 2^64, which
// unsigned arithmetic defines.
std::uint64_t Fingerprint(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Splits a report into the form a trace stores, and is used for fresh reports too, so that both
// sides of a comparison are made by the same rules. A 64-byte report with 32 image bytes gives 9
// bytes of "hex", data.len 32, a "tail" cut from the last 23 bytes, and len 64.
nlohmann::json ReportFields(std::span<const std::uint8_t> report) {
  nlohmann::json fields;
  const std::optional<DataSpan> data = DataBytes(report);
  if (!data) {
    fields["hex"] = ToHex(TrimZeros(report));
  } else {
    const auto chunk = report.subspan(data->begin, data->count);
    // The header is not trimmed: a chunk length such as 20 00 ends in a zero that belongs to it.
    fields["hex"] = ToHex(report.first(data->begin));
    fields["data"] = {{"len", data->count}, {"fnv", FingerprintText(chunk)}};
    const auto tail = TrimZeros(report.subspan(data->begin + data->count));
    // Plain zero padding after the chunk leaves no tail, and the field is then absent rather than
    // empty.
    if (!tail.empty()) fields["tail"] = ToHex(tail);
  }
  // The full length is what allows the trimmed zeros to be restored.
  fields["len"] = report.size();
  return fields;
}

// Compares the stored forms, not raw bytes, since the recording has no image bytes to compare
// with. Only hex, data, tail and len count; other keys of the event, such as its time, are
// ignored. *diff is written only on a mismatch and may be null.
bool ReportMatches(const nlohmann::json& recorded, std::span<const std::uint8_t> report,
                   std::string* diff) {
  const nlohmann::json got = ReportFields(report);
  // A missing field becomes null, so two missing fields are equal and a missing one differs from a
  // present one. The check must come first, because a const json may not be indexed with an absent
  // key.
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
  // Looks for the first differing byte within the shorter of the two expanded reports, counting
  // the report ID as byte 0.
  std::size_t at = 0;
  const std::size_t common = std::min(expected.size(), actual.size());
  while (at < common && expected[at] == actual[at]) ++at;
  // Zeros stand in for the image bytes in both expanded reports, so a position inside both chunks
  // has no real value that could be shown.
  const bool inData = recorded.contains("data") && got.contains("data") && at >= DATA_HEADER &&
                      at < DATA_HEADER + std::min<std::size_t>(recorded["data"].value("len", 0u),
                                                               got["data"].value("len", 0u));
  if (at < common && !inData) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "  first difference at byte %zu: expected 0x%02x, got 0x%02x",
                  at, expected[at], actual[at]);
    out << buf;
  } else if (at < common || (recorded.contains("data") && got.contains("data"))) {
    // A chunk that differs only in content ends up here: its zeros agree on both sides, the loop
    // runs to the end, and only the fingerprint tells the two apart.
    out << "  the image bytes differ (the chunk's fingerprint)";
  } else {
    // Every byte both reports have agrees, as with the same "hex" but len 64 against len 32.
    out << "  the lengths differ";
  }
  *diff = out.str();
  return false;
}

// Missing keys fall back to defaults, but nlohmann's value() throws when a key holds an
// incompatible type. The fields should therefore come from ReportFields or from an event that
// ParseTrace has checked.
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

// Rebuilds the exact bytes, which is possible only without a "data" record, since a chunk's
// content cannot be recovered from its fingerprint.
std::optional<std::vector<std::uint8_t>> RecordedReport(const nlohmann::json& fields) {
  if (!fields.is_object() || !fields.contains("hex") || !fields["hex"].is_string() ||
      fields.contains("data")) {
    return std::nullopt;
  }
  std::optional<std::vector<std::uint8_t>> bytes = FromHex(fields["hex"].get<std::string>());
  if (!bytes) return std::nullopt;
  // Without "len" the report is as long as its hex.
  const std::size_t len = fields.value("len", bytes->size());
  // A length below the hex would cut recorded bytes, and one above 64 exceeds a report.
  if (len < bytes->size() || len > 64) return std::nullopt;
  // Restores the trimmed zeros: two bytes of hex with len 64 get 62 zeros behind them.
  bytes->resize(len, 0);
  return bytes;
}

namespace {

using nlohmann::json;

constexpr std::size_t REPORT_MAX = 64;                 // bytes in one report, its ID first
constexpr std::int64_t TIME_MAX = 1'000'000'000'000;   // µs: about 11 days of recording
constexpr std::size_t IMAGE_HEADER_WORDS = 7;          // the image header's 28 bytes, as words

// A whole number within [low, high], whatever JSON spelled it as (a
// float such as 3.0 or 1e300 is not one: it would be converted with
// undefined behaviour once out of range).
bool IsWhole(const json& value, std::int64_t low, std::int64_t high) {
  // The parser stores non-negative whole numbers as unsigned. They are compared as such, because a
  // value above INT64_MAX would turn negative when converted. A low bound of 0 or less holds
  // anyway, and casting a negative one would make it huge. The high bound must not be negative.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return low <= 0 ? v <= static_cast<std::uint64_t>(high)
                    : v >= static_cast<std::uint64_t>(low) && v <= static_cast<std::uint64_t>(high);
  }
  // Unsigned values also pass this test but have returned above, so only signed ones get here,
  // such as -1.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v >= low && v <= high;
  }
  return false;
}

std::string Range(std::int64_t low, std::int64_t high) {
  return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

bool IsHexOf(const json& value, std::size_t maxBytes) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // The size is tested first, so an overlong text is refused without being decoded.
  return text.size() <= 2 * maxBytes && FromHex(text).has_value();
}

// Call only after IsHexOf has accepted the value: get_ref throws on anything but a string, and the
// halving assumes whole pairs.
std::size_t HexBytes(const json& value) { return value.get_ref<const std::string&>().size() / 2; }

// What is wrong with one field of an event ("FIELD: what was expected"),
// or nothing. The fields a replay reads are checked for type and range
// here, once, so that nothing later has to trust the file.
class EventCheck {
 public:
  // Keeps a reference, so the event must outlive the check and stay unchanged while pointers from
  // Field are in use.
  explicit EventCheck(const json& event) : m_event(event) {}

  const std::optional<std::string>& Problem() const { return m_problem; }

  // A field that must be there (required) or may be missing.
  const json* Field(const char* name, bool required) {
    // After the first problem each lookup gives null, so the checks that follow do nothing and
    // callers can list them without testing in between.
    if (m_problem) return nullptr;
    if (!m_event.contains(name)) {
      if (required) Fail(name, "missing");
      return nullptr;
    }
    return &m_event[name];
  }

  // An absent optional field passes; the range is tested only when there is a value.
  void Whole(const char* name, std::int64_t low, std::int64_t high, bool required = false) {
    if (const json* v = Field(name, required); v && !IsWhole(*v, low, high)) Fail(name, Range(low, high));
  }
  void Boolean(const char* name) {
    if (const json* v = Field(name, false); v && !v->is_boolean()) Fail(name, "true or false");
  }
  void Text(const char* name, bool required = false) {
    if (const json* v = Field(name, required); v && !v->is_string()) Fail(name, "a string");
  }
  void Hex(const char* name, std::size_t maxBytes, bool required) {
    if (const json* v = Field(name, required); v && !IsHexOf(*v, maxBytes)) {
      Fail(name, "hex digits in pairs, at most " + std::to_string(maxBytes) + " bytes");
    }
  }
  void Fail(const std::string& field, const std::string& expected) {
    // The first problem is the one reported; later ones do not replace it.
    if (!m_problem) m_problem = field + ": " + expected;
  }

 private:
  const json& m_event;
  std::optional<std::string> m_problem;
};

// A recorded report: "hex" (and "len"), and for a written CMD_DATA the
// chunk's "data" record and the bytes after it ("tail").
void CheckReport(EventCheck& check, const json& event, bool written) {
  // Both fields must have passed before the code below reads them as a string and a number, hence
  // the early return.
  check.Hex("hex", REPORT_MAX, true);
  check.Whole("len", 0, REPORT_MAX);
  if (check.Problem()) return;
  const std::size_t len = event.contains("len") ? event["len"].get<std::size_t>() : HexBytes(event["hex"]);
  // Counts the bytes the fields add up to, to be held against "len" at the end.
  std::size_t bytes = HexBytes(event["hex"]);
  if (!written) {
    if (event.contains("data")) check.Fail("data", "nothing (a report read carries no image bytes)");
  } else if (const json* data = check.Field("data", false)) {
    if (!data->is_object()) {
      check.Fail("data", "an object with len and fnv");
      return;
    }
    if (!data->contains("len") || !IsWhole((*data)["len"], 0, REPORT_MAX)) {
      check.Fail("data.len", Range(0, REPORT_MAX));
      return;
    }
    // The fingerprint is only ever compared as text.
    if (!data->contains("fnv") || !(*data)["fnv"].is_string()) {
      check.Fail("data.fnv", "a string (the chunk's fingerprint)");
      return;
    }
    // Counts as Expand builds the report: the header takes at least 9 bytes, then come the chunk
    // and the tail. With 9 bytes of hex, data.len 32 and a 2-byte tail that makes 43, so a "len"
    // of 42 is refused.
    bytes = std::max(bytes, DATA_HEADER) + (*data)["len"].get<std::size_t>();
    check.Hex("tail", REPORT_MAX, false);
    if (check.Problem()) return;
    if (event.contains("tail")) bytes += HexBytes(event["tail"]);
  } else if (event.contains("tail")) {
    check.Fail("tail", "nothing without data");
  }
  if (!check.Problem() && bytes > len && event.contains("len")) {
    check.Fail("len", "at least the " + std::to_string(bytes) + " bytes the report holds");
  }
  if (written) check.Boolean("ok");
}

// Picks the checks by the event's kind. A kind not listed here, or none at all, has only its time
// checked and passes, so an unfamiliar event does not spoil a trace.
std::optional<std::string> CheckEvent(const json& event, const std::string& ev) {
  EventCheck check(event);
  check.Whole("t", 0, TIME_MAX);
  if (ev == "write" || ev == "read") {
    CheckReport(check, event, ev == "write");
  } else if (ev == "timeout") {
    check.Whole("ms", 0, UINT32_MAX);
  } else if (ev == "device") {
    check.Text("path", true);
    check.Whole("vendorId", 0, 0xFFFF);
    check.Whole("productId", 0, 0xFFFF);
    check.Boolean("updateInterface");
    check.Text("syspath");
    check.Text("port");
    check.Text("serial");
  } else if (ev == "outcome" || ev == "result") {
    check.Text("outcome");
    check.Text("command");
    check.Whole("exit", 0, 255);
  } else if (ev == "open") {
    check.Text("path");
    check.Text("access");
    check.Boolean("ok");
  } else if (ev == "image") {
    // The element count is tested before the values, so a short or long array fails as a whole.
    if (const json* header = check.Field("header", false)) {
      const bool words = header->is_array() && header->size() == IMAGE_HEADER_WORDS &&
                         std::all_of(header->begin(), header->end(),
                                     [](const json& w) { return IsWhole(w, 0, UINT32_MAX); });
      if (!words) check.Fail("header", std::to_string(IMAGE_HEADER_WORDS) + " whole numbers from 0 to " +
                                           std::to_string(UINT32_MAX));
    }
    check.Whole("leadLength", 0, UINT32_MAX);
    // Null is accepted here as a size, unlike in the other numeric fields.
    if (const json* size = check.Field("size", false); size && !size->is_null() &&
                                                       !IsWhole(*size, 0, INT64_MAX)) {
      check.Fail("size", "a whole number of bytes, or null");
    }
    check.Text("sha256");
    check.Text("name");
  }
  return check.Problem();
}

}  // namespace

// Goes through the text line by line: split, parse, check the kind of line, check the fields, then
// store. The first bad line fails the whole trace, except for an unfinished last one.
std::optional<Trace> ParseTrace(const std::string& text, const std::string& name, std::string* error) {
  const auto fail = [&](const std::string& message) -> std::optional<Trace> {
    if (error) *error = message;
    return std::nullopt;
  };
  Trace trace;
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    // Only a line with its newline counts as complete, which is how a line broken off by a crash
    // is told from a corrupt one.
    const bool complete = end != std::string::npos;
    const std::string line = text.substr(pos, complete ? end - pos : std::string::npos);
    pos = complete ? end + 1 : text.size();
    // Counted before empty lines are skipped, so the numbers in messages and in trace.lines are
    // those of the file.
    ++lineNo;
    if (line.empty()) continue;
    const std::string where = "trace line " + std::to_string(lineNo);
    // With exceptions off, broken JSON gives a discarded value, which is not an object and so
    // fails the isEvent test below.
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    // Gives empty text for a field that is missing or not a string, so callers can compare without
    // checking the type.
    const auto kind = [](const json& e, const char* field) {
      return e.is_object() && e.contains(field) && e[field].is_string() ? e[field].get<std::string>()
                                                                       : std::string();
    };
    const bool isEvent = event.is_object() && (lineNo == 1 ? kind(event, "trace") == TRACE_KIND
                                                           : event.contains("ev"));
    if (!isEvent) {
      // A crash mid-line leaves the trace's last line unfinished: what
      // came before it is still the recording.
      if (!complete && lineNo > 1) {
        // Only the broken piece is dropped. A last line without a newline that still parses as an
        // event is kept like the others.
        trace.cutShort = true;
        break;
      }
      return fail(where + (lineNo == 1 ? " does not start a Kavrix Update trace" : " is not a trace event"));
    }
    if (lineNo == 1) {
      // A missing format becomes null, which fails the range check and is shown as "null" in the
      // message.
      const json format = event.value("format", json());
      if (!IsWhole(format, TRACE_FORMAT, TRACE_FORMAT)) {
        // The replace handler keeps dump from throwing when the value holds invalid UTF-8.
        return fail("the trace has format " + format.dump(-1, ' ', false, json::error_handler_t::replace) +
                    "; this tool reads format " + std::to_string(TRACE_FORMAT));
      }
    }
    // Also on the first line: everything later asks each event its kind.
    if (event.contains("ev") && !event["ev"].is_string()) {
      return fail(where + ": ev: a string (the event's kind)");
    }
    const std::string ev = kind(event, "ev");
    if (const std::optional<std::string> problem = CheckEvent(event, ev)) {
      return fail(where + ": " + *problem);
    }
    // The first device event is kept and later ones are ignored.
    if (ev == "device" && !trace.device) trace.device = event;
    // How the recorded run ended: the engine's outcome, and after it the
    // command's result (which alone tells how a list or a version query
    // ended, and how a run of several updates did).
    if (ev == "outcome" || ev == "result") trace.outcome = event;
    // Must come after the copies above, since the event is moved from here. Both vectors grow
    // together, so lines[i] belongs to events[i].
    trace.events.push_back(std::move(event));
    trace.lines.push_back(lineNo);
  }
  // Reached with no text at all or with nothing but empty lines.
  if (trace.events.empty()) return fail("the trace " + name + " is empty");
  return trace;
}

// Opened as binary so that the bytes reach ParseTrace without newline translation.
std::optional<Trace> LoadTrace(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read the trace " + path;
    return std::nullopt;
  }
  std::stringstream whole;
  // An empty file inserts nothing and sets the stream's fail bit, but str() still works, and
  // ParseTrace then reports the trace as empty.
  whole << in.rdbuf();
  return ParseTrace(whole.str(), path, error);
}

std::optional<ReplayPlan> ParseReplayPlan(const std::string& plan) {
  static constexpr std::string_view kPrefix = "replay:";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (plan.rfind(kPrefix, 0) != 0) return std::nullopt;
  ReplayPlan replay;
  replay.file = plan.substr(kPrefix.size());
  static constexpr std::string_view kPaced = ",paced";
  // "replay:a.jsonl,paced" gives the file "a.jsonl" with pacing on. The size must be greater than
  // the suffix, so "replay:,paced" keeps ",paced" as the file name and stays unpaced.
  if (replay.file.size() > kPaced.size() &&
      replay.file.compare(replay.file.size() - kPaced.size(), kPaced.size(), kPaced) == 0) {
    replay.file.resize(replay.file.size() - kPaced.size());
    replay.paced = true;
  }
  return replay;
}

}  // namespace kavrix::sim
