#include "ui/app/server/json/json_path.h"
#include "ui/app/server/json/json_rules.h"
#include "ui/app/server/json/json_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::json {
namespace {

Value Doc(const std::string& text) {
  auto v = Decode(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? *v : Value();
}

// --- decoding and writing ---

TEST(JsonDecode, IntegersKeepEveryDigit) {
  const std::vector<std::string> texts = {
      R"({"a":9223372036854775807})", R"({"a":-9223372036854775808})",
      R"({"a":1234567890123456789})",
      R"({"a":9007199254740993})",  // not representable as a double
  };
  for (const std::string& text : texts) {
    Value v = Doc(text);
    EXPECT_EQ(KindOf(v["a"]), Kind::kInteger) << text;
    EXPECT_EQ(CompactJson(v), text);
  }
}

TEST(JsonDecode, RefusesWhatWouldLoseOrCrash) {
  struct Case {
    std::string text;
    std::string description_part;
  };
  const std::vector<Case> cases = {
      {R"({"a":9223372036854775808})", "does not fit 64 bits"},
      {R"({"a":-9223372036854775809})", "does not fit 64 bits"},
      {R"({"a":123456789012345678901234567890})", "does not fit 64 bits"},
      {R"({"a":1,"a":2})", "duplicate key \"a\""},
      {R"({"a":1)", "parse error"},
      {"{\"a\":\"\xff\"}", "parse error"},
      {"", "parse error"},
      {std::string(600, '[') + std::string(600, ']'), "nesting deeper than 512"},
  };
  for (const Case& c : cases) {
    auto v = Decode(c.text);
    ASSERT_FALSE(v.has_value()) << c.text.substr(0, 40);
    EXPECT_NE(v.error().find(c.description_part), std::string::npos) << v.error();
    EXPECT_EQ(v.error().find("[json.exception"), std::string::npos) << v.error();
  }
}

TEST(JsonDecode, DocumentMustBeAnObject) {
  EXPECT_TRUE(DecodeObject("{}").has_value());
  auto a = DecodeObject("[1]");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "the top-level value is not an object");
}

TEST(JsonFormat, TwoSpacesEmptyContainersInlineRealsWithFraction) {
  Value v = Doc(R"({"b":1.0,"a":{},"l":[],"n":null,"s":"x\"y","i":[1,2.5e3]})");
  EXPECT_EQ(FormatJson(v),
            "{\n"
            "  \"b\": 1.0,\n"
            "  \"a\": {},\n"
            "  \"l\": [],\n"
            "  \"n\": null,\n"
            "  \"s\": \"x\\\"y\",\n"
            "  \"i\": [\n"
            "    1,\n"
            "    2500.0\n"
            "  ]\n"
            "}");
  EXPECT_EQ(CompactJson(v), R"({"b":1.0,"a":{},"l":[],"n":null,"s":"x\"y","i":[1,2500.0]})");
}

