// The subscription page's tiles, editor changes and update settings, without widgets.

#include "ui/app/subscription/subscription_page.h"

#include "ui/app/subscription/fixed_zone_testing.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::subscription {
namespace {

using l10n::AppLocalizations;
using l10n::Language;
using std::chrono::hours;
using std::chrono::seconds;

const AppLocalizations& En() { return AppLocalizations::Of(Language::en); }

TEST(TileColumnsTest, FollowTheWidth) {
  const std::pair<int, int> cases[] = {{0, 1},   {249, 1}, {250, 1}, {507, 1},
                                       {508, 2}, {765, 2}, {766, 3}, {1600, 6}};
  for (const auto& [width, columns] : cases) EXPECT_EQ(TileColumns(width), columns) << width;
}

// 2026-01-10T12:00+08:00.
const TimePoint kNow = TimePoint(seconds(1768017600));

database::Subscription Sub(std::string description, int64_t last_update = 1000,
                           int64_t last_success = 1000) {
  database::Subscription s;
  s.id = 42;
  s.name = "mine";
  s.link = "https://127.0.0.1/sub";
  s.description = std::move(description);
  s.lastUpdate = last_update;
  s.lastSuccessUpdate = last_success;
  return s;
}

using TileTest = testing::InFixedZone;

TEST_F(TileTest, UsageLineAndExpiryIcon) {
  struct Case {
    const char* name;
    std::string description;
    std::optional<std::string> usage, expiry, shownDescription;
    ExpiryIcon icon;
  };
  const Case cases[] = {
      {"never expires", "剩余流量：12.5 GB 到期：不过期", "12.5GB", "Forever", std::nullopt,
       ExpiryIcon::kCalendar},
      {"expired yesterday", "TOT:100GB ↑:1GB ↓:1GB Expires: 2026-01-09", "98.00GB / 100GB",
       "2026-01-09", std::nullopt, ExpiryIcon::kPassed},
      {"in three days", "TOT:100GB ↑:1GB ↓:1GB Expires: 2026-01-13", "98.00GB / 100GB",
       "2026-01-13", std::nullopt, ExpiryIcon::kNear},
      {"in thirty days", "TOT:100GB ↑:1GB ↓:1GB Expires: 2026-02-09", "98.00GB / 100GB",
       "2026-02-09", std::nullopt, ExpiryIcon::kCalendar},
      // 2026-01-31T23:00Z is 1 February in this zone: the header's date is the UTC one.
      {"header expiry in UTC", "upload=0; download=0; total=1024; expire=1769900400",
       "1.00KB / 1.00KB", "2026-01-31", std::nullopt, ExpiryIcon::kCalendar},
      {"header without expiry", "upload=0; download=0; total=1024; expire=0", "1.00KB / 1.00KB",
       std::nullopt, std::nullopt, ExpiryIcon::kNone},
      {"expiry without traffic shows nothing", "Expires: 2026-02-09", std::nullopt, std::nullopt,
       std::nullopt, ExpiryIcon::kNone},
      {"unreadable description shown small", "Welcome to the panel", std::nullopt, std::nullopt,
       "Welcome to the panel", ExpiryIcon::kNone},
      {"empty", "", std::nullopt, std::nullopt, std::nullopt, ExpiryIcon::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TileModel t = BuildTile(Sub(c.description), SubscriptionState{}, kNow, En());
    EXPECT_EQ(t.usage, c.usage);
    EXPECT_EQ(t.expiry, c.expiry);
    EXPECT_EQ(t.description, c.shownDescription);
    EXPECT_EQ(t.expiryIcon, c.icon);
  }
}

TEST_F(TileTest, ExpiryStateAtItsEdges) {
  const std::pair<TimePoint, ExpiryIcon> cases[] = {
      {kNow - seconds(1), ExpiryIcon::kPassed},
      {kNow + hours(24 * 7), ExpiryIcon::kNear},
      {kNow + hours(24 * 8) - seconds(1), ExpiryIcon::kNear},
      {kNow + hours(24 * 8), ExpiryIcon::kCalendar},
  };
  for (const auto& [expiry, icon] : cases) {
    EXPECT_EQ(ExpiryState(expiry, kNow), icon)
        << std::chrono::duration_cast<seconds>(expiry - kNow).count();
  }
}

TEST_F(TileTest, FailureOnlyWhileNothingRuns) {
  // 2026-03-04T05:06+08:00 in milliseconds.
  const int64_t success = 1772571960000;
  struct Case {
    const char* name;
    int64_t lastUpdate;
    SubscriptionState state;
    bool failed;
  };
  const Case cases[] = {
      {"last update failed", success + 5000, {}, true},
      {"last update succeeded", success, {}, false},
      {"failed, but it is being updated", success + 5000, {false, {42}}, false},
      {"failed, while all are updated", success + 5000, {true, {}}, false},
      {"failed, another one is updated", success + 5000, {false, {7}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TileModel t = BuildTile(Sub("", c.lastUpdate, success), c.state, kNow, En());
    EXPECT_EQ(t.failed, c.failed);
    EXPECT_EQ(t.updatedAt, "03-04 05:06");
  }
}

TEST(PinnedFirstTest, KeepsTheOrderOfTheOthers) {
  std::vector<database::Subscription> subs(4);
  for (int i = 0; i < 4; ++i) {
    subs[i].id = i + 1;
    subs[i].placeOnTop = i == 2;
  }
  std::vector<int64_t> ids;
  for (const auto& s : PinnedFirst(subs)) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 1, 2, 4}));
}

TEST(EditOfTest, SendsOnlyWhatChanged) {
  database::Subscription s = Sub("");
  s.shareLinkQueryExtra = "tx=1";
  EXPECT_FALSE(EditOf(s, FormDataOf(s)).has_value());

  auto renamed = EditOf(s, {"other", s.link, "tx=1"});
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->id, 42);
  EXPECT_EQ(renamed->name, "other");
  EXPECT_FALSE(renamed->link.has_value());
  EXPECT_FALSE(renamed->shareLinkQueryExtra.has_value());

