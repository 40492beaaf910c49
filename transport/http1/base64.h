#pragma once

// Base64 with the URL-safe alphabet (RFC 4648, section 5), the form early data travels in inside a
// request path or header.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace quarl::http1 {

// With `pad`, "=" fills the last group to four characters.
std::string EncodeBase64Url(std::span<const std::byte> data, bool pad);
// Strict: with `pad` the text must be padded to a multiple of four, without it it must carry no
// "="; any other character, a dangling sixth bit group or set trailing bits is an error.
Result<std::string> DecodeBase64Url(std::string_view text, bool pad);

}  // namespace quarl::http1
