/*
 * Checks, repairs and escapes text by stepping through it one UTF-8 sequence at a time.
 * Utf8Sequence judges the bytes at the current offset, and the other functions advance by the
 * length it returns. They differ in what they do with a 0: ValidUtf8 stops, while the rest deal
 * with that single byte and resume at the next, so a bad byte cannot stall the loop.
 */
#include "common/strings/strings.h"

#include <cstdint>

namespace quarl::strings {

size_t Utf8Sequence(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, since b(i) indexes without a bounds check.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // Some bad sequences pass the checks on single bytes: E0 80 80 decodes to 0, below 0x800, and F4
  // 90 80 80 to 0x110000.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
      (cp >= 0xd800 && cp < 0xe000)) {
    return 0;
  }
  return n;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Sequence(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  if (ValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Sequence(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string Excerpt(std::string_view input, size_t max_bytes) {
  std::string out;
  size_t i = 0;
  while (i < input.size()) {
    size_t n = Utf8Sequence(input.substr(i));
    if (n == 0) n = 1;
    // Counts input bytes, not output: an escaped byte costs one here but adds four characters.
    if (i + n > max_bytes) break;
    auto c = static_cast<unsigned char>(input[i]);
    if (n == 1 && (c < 0x20 || c >= 0x7f)) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.append(input.substr(i, n));
    }
    i += n;
  }
  if (i < input.size()) out += "...";
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t n = Utf8Sequence(s.substr(i));
    auto c = static_cast<unsigned char>(s[i]);
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (n == 0 || c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace quarl::strings
