#include "ui/common/utils.h"

#include "ui/common/layout.h"
#include "ui/common/notices.h"
#include "ui/common/snowflake_id.h"
#include "ui/common/validators.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace corvane::common {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kEpochUs = SnowflakeId::kEpochMs * 1000;

TEST(SnowflakeIdTest, The4097thIdentifierInOneMillisecondWaitsForTheNext) {
  // A scripted clock: it stays in millisecond 5 for the first 4096 identifiers and the reads that
  // follow, then moves on.
  int reads = 0;
  int64_t now_us = kEpochUs + 5000 + 999;
  SnowflakeId gen(7, [&] {
    ++reads;
    if (reads > 4096 + 3) now_us = kEpochUs + 6000;
    return now_us;
  });
  int64_t prev = 0;
  for (int i = 0; i < 4096; ++i) {
    auto id = gen.generate();
    ASSERT_TRUE(id);
    EXPECT_GT(*id, prev);
    EXPECT_EQ(*id >> 22, 5);
    EXPECT_EQ((*id >> 12) & 0x3FF, 7);
    EXPECT_EQ(*id & 0xFFF, i);
    prev = *id;
  }
  auto next = gen.generate();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next >> 22, 6);
  EXPECT_EQ(*next & 0xFFF, 0);
  EXPECT_GT(*next, prev);
  EXPECT_EQ(reads, 4096 + 4);  // it read the clock until the millisecond changed
}

TEST(SnowflakeIdTest, ClockMovedBackwardsLeavesTheStateAlone) {
  int64_t now_us = kEpochUs + 10'000;
  SnowflakeId gen(1022, [&] { return now_us; });
  auto a = gen.generate();
  ASSERT_TRUE(a);
  EXPECT_GT(*a, 0);
  now_us -= 1000;
  auto back = gen.generate();
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Message(), "Clock moved backwards");
  now_us += 1000;
  auto b = gen.generate();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, *a + 1);  // the sequence went on where it was
  EXPECT_EQ((*b >> 12) & 0x3FF, 1022);
}

TEST(SnowflakeIdTest, RealClockIdentifiersIncrease) {
  SnowflakeId gen(3);
  int64_t prev = 0;
  for (int i = 0; i < 10000; ++i) {
    auto id = gen.generate();
    ASSERT_TRUE(id);
    ASSERT_GT(*id, prev);
    prev = *id;
  }
}

TEST(UtilsTest, DecodeBase64) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", "hello"},  // padding added
      {"aGk", "hi"},
      {"aGk=", "hi"},
      {"", ""},
      {"-_8", std::string("\xfb\xff", 2)},  // URL-safe alphabet
      {"+/8=", std::string("\xfb\xff", 2)},
      {"/w", std::string("\xff", 1)},  // a byte above 127 stays one char
      {"aGVsbG8x2", std::nullopt},     // one character over
      {"aG=k", std::nullopt},
      {"aGk*", std::nullopt},
      {"aGVsbG8===", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = decodeBase64(text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(*got, *want);
    }
  }
}

TEST(UtilsTest, StableMoveToFront) {
  std::vector<int> v = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(stableMoveToFront(v, [](int x) { return x % 2 == 0; }),
            (std::vector<int>{2, 4, 6, 1, 3, 5}));
  EXPECT_EQ(stableMoveToFront(std::vector<int>{}, [](int) { return true; }), std::vector<int>{});
}

TEST(UtilsTest, RootDomain) {
  EXPECT_EQ(getRootDomain("name.tld"), "name.tld");
  EXPECT_EQ(getRootDomain("a.b.name.tld"), "name.tld");
  EXPECT_EQ(getRootDomain("www.name.tld"), "name.tld");
  EXPECT_EQ(getRootDomain("localhost"), "localhost");
}

TEST(UtilsTest, RealisticDomainsHaveTheirShape) {
  const std::regex shape("^[a-z]+(-?[a-z]+|[0-9]{1,3})\\.com$");
  for (int i = 0; i < 300; ++i) {
    const std::string d = generateRealisticDomain();
    EXPECT_TRUE(std::regex_match(d, shape)) << d;
    EXPECT_TRUE(isDomain(d)) << d;
  }
}

TEST(UtilsTest, UniqueNumbers) {
  for (int round = 0; round < 200; ++round) {
    const auto v = generateUniqueNumbers();
    ASSERT_EQ(v.size(), 10u);
    EXPECT_EQ(std::set<int>(v.begin(), v.end()).size(), 10u);
    for (int n : v) {
      EXPECT_GE(n, 10000);
      EXPECT_LE(n, 49152);
    }
  }
}

TEST(UtilsTest, ValidEmailMatchesItsPattern) {
  const std::regex pattern{std::string(emailRegExp)};
  const std::vector<std::string> samples = {"a@b.co",
                                            "first.last+tag@mail.example.org",
                                            "a@b.c",
                                            "a@.co",
                                            "@b.co",
                                            "a@b",
                                            "a@b.c1",
                                            "a b@c.de",
                                            "a@@b.de",
                                            "a@b..de",
                                            "A%_-@B-1.DE",
                                            "a@b.co.",
                                            "a@b.c-o",
                                            "a@-.de",
                                            "",
                                            "@",
                                            "ä@b.de",
                                            "a@b.dE"};
  for (const auto& s : samples) EXPECT_EQ(validEmail(s), std::regex_match(s, pattern)) << s;
  // Exhaustive over a small alphabet with every class the pattern tells apart.
  const std::string alphabet = "a1.@-";
  std::string s;
  std::function<void(size_t)> walk = [&](size_t len) {
    if (s.size() == len) {
      ASSERT_EQ(validEmail(s), std::regex_match(s, pattern)) << s;
      return;
    }
    for (char c : alphabet) {
      s.push_back(c);
      walk(len);
      s.pop_back();
    }
  };
  for (size_t len = 0; len <= 7; ++len) walk(len);
}

