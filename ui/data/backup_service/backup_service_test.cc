/*
 * Runs the backup service against a real SQLite database in a temporary folder, with a fake loop
 * the tests turn by hand and a one-thread blocking pool. The fixture builds the folders, the live
 * database with one marker row and the service, and records the service's two flags at every
 * notification. A test starts an operation and turns the loop until it ends, then looks at the
 * result through the provider's current database, through the sqlite3 tool or straight at the
 * files. The stop of the core is a stub whose result a test can set beforehand.
 */
#include "ui/data/backup_service/backup_service.h"

#include "ui/data/database/testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace corvane::backup_service {
namespace {

namespace fs = std::filesystem;
using database::testing::Await;
using database::testing::QueryText;
using database::testing::Sqlite3;
using database::testing::TempDir;

// Equal inodes before and after a restore show that the live file was written in place and not
// swapped for another. A file that cannot be read gives 0.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(BackupFileNameTest, LocalTimeWithDashesForColons) {
  using namespace std::chrono;
  // The fraction has three digits unless microseconds are left over, then six: 7 ms + 40 us gives
  // ".007040", and midnight still gives ".000".
  struct Case {
    local_time<microseconds> t;
    const char* name;
  };
  const local_days may1{year(2024) / May / 1};
  const Case cases[] = {
      {may1 + hours(12) + minutes(34) + seconds(56) + milliseconds(789),
       "kivo_backup_2024-05-01T12-34-56.789.db"},
      {may1, "kivo_backup_2024-05-01T00-00-00.000.db"},
      {may1 + hours(23) + seconds(5) + microseconds(1),
       "kivo_backup_2024-05-01T23-00-05.000001.db"},
      {local_days{year(2025) / December / 31} + hours(9) + milliseconds(7) + microseconds(40),
       "kivo_backup_2025-12-31T09-00-00.007040.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalBackupFileName(c.t), c.name);
  const std::string now = LocalBackupFileNameNow();
  // The clock is the real one here, so only the fixed parts of the name are checked; "20" holds
  // for the years 2000 to 2099.
  EXPECT_TRUE(now.starts_with("kivo_backup_20") && now.ends_with(".db")) << now;
  EXPECT_EQ(now.find(':'), std::string::npos) << now;
}

// The members are built in the order they are declared and destroyed in reverse: the paths need
// the temporary folder, and the service goes before the provider, pool and loop it points to.
class BackupServiceTest : public ::testing::Test {
 protected:
  BackupServiceTest()
      : paths_(dir_.File("support"), dir_.File("cache"), dir_.path()), provider_(loop_, nullptr) {
    // Opening a database makes its file but no folders, so the support folder has to exist first.
    fs::create_directories(paths_.resourceDir());
    provider_.SetDatabase(Open(paths_.getDbPath()));
    service_ = std::make_unique<BackupService>(loop_, Ports());
    // Both flags are stored at each notification, so a test can compare the whole sequence and not
    // just the final state.
    service_->AddListener([this] {
      flags_.push_back({service_->backingUp(), service_->restoring()});
    });
    // Row 7001 is the marker: tests delete it after a backup and look for it again after a
    // restore.
    Exec(
        "INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config) VALUES "
        "(7001, 0, 'US', 'sni', '10.0.0.1', x'0a00')");
  }

  std::shared_ptr<database::AppDatabase> Open(const std::string& path) {
    ++opened_;
    return std::make_shared<database::AppDatabase>(loop_, path);
  }

  BackupPorts Ports() {
    BackupPorts p{.pool = &pool_, .provider = &provider_, .paths = paths_};
    // The result is read when the task runs, so a test may change it after the service is built.
    // The coroutine reaches the fixture through the closure, which therefore has to outlive it;
    // the ports keep it.
    p.stop_core = [this]() -> runtime::Task<Result<void>> {
      ++stops_;
      co_return stop_result_;
    };
    p.open_database = [this](const std::string& path) { return Open(path); };
    return p;
  }

  // Writes through the live connection, so the change is committed the way the application's own
  // are. A failed assertion here ends this helper only, not the calling test.
  void Exec(const std::string& sql) {
    auto run = [sql](SQLite::Database& c) { c.exec(sql); };
    Result<void> r = Await(loop_, provider_.database()->Run(run));
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }
  std::string Query(const std::string& sql) { return QueryText(loop_, *provider_.database(), sql); }
  // The service's work resumes on the loop, which nothing else turns, so it is turned here until
  // the result arrives. A task that does not finish in time comes back as the error "never ended".
  Result<void> Run(runtime::Task<Result<void>> task) {
    std::optional<Result<void>> out;
    runtime::Spawn(loop_, database::testing::Collect<Result<void>>(std::move(task), &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
    return out.value_or(quarl::Err(quarl::errors::New("never ended")));
  }
  void WaitForCleanUp(int n) {
    EXPECT_TRUE(loop_.RunUntil([&] { return service_->CleanUps() >= n; }));
  }

  TempDir dir_;
  runtime::FakeLoop loop_;
  runtime::BlockingPool pool_{1, "backup-test"};
  utils::Paths paths_;
  database_provider::DatabaseProvider provider_;
  std::unique_ptr<BackupService> service_;
  std::vector<std::pair<bool, bool>> flags_;
  // Starts as success, so the stop works unless a test puts an error here.
  Result<void> stop_result_;
  int stops_ = 0;
  int opened_ = 0;
};

TEST_F(BackupServiceTest, ExportIsAWholeHealthyCopyInFoldersThatAreMadeAndTheCacheCopyGoes) {
  const std::string target = dir_.File("picked/deeper/") + LocalBackupFileNameNow();
  ASSERT_TRUE(Run(service_->saveLocalBackup(target)).has_value());
  EXPECT_EQ(Sqlite3(target, "'PRAGMA integrity_check'"), "ok\n");
  EXPECT_EQ(Sqlite3(target, "'SELECT id FROM outbound_handlers WHERE id = 7001'"), "7001\n");
  EXPECT_EQ(Sqlite3(target, "'PRAGMA journal_mode'"), "delete\n");  // no write-ahead log needed
  // The service vacuums into the cache folder first; that intermediate file must not stay behind.
  EXPECT_FALSE(fs::exists(paths_.dbVacuumDest()));
  // The backup holds the whole database, so only its owner may read or write it: mode 0600.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(flags_, (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}}));

  // A second export over the same file replaces it.
  Exec("DELETE FROM outbound_handlers WHERE id = 7001");
  ASSERT_TRUE(Run(service_->saveLocalBackup(target)).has_value());
  EXPECT_EQ(Sqlite3(target, "'SELECT count(*) FROM outbound_handlers WHERE id = 7001'"), "0\n");
}

TEST_F(BackupServiceTest, ExportToAPlaceThatCannotBeWrittenFailsAndClearsTheFlag) {
  // A regular file stands where the target's folder should be, so the folder cannot be made.
  WriteBytes(dir_.File("blocker"), "a file, not a folder");
  Result<void> r = Run(service_->saveLocalBackup(dir_.File("blocker/kivo_backup_x.db")));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(service_->backingUp());
  EXPECT_FALSE(fs::exists(paths_.dbVacuumDest()));
}

TEST_F(BackupServiceTest, RestoreBringsBackADeletedNodeThroughANewDatabaseObject) {
  const std::string backup = dir_.File("kivo_backup_2024-05-01T12-34-56.789.db");
  ASSERT_TRUE(Run(service_->saveLocalBackup(backup)).has_value());
  Exec("DELETE FROM outbound_handlers WHERE id = 7001");
  // Taken after the backup and before the restore, to compare with the file the restore leaves.
  const ino_t inode = InodeOf(paths_.getDbPath());
  std::shared_ptr<database::AppDatabase> before = provider_.database();
  int announced = 0;
  sigc::connection c = provider_.AddListener([&] { ++announced; });
  // Drops the two entries the export added, so that the later comparison sees the restore's alone.
  flags_.clear();

  ASSERT_TRUE(Run(service_->restoreFromLocalBackup(backup)).has_value());
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(announced, 1);
  // The test still holds the old object, so the new one cannot share its address and the
  // comparison means something.
  EXPECT_NE(provider_.database(), before);
  EXPECT_EQ(provider_.database()->Path(), paths_.getDbPath());
  EXPECT_EQ(Query("SELECT id FROM outbound_handlers WHERE id = 7001"), "7001\n");
  EXPECT_EQ(InodeOf(paths_.getDbPath()), inode);
  // The old object, still held here, reads the restored rows too: nothing saw a torn file.
  EXPECT_EQ(QueryText(loop_, *before, "SELECT count(*) FROM outbound_handlers WHERE id = 7001"),
            "1\n");
  EXPECT_EQ(flags_, (std::vector<std::pair<bool, bool>>{{false, true}, {false, false}}));
  EXPECT_EQ(Sqlite3(backup, "'PRAGMA integrity_check'"), "ok\n");  // the chosen file is unchanged
  // The listener writes to a local variable, while the provider lives on until the fixture is
  // destroyed.
  c.disconnect();
}

TEST_F(BackupServiceTest, FilesThatAreNotOurDatabaseChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* error_part;
  };
  // The cases fail at different points: random bytes have no SQLite header, while SQLite takes an
  // empty file for an empty database, so that one and the foreign database are refused by the
  // check for this program's tables.
  const Case cases[] = {
      {"random bytes", [](const std::string& p) { WriteBytes(p, RandomBytes(70000, 3)); },
       "not a database"},
      {"empty file", [](const std::string& p) { WriteBytes(p, ""); },
       "The file is not a Kivo database backup"},
      {"another program's database",
       [](const std::string& p) { Sqlite3(p, "'CREATE TABLE notes (t TEXT)'"); },
       "The file is not a Kivo database backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.File("x.db");
    // The sqlite3 tool opens a file that exists instead of replacing it, so the previous case's
    // file has to go first.
    fs::remove(file);
    c.make(file);
    const ino_t inode = InodeOf(paths_.getDbPath());
    std::shared_ptr<database::AppDatabase> before = provider_.database();
    const int stops = stops_;
    Result<void> r = Run(service_->restoreFromLocalBackup(file));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find(c.error_part), std::string::npos) << r.error().Message();
    EXPECT_EQ(stops_, stops);  // the core was never stopped
    EXPECT_EQ(provider_.database(), before);
    EXPECT_EQ(InodeOf(paths_.getDbPath()), inode);
    EXPECT_EQ(Query("SELECT id FROM outbound_handlers WHERE id = 7001"), "7001\n");
    EXPECT_FALSE(service_->restoring());
  }
}

TEST_F(BackupServiceTest, AMissingFileIsNamed) {
  const std::string missing = dir_.File("gone.db");
  Result<void> r = Run(service_->restoreFromLocalBackup(missing));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Backup file not found: " + missing);
}

// The backup is a good one, so the checks pass and only the stop can fail. The row staying deleted
// shows that no page of the backup reached the live file.
TEST_F(BackupServiceTest, AFailedStopLeavesTheDatabaseInPlace) {
  const std::string backup = dir_.File("b.db");
  ASSERT_TRUE(Run(service_->saveLocalBackup(backup)).has_value());
  Exec("DELETE FROM outbound_handlers WHERE id = 7001");
  stop_result_ = quarl::Err(quarl::errors::New("stop failed"));
  std::shared_ptr<database::AppDatabase> before = provider_.database();
  Result<void> r = Run(service_->restoreFromLocalBackup(backup));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "stop failed");
  EXPECT_EQ(provider_.database(), before);
  EXPECT_EQ(Query("SELECT count(*) FROM outbound_handlers WHERE id = 7001"), "0\n");
}

TEST_F(BackupServiceTest, TheCleanUpRunsLaterAndKeepsTheDatabasesOwnSideFiles) {
  const std::string backup = dir_.File("b.db");
  ASSERT_TRUE(Run(service_->saveLocalBackup(backup)).has_value());
  const std::string stray = paths_.resourceDir() + "/old_copy.sqlite";
  const std::string other = paths_.resourceDir() + "/notes.txt";
  WriteBytes(stray, "x");
  WriteBytes(stray + "-wal", "x");
  WriteBytes(other, "x");
  // Makes sure the side file is there beforehand; otherwise finding it after the clean-up would
  // prove little.
  ASSERT_TRUE(fs::exists(paths_.getDbPath() + "-wal"));

  ASSERT_TRUE(Run(service_->restoreFromLocalBackup(backup)).has_value());
  // The new object runs its jobs in order, so an answer here also means that its opening has
  // finished.
  EXPECT_EQ(Query("SELECT count(*) FROM outbound_handlers WHERE id = 7001"), "1\n");
  WaitForCleanUp(1);
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_FALSE(fs::exists(stray + "-wal"));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(paths_.getDbPath()));
  // Commits may still be in the "-wal" file alone, so deleting it under an open database would
  // lose them.
  EXPECT_TRUE(fs::exists(paths_.getDbPath() + "-wal"));
  EXPECT_TRUE(fs::exists(paths_.getDbPath() + "-shm"));
  // The temporary copies are gone from the cache folder.
  for (const auto& e : fs::directory_iterator(paths_.getCacheDir())) {
    ADD_FAILURE() << "left behind: " << e.path();
  }
  EXPECT_EQ(service_->LastCleanedUp().size(), 4u);  // the copy, its ".db", the two strays
}

// A restore replaces and does not merge: row 7002, added after the backup, goes, while 7001 stays.
TEST_F(BackupServiceTest, AnEarlierRowIsGoneAfterRestoringAnOlderBackup) {
  const std::string backup = dir_.File("b.db");
  ASSERT_TRUE(Run(service_->saveLocalBackup(backup)).has_value());
  Exec(
      "INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config) VALUES "
      "(7002, 0, 'US', 'sni', '10.0.0.2', x'0a00')");
  ASSERT_TRUE(Run(service_->restoreFromLocalBackup(backup)).has_value());
  EXPECT_EQ(Query("SELECT id FROM outbound_handlers WHERE id IN (7001, 7002)"), "7001\n");
  EXPECT_EQ(Query("PRAGMA integrity_check"), "ok\n");
}

}  // namespace
}  // namespace corvane::backup_service
