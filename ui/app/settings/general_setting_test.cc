// The general settings' holder and the sharing form, headless: the fields' edge cases, what each
// control tells its service, the geo buttons' progress and outcome, the language rows and the
// sharing checks.

#include "ui/app/settings/general_setting.h"

#include "ui/app/settings/proxy_share_setting.h"
#include "ui/common/notices.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::settings {
namespace {

// Each service callback here only records its argument, so a test can compare what reached prefs_
// with what the service was told. The geo update and restore ports, the notices and the texts stay
// unset; the test of the geo buttons builds its own ports instead.
class GeneralSettingTest : public ::testing::Test {
 protected:
  // prefs_ is built over *store_, so the store is replaced first and prefs_ right after it. The
  // geo interval test calls this again for each case to start from an empty store; a cubit made
  // before such a call holds the old prefs pointer and must not be used after it.
  void SetUp() override {
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
  }
  // The callbacks capture the fixture and the cubit gets a raw pointer to prefs_, so the cubit
  // must not outlive the test body. sampling_seconds is not set and keeps the default of 3 from
  // GeneralPorts.
  std::unique_ptr<GeneralSettingCubit> Make() {
    GeneralPorts ports;
    ports.prefs = prefs_.get();
    ports.geo_reset = [this] { ++geo_resets_; };
    ports.node_tests = [this](bool on) { node_tests_.push_back(on); };
    ports.reset_node_interval = [this](int64_t m) { node_intervals_.push_back(m); };
    ports.set_sampling = [this](int s) { sampling_.push_back(s); };
    ports.set_locale = [this](l10n::Language l) { locales_.push_back(l); };
    ports.set_theme = [this](pref_helper::ThemeMode m) { themes_.push_back(m); };
    return std::make_unique<GeneralSettingCubit>(loop_, std::move(ports));
  }