TEST(JsonFormat, RealsAsTheShortestTextThatReadsBack) {
  struct Case {
    double d;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {42.605802386903036, "42.60580238690304"},
      {0.1, "0.1"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {123456789012345.6, "123456789012345.6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {2.5e300, "2.5e+300"},
      {-1234.5, "-1234.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatReal(c.d), c.text);
    auto back = Decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->get<double>(), c.d) << c.text;
  }
}

TEST(JsonDisplay, TextsOfScalars) {
  struct Case {
    Value v;
    std::string display, editable;
  };
  const std::vector<Case> cases = {
      {Value(nullptr), "null", "null"}, {Value("yes"), "\"yes\"", "yes"},
      {Value(int64_t{7}), "7", "7"},    {Value(1.0), "1.0", "1.0"},
      {Value(true), "true", "true"},    {Value(false), "false", "false"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayText(c.v), c.display);
    EXPECT_EQ(EditableText(c.v), c.editable);
  }
}

// --- paths ---

TEST(JsonPath, StringsSegmentsAndDisplayNames) {
  struct Case {
    Segments segments;
    std::string path, display;
  };
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{std::string("port")}, "port", "port"},
      {{std::string("a"), int64_t{0}, int64_t{1}}, "a[0][1]", "1"},
      {{std::string("servers"), int64_t{2}, std::string("port")}, "servers[2].port", "port"},
      {{std::string("a"), std::string("b")}, "a.b", "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathString(c.segments), c.path);
    EXPECT_EQ(ParsePath(c.path), c.segments) << c.path;
    EXPECT_EQ(DisplayName(c.path), c.display) << c.path;
    EXPECT_EQ(DisplayName(c.segments), c.display) << c.path;
  }
}

TEST(JsonPath, ParsingSkipsWhatIsNotAStep) {
  EXPECT_EQ(ParsePath("..a..b"), (Segments{std::string("a"), std::string("b")}));
  EXPECT_EQ(ParsePath("a[x][2]"), (Segments{std::string("a"), int64_t{2}}));
  EXPECT_EQ(ParsePath("[3]"), (Segments{int64_t{3}}));
}

TEST(JsonPath, WalkStopsOnEveryMismatch) {
  Value v = Doc(R"({"a":[{"b":1}],"s":"x"})");
  EXPECT_EQ(GetValueAtPath(v, {}), v);
  EXPECT_EQ(GetValueAtPath(v, {std::string("a"), int64_t{0}, std::string("b")}), Value(1));
  const std::vector<Segments> missing = {
      {std::string("nope")},           {std::string("a"), int64_t{1}},
      {std::string("a"), int64_t{-1}}, {std::string("a"), std::string("0")},
      {std::string("s"), int64_t{0}},
  };
  for (const Segments& s : missing) {
    EXPECT_EQ(Find(v, s), nullptr) << PathString(s);
    EXPECT_TRUE(GetValueAtPath(v, s).is_null());
    Value before = v;
    EXPECT_FALSE(UpdateValueAtPath(v, s, Value(5)));
    EXPECT_FALSE(RenameKeyAtPath(v, s, "z"));
    EXPECT_EQ(RemoveAtPath(v, s), Removed::kNothing);
    EXPECT_EQ(v, before);
  }
}

TEST(JsonPath, ReplaceKeepsPlaceRenameMovesToEnd) {
  Value v = Doc(R"({"a":1,"c":2,"d":3})");
  ASSERT_TRUE(UpdateValueAtPath(v, {std::string("a")}, Value(10)));
  EXPECT_EQ(CompactJson(v), R"({"a":10,"c":2,"d":3})");
  ASSERT_TRUE(RenameKeyAtPath(v, {std::string("a")}, "b"));
  EXPECT_EQ(CompactJson(v), R"({"c":2,"d":3,"b":10})");
  // An element has no key to rename.
  Value arr = Doc(R"({"l":[1,2]})");
  EXPECT_FALSE(RenameKeyAtPath(arr, {std::string("l"), int64_t{0}}, "x"));
}

TEST(JsonPath, RemovalShiftsLaterElementsDown) {
  Value v = Doc(R"({"l":["x","y","z"],"m":1})");
  EXPECT_EQ(RemoveAtPath(v, {std::string("l"), int64_t{0}}), Removed::kElement);
  EXPECT_EQ(GetValueAtPath(v, {std::string("l"), int64_t{0}}), Value("y"));
  EXPECT_EQ(GetValueAtPath(v, {std::string("l"), int64_t{1}}), Value("z"));
  EXPECT_EQ(RemoveAtPath(v, {std::string("m")}), Removed::kMember);
  EXPECT_EQ(CompactJson(v), R"({"l":["y","z"]})");
}

TEST(JsonPath, AddGoesToTheEndOfItsKindOnly) {
  Value v = Doc(R"({"o":{"a":1},"l":[1]})");
  EXPECT_TRUE(AddItemToPath(v, {std::string("o")}, ContainerKind::kObject, "b", Value(2)));
  EXPECT_TRUE(AddItemToPath(v, {std::string("l")}, ContainerKind::kArray, "", Value(3)));
  EXPECT_FALSE(AddItemToPath(v, {std::string("l")}, ContainerKind::kObject, "k", Value(3)));
  EXPECT_FALSE(AddItemToPath(v, {std::string("o")}, ContainerKind::kArray, "", Value(3)));
  EXPECT_TRUE(AddItemToPath(v, {}, ContainerKind::kObject, "root", Value(nullptr)));
  EXPECT_EQ(CompactJson(v), R"({"o":{"a":1,"b":2},"l":[1,3],"root":null})");
}

// Keys that look like path steps are reached by their segments and touch no other node.
TEST(JsonPath, KeysHoldingPathCharactersChangeOnlyThemselves) {
  Value v = Doc(R"({"":1,"a.b":2,"a":{"b":3},"x[0]":4,"x":[5]})");
  ASSERT_TRUE(UpdateValueAtPath(v, {std::string("a.b")}, Value(20)));
  ASSERT_TRUE(UpdateValueAtPath(v, {std::string("")}, Value(10)));
  EXPECT_EQ(RemoveAtPath(v, {std::string("x[0]")}), Removed::kMember);
  EXPECT_EQ(CompactJson(v), R"({"":10,"a.b":20,"a":{"b":3},"x":[5]})");
  EXPECT_EQ(DisplayName(Segments{std::string("a.b")}), "a.b");
}

TEST(JsonPath, SuggestedKeyIsTheFirstFree) {
  struct Case {
    std::string container;
    std::string key;
  };
  const std::vector<Case> cases = {
      {R"({})", "property1"},
      {R"({"property1":1,"property3":3})", "property2"},
      {R"({"property1":1,"property2":2})", "property3"},
      {R"([1])", "property1"},
  };
  for (const Case& c : cases) EXPECT_EQ(SuggestedKey(Doc(c.container)), c.key) << c.container;
}

// --- conversions ---

TEST(JsonRules, EditRule) {
  struct Case {
    std::string typed;
    Value current;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"TRUE", Value("yes"), Value(true)},
      {"\"true\"", Value(false), Value("true")},
      {"  nUlL ", Value("x"), Value(nullptr)},
      {"False", Value(int64_t{3}), Value(false)},
      {"\"", Value("x"), Value("\"")},
      {"42", Value("x"), Value("42")},
      {"42", Value(true), Value("42")},
      {"42", Value(nullptr), Value("42")},
      {"8081", Value(int64_t{8080}), Value(int64_t{8081})},
      {"-9223372036854775808", Value(int64_t{1}), Value(INT64_MIN)},
      {"7.5", Value(int64_t{5}), Value(7.5)},
      {"2", Value(0.5), Value(2.0)},
      {"1e3", Value(int64_t{5}), Value(1000.0)},
      // Beyond 64 bits without a fraction is no number text: kept as typed, no digit lost.
      {"9223372036854775808", Value(int64_t{1}), Value("9223372036854775808")},
      {"NaN", Value(1.5), Value("NaN")},
      {"Infinity", Value(int64_t{1}), Value("Infinity")},
      {"1e999", Value(1.5), Value("1e999")},
      {"abc", Value(int64_t{1}), Value("abc")},
      {"\"quoted\"", Value("x"), Value("quoted")},
  };
  for (const Case& c : cases) {
    Value got = ParseValue(c.typed, c.current);
    EXPECT_EQ(got, c.expected) << c.typed;
    EXPECT_EQ(KindOf(got), KindOf(c.expected)) << c.typed;
  }
}

