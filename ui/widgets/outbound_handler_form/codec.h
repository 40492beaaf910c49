#pragma once

// The text forms of byte fields and numbers in the handler forms: hexadecimal (two digits a byte,
// either case, written in lower case), base64 in either alphabet (read normalised to the URL-safe
// one with "=" padding, written URL-safe with padding), and integers in the forms' syntax (sign,
// "0x", white space, the signed 64-bit range) narrowed to the width of their schema field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace corvane::outbound_handler_form {

std::string ToHex(std::string_view bytes);
// Nothing for an odd length or a character that is no hexadecimal digit.
std::optional<std::string> FromHex(std::string_view text);

std::string ToBase64Url(std::string_view bytes);
// Either alphabet, with or without padding; the error names the first bad input byte.
quarl::Result<std::string> FromBase64Any(std::string_view text);

// An integer in [min, max] in the forms' syntax; nothing otherwise (empty text included).
std::optional<int64_t> IntegerIn(std::string_view text, int64_t min, int64_t max);
inline constexpr int64_t kU32Max = 4294967295LL;
inline constexpr int64_t kI32Min = -2147483648LL;
inline constexpr int64_t kI32Max = 2147483647LL;

// The text with blanks removed at both ends.
std::string Trim(std::string_view text);

}  // namespace corvane::outbound_handler_form
