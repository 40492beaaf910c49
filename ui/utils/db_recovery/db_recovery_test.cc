/*
 * Tests recovery against real SQLite files in a temporary folder, damaged on purpose by
 * overwriting the whole file or chosen pages. Most cases build a file, damage it, call the
 * recovery or check functions and then look at what is left on disk: contents, names and modes.
 * Where the application's database class is involved, the fake loop drives its tasks to
 * completion, and a database is closed by the end of its scope before recovery touches the file.
 * The cases cover both outcomes, salvaged and wiped, as well as pruning and the marker.
 */
#include "ui/utils/db_recovery/db_recovery.h"

#include "ui/data/database/testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace corvane::db_recovery {
namespace {

namespace fs = std::filesystem;
using database::testing::Await;
using database::testing::Sqlite3;
using database::testing::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The generator's output is fixed by the C++ standard for a given seed, so a failing case sees the
// same bytes on each run. The cast keeps the low eight bits of each number.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Sorted, because a directory lists its entries in no particular order and the tests compare whole
// lists.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Returns 0 for a missing file, so a comparison with an expected mode then fails. The mask drops
// the file type and the set-id bits.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(DbRecoveryTest, OnlyDamageStartsRecovery) {
  struct Case {
    const char* text;
    bool corrupt;
  };
  // The negative rows matter as much as the positive ones: recovery moves the database away, so a
  // lock or a missing table taken for damage would cost the user a healthy file.
  const Case cases[] = {
      {"database disk image is malformed (SQLITE_CORRUPT, code 11)", true},
      {"file is not a database (SQLITE_NOTADB, code 26)", true},
      {"SqliteException(11): while executing", true},
      {"the index is corrupt", true},
      {"no such table: outbound_handlers (SQLITE_ERROR, code 1)", false},
      {"database is locked (SQLITE_BUSY, code 5)", false},
      {"MALFORMED", false},  // compared case-sensitively
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeCorruptDbError(c.text), c.corrupt) << c.text;
  EXPECT_EQ(ToString(DbRecoveryKind::kVacuumSalvaged), "DbRecoveryKind.vacuumSalvaged");
  EXPECT_EQ(ToString(DbRecoveryKind::kWiped), "DbRecoveryKind.wiped");
}

class RecoveryTest : public ::testing::Test {
 protected:
  runtime::FakeLoop loop_;
  runtime::BlockingPool pool_{1, "recovery"};
  // Must be declared before the two paths below, whose initialisers call it; members are
  // initialised in the order of declaration.
  TempDir support_;
  std::string path_ = support_.File("quarl_database.sqlite");
  std::string damaged_ = support_.File("damaged");
};

