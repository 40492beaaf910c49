#pragma once

// IDNA conversion to ASCII with the raw Punycode profile: every "."-separated label that holds a
// character outside ASCII becomes "xn--" followed by its Punycode (RFC 3492) encoding; labels are
// not mapped, case-folded or validated. Bytes that are not valid UTF-8 stand for U+FFFD, one per
// byte. A label of more than 1024 bytes that needs encoding is refused ("idna: invalid label"):
// the encoding is quadratic in its length.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace quarl::strmatcher::detail {

// Appends the Punycode encoding of `code_points` (without a prefix) to `out`. Fails only when the
// label is too long for the encoding's 32-bit arithmetic.
Error PunycodeEncode(std::u32string_view code_points, std::string& out);

// Decodes UTF-8, mapping each byte of an invalid sequence to U+FFFD.
void DecodeUtf8(std::string_view s, std::u32string& out);

// `in` converted label by label; the result replaces `out`.
Error ToAsciiPunycode(std::string_view in, std::string& out);

}  // namespace quarl::strmatcher::detail
