// The file half of the backup panel over the real backup service and real SQLite files: the
// export's place and name, the restore that brings a deleted node back without a restart, a file
// of random bytes that changes nothing, and cancelled pickers.

#include "ui/app/settings/backup_panel.h"

#include "ui/data/database/testing.h"
#include "ui/testkit/fake_ports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;
using database::testing::Await;
using database::testing::QueryText;
using database::testing::TempDir;
using quarl::Result;

// Replacing a file by another one changes the inode behind its path, so an equal number before and
// after shows that the database file was not swapped. 0 stands for a file that cannot be read by
// stat.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Members are destroyed in reverse order: the panel goes first, while the service it listens to,
// the notices and the loop still exist, and the temporary folder goes last.
class BackupPanelTest : public ::testing::Test {
 protected:
  BackupPanelTest()
      : paths_(dir_.File("support"), dir_.File("cache"), dir_.path()), provider_(loop_, nullptr) {
    fs::create_directories(paths_.resourceDir());
    provider_.SetDatabase(std::make_shared<database::AppDatabase>(loop_, paths_.getDbPath()));
    backup_service::BackupPorts p{.pool = &pool_, .provider = &provider_, .paths = paths_};
    // Counts the stops of the core: a restore needs one, an export none.
    p.stop_core = [this]() -> runtime::Task<Result<void>> {
      ++stops_;
      co_return Result<void>{};
    };
    p.open_database = [this](const std::string& path) {
      return std::make_shared<database::AppDatabase>(loop_, path);
    };
    service_ = std::make_unique<backup_service::BackupService>(loop_, std::move(p));
    // Without a mounted host there would be no record of the messages for Snacks() to read.
    notices_.MountMessageArea(&host_);
    BackupPanelPorts ports{.service = service_.get(),
                           .picker = &picker_,
                           .notices = &notices_,
                           .l10n = &l10n::AppLocalizations::Of(l10n::Language::en)};
    // A fixed name takes the place of the one made from the current time, so tests can name the
    // exported file exactly.
    ports.backup_name = [] { return std::string("kivo_backup_2024-05-01T12-34-56.789.db"); };
    ports.on_restored = [this] { ++restored_; };
    panel_ = std::make_unique<BackupPanelCubit>(loop_, std::move(ports));
    // Every test starts with this one node; whether 7001 is there tells if the database was kept,
    // emptied or restored.
    Exec(
        "INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config) VALUES "
        "(7001, 0, 'US', 'sni', '10.0.0.1', x'0a00')");
  }
  void Exec(const std::string& sql) {
    auto run = [sql](SQLite::Database& c) { c.exec(sql); };
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(Await(loop_, provider_.database()->Run(run)).has_value()) << sql;
  }
  // One id per line: "7001\n" with the node present, an empty string without it.
  std::string Nodes() {
    return QueryText(loop_, *provider_.database(), "SELECT id FROM outbound_handlers");
  }
  // Drives a task to its end on the fake loop, which moves only when it is run from here.
  void Do(runtime::Task<void> task) {
    bool done = false;
    // The task and the flag are passed as parameters because those live in the coroutine's own
    // frame, while captures would live in the lambda object.
    auto wrap = [](runtime::Task<void> t, bool* d) -> runtime::Task<void> {
      co_await std::move(t);
      *d = true;
    };
    runtime::Spawn(loop_, wrap(std::move(task), &done));
    ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
    // Runs what the finished task left queued, so that the checks after it see a settled state.
    loop_.RunUntilIdle();
  }
  std::vector<std::string> Snacks() const {
    std::vector<std::string> out;
    for (const auto& s : host_.snacks) out.push_back(s.message);
    return out;
  }

  TempDir dir_;
  runtime::FakeLoop loop_;
  runtime::BlockingPool pool_{1, "panel-test"};
  utils::Paths paths_;
  database_provider::DatabaseProvider provider_;
  std::unique_ptr<backup_service::BackupService> service_;
  testkit::FakeFilePicker picker_;
  common::RecordingNoticeHost host_;
  common::RootNotices notices_;
  std::unique_ptr<BackupPanelCubit> panel_;
  int stops_ = 0;
  int restored_ = 0;
};

