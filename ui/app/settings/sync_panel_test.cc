// The sync panel over a real sync service (memory backend): switches write their preference and
// start or stop sync, the password field's unsaved mark, Save, and the syncing flag.
#include "ui/app/settings/sync_panel.h"

#include "ui/data/database/testing.h"
#include "ui/data/sync_service/testing.h"

#include <gtest/gtest.h>

namespace corvane::settings {
namespace {

namespace db = corvane::database;
using sync_service::AuthState;
using sync_service::User;

// A real service over fakes. Work handed to the fake loop waits for RunUntilIdle, so a test can
// look at the state both before and after it. `service_` is declared last and so lets go first,
// while the loop, pool and ports it uses still exist.
class SyncPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = std::make_shared<db::AppDatabase>(loop_, dir_.File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop_, database_);
    prefs_ = pref_helper::PreferenceStore::InMemory();
    sync_service::SyncPorts ports;
    ports.auth = &auth_;
    ports.provider = provider_.get();
    ports.backend = &backend_;
    ports.storage = &storage_;
    ports.preferences = prefs_.get();
    ports.pool = &pool_;
    ports.device_id = "device-a";
    ports.log = [](utils::Level, std::string, std::string) {};
    service_ = std::make_shared<sync_service::SyncService>(loop_, std::move(ports));
  }
  // Runs the loop so that the service has dealt with the new user, and loaded the saved password,
  // before a panel is made.
  void SignIn() {
    auth_.Set(AuthState{User{"user-1", "a@example.com"}});
    loop_.RunUntilIdle();
  }

  runtime::FakeLoop loop_;
  db::testing::TempDir dir_;
  runtime::BlockingPool pool_{1};
  std::shared_ptr<db::AppDatabase> database_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  std::unique_ptr<pref_helper::PreferenceStore> prefs_;
  sync_service::testing::MemoryBackend backend_;
  ssh_server::MemorySecureStorage storage_;
  sync_service::testing::TestAuth auth_{loop_};
  std::shared_ptr<sync_service::SyncService> service_;
};

TEST_F(SyncPanelTest, StartsFromThePreferencesAndTheSavedPassword) {
  prefs_->setBool("syncRoute", true);
  prefs_->setBool("cloudSync", false);
  storage_.values["syncPassword"] = "saved";
  SignIn();
  // Made last, since the preferences and the password are read only in the constructor; values set
  // later would not show.
  SyncPanelCubit cubit(loop_, *service_, *prefs_);
  const SyncPanelState& s = cubit.State();
  EXPECT_FALSE(s.cloud_sync);
  EXPECT_TRUE(s.route);
  EXPECT_FALSE(s.node_sub || s.selector_setting || s.server);
  EXPECT_EQ(s.password_text, "saved");
  EXPECT_FALSE(s.unsaved);
}

TEST_F(SyncPanelTest, TheFirstSwitchStartsSyncAndTheLastStopsIt) {
  SignIn();
  SyncPanelCubit cubit(loop_, *service_, *prefs_);
  EXPECT_FALSE(service_->enabled());
  // Turning kServer off in the third step must not stop sync, because kNodeSub is still on. Only
  // the fourth step leaves no group on.
  struct Step {
    SyncGroup group;
    bool on;
    bool enabled;
  } steps[] = {{SyncGroup::kServer, true, true},
               {SyncGroup::kNodeSub, true, true},
               {SyncGroup::kServer, false, true},
               {SyncGroup::kNodeSub, false, false}};
  // Counted from here, so earlier fetches do not matter. The first three steps each add one fetch,
  // three in all.
  size_t takes = backend_.takes.size();
  for (const Step& step : steps) {
    cubit.SetGroup(step.group, step.on);
    EXPECT_EQ(cubit.State().Group(step.group), step.on);  // shown at once
    // The preference is written at once, but the service's reset needs the loop to run before
    // `enabled` can be checked.
    loop_.RunUntilIdle();
    EXPECT_EQ(prefs_->getBool(SyncGroupPreference(step.group)), step.on);
    EXPECT_EQ(service_->enabled(), step.enabled);
    EXPECT_EQ(service_->PeriodicRunning(), step.enabled);
    // Each reset that finds sync on fetches at once.
    if (step.enabled) {
      EXPECT_EQ(backend_.takes.size(), ++takes);
    }
  }
}

TEST_F(SyncPanelTest, PasswordEditsAreUnsavedUntilSave) {
  storage_.values["syncPassword"] = "old";
  SignIn();
  SyncPanelCubit cubit(loop_, *service_, *prefs_);
  // One trailing space is enough to differ: the comparison is exact.
  cubit.EditPassword("old ");
  EXPECT_TRUE(cubit.State().unsaved);
  cubit.EditPassword("old");  // back to the saved text: still marked
  EXPECT_TRUE(cubit.State().unsaved);
  cubit.EditPassword(" new ");
  cubit.Save();
  // Save clears the mark at once, while storing the password waits for the loop.
  loop_.RunUntilIdle();
  EXPECT_FALSE(cubit.State().unsaved);
  EXPECT_EQ(service_->password(), std::optional<std::string>(" new "));  // not trimmed
  EXPECT_EQ(storage_.values["syncPassword"], " new ");

  cubit.EditPassword("");
  cubit.Save();
  loop_.RunUntilIdle();
  EXPECT_EQ(storage_.values["syncPassword"], "");  // no encryption from now on
}

TEST_F(SyncPanelTest, TheSyncingFlagFollowsTheServiceWhetherTheFetchWorksOrNot) {
  SignIn();
  SyncPanelCubit cubit(loop_, *service_, *prefs_);
  std::vector<bool> seen;
  auto conn = cubit.Listen([&](const SyncPanelState& s) { seen.push_back(s.syncing); });
  // The user stays signed in for the service, so the fetch does start and is then refused by the
  // backend.
  backend_.signed_in = false;  // the fetch fails
  cubit.Sync();
  loop_.RunUntilIdle();
  // Exactly two states: the flag rises when the fetch starts and falls when it fails. The listener
  // is not called for the state that was there when it was added.
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_FALSE(cubit.State().syncing);
  // The listener writes to `seen`, which is destroyed before `cubit`, so it is cut off first.
  conn.disconnect();
}

}  // namespace
}  // namespace corvane::settings
