#pragma once

// Wire bytes written as hex text in this package's tests.

#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quarl::dnsmsg::test_hex {

// Bytes from hex text; spaces and "|" (for readability) are skipped.
inline std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace quarl::dnsmsg::test_hex