TEST(UtilsTest, CountryFromLocale) {
  EXPECT_EQ(getUserCountryFromLocale(l10n::ParseLocale("de_DE.UTF-8")), "DE");
  EXPECT_EQ(getUserCountryFromLocale(l10n::ParseLocale("my_BU")), "MM");
  EXPECT_EQ(getUserCountryFromLocale(l10n::ParseLocale("fr_FX")), "FR");
  EXPECT_EQ(getUserCountryFromLocale(l10n::ParseLocale("sw_ZR")), "CD");
  EXPECT_EQ(getUserCountryFromLocale(l10n::ParseLocale("en")), "Unknown");
  EXPECT_EQ(getUserCountryFromLocale(l10n::ParseLocale("C")), "Unknown");
}

TEST(UtilsTest, VersionNewerThan) {
  struct Case {
    std::string a, b;
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {"1.10.0", "1.9.9", true},    {"1.2", "1.2.5", false},       {"2.0.0", "1.99.99", true},
      {"1.0.0", "1.0.0", false},    {"1.2.1", "1.2", true},  // b's missing component counts as 0
      {"1.2.0", "1.2", false},      {"0.9", "1.0", false},         {"1.0.1", "1.0.0", true},
      {"1.a", "1.0", std::nullopt}, {"1..2", "1.0", std::nullopt}, {"", "1", std::nullopt},
      {"1.0", "1.x", std::nullopt}, {"-1", "0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    auto got = versionNewerThan(c.a, c.b);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_EQ(versionNewerThan("1.1.2"), true);
  EXPECT_EQ(versionNewerThan("1.1.1"), false);
  EXPECT_EQ(versionNewerThan("1.1"), false);
}

TEST(UtilsTest, FormatDuration) {
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  const auto& ru = l10n::AppLocalizations::Of(l10n::Language::ru);
  const auto& zh = l10n::AppLocalizations::Of(l10n::Language::zh);
  EXPECT_EQ(formatDuration(en, 90min), "1 hours 30 minutes");
  EXPECT_EQ(formatDuration(en, 59s), "59 seconds");
  EXPECT_EQ(formatDuration(en, 0s), "0 seconds");
  EXPECT_EQ(formatDuration(en, 60s), "1 minutes");
  EXPECT_EQ(formatDuration(en, 26h + 5min), "1 days 2 hours");
  EXPECT_EQ(formatDuration(ru, 90min), "1 ч. 30 мин.");
  EXPECT_EQ(formatDuration(zh, 50h), "2 天 2 小时");
  EXPECT_EQ(ViewTypeToString(ViewType::dual), "ViewType.dual");
}

TEST(LayoutTest, WidthClasses) {
  struct Case {
    double w;
    bool compact, medium, expanded, large, super_large;
  };
  const std::vector<Case> cases = {
      {0, true, false, false, false, false},    {599.5, true, false, false, false, false},
      {600, false, true, false, false, false},  {839, false, true, false, false, false},
      {840, false, false, true, false, false},  {1199, false, false, true, false, false},
      {1200, false, false, false, true, false}, {1599, false, false, false, true, false},
      {1600, false, false, false, false, true}, {4000, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    EXPECT_EQ(LayoutUtils::isCompact(c.w), c.compact);
    EXPECT_EQ(LayoutUtils::isMedium(c.w), c.medium);
    EXPECT_EQ(LayoutUtils::isExpanded(c.w), c.expanded);
    EXPECT_EQ(LayoutUtils::isLarge(c.w), c.large);
    EXPECT_EQ(LayoutUtils::isSuperLarge(c.w), c.super_large);
    EXPECT_EQ(fullScreenLayout(c.w), c.compact);
  }
  MyLayout layout;
  EXPECT_TRUE(layout.fullScreen());  // not measured yet
  layout.setFields(1280, 720);
  EXPECT_FALSE(layout.fullScreen());
  layout.setFields(599, 720);
  EXPECT_TRUE(layout.fullScreen());
}

TEST(NoticesTest, NothingIsShownWhileNothingIsMounted) {
  RootNotices notices;
  notices.snack("early");
  notices.fatalMessageDialog("early");
  EXPECT_EQ(notices.rootLocalizations(), nullptr);
  RecordingNoticeHost host;
  notices.MountMessageArea(&host);
  notices.snack(std::nullopt);  // no text: nothing
  notices.snack("saved");
  notices.snack("Failed to start: x", 60s);
  notices.fatalMessageDialog("not yet");  // the navigator is not mounted
  notices.MountNavigator(&host, &l10n::AppLocalizations::Of(l10n::Language::ru));
  notices.fatalMessageDialog("broken");
  ASSERT_EQ(host.snacks.size(), 2u);
  EXPECT_EQ(host.snacks[0].message, "saved");
  EXPECT_EQ(host.snacks[0].duration, 4s);
  EXPECT_EQ(host.snacks[1].duration, 60s);
  EXPECT_EQ(host.fatals, std::vector<std::string>{"broken"});
  ASSERT_NE(notices.rootLocalizations(), nullptr);
  EXPECT_EQ(notices.rootLocalizations()->localeName(), "ru");
  notices.MountNavigator(nullptr, nullptr);
  notices.MountMessageArea(nullptr);
  notices.snack("late");
  EXPECT_EQ(host.snacks.size(), 2u);
  EXPECT_EQ(notices.rootLocalizations(), nullptr);
}

}  // namespace
}  // namespace corvane::common
