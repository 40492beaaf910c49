#include "ui/app/server/json/json_text_aids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::json {
namespace {

// Texts with the cursor written as "^".
struct Marked {
  std::string text;
  size_t cursor;
};

Marked Unmark(const std::string& marked) {
  size_t at = marked.find('^');
  EXPECT_NE(at, std::string::npos) << marked;
  std::string text = marked;
  text.erase(at, 1);
  return {text, at};
}

std::string Mark(const TextEdit& e) {
  std::string out = e.text;
  out.insert(e.cursor, "^");
  return out;
}

struct AidCase {
  const char* what;
  AidKey key;
  std::string before;
  std::string after;
};

void RunCases(const std::vector<AidCase>& cases) {
  for (const AidCase& c : cases) {
    Marked m = Unmark(c.before);
    auto edit = JsonTextAids::Apply(c.key, m.text, m.cursor);
    ASSERT_TRUE(edit.has_value()) << c.what;
    EXPECT_EQ(Mark(*edit), c.after) << c.what;
  }
}

TEST(JsonTextAids, ClosersStepOverTheirOwnCharacter) {
  RunCases({
      {"} before }", AidKey::kCloseBrace, "{^}", "{}^"},
      {"} elsewhere", AidKey::kCloseBrace, "{a^", "{a}^"},
      {"} at the end", AidKey::kCloseBrace, "^", "}^"},
      {"} before ]", AidKey::kCloseBrace, "[^]", "[}^]"},
      {"] before ]", AidKey::kCloseBracket, "[1^]", "[1]^"},
      {"] elsewhere", AidKey::kCloseBracket, "[1^ ]", "[1]^ ]"},
  });
}

TEST(JsonTextAids, OpenersInsertTheirPair) {
  RunCases({
      {"[ in empty text", AidKey::kOpenBracket, "^", "[^]"},
      {"{ in a line", AidKey::kOpenBrace, "\"a\": ^,", "\"a\": {^},"},
      // Right before its own closer the pair still goes in, so the character is typed.
      {"{ before }", AidKey::kOpenBrace, "{^}", "{{^}}"},
      {"[ before ]", AidKey::kOpenBracket, "[^]", "[[^]]"},
  });
}

TEST(JsonTextAids, QuotationMarks) {
  RunCases({
      {"no string open", AidKey::kQuote, "{^}", "{\"^\"}"},
      {"inside an open string", AidKey::kQuote, "{\"ab^", "{\"ab\"^"},
      {"before a quotation mark", AidKey::kQuote, "{\"ab^\"}", "{\"ab\"^}"},
      {"escaped mark not counted", AidKey::kQuote, "{\"a\\\"b^", "{\"a\\\"b\"^"},
      {"escaped backslash counts the mark after it", AidKey::kQuote, "{\"a\\\\\": ^",
       "{\"a\\\\\": \"^\""},
  });
}

TEST(JsonTextAids, NewLines) {
  RunCases({
      {"after { with a comma before", AidKey::kEnter, "{\n  \"a\": 1,\n  \"b\": {^",
       "{\n  \"a\": 1,\n  \"b\": {\n    ^"},
      // Case 1 comes before case 2: between the braces of the first member, no comma before.
      {"between braces of the first member", AidKey::kEnter, "{\n  \"a\": {^}\n}",
       "{\n  \"a\": {\n^}\n}"},
      {"after an element line ending with a comma", AidKey::kEnter, "{\"l\": [\n    1,^\n  2]}",
       "{\"l\": [\n    1,\n    ^\n  2]}"},
      {"after { alone", AidKey::kEnter, "{^", "{\n  ^"},
      {"before a closer after a comma", AidKey::kEnter, "{\n  \"a\": 1,\n  \"b\": 2^}",
       "{\n  \"a\": 1,\n  \"b\": 2\n^}"},
      {"after a colon", AidKey::kEnter, "  \"a\":^", "  \"a\":\n    ^"},
      {"plain text", AidKey::kEnter, "  ab^", "  ab\n  ^"},
      {"after a comma", AidKey::kEnter, "  1,^ x", "  1,\n  ^ x"},
      // Inside an array, not after a comma: the holding array's bracket line plus 2.
      {"inside an array", AidKey::kEnter, "{\n  \"l\": [\n      [1, 2]^ 3",
       "{\n  \"l\": [\n      [1, 2]\n    ^ 3"},
      {"brackets in strings are not counted", AidKey::kEnter, "  \"[\" ^x", "  \"[\" \n  ^x"},
  });
}

TEST(JsonTextAids, TabAndShiftTab) {
  RunCases({
      {"tab in the middle of a line", AidKey::kTab, "  ab^cd", "  ab    ^cd"},
      {"tab after a comma", AidKey::kTab, "  1,^2", "  1,  ^2"},
      {"tab after a comma and a colon", AidKey::kTab, "  \"a\": 1,^", "  \"a\": 1,    ^"},
      {"tab on a second line", AidKey::kTab, "{\n^}", "{\n  ^}"},
      {"shift+tab removes one space", AidKey::kShiftTab, " a^b", "a^b"},
      {"shift+tab removes two of four", AidKey::kShiftTab, "x\n    a^", "x\n  a^"},
      {"shift+tab without indentation", AidKey::kShiftTab, "a^b", "a^b"},
      {"shift+tab turns tabs to spaces", AidKey::kShiftTab, "\t\t\ta^", " a^"},
  });
}

TEST(JsonTextAids, CursorOutsideTheTextDoesNothing) {
  for (AidKey k : {AidKey::kEnter, AidKey::kTab, AidKey::kShiftTab, AidKey::kQuote,
                   AidKey::kOpenBrace, AidKey::kCloseBracket}) {
    EXPECT_FALSE(JsonTextAids::Apply(k, "ab", 3).has_value());
  }
}

TEST(JsonTextAids, LineInfo) {
  struct Case {
    std::string text;
    size_t offset;
    std::string line;
    size_t start, in_line, index;
  };
  const std::vector<Case> cases = {
      {"", 0, "", 0, 0, 0},         {"ab\ncd", 2, "ab", 0, 2, 0}, {"ab\ncd", 3, "cd", 3, 0, 1},
      {"ab\ncd", 5, "cd", 3, 2, 1}, {"ab\n", 3, "", 3, 0, 1},
  };
  for (const Case& c : cases) {
    LineInfo i = JsonTextAids::GetLineInfo(c.text, c.offset);
    EXPECT_EQ(i.line, c.line);
    EXPECT_EQ(i.line_start, c.start);
    EXPECT_EQ(i.cursor_in_line, c.in_line);
    EXPECT_EQ(i.line_index, c.index);
  }
}

TEST(JsonTextAids, ContextCountsOutsideStringsOnly) {
  Marked m = Unmark("{\"a{[\": [1, {\"b\": 2}^ ]");
  JsonContext c = JsonTextAids::AnalyzeJsonContext(m.text, m.cursor);
  EXPECT_EQ(c.brace_level, 1);
  EXPECT_EQ(c.bracket_level, 1);
  EXPECT_TRUE(c.is_after_colon);
  EXPECT_TRUE(c.is_after_comma);
  EXPECT_TRUE(c.is_after_opening_brace);
  EXPECT_TRUE(c.is_after_opening_bracket);
  EXPECT_TRUE(c.is_before_closing_bracket);
  EXPECT_FALSE(c.is_before_closing_brace);
  EXPECT_FALSE(c.is_inside_string);

  Marked unbalanced = Unmark("]]}^ \"}\" x");
  JsonContext u = JsonTextAids::AnalyzeJsonContext(unbalanced.text, unbalanced.cursor);
  EXPECT_EQ(u.bracket_level, -2);
  EXPECT_EQ(u.brace_level, -1);
  // The forward scan passes over the string and stops at x.
  EXPECT_FALSE(u.is_before_closing_brace);
}

TEST(JsonTextAids, UpdateTextAtLine) {
  EXPECT_EQ(JsonTextAids::UpdateTextAtLine("a\nb\nc", 1, "X"), "a\nX\nc");
  EXPECT_EQ(JsonTextAids::UpdateTextAtLine("a\nb", 5, "X"), "a\nb");
  EXPECT_EQ(JsonTextAids::UpdateTextAtLine("a\n", 1, "X"), "a\nX");
}

}  // namespace
}  // namespace corvane::json
