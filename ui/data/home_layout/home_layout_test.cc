#include "ui/data/home_layout/home_layout.h"

#include <gtest/gtest.h>

namespace corvane::home {
namespace {

TEST(HomeLayoutTest, JsonFormRoundTrips) {
  const HomeLayout layout{{{0, {{"status", "speed"}, {"nodes"}}}, {1, {}}, {12, {{}}}}};
  const std::string text = layout.toJson();
  EXPECT_EQ(text, R"({"0":[["status","speed"],["nodes"]],"1":[],"12":[[]]})");
  auto back = HomeLayout::fromJson(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, layout);
  EXPECT_EQ(HomeLayout::fromJson("{}").value(), HomeLayout{});
  EXPECT_EQ(HomeLayout::fromJson(" {\"3\" : [ [\"a\"] ] } ").value(), (HomeLayout{{{3, {{"a"}}}}}));
  // A null column is an empty column, not a damaged layout.
  EXPECT_EQ(HomeLayout::fromJson(R"({"0":null,"1":[["a"]]})").value(),
            (HomeLayout{{{0, {}}, {1, {{"a"}}}}}));
}

TEST(HomeLayoutTest, AnythingElseIsInvalidJson) {
  for (const char* text : {
           "",
           "null",
           "[]",
           "\"{}\"",
           "{",
           R"({"0": [["a"]]} trailing)",
           R"({"a": []})",
           R"({"-1": []})",
           R"({"01": []})",
           R"({"+1": []})",
           R"({"1.0": []})",
           R"({"": []})",
           R"({"99999999999": []})",
           R"({"0": {}})",
           R"({"0": ["status"]})",
           R"({"0": [[1]]})",
           R"({"0": [[null]]})",
       }) {
    auto r = HomeLayout::fromJson(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), "Invalid JSON") << text;
  }
}

TEST(HomeLayoutTest, PresetKeys) {
  EXPECT_EQ(HomeLayoutPresetKey(HomeLayoutPreset::compact), "compact");
  EXPECT_EQ(HomeLayoutPresetKey(HomeLayoutPreset::medium), "medium");
  EXPECT_EQ(HomeLayoutPresetKey(HomeLayoutPreset::large), "large");
}

}  // namespace
}  // namespace corvane::home
