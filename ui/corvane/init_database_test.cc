/*
 * Starts the database through InitDatabase in a temporary folder and checks the three ways it can
 * end: opened, recovered with a notice, or absent with a start-up error. The table test prepares
 * the disk, starts once and then reads through the provider. The second test chains three starts
 * on one path, with the background check in between, so each start depends on the files and the
 * marker left by the one before. Await drives the fake loop until a task on the one-worker pool is
 * done.
 */
#include "ui/corvane/init_database.h"

#include "ui/data/database/testing.h"
#include "ui/data/database_steps/steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using database::testing::Await;
using database::testing::QueryText;
using database::testing::TempDir;

// One row of the table: how the disk looks before the start, and what the outcome must hold.
// `opened` and a non-empty `error` exclude each other in these rows, and a recovered file counts
// as opened.
struct Case {
  std::string name;
  // Prepares the support and cache folders.
  std::function<void(const std::string& support, const std::string& cache)> prepare;
  bool opened;        // the database is the file on the path
  bool notice;        // recovery left a notice for the user
  std::string error;  // the start-up error's beginning, empty for none
};

TEST(InitDatabaseTest, OpensRecoversOrFallsBack) {
  const std::vector<Case> cases = {
      {"first start makes the folders and the file", [](const auto&, const auto&) {}, true, false,
       ""},
      {"a file of random bytes is recovered",
       [](const std::string& support, const std::string&) {
         fs::create_directories(support);
         std::ofstream out(support + "/quarl_database.sqlite", std::ios::binary);
         // The bytes are the same on each run: 13, 252, 235 for i = 0, 1, 2. The first ones do not
         // spell SQLite's file header, so the file cannot pass for a database.
         for (int i = 0; i < 8192; ++i) out.put(static_cast<char>((i * 7919 + 13) & 0xff));
       },
       true, true, ""},
      {"a folder that cannot be made leaves no database",
       [](const std::string& support, const std::string&) {
         fs::create_directories(fs::path(support).parent_path());
         // A plain file now holds the folder's name, so creating the folder fails. The parent must
         // exist first, or this write would fail silently and the case would test nothing.
         std::ofstream(support) << "a file where the folder should be";
       },
       false, false, "Failed to initialize database: "},
      {"a database path that is a folder is no damage",
       [](const std::string& support, const std::string&) {
         // The path exists but is a folder. The row expects an error and no notice, so recovery
         // must not treat it as a damaged file.
         fs::create_directories(support + "/quarl_database.sqlite");
       },
       false, false, "Failed to initialize database: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string support = dir.File("data/kivo");
    const std::string cache = dir.File("cache/kivo");
    c.prepare(support, cache);
    runtime::FakeLoop loop;
    runtime::BlockingPool pool(1);
    utils::Paths paths(support, cache, dir.File("bin"));
    InitDatabaseOutcome out =
        Await(loop, InitDatabase(loop, pool, paths, database_steps::WithUpgradeSteps()));
    EXPECT_EQ(out.database != nullptr, c.opened);
    EXPECT_EQ(out.recovery_notice.has_value(), c.notice);
    if (c.error.empty()) {
      EXPECT_FALSE(out.startup_error.has_value()) << out.startup_error.value_or("");
    } else {
      ASSERT_TRUE(out.startup_error.has_value());
      // rfind with position 0 can match just at the start, so this is a prefix test; the rest of
      // the message varies with the system's own error text.
      EXPECT_EQ(out.startup_error->rfind(c.error, 0), 0u) << *out.startup_error;
    }
    if (out.database) {
      EXPECT_EQ(out.database->Path(), paths.getDbPath());
      // The recovered file must end at the same schema version as a new one. QueryText ends a row
      // with a line break, hence the one in the expected text.
      EXPECT_EQ(QueryText(loop, *out.database, "PRAGMA user_version"), "15\n");
    }
    // The provider always has a database to read: the opened one, or a private temporary one.
    auto* opened = out.database.get();
    // The provider is made from the whole outcome and may take the database out of it, so the raw
    // pointer for the comparison below is fetched before.
    auto provider = MakeDatabaseProvider(loop, out);
    ASSERT_NE(provider->database(), nullptr);
    if (opened) {
      EXPECT_EQ(provider->database().get(), opened);
    } else {
      EXPECT_EQ(provider->database()->Path(), "");
    }
    EXPECT_EQ(QueryText(loop, *provider->database(),
                        "SELECT name FROM outbound_handler_groups ORDER BY name"),
              "default\n");
  }
}

// The background check finds damage that the opening did not read; the next start repairs the
// file before it opens it, and the marker goes.
TEST(InitDatabaseTest, DamageTheBackgroundCheckFindsIsRepairedAtTheNextStart) {
  TempDir dir;
  const std::string support = dir.File("data/kivo");
  runtime::FakeLoop loop;
  runtime::BlockingPool pool(1);
  utils::Paths paths(support, dir.File("cache/kivo"), dir.File("bin"));
  const std::string db_path = paths.getDbPath();
  auto start = [&] {
    return Await(loop, InitDatabase(loop, pool, paths, database_steps::WithUpgradeSteps()));
  };
  auto check = [&] { return Await(loop, CheckDatabaseInBackground(pool, db_path)); };

  InitDatabaseOutcome first = start();
  ASSERT_NE(first.database, nullptr);
  EXPECT_EQ(check(), std::nullopt);
  // The handle is let go before the file is changed by its path, so no open connection holds pages
  // of the old content.
  first.database.reset();
  ASSERT_EQ(database::testing::AddNodes(db_path, 2000), "");
  const std::vector<int64_t> leaves =
      database::testing::PagesOf(db_path, "outbound_handlers", "leaf");
  // With more than ten leaves the three picks below are different pages: for 11 leaves they are
  // the indexes 2, 5 and 10.
  ASSERT_GT(leaves.size(), 10u);
  database::testing::OverwritePages(db_path, {leaves[2], leaves[leaves.size() / 2], leaves.back()},
                                    9);

  InitDatabaseOutcome second = start();
  ASSERT_NE(second.database, nullptr);
  // Opening succeeds without a notice although pages are already overwritten; finding them is left
  // to the check that follows.
  EXPECT_FALSE(second.recovery_notice.has_value());
  std::optional<std::string> notice = check();
  ASSERT_TRUE(notice.has_value());
  EXPECT_TRUE(
      notice->starts_with("The database is damaged and will be repaired at the next start. "
                          "Some recent changes may be lost.\n"))
      << *notice;
  ASSERT_TRUE(fs::exists(support + "/db_needs_recovery"));
  EXPECT_EQ(fs::status(support + "/db_needs_recovery").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  second.database.reset();

  InitDatabaseOutcome third = start();
  ASSERT_NE(third.database, nullptr);
  ASSERT_TRUE(third.recovery_notice.has_value());
  EXPECT_TRUE(third.recovery_notice->starts_with("Database was corrupted and "))
      << *third.recovery_notice;
  EXPECT_TRUE(
      third.recovery_notice->ends_with("The damaged files are kept in " + support + "/damaged"))
      << *third.recovery_notice;
  EXPECT_FALSE(fs::exists(support + "/db_needs_recovery"));
  EXPECT_EQ(QueryText(loop, *third.database, "PRAGMA quick_check"), "ok\n");
  EXPECT_EQ(check(), std::nullopt);
  int kept = 0;
  for (const auto& e : fs::directory_iterator(support + "/damaged")) {
    // The comparison adds 1 or 0, so `kept` counts the entries with that prefix.
    kept += e.path().filename().string().starts_with("kivo_db_damaged_");
  }
  EXPECT_EQ(kept, 1);
}

}  // namespace
}  // namespace corvane
