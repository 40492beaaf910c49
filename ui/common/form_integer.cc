/*
 * Strips white space, sign and "0x" in that order, gathers the digits as an unsigned magnitude and
 * applies the sign last, so that INT64_MIN can be read too.
 */
#include "ui/common/form_integer.h"

namespace corvane::common {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A character that is no digit leaves -1, which is below either base and so is returned. In base
// 10, 'a' gives 10 and is refused as well.
int DigitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  return v < base ? v : -1;
}

}  // namespace

std::optional<int64_t> ParseFormInteger(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // A sign or "0x" with no digits after it ends here.
  if (text.empty()) return std::nullopt;
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (char c : text) {
    const int d = DigitValue(c, base);
    if (d < 0) return std::nullopt;
    // Tested before multiplying, so the magnitude cannot wrap. In 9223372036854775808 the last
    // digit finds 922337203685477580 above (limit - 8) / 10 = 922337203685477579.
    if (magnitude > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (negative) {
    // 2^63 does not fit int64_t, so this one value is returned by name instead of being negated.
    return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  return static_cast<int64_t>(magnitude);
}

std::optional<int64_t> ParseFormIntegerIn(std::string_view text, int64_t min, int64_t max) {
  std::optional<int64_t> v = ParseFormInteger(text);
  if (!v || *v < min || *v > max) return std::nullopt;
  return v;
}

}  // namespace corvane::common
