#include "text/format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace kavrix {
namespace {

// Widths and precisions beyond this are refused rather than honoured: a
// text is never meant to produce pages of padding.
constexpr int kMaxFieldNumber = 512;

struct Spec {
  bool left = false;    // '-'
  bool plus = false;    // '+'
  bool space = false;   // ' '
  bool alt = false;     // '#'
  bool zero = false;    // '0'
  int width = 0;
  int precision = -1;   // -1: none given
  char conversion = 0;
};

// Reads a run of decimal digits at fmt[pos]; false when it exceeds the limit.
bool ReadNumber(std::string_view fmt, std::size_t& pos, int& value) {
  value = 0;
  while (pos < fmt.size() && fmt[pos] >= '0' && fmt[pos] <= '9') {
    value = value * 10 + (fmt[pos] - '0');
    if (value > kMaxFieldNumber) return false;
    ++pos;
  }
  return true;
}

// Parses one conversion starting just after its '%'. On success pos is just
// past the conversion character.
bool ParseSpec(std::string_view fmt, std::size_t& pos, Spec& spec) {
  for (; pos < fmt.size(); ++pos) {
    const char c = fmt[pos];
    if (c == '-') spec.left = true;
    else if (c == '+') spec.plus = true;
    else if (c == ' ') spec.space = true;
    else if (c == '#') spec.alt = true;
    else if (c == '0') spec.zero = true;
    else break;
  }
  if (!ReadNumber(fmt, pos, spec.width)) return false;
  if (pos < fmt.size() && fmt[pos] == '.') {
    ++pos;
    if (!ReadNumber(fmt, pos, spec.precision)) return false;  // "%.f" means precision 0
  }
  if (pos >= fmt.size()) return false;
  spec.conversion = fmt[pos++];
  switch (spec.conversion) {
    case 'd': case 'i': case 'u': case 's':
      return !spec.alt;   // '#' has no meaning for these
    case 'f':
      return true;
    default:
      return false;       // '*', length modifiers and every other conversion
  }
}

// Pads body (sign and digits kept apart so zeros go between them) to width.
void AppendPadded(std::string& out, const Spec& spec, std::string_view sign,
                  std::string_view digits, bool zeroPadAllowed) {
  const std::size_t length = sign.size() + digits.size();
  const std::size_t fill =
      static_cast<std::size_t>(spec.width) > length ? static_cast<std::size_t>(spec.width) - length : 0;
  if (spec.left) {
    out += sign;
    out += digits;
    out.append(fill, ' ');
  } else if (spec.zero && zeroPadAllowed) {
    out += sign;
    out.append(fill, '0');
    out += digits;
  } else {
    out.append(fill, ' ');
    out += sign;
    out += digits;
  }
}

std::string_view SignOf(bool negative, const Spec& spec) {
  if (negative) return "-";
  if (spec.plus) return "+";
  if (spec.space) return " ";
  return "";
}

bool AppendInteger(std::string& out, const Spec& spec, int value) {
  if (spec.conversion == 'u' && value < 0) return false;  // would print a wrapped number
  const bool negative = value < 0;
  const std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(value)) : static_cast<std::uint64_t>(value);
  std::array<char, 24> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude);
  if (ec != std::errc{}) return false;
  std::string digits(buf.data(), end);
  if (spec.precision >= 0) {
    if (spec.precision == 0 && magnitude == 0) digits.clear();
    if (digits.size() < static_cast<std::size_t>(spec.precision))
      digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
  }
  // 'u' prints no sign, as printf does.
  const std::string_view sign = spec.conversion == 'u' ? std::string_view{} : SignOf(negative, spec);
  AppendPadded(out, spec, sign, digits, spec.precision < 0);
  return true;
}

bool AppendDouble(std::string& out, const Spec& spec, double value) {
  const int precision = spec.precision < 0 ? 6 : spec.precision;
  const bool negative = std::signbit(value);
  const double magnitude = std::fabs(value);
  std::string digits;
  if (std::isnan(value)) {
    digits = "nan";
  } else if (std::isinf(value)) {
    digits = "inf";
  } else {
    // Fixed notation of the largest double is 309 digits before the point.
    std::array<char, 320 + kMaxFieldNumber> buf{};
    const auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), magnitude, std::chars_format::fixed, precision);
    if (ec != std::errc{}) return false;
    digits.assign(buf.data(), end);
    if (spec.alt && precision == 0) digits += '.';
  }
  const bool finite = std::isfinite(value);
  AppendPadded(out, spec, SignOf(negative, spec), digits, finite);
  return true;
}

// Never cuts a UTF-8 sequence in two when a precision shortens a text.
std::size_t Utf8Prefix(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return limit;
}

void AppendText(std::string& out, const Spec& spec, std::string_view text) {
  if (spec.precision >= 0) text = text.substr(0, Utf8Prefix(text, static_cast<std::size_t>(spec.precision)));
  AppendPadded(out, spec, {}, text, false);
}

}  // namespace

std::optional<std::string> FormatText(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16);
  const FormatArg* next = args.begin();
  std::size_t pos = 0;
  while (pos < fmt.size()) {
    const char c = fmt[pos++];
    if (c != '%') {
      out += c;
      continue;
    }
    if (pos < fmt.size() && fmt[pos] == '%') {
      out += '%';
      ++pos;
      continue;
    }
    Spec spec;
    if (!ParseSpec(fmt, pos, spec)) return std::nullopt;
    if (next == args.end()) return std::nullopt;
    const FormatArg& arg = *next++;
    bool ok = false;
    switch (spec.conversion) {
      case 'd': case 'i': case 'u':
        if (const int* v = std::get_if<int>(&arg)) ok = AppendInteger(out, spec, *v);
        break;
      case 'f':
        if (const double* v = std::get_if<double>(&arg)) ok = AppendDouble(out, spec, *v);
        break;
      case 's':
        if (const std::string* v = std::get_if<std::string>(&arg)) {
          AppendText(out, spec, *v);
          ok = true;
        }
        break;
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  // An argument that no conversion takes would be dropped without a word.
  if (next != args.end()) return std::nullopt;
  return out;
}

}  // namespace kavrix