  runtime::FakeLoop loop_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs_;
  int geo_resets_ = 0;
  std::vector<bool> node_tests_;
  std::vector<int64_t> node_intervals_;
  std::vector<int> sampling_;
  std::vector<l10n::Language> locales_;
  std::vector<pref_helper::ThemeMode> themes_;
};

// The store is empty, so every value here is a fallback: 7 days, 720 minutes (12 hours) and 100000
// bytes. An absent language means that none was chosen, which is not the same as a stored one; the
// views then fall back to the language of their texts.
TEST_F(GeneralSettingTest, AFirstStartShowsTheDefaults) {
  auto cubit = Make();
  const GeneralState& s = cubit->State();
  EXPECT_EQ(s.theme, pref_helper::ThemeMode::system);
  EXPECT_EQ(s.ping, pref_helper::PingMode::Real);
  EXPECT_TRUE(s.ShowsRealLatencyNote());
  EXPECT_TRUE(s.auto_geo);
  EXPECT_EQ(s.geo_interval, "7");
  EXPECT_TRUE(s.auto_test);
  EXPECT_EQ(s.node_interval, "720");
  EXPECT_EQ(s.speed_test_bytes, "100000");
  EXPECT_EQ(s.sampling_seconds, 3);
  EXPECT_EQ(s.language, std::nullopt);
}

TEST_F(GeneralSettingTest, GeoIntervalBelowOneBecomesOneAndNonNumbersDoNothing) {
  struct Case {
    const char* typed;
    const char* shown;
    int64_t stored;  // the interval read back
    int resets;      // how many times the refresh was re-planned
  };
  // "-3" is a number below 1, so the field turns to "1", 1 is stored and the refresh is re-planned
  // once. "x" is no number: the field keeps it, nothing is stored, and the 7 read back is the
  // default of the empty store.
  const Case cases[] = {
      {"0", "1", 1, 1}, {"-3", "1", 1, 1}, {"14", "14", 14, 1}, {"", "", 7, 0}, {"x", "x", 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    SetUp();
    // SetUp does not clear the counters, so without this line the second case would count the
    // first one's re-plan too.
    geo_resets_ = 0;
    auto cubit = Make();
    EXPECT_EQ(cubit->EditGeoInterval(c.typed), c.shown);
    EXPECT_EQ(cubit->State().geo_interval, c.shown);
    EXPECT_EQ(prefs_->geoUpdateInterval(), c.stored);
    EXPECT_EQ(geo_resets_, c.resets);
  }
}

TEST_F(GeneralSettingTest, SpeedTestSizeIsStoredOnlyWithinItsRange) {
  struct Case {
    const char* typed;
    bool stored;
  };
  // Both ends of the range count as inside: 1000 and 100000000 are stored, 999 and 100000001 are
  // not. "12x" shows that digits followed by other text are refused as a whole, not read as 12.
  const Case cases[] = {
      {"999", false}, {"1000", true}, {"100000000", true}, {"100000001", false},
      {"", false},    {"-5", false},  {"12x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // The cases share one store, so the key is removed first; otherwise a value stored by "1000"
    // would still be there when "100000001" is checked.
    store_->remove("outboundSpeedTestBytes");
    auto cubit = Make();
    cubit->EditSpeedTestBytes(c.typed);
    EXPECT_EQ(store_->containsKey("outboundSpeedTestBytes"), c.stored);
    if (c.stored) {
      EXPECT_EQ(std::to_string(prefs_->outboundSpeedTestBytes()), c.typed);
    }
    // What was typed stays in the field either way.
    EXPECT_EQ(cubit->State().speed_test_bytes, c.typed);
  }
}

TEST_F(GeneralSettingTest, TheControlsTellTheirServices) {
  auto cubit = Make();
  cubit->ToggleNodeTests(false);
  cubit->ToggleNodeTests(true);
  EXPECT_EQ(node_tests_, (std::vector<bool>{false, true}));
  EXPECT_TRUE(prefs_->autoTestNodes());
  // 0 reaches the service, which takes it as one minute; a non-number does not.
  cubit->EditNodeTestInterval("0");
  // The empty text sits between two numbers, so a call made for it would show up as a third entry
  // in the expected list.
  cubit->EditNodeTestInterval("");
  cubit->EditNodeTestInterval("45");
  EXPECT_EQ(node_intervals_, (std::vector<int64_t>{0, 45}));

  cubit->ToggleAutoUpdateGeo(false);
  EXPECT_FALSE(prefs_->autoUpdateGeoFiles());
  // Switching the refresh off must reach geo_reset as well, since the plan is made from the stored
  // flag and would otherwise go on as before.
  EXPECT_EQ(geo_resets_, 1);

  cubit->ChoosePingMode(pref_helper::PingMode::Rtt);
  EXPECT_FALSE(cubit->State().ShowsRealLatencyNote());
  EXPECT_EQ(prefs_->pingMode(), pref_helper::PingMode::Rtt);

  for (int s : kSamplingChoices) cubit->ChooseSampling(s);
  EXPECT_EQ(sampling_, (std::vector<int>{1, 2, 3, 5, 10}));
  // The loop ends with the last choice offered, hence 10.
  EXPECT_EQ(cubit->State().sampling_seconds, 10);

  cubit->ChooseTheme(pref_helper::ThemeMode::light);
  EXPECT_EQ(themes_, (std::vector<pref_helper::ThemeMode>{pref_helper::ThemeMode::light}));
  // The raw number in the store is checked on purpose: renumbering the enum would make settings
  // already saved mean another theme. The same holds for the language below.
  EXPECT_EQ(store_->getInt("themeMode"), 1);

  cubit->ChooseLanguage(l10n::Language::zh);
  EXPECT_EQ(locales_, (std::vector<l10n::Language>{l10n::Language::zh}));
  EXPECT_EQ(store_->getInt("language"), 0);
  EXPECT_EQ(cubit->State().language, l10n::Language::zh);
}

TEST_F(GeneralSettingTest, TheLanguageRowsPutTheMachineTranslatedAfterTheNote) {
  std::vector<std::string> rows;
  for (const LanguageRow& r : LanguageRows()) {
    rows.push_back(r.language ? std::string(LanguageDisplayName(*r.language)) : "(note)");
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"简体中文(中国)", "English(United States)", "(note)",
                                            "русский"}));
}

// --- Sharing ---

TEST(ProxyShareTest, TheShownFieldsAreCheckedOnSave) {
  using l10n::TextId;
  struct Case {
    ProxyShareForm form;
    ProxyShareErrors errors;
  };
  // The expected errors stand in the order address, port, UDP address. An empty address gets
  // another text than one that is no IP, such as "localhost". An empty UDP address passes, and so
  // does port 0, while 70000 lies above the highest port, 65535.
  const Case cases[] = {
      {{true, "0.0.0.0", "1080", ""}, {}},
      {{true, "::", "0", "192.168.1.2"}, {}},
      {{true, "localhost", "1080", ""}, {TextId::kShareInvalidIp, {}, {}}},
      {{true, "", "1080", ""}, {TextId::kShareInvalidAddress, {}, {}}},
      {{true, "0.0.0.0", "70000", ""}, {{}, TextId::kShareInvalidPort, {}}},
      {{true, "0.0.0.0", "", ""}, {{}, TextId::kShareInvalidPort, {}}},
      {{true, "0.0.0.0", "1080", "router.lan"}, {{}, {}, TextId::kShareInvalidIp}},
      // Hidden fields are not checked.
      {{false, "localhost", "", "x"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form.address + " " + c.form.port + " " + c.form.udp_associate);
    EXPECT_EQ(ValidateProxyShare(c.form), c.errors);
  }
}

// Saving is all or nothing: one bad field leaves the store untouched and the callback uncalled.
// With sharing off, the emptied port neither blocks the save nor replaces 1090.
TEST(ProxyShareTest, SaveStoresTogetherOnlyWhenEveryShownFieldPasses) {
  auto store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs(*store);
  int changes = 0;
  auto changed = [&] { ++changes; };
  EXPECT_EQ(StoredProxyShare(prefs), (ProxyShareForm{false, "0.0.0.0", "1080", ""}));

  EXPECT_FALSE(SaveProxyShare(prefs, {true, "0.0.0.0", "70000", ""}, changed).Ok());
  EXPECT_FALSE(store->containsKey("proxyShare"));
  EXPECT_EQ(changes, 0);

  EXPECT_TRUE(SaveProxyShare(prefs, {true, "192.168.1.5", "1090", "192.168.1.5"}, changed).Ok());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(StoredProxyShare(prefs), (ProxyShareForm{true, "192.168.1.5", "1090", "192.168.1.5"}));
  EXPECT_EQ(store->getString("socksUdpAccociateAddress"), "192.168.1.5");

  // Sharing off with the port emptied: the stored port stays.
  EXPECT_TRUE(SaveProxyShare(prefs, {false, "192.168.1.5", "", ""}, changed).Ok());
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(prefs.proxyShare());
  EXPECT_EQ(prefs.proxyShareListenPort(), 1090);
}

TEST(ProxyShareTest, TheWarningStandsWhileTheListenerIsOpenBeyondLoopback) {
  struct Case {
    bool enabled;
    const char* address;
    bool warns;
  };
  const Case cases[] = {
      {true, "0.0.0.0", true},           {true, "192.168.1.5", true}, {true, "::", true},
      {true, "127.0.0.1", false},        {true, "127.8.0.1", false},  {true, "::1", false},
      {true, "::ffff:127.0.0.1", false}, {false, "0.0.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ProxyShareOpenBeyondLoopback(c.enabled, c.address), c.warns);
  }
}

TEST(GeneralGeoButtonsTest, EachShowsItsProgressThenTellsTheOutcome) {
  struct Case {
    const char* name;
    bool restore;
    bool wired;
    quarl::Error answer;
    std::string snack;
  };
  const std::vector<Case> cases = {
      {"update", false, true, quarl::Error(), "Geo update success"},
      {"restore", true, true, quarl::Error(), "Geo update success"},
      {"update fails", false, true, quarl::errors::New("status 404"), "status 404"},
      {"restore fails", true, true, quarl::errors::New("disk full"), "disk full"},
      {"no geo service", false, false, quarl::Error(), "no geo file service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::FakeLoop loop;
    auto store = pref_helper::PreferenceStore::InMemory();
    pref_helper::PrefHelperExtension prefs(*store);
    common::RootNotices notices;
    common::RecordingNoticeHost host;
    notices.MountMessageArea(&host);
    // Keeps the service's answer back until Complete is called, so the test can look at the busy
    // state in between.
    runtime::Completion<quarl::Error> done(loop);
    std::vector<std::string> calls;
    GeneralPorts ports;
    ports.prefs = &prefs;
    ports.notices = &notices;
    ports.l10n = &l10n::AppLocalizations::Of(l10n::Language::en);
    // In the last case both functions stay empty; the press must then end in an error notice with
    // no button left busy.
    if (c.wired) {
      ports.update_geo = [&]() -> runtime::Task<quarl::Error> {
        calls.push_back("download");
        auto wait = done.Wait();
        co_return co_await wait;
      };
      ports.restore_geo = [&]() -> runtime::Task<quarl::Error> {
        calls.push_back("write static");
        auto wait = done.Wait();
        co_return co_await wait;
      };
    }
    // Declared after everything its ports point to or capture, so it is destroyed before them.
    GeneralSettingCubit cubit(loop, std::move(ports));
    if (c.restore) {
      cubit.StartRestoreDefaultGeo();
    } else {
      cubit.StartUpdateGeoNow();
    }
    // The press only starts a task; running the loop brings it to the point where it waits for the
    // answer.
    loop.RunUntilIdle();
    if (c.wired) {
      EXPECT_EQ(calls, std::vector<std::string>{c.restore ? "write static" : "download"});
      // Only the pressed one is busy until its service answers.
      EXPECT_EQ(cubit.State().restoring_geo, c.restore);
      EXPECT_EQ(cubit.State().updating_geo, !c.restore);
      EXPECT_TRUE(host.snacks.empty());
      done.Complete(c.answer);
      loop.RunUntilIdle();
    }
    EXPECT_FALSE(cubit.State().updating_geo);
    EXPECT_FALSE(cubit.State().restoring_geo);
    // Exactly one notice per press, whether it ended in success, in an error or without a service.
    ASSERT_EQ(host.snacks.size(), 1u);
    EXPECT_EQ(host.snacks[0].message, c.snack);
  }
}

}  // namespace
}  // namespace corvane::settings
