// The cloud half of the backup panel: the current backup read once, the password saved only on
// Save, and what Upload, Restore and Delete show, with the service's busy flags.
#include "ui/app/settings/cloud_backup_panel.h"

#include "ui/data/database/testing.h"

#include <gtest/gtest.h>

namespace corvane::settings {
namespace {

namespace db = corvane::database;

// Keeps the text of each snack in the order shown and drops the duration, so a test can compare
// the whole sequence at once.
class PanelSnacks final : public common::SnackHost {
 public:
  void ShowSnack(const std::string& message, runtime::Duration) override {
    shown.push_back(message);
  }
  std::vector<std::string> shown;
};

// Runs the cubit over a real BackupService, in-memory password storage and cloud actions faked by
// lambdas. latest_ plays the cloud's newest backup and fail_ makes upload and restore fail; the
// lambdas read both when they run, so a test can change them after the cubit is made.
class CloudBackupPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notices_.MountMessageArea(&snacks_);
    std::filesystem::create_directories(paths_.resourceDir());
    provider_.SetDatabase(std::make_shared<db::AppDatabase>(loop_, paths_.getDbPath()));
    backup_service::BackupPorts bp{.pool = &pool_, .provider = &provider_, .paths = paths_};
    // Stopping the core succeeds at once, as no core runs in these tests.
    bp.stop_core = []() -> runtime::Task<quarl::Result<void>> { co_return quarl::Result<void>{}; };
    bp.open_database = [this](const std::string& p) {
      return std::make_shared<db::AppDatabase>(loop_, p);
    };
    service_ = std::make_unique<backup_service::BackupService>(loop_, std::move(bp));
  }
  // The lambdas capture the fixture, so the cubit made from these ports must not outlive the test
  // body's fixture.
  CloudBackupPanelPorts Ports(bool signed_in) {
    CloudBackupPanelPorts p;
    p.actions.latest = [this]() -> runtime::Task<quarl::Result<std::optional<std::string>>> {
      co_return latest_;
    };
    p.actions.upload = [this]() -> runtime::Task<quarl::Result<std::optional<std::string>>> {
      if (fail_) co_return quarl::Err(quarl::errors::New("status 500"));
      latest_ = "2026-12-29T21:04:05.123.db";
      co_return latest_;
    };
    p.actions.restore = [this]() -> runtime::Task<quarl::Error> {
      co_return fail_ ? quarl::errors::New("Failed to decrypt backup. Please check your password.")
                      : quarl::Error();
    };
    p.actions.remove = [this]() -> runtime::Task<quarl::Error> {
      // Deleting ignores fail_ and succeeds every time.
      latest_.reset();
      co_return quarl::Error();
    };
    p.service = service_.get();
    p.storage = &storage_;
    p.notices = &notices_;
    p.l10n = &l10n::AppLocalizations::Of(l10n::Language::en);
    p.signed_in = signed_in;
    p.on_restored = [this] { ++restored_; };
    return p;
  }
  // Drives the task until the loop has nothing left to do, so expectations can follow on the next
  // line.
  void Run(runtime::Task<void> t) {
    runtime::Spawn(loop_, std::move(t));
    loop_.RunUntilIdle();
  }

  // Declaration order matters from here on: paths_ is built from dir_, and provider_ and service_
  // use the loop, so they are declared after it and destroyed before it.
  runtime::FakeLoop loop_;
  db::testing::TempDir dir_;
  utils::Paths paths_{dir_.File("support"), dir_.File("cache"), dir_.path()};
  runtime::BlockingPool pool_{1, "cloud-panel"};
  database_provider::DatabaseProvider provider_{loop_, nullptr};
  std::unique_ptr<backup_service::BackupService> service_;
  ssh_server::MemorySecureStorage storage_;
  PanelSnacks snacks_;
  common::RootNotices notices_;
  std::optional<std::string> latest_ = std::string("2026-01-02T03:04:05.678901.db");
  bool fail_ = false;
  int restored_ = 0;
};

TEST(BackupTimeTextTest, DropsTheFractionAndRefusesOtherNames) {
  EXPECT_EQ(BackupTimeText("2026-01-02T03:04:05.678901.db"), "2026-01-02 03:04:05");
  EXPECT_EQ(BackupTimeText("2026-01-02T03:04:05.678.db"), "2026-01-02 03:04:05");
  // Too short: 9 characters against the 19 needed.
  EXPECT_EQ(BackupTimeText("backup.db"), std::nullopt);
  // Long enough, but position 10 holds a space instead of the T.
  EXPECT_EQ(BackupTimeText("2026-01-02 03:04:05.678.db"), std::nullopt);
}

// latest_ is set in both rounds, so its absence in the signed-out round shows that Load did not
// ask for it. The password is loaded either way.
TEST_F(CloudBackupPanelTest, LoadsTheCurrentBackupOnlyWhenSignedIn) {
  storage_.values["backupPassword"] = "saved";
  for (bool signed_in : {false, true}) {
    CloudBackupPanelCubit cubit(loop_, Ports(signed_in));
    Run(cubit.Load());
    EXPECT_EQ(cubit.State().current_backup.has_value(), signed_in);
    EXPECT_EQ(cubit.State().password_text, "saved");
  }
}

TEST_F(CloudBackupPanelTest, ThePasswordTakesEffectOnlyWhenSaved) {
  CloudBackupPanelCubit cubit(loop_, Ports(true));
  Run(cubit.Load());
  cubit.EditPassword("new");
  EXPECT_TRUE(cubit.State().unsaved);
  EXPECT_FALSE(storage_.values.contains("backupPassword"));
  cubit.EditPassword("");  // back to the saved (none): still marked
  EXPECT_TRUE(cubit.State().unsaved);
  // The surrounding spaces must reach the storage untrimmed.
  cubit.EditPassword(" new ");
  cubit.SavePassword();
  // SavePassword only starts the write; the loop has to run before the storage can be checked.
  loop_.RunUntilIdle();
  EXPECT_FALSE(cubit.State().unsaved);
  EXPECT_EQ(storage_.values["backupPassword"], " new ");
}

TEST_F(CloudBackupPanelTest, UploadRestoreAndDeleteShowTheirOutcome) {
  CloudBackupPanelCubit cubit(loop_, Ports(true));
  Run(cubit.Upload());
  EXPECT_EQ(cubit.State().current_backup, "2026-12-29T21:04:05.123.db");
  Run(cubit.Restore());
  EXPECT_EQ(restored_, 1);
  Run(cubit.Delete());
  EXPECT_FALSE(cubit.State().current_backup.has_value());
  // From here restore and upload fail, and their error messages take the place of the success
  // texts.
  fail_ = true;
  Run(cubit.Restore());
  EXPECT_EQ(restored_, 1);  // a failed restore rebuilds nothing
  Run(cubit.Upload());
  // Five operations give five snacks, in the order they were run.
  EXPECT_EQ(snacks_.shown,
            (std::vector<std::string>{"Upload database successfully",
                                      "Restore database successfully", "Delete successfully",
                                      "Failed to decrypt backup. Please check your password.",
                                      "status 500"}));
}

}  // namespace
}  // namespace corvane::settings
