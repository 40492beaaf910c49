/*
 * Checks the settings entries and their holders without a display: the lookup tables, the two-pane
 * selection, the compact push target and the version tap counter. The two-pane tests pair a
 * `LargeSettingCubit` with a real router that has the wide route table, so selection and address
 * can be compared after each step. The screen's rebuild after a route change is played by calling
 * `RebuiltWith` by hand.
 */
#include "ui/app/settings/setting_item.h"

#include "ui/app/router/routes.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace corvane::settings {
namespace {

TEST(SettingItemTest, SegmentsFollowTheListOrderAndMatchTheRouterTable) {
  // This must stop the test on a mismatch, because the loop indexes the router's table with
  // positions taken from `kSettingItems`.
  ASSERT_EQ(std::size(router::kSettingSegments), kSettingItems.size());
  for (size_t i = 0; i < kSettingItems.size(); ++i) {
    EXPECT_EQ(PathSegment(kSettingItems[i]), router::kSettingSegments[i]) << i;
    EXPECT_EQ(FromPathSegment(router::kSettingSegments[i]), kSettingItems[i]) << i;
  }
}

TEST(SettingItemTest, FromPathSegmentIsExact) {
  struct Case {
    const char* segment;
    std::optional<SettingItem> item;
  };
  // The address part is what counts, not the enumerator: "privacy" is found and "privacyPolicy" is
  // not. "Account" and "account " show that neither case nor spaces are forgiven.
  const Case cases[] = {
      {"privacy", SettingItem::privacyPolicy},
      {"privacyPolicy", std::nullopt},
      {"Account", std::nullopt},
      {"account", SettingItem::account},
      {"account ", std::nullopt},
      {"", std::nullopt},
      {"openSourceSoftwareNotice", SettingItem::openSourceSoftwareNotice},
      {"ads", SettingItem::ads},
      {"promotion", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromPathSegment(c.segment), c.item) << '"' << c.segment << '"';
  }
}

TEST(SettingItemTest, OnlyAdvancedHasASubtitleAndOnlyGeneralAndAdvancedKeepAStack) {
  for (SettingItem item : kSettingItems) {
    const bool advanced = item == SettingItem::advanced;
    EXPECT_EQ(SubtitleText(item).has_value(), advanced) << PathSegment(item);
    EXPECT_EQ(KeepsPaneStack(item), advanced || item == SettingItem::general) << PathSegment(item);
  }
  const l10n::AppLocalizations& en = l10n::AppLocalizations::Of(l10n::Language::en);
  EXPECT_EQ(en.Text(*SubtitleText(SettingItem::advanced)), "VPN related settings");
  EXPECT_EQ(en.Text(TitleText(SettingItem::ads)), "Promotion");
  EXPECT_EQ(en.Text(TitleText(SettingItem::privacyPolicy)), "Privacy Policy");
}

TEST(SettingItemTest, TileNamesAreUnique) {
  std::set<std::string> names;
  for (SettingItem item : kSettingItems) names.insert(TileName(item));
  // The set drops duplicates, so two tiles sharing a name would make it smaller than the list.
  EXPECT_EQ(names.size(), kSettingItems.size());
  EXPECT_EQ(TileName(SettingItem::privacyPolicy), "setting-privacy");
}

class LargeSettingTest : public ::testing::Test {
 protected:
  LargeSettingTest() : router_("/home") {
    router_.SetTable(router::LargeScreenRouteConfig([] { return std::string("/home"); }));
  }
  runtime::FakeLoop loop_;
  router::Router router_;
};

TEST_F(LargeSettingTest, OpeningTheSettingsShowsTheAccountSelected) {
  router_.Go("/setting");
  ASSERT_NE(router_.Top(), nullptr);
  EXPECT_EQ(router_.Location(), "/setting/account");
  // "/setting" alone ends at "/setting/account", so the route has a `settingItem` parameter to
  // read; `at` would throw without one.
  LargeSettingCubit cubit(loop_, router_, FromPathSegment(router_.Top()->params.at("settingItem")));
  EXPECT_EQ(cubit.State().selected, SettingItem::account);
}

TEST_F(LargeSettingTest, ATapSelectsFirstThenMovesTheAddress) {
  router_.Go("/setting/account");
  LargeSettingCubit cubit(loop_, router_, SettingItem::account);
  std::vector<std::pair<std::optional<SettingItem>, std::string>> seen;
  // Each state change is stored with the address at that very moment, which makes the order inside
  // `Tap` visible afterwards.
  cubit.Listen(
      [&](const LargeSettingState& s) { seen.emplace_back(s.selected, router_.Location()); });
  cubit.Tap(SettingItem::general);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, SettingItem::general);
  EXPECT_EQ(seen[0].second, "/setting/account");  // the pane switched before the router moved
  EXPECT_EQ(router_.Location(), "/setting/general");

