// A printf-style formatter that checks every conversion against the
// arguments given, for catalogue texts that carry conversions.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kavrix {

using FormatArg = std::variant<int, double, std::string>;

// Formats fmt with args. Empty when a conversion does not match the
// argument at its place, when there are more conversions than arguments
// or more arguments than conversions, or when the text holds a conversion
// this formatter does not know. Known: %d %i %u (int; %u refuses a negative
// one), %f (double), %s (string) and %%, with the flags - + space # 0, a
// width and a precision (no '*', no length modifiers). Numbers are written
// in the C locale whatever the process locale is.
std::optional<std::string> FormatText(std::string_view fmt, std::initializer_list<FormatArg> args);

}  // namespace kavrix