TEST_F(RecoveryTest, RandomBytesAreSetAsideAndAnEmptyDatabaseWithBuiltInRowsFollows) {
  const std::string junk = RandomBytes(64 * 1024, 1);
  // (A side file of junk is not part of this: SQLite itself drops a "-wal" without valid frames
  // when the failed opening closes.)
  WriteFile(path_, junk);

  // The opening fails the way start-up sees it.
  quarl::Error opening;
  {
    // The scope closes this database before recovery runs, which needs the file to itself. The
    // constructor reports nothing; the failure appears in the result of the first query.
    database::AppDatabase db(loop_, path_);
    auto probe = [](SQLite::Database& c) { return c.execAndGet("SELECT 1").getInt(); };
    quarl::Result<int> r = Await(loop_, db.Run(probe));
    ASSERT_FALSE(r.has_value());
    opening = r.error();
  }
  ASSERT_TRUE(LooksLikeCorruptDbError(opening.Message())) << opening.Message();

  // Two layers: the optional is filled when the coroutine has finished, and the result inside it
  // tells success from failure. Hence the two checks below before `**out` is read.
  std::optional<quarl::Result<OpenedRecovery>> out;
  runtime::Spawn(loop_, database::testing::Collect<quarl::Result<OpenedRecovery>>(
                            RecoverAndOpenDatabase(loop_, pool_, opening.Message(), path_), &out));
  // Recovery hops to the pool thread and back, so the loop has to be driven until the result has
  // been stored.
  ASSERT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
  ASSERT_TRUE(out->has_value()) << out->error().Message();
  OpenedRecovery& opened = **out;
  EXPECT_EQ(opened.result.kind, DbRecoveryKind::kWiped);
  EXPECT_EQ(opened.result.db_path, path_);
  EXPECT_EQ(opened.result.message,
            "Database was corrupted and could not be fully repaired. Your local data has been "
            "reset.\n" +
                opening.Message() + "\nThe damaged files are kept in " + damaged_);

  auto builtins = [](SQLite::Database& c) {
    return c
        .execAndGet(
            "SELECT (SELECT count(*) FROM outbound_handler_groups WHERE name = 'default') + "
            "(SELECT count(*) FROM handler_selectors WHERE name = '代理') + "
            "(SELECT count(*) FROM atomic_domain_sets WHERE name = 'Fallback')")
        .getInt();
  };
  // One match in each of the three tables adds up to 3. A failed query gives -1 and cannot be
  // mistaken for a count.
  EXPECT_EQ(Await(loop_, opened.database->Run(builtins)).value_or(-1), 3);
  auto version = [](SQLite::Database& c) { return c.execAndGet("PRAGMA user_version").getInt(); };
  EXPECT_EQ(Await(loop_, opened.database->Run(version)).value_or(-1), 15);
  EXPECT_EQ(Mode(path_), 0600u);

  // The damaged bytes are kept, private, in the data folder (which cache cleaners leave alone);
  // no salvage copy is left.
  EXPECT_EQ(Mode(damaged_), 0700u);
  std::vector<std::string> kept = Names(damaged_);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("kivo_db_damaged_") && kept[0].ends_with(".sqlite"));
  // Compares the bytes, not just the name: setting aside must keep the file as it was, even though
  // nothing could be read from it.
  EXPECT_EQ(ReadFile(damaged_ + "/" + kept[0]), junk);
  EXPECT_EQ(Mode(damaged_ + "/" + kept[0]), 0600u);
  // Covers the failure path of the salvage, which has to remove whatever copy it had begun.
  for (const std::string& name : Names(support_.path())) {
    EXPECT_FALSE(name.starts_with("kivo_db_recover_")) << name;
  }
}

TEST_F(RecoveryTest, APartlyDamagedFileIsSalvagedWithItsRows) {
  // 500 rows kept, 500 dropped into the free list, whose first trunk page is then overwritten:
  // the file fails its check, while every row can still be read.
  ASSERT_EQ(Sqlite3(path_,
                    "'PRAGMA page_size = 4096; CREATE TABLE t (x BLOB); CREATE TABLE u (x BLOB); "
                    "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < "
                    "500) INSERT INTO t SELECT randomblob(100) FROM n; INSERT INTO u SELECT x "
                    "FROM t; DROP TABLE u;'"),
            "");
  {
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    unsigned char be[4];
    f.seekg(32);  // the header's first free-list trunk page, big-endian
    f.read(reinterpret_cast<char*>(be), 4);
    // SQLite stores the page number with its highest byte first: the bytes 0, 0, 1, 2 give 256 + 2
    // = 258. Widening the first byte before the shift keeps a high bit from overflowing an int.
    const int64_t trunk = (int64_t{be[0]} << 24) | (be[1] << 16) | (be[2] << 8) | be[3];
    // Zero would mean an empty free list, and page 1 holds the file header. In either case the
    // overwrite below would not do the damage this test is about.
    ASSERT_GT(trunk, 1);
    // Pages are counted from 1, so page 18 starts at 17 * 4096 = 69632.
    f.seekp((trunk - 1) * 4096);
    const std::string garbage = RandomBytes(4096, 3);
    f.write(garbage.data(), garbage.size());
  }
  // Confirms that the damage is visible to the check; without this a file still healthy would pass
  // the rest of the test for the wrong reason.
  ASSERT_TRUE(QuickCheckSqliteFile(path_).has_value());
  WriteFile(path_ + "-wal", "");
  WriteFile(path_ + "-shm", "");

  quarl::Result<DbRecoveryResult> r =
      RecoverCorruptDatabase("database disk image is malformed", path_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->kind, DbRecoveryKind::kVacuumSalvaged);
  EXPECT_EQ(r->message,
            "Database was corrupted and has been repaired. Some recent changes may be missing.\n"
            "database disk image is malformed\nThe damaged files are kept in " +
                damaged_);
  EXPECT_EQ(QuickCheckSqliteFile(path_), std::nullopt);
  // All rows survive because the table's own pages were not touched; the copy reads those and not
  // the free list.
  EXPECT_EQ(Sqlite3(path_, "'SELECT count(*) FROM t'"), "500\n");
  // Side files of the damaged database must not stay next to the repaired one, where SQLite would
  // pick them up by name.
  EXPECT_FALSE(fs::exists(path_ + "-wal"));
  EXPECT_FALSE(fs::exists(path_ + "-shm"));
  EXPECT_EQ(Mode(path_), 0600u);
  for (const std::string& name : Names(support_.path())) {
    EXPECT_FALSE(name.starts_with("kivo_db_recover_")) << name;
  }
  // The number of files is left open here; what is checked is that each one kept has the right
  // prefix and is private.
  for (const std::string& name : Names(damaged_)) {
    EXPECT_TRUE(name.starts_with("kivo_db_damaged_")) << name;
    EXPECT_EQ(Mode(damaged_ + "/" + name), 0600u) << name;
  }
}