  // The route's rebuild adopts its entry once; a rebuild with the entry it had changes nothing.
  cubit.RebuiltWith(SettingItem::general);
  // The count rises to two although general was already selected: the holder was built with
  // account, so the route's general still differs from that and is adopted. The next rebuild
  // repeats general and is ignored.
  EXPECT_EQ(seen.size(), 2u);
  cubit.RebuiltWith(SettingItem::general);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(cubit.State().selected, SettingItem::general);
  cubit.Tap(SettingItem::privacyPolicy);
  EXPECT_EQ(router_.Location(), "/setting/privacy");
  cubit.RebuiltWith(SettingItem::privacyPolicy);
  EXPECT_EQ(cubit.State().selected, SettingItem::privacyPolicy);
}

TEST_F(LargeSettingTest, TappingTheSelectedEntryGoesToTheSameAddressAgain) {
  router_.Go("/setting/general");
  LargeSettingCubit cubit(loop_, router_, SettingItem::general);
  int changes = 0;
  sigc::connection c = router_.Changed().connect([&] { ++changes; });
  cubit.Tap(SettingItem::general);
  EXPECT_EQ(cubit.State().selected, SettingItem::general);
  EXPECT_EQ(router_.Location(), "/setting/general");
  // A tap on the selected entry must still reach the router; the number of change signals is left
  // open.
  EXPECT_GE(changes, 1);
  c.disconnect();
}

TEST_F(LargeSettingTest, ClosingThePaneStackReturnsToTheAccount) {
  router_.Go("/setting/advanced");
  LargeSettingCubit cubit(loop_, router_, SettingItem::advanced);
  cubit.PaneStackEmptied();
  EXPECT_EQ(router_.Location(), "/setting/account");
}

TEST(CompactSettingTest, ATapPushesTheEntryBelowTheCurrentLocation) {
  struct Case {
    const char* location;
    SettingItem item;
    const char* target;
  };
  // One trailing slash is dropped before the segment is added, so "/setting/" does not give
  // "/setting//general". A query goes too: "/setting?from=tray" becomes "/setting/debugLog".
  const Case cases[] = {
      {"/setting", SettingItem::general, "/setting/general"},
      {"/setting/", SettingItem::general, "/setting/general"},
      {"/setting", SettingItem::privacyPolicy, "/setting/privacy"},
      {"/setting?from=tray", SettingItem::debugLog, "/setting/debugLog"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompactTarget(c.location, c.item), c.target) << c.location;
  }
  router::Router r("/home");
  r.SetTable(router::CompactRouteConfig());
  r.Push("/setting");
  // The entry is pushed above "/setting" and does not replace it, so a single pop leads back to
  // the list.
  r.Push(CompactTarget(r.Location(), SettingItem::privacyPolicy));
  EXPECT_EQ(r.Location(), "/setting/privacy");
  EXPECT_TRUE(r.Pop());
  EXPECT_EQ(r.Location(), "/setting");
}

TEST(VersionTest, TheLineAndTheTenthTap) {
  EXPECT_EQ(VersionText("1.4.2", "87"), "Version: 1.4.2 (87)");
  struct Case {
    int taps;
    int demos;
  };
  // Twelve taps give three calls, because taps 10, 11 and 12 each turn the mode on.
  const Case cases[] = {{0, 0}, {9, 0}, {10, 1}, {12, 3}};
  for (const Case& c : cases) {
    int demos = 0;
    VersionTaps taps([&] { ++demos; });
    for (int i = 0; i < c.taps; ++i) taps.Tap();
    EXPECT_EQ(demos, c.demos) << c.taps << " taps";
  }
  // A line built anew counts from zero.
  int demos = 0;
  // Two rounds of nine make 18 taps, which would pass ten if the count outlived its object.
  for (int round = 0; round < 2; ++round) {
    VersionTaps taps([&] { ++demos; });
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(taps.Tap());
  }
  EXPECT_EQ(demos, 0);
}

}  // namespace
}  // namespace corvane::settings