  // Texts are compared as typed: a blank added at the end is a change.
  auto spaced = EditOf(s, {"mine", s.link + " ", "tx=1"});
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->link, s.link + " ");
  EXPECT_FALSE(spaced->name.has_value());
}

TEST(SubscriptionFormTest, Checks) {
  EXPECT_EQ(ValidateLink("", En()), "Empty");
  EXPECT_EQ(ValidateLink(" ", En()), std::nullopt);
  EXPECT_EQ(ValidateShareLinkQueryExtra("?tx=10&foo=1", En()), std::nullopt);
  EXPECT_EQ(ValidateShareLinkQueryExtra("a=%zz", En()),
            "Use a valid JSON object or query string (e.g. key=value&key2=value2)");
}

TEST(UpdateIntervalsTest, ListPositionsAndLabels) {
  const auto& list = UpdateIntervals();
  EXPECT_EQ(list.front(), 5);
  EXPECT_EQ(list[3], 30);
  EXPECT_EQ(list[4], 60);
  EXPECT_EQ(list[7], 240);
  EXPECT_EQ(list.back(), 1440);

  const std::pair<int64_t, int> positions[] = {{5, 0},  {60, 4}, {300, 8}, {1440, 27},
                                               {45, 7}, {0, 7},  {-60, 7}, {2000, 7}};
  for (const auto& [minutes, pos] : positions) EXPECT_EQ(IntervalPosition(minutes), pos) << minutes;

  struct Label {
    Language language;
    int64_t minutes;
    const char* text;
  };
  const Label labels[] = {
      {Language::en, 1, "1 Minute"},    {Language::en, 5, "5 Minutes"},
      {Language::en, 60, "1 Hour"},     {Language::en, 119, "1 Hour"},
      {Language::en, 120, "2 Hours"},   {Language::en, 1440, "24 Hours"},
      {Language::en, 3000, "24 Hours"}, {Language::zh, 30, "30分钟"},
      {Language::zh, 60, "1小时"},      {Language::ru, 5, "5 минут"},
      {Language::ru, 120, "2 часа"},    {Language::ru, 60, "1 час"},
  };
  for (const auto& l : labels) {
    EXPECT_EQ(formatSubscriptionInterval(AppLocalizations::Of(l.language), l.minutes), l.text)
        << l.minutes;
  }
}

