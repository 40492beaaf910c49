/*
 * Runs tables of texts through the form integer parser, covering accepted spellings, the exact
 * ends of the 64-bit range and near misses, and then checks the variant with a field's own bounds.
 */
#include "ui/common/form_integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::common {
namespace {

// A text and the integer it must give; nullopt means that the text must be refused.
struct Case {
  std::string text;
  std::optional<int64_t> want;
};

// The ends of the range are tried in decimal and in hexadecimal, each with its neighbour just
// outside, because the negative side reaches one further than the positive.
TEST(FormIntegerTest, ReadsSignsHexAndTheSigned64BitRange) {
  const Case cases[] = {
      {"443", 443},
      {"0", 0},
      {"-0", 0},
      {"+8080", 8080},
      {"-12", -12},
      {"  65535\t\n", 65535},
      {"0x1F", 31},
      {"0Xff", 255},
      {"-0x10", -16},
      {"+0x0", 0},
      {"007", 7},  // leading zeros are decimal, not octal
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
      // Not integers.
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x8000000000000000", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"-0x", std::nullopt},
      {"0x-1", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {"0xfg", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"1_000", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // a full-width digit
  };
  for (const Case& c : cases) {
    // The quotes make white space and the empty text visible in a failure message.
    EXPECT_EQ(ParseFormInteger(c.text), c.want) << "\"" << c.text << "\"";
  }
}

TEST(FormIntegerTest, RangeOfAField) {
  EXPECT_EQ(ParseFormIntegerIn("65535", 0, 65535), 65535);
  EXPECT_EQ(ParseFormIntegerIn("65536", 0, 65535), std::nullopt);
  EXPECT_EQ(ParseFormIntegerIn("-1", 0, 65535), std::nullopt);
  // 0x10000 is 65536, one above the range: it parses and the bound refuses it, while "x" below
  // already fails to parse.
  EXPECT_EQ(ParseFormIntegerIn("0x10000", 0, 65535), std::nullopt);
  EXPECT_EQ(ParseFormIntegerIn("x", 0, 65535), std::nullopt);
}

}  // namespace
}  // namespace corvane::common
