/*
 * Drives a RootCubit against a fake loop, in-memory preferences and recording ports, and checks
 * what reaches the router, the notices and the preferences. The cubit is built inside each test by
 * Make rather than by the fixture, because its constructor already reads the stored language and
 * clears the initial-launch mark. Inserting default data is a coroutine, so the tests that look at
 * it run the loop to idle first.
 */
#include "ui/app/root/root_cubit.h"

#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::root {
namespace {

using l10n::Language;
using ::testing::ElementsAre;

// Members are destroyed in reverse order, so the store outlives the prefs built on it. A cubit
// made in a test body holds references into the fixture and is gone before it.
struct RootTest : ::testing::Test {
  runtime::FakeLoop loop;
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  router::Router router{"/node"};
  common::MyLayout layout;
  common::RootNotices notices;
  common::RecordingNoticeHost host;
  testkit::FakeDeepLinks links;
  std::vector<Language> inserted;
  quarl::Error insert_error;

  RootTest() {
    notices.MountMessageArea(&host);
    notices.MountNavigator(&host, &l10n::AppLocalizations::Of(Language::en));
  }

  std::unique_ptr<RootCubit> Make(std::optional<std::string> recovery = std::nullopt,
                                  l10n::LocaleId platform = {"en", "US"}) {
    RootDeps deps{prefs,
                  router,
                  layout,
                  notices,
                  links,
                  [this](Language l) -> runtime::Task<quarl::Error> {
                    // The language is recorded before the result is returned, so a failed insert
                    // still counts as an attempt in `inserted`. insert_error is read at this
                    // moment, not when Make ran.
                    inserted.push_back(l);
                    co_return insert_error;
                  },
                  [](Language, const quarl::Error& e) { return "default data: " + e.Message(); },
                  platform,
                  std::move(recovery)};
    return std::make_unique<RootCubit>(loop, std::move(deps));
  }

  static runtime::Task<void> After(RootCubit* root, bool* done) {
    co_await root->AfterFirstFrame();
    *done = true;
  }

  void RunFirstFrame(RootCubit& root) {
    // The coroutine writes to this local through a pointer, so it has to finish within
    // RunUntilIdle, which the assertion checks.
    bool done = false;
    runtime::Spawn(loop, After(&root, &done));
    loop.RunUntilIdle();
    ASSERT_TRUE(done);
  }
};

TEST_F(RootTest, WidthPicksTheTableAndFillsTheLayout) {
  auto root = Make();
  EXPECT_TRUE(layout.fullScreen());  // before the first measurement
  // 599 and 600 lie on either side of the threshold, and swapping the table must leave the
  // location "/node" alone.
  root->OnMetrics(599, 400);
  EXPECT_TRUE(root->State().compact);
  EXPECT_EQ(router.Table().name, "compact");
  EXPECT_TRUE(layout.fullScreen());
  root->OnMetrics(600, 400);
  EXPECT_FALSE(root->State().compact);
  EXPECT_EQ(router.Table().name, "large");
  EXPECT_FALSE(layout.fullScreen());
  EXPECT_EQ(router.Location(), "/node");
}

TEST_F(RootTest, TheLargeTableSendsTheRootToTheStoredLocation) {
  auto root = Make();
  root->OnMetrics(1280, 720);
  // Stored after the table was built, so the test passes only if the start location is read when
  // "/" is resolved.
  prefs.setInitialLocation("/log");
  router.Go("/");
  EXPECT_EQ(router.Location(), "/log");
}

TEST_F(RootTest, LanguageFromThePreferenceOrThePlatform) {
  EXPECT_EQ(Make(std::nullopt, {"ru", "RU"})->State().language, Language::ru);
  prefs.setLanguage(Language::en);
  EXPECT_EQ(Make(std::nullopt, {"ru", "RU"})->State().language, Language::en);
  prefs.setLanguage(std::nullopt);
  // With nothing stored, a platform language of "de" ends up as English.
  EXPECT_EQ(Make(std::nullopt, {"de", "DE"})->State().language, Language::en);
}

TEST_F(RootTest, InitialLaunchIsClearedAtStart) {
  EXPECT_TRUE(prefs.initialLaunch());
  Make();
  EXPECT_FALSE(prefs.initialLaunch());
}

TEST_F(RootTest, SwitchingLanguageInsertsDefaultDataAgain) {
  auto root = Make();
  std::vector<Language> seen;
  root->Listen([&](const RootState& s) { seen.push_back(s.language); });
  root->SetLocale(Language::ru);
  loop.RunUntilIdle();
  EXPECT_THAT(seen, ElementsAre(Language::ru));
  EXPECT_THAT(inserted, ElementsAre(Language::ru));
  EXPECT_EQ(notices.rootLocalizations()->language(), Language::ru);
}

TEST_F(RootTest, AStartupErrorIsShownAndNothingInserted) {
  notices.startupError = "Failed to initialize database: no space";
  // A recovery text is given as well, to show that a startup error ends the steps before it is
  // reached.
  auto root = Make("recovered");
  RunFirstFrame(*root);
  EXPECT_THAT(host.fatals, ElementsAre("Failed to initialize database: no space"));
  EXPECT_FALSE(notices.startupError);
  EXPECT_TRUE(inserted.empty());
}

TEST_F(RootTest, DefaultDataThenTheRecoveryNotice) {
  auto root = Make("The database was damaged and has been reset.");
  RunFirstFrame(*root);
  EXPECT_THAT(inserted, ElementsAre(Language::en));
  EXPECT_THAT(host.fatals, ElementsAre("The database was damaged and has been reset."));
  RunFirstFrame(*root);  // once per run
  EXPECT_EQ(inserted.size(), 1u);
  EXPECT_EQ(host.fatals.size(), 1u);
}

TEST_F(RootTest, AFailedInsertIsShownAndTheStartGoesOn) {
  insert_error = quarl::errors::New("disk I/O error");
  auto root = Make("notice");
  RunFirstFrame(*root);
  EXPECT_THAT(host.fatals, ElementsAre("default data: disk I/O error", "notice"));
}

TEST_F(RootTest, LaunchLinksReachThePorts) {
  auto root = Make();
  root->OnLaunch({"--verbose", "kivo://install-config?url=https://a.test/s?token=x",
                  "kivo://add/sub://!!", "kivo://login-callback/?code=1"});
  // "--verbose" is passed over, and the link between the other two adds no subscription and does
  // not stop the login after it.
  EXPECT_THAT(links.subscriptions,
              ElementsAre(std::pair<std::string, std::string>("", "https://a.test/s?token=x")));
  ASSERT_EQ(links.logins.size(), 1u);
  ASSERT_EQ(host.snacks.size(), 1u);
  EXPECT_EQ(host.snacks[0].message, "Login Success");
}

}  // namespace
}  // namespace corvane::root