TEST(SettingsPlacementTest, DialogOnlyAboveSixHundred) {
  EXPECT_FALSE(SettingsAsDialog(599));
  EXPECT_FALSE(SettingsAsDialog(600));
  EXPECT_TRUE(SettingsAsDialog(601));
}

class RecordingSettingsPort : public UpdateSettingsPort {
 public:
  runtime::Task<void> setSubscriptionAutoUpdate(bool enable) override {
    calls.push_back(std::string("setSubscriptionAutoUpdate ") + (enable ? "true" : "false"));
    co_return;
  }
  runtime::Task<void> setSubscriptionInterval(int32_t minutes) override {
    calls.push_back("setSubscriptionInterval " + std::to_string(minutes));
    co_return;
  }
  runtime::Task<void> resetUpdater() override {
    calls.push_back("reset");
    co_return;
  }
  runtime::Task<void> intervalChanged() override {
    calls.push_back("onIntervalChange");
    co_return;
  }
  std::vector<std::string> calls;
};

class UpdateSettingsTest : public ::testing::Test {
 protected:
  UpdateSettingsTest() : store_(pref_helper::PreferenceStore::InMemory()), prefs_(*store_) {}
  runtime::FakeLoop loop_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  pref_helper::PrefHelperExtension prefs_;
  RecordingSettingsPort port_;
};

TEST_F(UpdateSettingsTest, OpensAtTheStoredValues) {
  EXPECT_EQ(UpdateSettingsCubit(loop_, prefs_, port_).State(), (UpdateSettingsState{true, 8}));
  prefs_.setUpdateInterval(45);
  prefs_.setAutoUpdate(false);
  EXPECT_EQ(UpdateSettingsCubit(loop_, prefs_, port_).State(), (UpdateSettingsState{false, 7}));
}

TEST_F(UpdateSettingsTest, EachChangeIsStoredAndAppliedAtOnce) {
  prefs_.setUpdateInterval(45);
  UpdateSettingsCubit cubit(loop_, prefs_, port_);
  cubit.SetSliderValue(4.4);
  loop_.RunUntilIdle();
  EXPECT_EQ(cubit.State().position, 4);
  EXPECT_EQ(prefs_.updateInterval(), 60);
  EXPECT_EQ(formatSubscriptionInterval(En(), prefs_.updateInterval()), "1 Hour");
  EXPECT_EQ(port_.calls,
            (std::vector<std::string>{"setSubscriptionInterval 60", "onIntervalChange"}));

  // A value within the same position changes nothing.
  port_.calls.clear();
  cubit.SetSliderValue(3.6);
  loop_.RunUntilIdle();
  EXPECT_TRUE(port_.calls.empty());

  cubit.SetSliderValue(99);
  loop_.RunUntilIdle();
  EXPECT_EQ(prefs_.updateInterval(), 1440);

  port_.calls.clear();
  cubit.SetAutoUpdate(false);
  loop_.RunUntilIdle();
  EXPECT_FALSE(cubit.State().autoUpdate);
  EXPECT_FALSE(prefs_.autoUpdate());
  EXPECT_EQ(port_.calls, (std::vector<std::string>{"setSubscriptionAutoUpdate false", "reset"}));
  // What was applied stays when the settings are opened again.
  EXPECT_EQ(UpdateSettingsCubit(loop_, prefs_, port_).State(), (UpdateSettingsState{false, 27}));
}

}  // namespace
}  // namespace corvane::subscription
