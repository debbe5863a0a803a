// FormatText against snprintf in the C locale: for every format and
// arguments that FormatText accepts, the text must be byte for byte what
// printf writes. Strings are kept to printable ASCII (FormatText never cuts
// a UTF-8 sequence where printf's precision would) and the format has no
// NUL (printf would stop there).
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "text/format.h"

namespace {

using kavrix::FormatArg;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename... A>
std::string Printf(const std::string& fmt, A... args) {
  const int n = std::snprintf(nullptr, 0, fmt.c_str(), args...);
  if (n < 0) return "<printf failed>";
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt.c_str(), args...);
  out.resize(static_cast<std::size_t>(n));
  return out;
}
#pragma GCC diagnostic pop

template <typename... Acc>
std::string CallPrintf(const std::string& fmt, const std::vector<FormatArg>& args, std::size_t i,
                       Acc... acc) {
  if constexpr (sizeof...(Acc) >= 3) {
    return Printf(fmt, acc...);
  } else {
    if (i == args.size()) return Printf(fmt, acc...);
    return std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return CallPrintf(fmt, args, i + 1, acc..., v.c_str());
          } else {
            return CallPrintf(fmt, args, i + 1, acc..., v);
          }
        },
        args[i]);
  }
}

std::optional<std::string> CallFormatText(const std::string& fmt, const std::vector<FormatArg>& a) {
  switch (a.size()) {
    case 0: return kavrix::FormatText(fmt, {});
    case 1: return kavrix::FormatText(fmt, {a[0]});
    case 2: return kavrix::FormatText(fmt, {a[0], a[1]});
    default: return kavrix::FormatText(fmt, {a[0], a[1], a[2]});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrix::fuzz::Input in(data, size);
  std::vector<FormatArg> args;
  const std::uint8_t kinds = in.Byte();
  const int count = kinds % 4;
  for (int i = 0; i < count; ++i) {
    switch ((kinds >> (2 + 2 * i)) % 3) {
      case 0: args.emplace_back(static_cast<int>(in.U32())); break;
      case 1: {
        double d = 0;
        const std::uint8_t how = in.Byte();
        if (how % 4 == 0) {
          // Any bit pattern: NaNs, infinities, subnormals, huge values.
          std::uint64_t bits = in.U32() | (std::uint64_t{in.U32()} << 32);
          std::memcpy(&d, &bits, sizeof d);
        } else {
          // Values like the ones the texts take: a version times 100 / 100.
          d = static_cast<double>(static_cast<float>(in.U32() % 1000000) / 100.0f) * (how & 0x80 ? -1 : 1);
        }
        args.emplace_back(d);
        break;
      }
      default: {
        std::string s = in.String(40);
        for (char& c : s) c = static_cast<char>(0x20 + static_cast<unsigned char>(c) % 95);
        args.emplace_back(s);
        break;
      }
    }
  }
  const auto rest = in.Rest();
  std::string fmt(rest.begin(), rest.end());
  for (char& c : fmt) {
    if (c == '\0') c = ' ';
  }
  const std::optional<std::string> ours = CallFormatText(fmt, args);
  if (!ours) return 0;
  const std::string theirs = CallPrintf(fmt, args, 0);
  KAVRIX_FUZZ_CHECK(*ours == theirs, "format \"" + fmt + "\": FormatText \"" + *ours + "\", printf \"" + theirs + "\"");
  return 0;
}