TEST(JsonRules, ObjectRule) {
  struct Case {
    std::string text;
    std::string expected;  // compact JSON of the value, or "!message"
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"null", "null"},
      {"TRUE", "true"},
      {"8080", "8080"},
      {"2.5", "2.5"},
      {"[1, 2", R"("[1, 2")"},
      {"[1, 2]", "[1,2]"},
      {"[1, 2,]", "!Invalid array format"},
      {"{\"a\": 1}", R"({"a":1})"},
      {"{a: 1}", "!Invalid object format"},
      {"\"x\"", R"("\"x\"")"},
      {"NaN", R"("NaN")"},
      {"Infinity", R"("Infinity")"},
  };
  for (const Case& c : cases) {
    auto got = ParseObjectValue(c.text);
    if (c.expected[0] == '!') {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(CompactJson(*got), c.expected) << c.text;
    }
  }
}

TEST(JsonRules, ArrayRule) {
  struct Case {
    std::string array;
    std::string text;
    std::string expected;  // compact JSON of the value, or "!message"
  };
  const std::vector<Case> cases = {
      {"[]", "[1]", R"("[1]")"},
      {"[]", "true", "true"},
      {"[]", "7", "7"},
      {"[]", "0.5", "0.5"},
      {"[]", "NULL", "null"},
      {"[]", "{}", R"("{}")"},
      {"[1]", "3.5", "!Expected integer value"},
      {"[1]", "4", "4"},
      {"[0.5]", "2", "2.0"},
      {"[0.5]", "x", "!Expected number value"},
      {"[true]", "FALSE", "false"},
      {"[true]", "1", "!Expected boolean value (true/false)"},
      {R"(["a"])", "12", R"("12")"},
      {"[null]", "12", R"("12")"},
      {"[[1]]", "[2, 3]", "[2,3]"},
      {"[[1]]", "[2,", "!Expected array format [item1, item2, ...]"},
      {"[[1]]", "[2,]", "!Invalid array format"},
      {R"([{"a":1}])", R"({"b":2})", R"({"b":2})"},
      {R"([{"a":1}])", "b", "!Expected object format {key: value}"},
      {R"([{"a":1}])", "{b}", "!Invalid object format"},
  };
  for (const Case& c : cases) {
    auto got = ParseArrayValue(c.text, Doc(c.array));
    if (c.expected[0] == '!') {
      ASSERT_FALSE(got.has_value()) << c.array << " + " << c.text;
      EXPECT_EQ(got.error(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << c.array << " + " << c.text << ": " << got.error();
      EXPECT_EQ(CompactJson(*got), c.expected) << c.array << " + " << c.text;
    }
  }
}

TEST(JsonRules, NumberTexts) {
  EXPECT_EQ(IntegerText("-0"), 0);
  EXPECT_EQ(IntegerText("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(IntegerText("9223372036854775808"), std::nullopt);
  EXPECT_EQ(IntegerText("+1"), std::nullopt);
  EXPECT_EQ(IntegerText("-"), std::nullopt);
  EXPECT_EQ(NumberText(".5"), 0.5);
  EXPECT_EQ(NumberText("5."), 5.0);
  EXPECT_EQ(NumberText("1E-2"), 0.01);
  EXPECT_EQ(NumberText("1e"), std::nullopt);
  EXPECT_EQ(NumberText("."), std::nullopt);
  EXPECT_EQ(NumberText("0x10"), std::nullopt);
}

}  // namespace
}  // namespace corvane::json
