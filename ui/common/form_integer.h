#pragma once

// How the forms read integers: an optional sign (+ or -), then decimal digits, or "0x"/"0X" and
// hexadecimal digits; white space before and after is ignored. A value outside the signed 64-bit
// range, an empty text and anything else is no integer. Each form says what an empty field means
// and which range its field accepts.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::common {

std::optional<int64_t> ParseFormInteger(std::string_view text);

// The integer when it lies in [min, max]; nothing otherwise.
std::optional<int64_t> ParseFormIntegerIn(std::string_view text, int64_t min, int64_t max);

}  // namespace corvane::common