TEST_F(RecoveryTest, QuickCheckNamesWhatIsWrong) {
  // A file that does not exist is a finding, since the check opens without creating. The folder
  // listing further down also proves that no empty file was made by it.
  EXPECT_TRUE(QuickCheckSqliteFile(support_.File("none.sqlite")).has_value());
  ASSERT_EQ(Sqlite3(path_, "'CREATE TABLE t (x)'"), "");
  EXPECT_EQ(QuickCheckSqliteFile(path_), std::nullopt);
  WriteFile(path_, RandomBytes(8192, 4));
  std::optional<std::string> problems = QuickCheckSqliteFile(path_);
  ASSERT_TRUE(problems.has_value());
  EXPECT_NE(problems->find("not a database"), std::string::npos) << *problems;
  EXPECT_EQ(TryVacuumRecover(path_), std::nullopt);
  // The failed salvage leaves the folder as it was: no partial copy, and the damaged file still in
  // place, since moving it is a separate step.
  EXPECT_EQ(Names(support_.path()), std::vector<std::string>{"quarl_database.sqlite"});
  EXPECT_EQ(TryVacuumRecover(support_.File("absent.sqlite")), std::nullopt);
}

TEST_F(RecoveryTest, TheThreeNewestDamagedSetsAreKept) {
  for (int i = 0; i < 5; ++i) {
    WriteFile(path_, "damaged " + std::to_string(i));
    // Journals accompany rounds 0, 2 and 4, so pruning has to cope with sets that have a side file
    // and sets that do not.
    if (i % 2 == 0) WriteFile(path_ + "-journal", "journal " + std::to_string(i));
    // The rounds follow each other fast and may share a clock reading; raising the stamp past the
    // newest kept set still gives each its own name.
    SetAsideCorruptDatabaseFiles(path_);
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_FALSE(fs::exists(path_ + "-journal"));
  }
  std::vector<std::string> kept;
  for (const std::string& name : Names(damaged_)) {
    if (name.ends_with(".sqlite")) kept.push_back(ReadFile(damaged_ + "/" + name));
  }
  // The listing is sorted as text, which agrees with the order in time as long as the stamps have
  // equally many digits.
  EXPECT_EQ(kept, (std::vector<std::string>{"damaged 2", "damaged 3", "damaged 4"}));
  EXPECT_EQ(Names(damaged_).size(), 5u);  // three files and the journals of 2 and 4
}

