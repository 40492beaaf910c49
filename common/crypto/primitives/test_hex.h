/*
 * Decoding accepts either letter case and throws on malformed text, so a typo in a table fails its
 * test instead of changing the data; encoding writes lower case.
 */
#pragma once

// Hex text to bytes and back, for the known-answer tables of this package's tests.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::crypto::test_hex {

inline std::vector<uint8_t> FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit in a test table");
  };
  // Checked first because the loop below takes digits in pairs and would silently drop an unpaired
  // last one.
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length in a test table");
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // The first digit is the high half: "a3" gives 10 << 4 | 3, which is 163.
    out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

inline std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace quarl::crypto::test_hex
