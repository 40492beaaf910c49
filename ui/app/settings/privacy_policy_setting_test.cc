// The privacy holder: "shareLog" never set reads as on, the switch stores and starts or stops
// the sharing without a restart, and the button opens the build's policy page.

#include "ui/app/settings/privacy_policy_setting.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::settings {
namespace {

struct PrivacyWorld {
  runtime::FakeLoop loop;
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  testkit::FakeUrlOpener urls;
  std::vector<std::string> events;
  std::unique_ptr<PrivacyPolicyCubit> Open() {
    PrivacyPolicyPorts p{.prefs = &prefs, .urls = &urls};
    p.start_share = [this] {
      events.push_back("start(stored=" + std::to_string(prefs.shareLog()) + ")");
    };
    p.stop_share = [this] {
      events.push_back("stop(stored=" + std::to_string(prefs.shareLog()) + ")");
    };
    return std::make_unique<PrivacyPolicyCubit>(loop, std::move(p));
  }
};

TEST(PrivacyPolicyCubitTest, NeverSetReadsAsOnAndOpeningStoresNothing) {
  PrivacyWorld w;
  auto cubit = w.Open();
  EXPECT_TRUE(cubit->State().share_log);
  EXPECT_FALSE(w.store->containsKey("shareLog"));
  EXPECT_TRUE(w.events.empty());
}

TEST(PrivacyPolicyCubitTest, TheSwitchStoresThenStartsOrStopsTheSharing) {
  PrivacyWorld w;
  auto cubit = w.Open();
  cubit->SetShareLog(false);
  cubit->SetShareLog(true);  // off and on again: a fresh start, with its upload at once
  EXPECT_EQ(w.events, (std::vector<std::string>{"stop(stored=0)", "start(stored=1)"}));
  EXPECT_TRUE(cubit->State().share_log);
  cubit->SetShareLog(false);
  EXPECT_FALSE(cubit->State().share_log);
  EXPECT_EQ(w.store->getBool("shareLog"), false);
  // The next page reads what was stored.
  cubit.reset();
  EXPECT_FALSE(w.Open()->State().share_log);
}

TEST(PrivacyPolicyCubitTest, TheButtonOpensThePolicyPage) {
  PrivacyWorld w;
  w.Open()->OpenPolicy();
  EXPECT_EQ(w.urls.opened, std::vector<std::string>{std::string(PrivacyPolicyUrl())});
}

}  // namespace
}  // namespace corvane::settings
