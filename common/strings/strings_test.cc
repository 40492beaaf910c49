/*
 * Checks the text helpers against literal expected results. The first test takes ToString through
 * its branches, using two small local types for the member-function and output-operator cases; the
 * next covers Concat, which joins what ToString gives. The others run tables of inputs, with
 * SCOPED_TRACE naming the row in a failure message. Invalid UTF-8 is spelled out byte by byte, so
 * the expected escapes or replacement characters can be counted from the input.
 */
#include "common/strings/strings.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quarl::strings {
namespace {

struct Described {
  std::string String() const { return "described"; }
};
struct Streamed {
  int x;
};
// Found by argument-dependent lookup when ToString is instantiated, so it has to live in the same
// namespace as Streamed.
std::ostream& operator<<(std::ostream& os, const Streamed& s) { return os << "streamed " << s.x; }

TEST(Strings, ToString) {
  std::string s = "text";
  const char* null_text = nullptr;
  int n = 5;
  int* null_int = nullptr;
  std::optional<int> none;
  EXPECT_EQ(ToString(s), "text");
  EXPECT_EQ(ToString("lit"), "lit");
  EXPECT_EQ(ToString(std::string_view("sv")), "sv");
  EXPECT_EQ(ToString(null_text), "");
  EXPECT_EQ(ToString(nullptr), "");
  EXPECT_EQ(ToString(errors::New("boom")), "boom");
  EXPECT_EQ(ToString(Error()), "");
  EXPECT_EQ(ToString(true), "true");
  EXPECT_EQ(ToString(42), "42");
  EXPECT_EQ(ToString(-1.5), "-1.5");
  // A non-null pointer is followed, so this gives the value of n and not an address.
  EXPECT_EQ(ToString(&n), "5");
  EXPECT_EQ(ToString(null_int), "");
  EXPECT_EQ(ToString(none), "");
  EXPECT_EQ(ToString(std::optional<int>(3)), "3");
  EXPECT_EQ(ToString(std::make_shared<Described>()), "described");
  EXPECT_EQ(ToString(std::shared_ptr<Described>()), "");
  EXPECT_EQ(ToString(Described{}), "described");
  EXPECT_EQ(ToString(Streamed{7}), "streamed 7");
}

TEST(Strings, Concat) {
  EXPECT_EQ(Concat("failed to dial ", 3, " times: ", errors::New("refused")),
            "failed to dial 3 times: refused");
  EXPECT_EQ(Concat(), "");
}

// In the row with 63 letters and a two-byte character, 63 + 2 exceeds 64, so the character is left
// out whole. The megabyte of NULs yields 64 escapes of four characters and three dots, 259 in all.
TEST(Strings, Excerpt) {
  const std::string a64(64, 'a');
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"empty", "", 64, ""},
      {"short text unchanged", "host:443", 64, "host:443"},
      {"exactly the limit", a64, 64, a64},
      {"one byte over", a64 + "b", 64, a64 + "..."},
      {"control characters", "a\nb\t\x7f", 64, "a\\x0ab\\x09\\x7f"},
      {"bytes that are not UTF-8", "\xff\xc3(", 64, "\\xff\\xc3("},
      {"UTF-8 kept", "gr\xc3\xbc\xc3\x9f \xe4\xbb\xa3\xe7\x90\x86", 64,
       "gr\xc3\xbc\xc3\x9f \xe4\xbb\xa3\xe7\x90\x86"},
      {"surrogate is not UTF-8", "\xed\xa0\x80", 64, "\\xed\\xa0\\x80"},
      {"never cut inside a sequence", std::string(63, 'a').append("\xc3\xa9"), 64,
       std::string(63, 'a').append("...")},
      {"an escaped byte counts once", "\x01\x02\x03", 2, "\\x01\\x02..."},
      {"limit 0", "x", 0, "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Excerpt(c.in, c.max), c.want);
  }
  // A megabyte of input gives a short text.
  EXPECT_EQ(Excerpt(std::string(1 << 20, '\0')).size(), 64 * 4 + 3);
}

// What the shared check takes as UTF-8, and what the repair makes of the rest: every byte that
// starts no sequence becomes one U+FFFD, the sequences around it kept.
TEST(Strings, ValidUtf8) {
  const std::string r = "\xef\xbf\xbd";
  // A broken sequence costs one U+FFFD per byte, not one in total: E8 8A lacks its third byte, so
  // E8 fails, then 8A fails alone as a continuation byte.
  struct Case {
    const char* name;
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"empty", "", true, ""},
      {"ASCII with a NUL", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"two, three and four bytes", "\xc3\xa9\xe8\x8a\x82\xf0\x9f\x9a\x80", true,
       "\xc3\xa9\xe8\x8a\x82\xf0\x9f\x9a\x80"},
      {"last code point", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
      {"a lone continuation byte", "a\x80", false, "a" + r},
      {"a lead byte cut short", "\xc3(", false, r + "("},
      {"cut short at the end", "a\xe8\x8a", false, "a" + r + r},
      {"overlong", "\xc0\xaf", false, r + r},
      {"surrogate", "\xed\xa0\x80", false, r + r + r},
      {"past the last code point", "\xf4\x90\x80\x80", false, r + r + r + r},
      {"0xff", "\xff\xfe", false, r + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUtf8(c.in), c.valid);
    EXPECT_EQ(ToValidUtf8(c.in), c.repaired);
    // Holds because U+FFFD is itself a valid three-byte sequence.
    EXPECT_TRUE(ValidUtf8(ToValidUtf8(c.in)));
  }
}

TEST(QuoteTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The text with a NUL needs an explicit length, because construction from a const char* would
  // stop at it. The literal "\x0f" "2\xc7" is split because a hex escape takes every hex digit
  // that follows and would swallow the 2.
  const Case cases[] = {
      {"empty", "", "\"\""},
      {"plain", "a.test", "\"a.test\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named escapes", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"other control characters", std::string("\x00\x0f\x7f", 3), "\"\\x00\\x0f\\x7f\""},
      // The input that made fmt's "{:?}" abort the process: a sequence cut short at the end.
      {"sequence cut short at the end", "\x0f" "2\xc7", "\"\\x0f2\\xc7\""},
      {"bytes that are not UTF-8", "\xff(", "\"\\xff(\""},
      {"UTF-8 kept", "gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace quarl::strings