// The opening meets a damaged index of the groups at its first built-in insert, which SQLite's
// copy cannot get past either: the file is set aside, and the new one has its built-in rows,
// foreign keys and triggers.
TEST_F(RecoveryTest, ADamagedGroupIndexIsRecoveredAndTheRulesAreBack) {
  {
    database::AppDatabase db(loop_, path_);
    auto groups = [](SQLite::Database& c) {
      c.exec("INSERT INTO outbound_handler_groups (name) VALUES ('work'), ('home')");
    };
    ASSERT_TRUE(Await(loop_, db.Run(groups)).has_value());
  }
  // SQLite gives names of this form to the indexes it creates itself for a UNIQUE or PRIMARY KEY
  // constraint.
  const std::vector<int64_t> index =
      database::testing::PagesOf(path_, "sqlite_autoindex_outbound_handler_groups_1");
  // With so few groups the index fits on one page, so overwriting that page leaves no readable
  // part of it.
  ASSERT_EQ(index.size(), 1u);
  database::testing::OverwritePages(path_, index, 11);

  quarl::Error opening;
  {
    database::AppDatabase db(loop_, path_);
    auto probe = [](SQLite::Database& c) { return c.execAndGet("SELECT 1").getInt(); };
    quarl::Result<int> r = Await(loop_, db.Run(probe));
    ASSERT_FALSE(r.has_value());
    opening = r.error();
  }
  ASSERT_TRUE(LooksLikeCorruptDbError(opening.Message())) << opening.Message();
  std::optional<quarl::Result<OpenedRecovery>> out;
  runtime::Spawn(loop_, database::testing::Collect<quarl::Result<OpenedRecovery>>(
                            RecoverAndOpenDatabase(loop_, pool_, opening.Message(), path_), &out));
  ASSERT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
  ASSERT_TRUE(out->has_value()) << out->error().Message();
  database::AppDatabase& db = *(*out)->database;
  EXPECT_EQ((*out)->result.kind, DbRecoveryKind::kWiped);
  // The groups "work" and "home" are gone, which shows that the file was made anew and not
  // salvaged.
  EXPECT_EQ(database::testing::QueryText(loop_, db, "SELECT name FROM outbound_handler_groups"),
            "default\n");
  // Foreign key enforcement is a setting of the connection and is not stored in the file, so it
  // has to be asked through the database that recovery returned.
  EXPECT_EQ(database::testing::QueryText(loop_, db, "PRAGMA foreign_keys"), "1\n");
  EXPECT_EQ(database::testing::QueryText(
                loop_, db, "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'"),
            "12\n");
  EXPECT_EQ(database::testing::QueryText(loop_, db, "PRAGMA quick_check"), "ok\n");
  EXPECT_EQ(Names(damaged_).size(), 1u);
}

// Damage in pages the opening never reads: the opening succeeds, the check on its own read-only
// connection (beside the open database) finds it, and the marker keeps it for the next start.
TEST_F(RecoveryTest, TheBackgroundCheckFindsWhatTheOpeningDoesNotRead) {
  {
    database::AppDatabase db(loop_, path_);
    auto probe = [](SQLite::Database& c) { return c.execAndGet("SELECT 1").getInt(); };
    ASSERT_TRUE(Await(loop_, db.Run(probe)).has_value());
  }
  ASSERT_EQ(database::testing::AddNodes(path_, 2000), "");
  std::vector<int64_t> leaves = database::testing::PagesOf(path_, "outbound_handlers", "leaf");
  // More than ten leaves make the three picks below distinct: with 11 they are the indexes 3, 5
  // and 10.
  ASSERT_GT(leaves.size(), 10u);
  database::testing::OverwritePages(path_, {leaves[3], leaves[leaves.size() / 2], leaves.back()},
                                    5);

  database::AppDatabase db(loop_, path_);
  auto probe = [](SQLite::Database& c) { return c.execAndGet("SELECT 1").getInt(); };
  ASSERT_TRUE(Await(loop_, db.Run(probe)).has_value());
  // Runs while `db` still has the file open, as the check does in use, and without a canceller.
  std::optional<std::string> problem = BackgroundQuickCheck(path_);
  ASSERT_TRUE(problem.has_value());
  EXPECT_FALSE(problem->empty());

  // The check reports but does not write the marker; that is left to its caller.
  EXPECT_EQ(ReadRecoveryMarker(path_), std::nullopt);
  // An error converts to true when it is set, so false here means the marker was written.
  ASSERT_FALSE(WriteRecoveryMarker(path_, *problem));
  EXPECT_EQ(RecoveryMarkerPath(path_), support_.File("db_needs_recovery"));
  EXPECT_EQ(Mode(RecoveryMarkerPath(path_)), 0600u);
  // The text comes back unchanged, including line breaks when the check had several findings.
  EXPECT_EQ(ReadRecoveryMarker(path_), problem);
  RemoveRecoveryMarker(path_);
  EXPECT_EQ(ReadRecoveryMarker(path_), std::nullopt);

  // A healthy file passes, also while it is open.
  const std::string healthy = support_.File("healthy.sqlite");
  database::AppDatabase other(loop_, healthy);
  ASSERT_TRUE(Await(loop_, other.Run(probe)).has_value());
  EXPECT_EQ(BackgroundQuickCheck(healthy), std::nullopt);
}

}  // namespace
}  // namespace corvane::db_recovery