TEST_F(BackupPanelTest, ExportWritesAWholeCopyNamedForItsTimeIntoThePickedFolder) {
  // The folder is given without a slash at its end, so the path checked below also covers the
  // joining of folder and name.
  picker_.answer = dir_.File("exports");
  fs::create_directories(*picker_.answer);
  std::vector<BackupPanelState> seen;
  panel_->Listen([&](const BackupPanelState& s) { seen.push_back(s); });
  Do(panel_->ExportToFile());
  ASSERT_EQ(picker_.requests.size(), 1u);
  EXPECT_TRUE(picker_.requests[0].folder);
  EXPECT_TRUE(picker_.requests[0].in_documents);
  const std::string file = dir_.File("exports/kivo_backup_2024-05-01T12-34-56.789.db");
  ASSERT_TRUE(fs::exists(file));
  // The copy is opened by itself, apart from the application's database, to show that it is whole
  // and holds the node.
  EXPECT_EQ(database::testing::Sqlite3(file, "'PRAGMA integrity_check'"), "ok\n");
  EXPECT_EQ(database::testing::Sqlite3(file, "'SELECT id FROM outbound_handlers'"), "7001\n");
  EXPECT_EQ(Snacks(), std::vector<std::string>{"Local backup saved"});
  // Busy while it ran, then free again; the core was not touched.
  EXPECT_EQ(seen, (std::vector<BackupPanelState>{{true, false}, {false, false}}));
  EXPECT_EQ(stops_, 0);
}

TEST_F(BackupPanelTest, SelectFromFileBringsADeletedNodeBackAndReloads) {
  picker_.answer = dir_.path();
  Do(panel_->ExportToFile());
  const std::string backup = dir_.File("kivo_backup_2024-05-01T12-34-56.789.db");
  ASSERT_TRUE(fs::exists(backup));
  // Deleted only after the export, so the backup holds the node and the live database does not.
  Exec("DELETE FROM outbound_handlers");
  ASSERT_EQ(Nodes(), "");
  picker_.answer = backup;
  Do(panel_->SelectFromFile());
  EXPECT_EQ(picker_.requests.back().patterns, (std::vector<std::string>{"*.db", "*.encrypted"}));
  EXPECT_FALSE(picker_.requests.back().folder);
  EXPECT_EQ(Nodes(), "7001\n");
  EXPECT_EQ(restored_, 1);
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(Snacks().back(), "Local backup restored");
}

TEST_F(BackupPanelTest, AFileOfRandomBytesShowsTheErrorAndLeavesTheDatabase) {
  const std::string junk = dir_.File("x.db");
  {
    // The fixed seed gives the same 8192 bytes on every run.
    std::mt19937 gen(7);
    std::ofstream out(junk, std::ios::binary);
    for (int i = 0; i < 8192; ++i) out.put(static_cast<char>(gen()));
  }
  const ino_t before = InodeOf(paths_.getDbPath());
  // With 0 here the later comparison could pass for a database file that does not exist.
  ASSERT_NE(before, 0u);
  picker_.answer = junk;
  Do(panel_->SelectFromFile());
  EXPECT_EQ(InodeOf(paths_.getDbPath()), before);
  EXPECT_EQ(Nodes(), "7001\n");
  EXPECT_EQ(restored_, 0);
  // The file is turned down before the core is stopped, so a bad choice does not interrupt a
  // running connection.
  EXPECT_EQ(stops_, 0);
  ASSERT_EQ(host_.snacks.size(), 1u);
  // The wording of the error is left open; it only has to be some text other than the success
  // message.
  EXPECT_NE(host_.snacks[0].message, "Local backup restored");
  EXPECT_FALSE(host_.snacks[0].message.empty());
  EXPECT_FALSE(panel_->State().restoring);
}

// The restore makes the screens anew, the panel among them: its outcome is told all the same.
TEST_F(BackupPanelTest, APanelGoneDuringTheRestoreStillTellsItsOutcome) {
  picker_.answer = dir_.path();
  Do(panel_->ExportToFile());
  picker_.answer = dir_.File("kivo_backup_2024-05-01T12-34-56.789.db");
  Exec("DELETE FROM outbound_handlers");
  panel_->StartSelect();
  // By now the picker must have answered and the restore must have been spawned, because
  // SelectFromFile gives up once its owner is gone.
  panel_.reset();
  // There is no panel left to wait for, so the reload callback serves as the sign that the restore
  // has ended.
  ASSERT_TRUE(loop_.RunUntil([&] { return restored_ == 1; }));
  loop_.RunUntilIdle();
  EXPECT_EQ(Nodes(), "7001\n");
  EXPECT_EQ(Snacks().back(), "Local backup restored");
}

TEST_F(BackupPanelTest, ACancelledPickerDoesNothing) {
  picker_.answer = std::nullopt;
  Do(panel_->ExportToFile());
  Do(panel_->SelectFromFile());
  // Both flows did ask the picker, so it is the missing answer that ends them.
  EXPECT_EQ(picker_.requests.size(), 2u);
  EXPECT_TRUE(host_.snacks.empty());
  EXPECT_EQ(restored_, 0);
  EXPECT_EQ(stops_, 0);
}

}  // namespace
}  // namespace corvane::settings
