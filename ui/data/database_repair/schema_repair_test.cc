/*
 * Exercises the schema repair against real SQLite files: each test gets a fresh application
 * database in a temporary folder, damages it with plain SQL, and then runs either the bare
 * self-heal or the whole settings action. The self-heal tests compare the exact ALTER statements
 * issued. The action tests also watch the stop callback and the snack bars a recording host
 * collects. The reference database comes from the path in KIVO_CLEAN_DB, so the tests depend on
 * the built asset.
 */
#include "ui/data/database_repair/schema_repair.h"

#include "ui/data/database/testing.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace corvane::database_repair {
namespace {

using database::AppDatabase;
using database::testing::Await;
using database::testing::TempDir;

// An unset variable becomes an empty string, since building a std::string from a null pointer is
// undefined. SetUp turns the empty path into a fatal failure, which keeps the test body from
// running.
std::string CleanDb() {
  const char* path = std::getenv("KIVO_CLEAN_DB");
  return path ? path : "";
}

// One line per schema object, sorted by type and name so that two files compare equal whatever
// order their objects were created in. The ifnull matters for automatic indexes, whose sql is
// NULL: without it the whole concatenation would be NULL.
std::vector<std::string> SchemaSql(const std::string& path) {
  SQLite::Database c(path, SQLite::OPEN_READONLY);
  std::vector<std::string> out;
  SQLite::Statement st(c,
                       "SELECT type || ' ' || name || ': ' || ifnull(sql, '') FROM sqlite_master "
                       "ORDER BY type, name");
  while (st.executeStep()) out.push_back(st.getColumn(0).getString());
  return out;
}

class SchemaRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(CleanDb().empty()) << "KIVO_CLEAN_DB names the built asset";
    db_ = std::make_shared<AppDatabase>(loop_, dir_.File("app.db"));
  }

  // Runs a job on the database's connection and waits for it. The assertion inside returns from
  // this helper only, so a failure is recorded but the calling test goes on to its next line.
  template <class Fn>
  void Exec(Fn fn) {
    auto r = Await(loop_, db_->Run(std::move(fn)));
    ASSERT_TRUE(r) << r.error().Message();
  }
  void Sql(std::string sql) {
    Exec([sql](SQLite::Database& c) { c.exec(sql); });
  }
  // An empty set stands for a missing table and also for a query that failed.
  std::set<std::string> Columns(const std::string& table) {
    auto r =
        Await(loop_, db_->Run([table](SQLite::Database& c) { return TableColumnNames(c, table); }));
    return r ? *r : std::set<std::string>{};
  }
  Result<std::vector<std::string>> Heal(const std::string& asset) {
    return Await(loop_, SelfHealSchema(db_, asset));
  }

  // Members are destroyed in reverse order: the database is released first, then its folder, and
  // the loop they were used with goes last.
  runtime::FakeLoop loop_;
  TempDir dir_;
  std::shared_ptr<AppDatabase> db_;
};

TEST_F(SchemaRepairTest, CleanAssetHasTheSchemaOfAFreshFile) {
  const std::string fresh = dir_.File("fresh.db");
  {
    // Awaiting an empty job proves that the file could be opened before anything is compared. The
    // block then ends the database object, so the file is read below after its owner has gone.
    AppDatabase db(loop_, fresh);
    ASSERT_TRUE(Await(loop_, db.Run([](SQLite::Database&) {})));
  }
  EXPECT_EQ(SchemaSql(CleanDb()), SchemaSql(fresh));
  SQLite::Database c(CleanDb(), SQLite::OPEN_READONLY);
  EXPECT_EQ(c.execAndGet("PRAGMA user_version").getInt(), 15);
  // The journal mode WAL is recorded in the file itself and would bring side files. With "delete",
  // the single asset file holds the whole database and can be copied alone.
  EXPECT_EQ(c.execAndGet("PRAGMA journal_mode").getString(), "delete");
}

TEST_F(SchemaRepairTest, MissingColumnGetsOneAlterAndRowsStay) {
  Sql("INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config) "
      "VALUES (4, 1, 'JP', 's', '1.2.3.4', x'0a00')");
  // Dropping the column gives the live table the shape of a file that never had it, while the row
  // inserted above stays to be checked afterwards.
  Sql("ALTER TABLE outbound_handlers DROP COLUMN support6_test_time");
  auto issued = Heal(CleanDb());
  ASSERT_TRUE(issued) << issued.error().Message();
  EXPECT_EQ(*issued, std::vector<std::string>{
                         "ALTER TABLE outbound_handlers ADD COLUMN support6_test_time INTEGER"});
  // The added column is NULL in the old row, and text joined to NULL is NULL, so ifnull spells it
  // out: 'JP' and an empty column read as "JP|NULL".
  auto row = Await(loop_, db_->Run([](SQLite::Database& c) {
    return c
        .execAndGet(
            "SELECT country_code || '|' || ifnull(support6_test_time, 'NULL') FROM "
            "outbound_handlers WHERE id = 4")
        .getString();
  }));
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, "JP|NULL");
}

// Works on a copy of the reference, which keeps the built asset unchanged for the other tests. A
// column declared without a type must come out as BLOB, and the quoted type "  TEXT  " must lose
// its outer spaces.
TEST_F(SchemaRepairTest, UntypedReferenceColumnIsAddedAsBlob) {
  const std::string asset = dir_.File("reference.db");
  std::filesystem::copy_file(CleanDb(), asset);
  {
    SQLite::Database ref(asset, SQLite::OPEN_READWRITE);
    ref.exec("ALTER TABLE apps ADD COLUMN extra");
    ref.exec("ALTER TABLE apps ADD COLUMN spaced \"  TEXT  \"");
  }
  auto issued = Heal(asset);
  ASSERT_TRUE(issued) << issued.error().Message();
  EXPECT_EQ(*issued, (std::vector<std::string>{"ALTER TABLE apps ADD COLUMN extra BLOB",
                                               "ALTER TABLE apps ADD COLUMN spaced TEXT"}));
  EXPECT_TRUE(Columns("apps").contains("extra"));
}

TEST_F(SchemaRepairTest, MatchingFileGetsNoStatementAndTheSuccessSnack) {
  common::RootNotices notices;
  common::RecordingNoticeHost host;
  notices.MountMessageArea(&host);
  int stops = 0;
  RepairPorts ports{db_,
                    [&stops]() -> runtime::Task<Result<void>> {
                      ++stops;
                      co_return Result<void>{};
                    },
                    &notices, &l10n::AppLocalizations::Of(l10n::Language::en), CleanDb()};
  auto r = Await(loop_, RepairDatabaseSchema(ports));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(stops, 1);
  ASSERT_EQ(host.snacks.size(), 1u);
  EXPECT_EQ(host.snacks[0].message, "Database schema repaired successfully");
  // A second self-heal on the same file must find nothing left to add and return an empty list,
  // not an error.
  auto again = Heal(CleanDb());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// Proves the order of the action by looking at the file from inside the stop callback: the column
// must still be missing at that moment and present once the action has ended.
TEST_F(SchemaRepairTest, TheButtonStopsTheCoreBeforeItAddsTheMissingColumn) {
  Sql("INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config) "
      "VALUES (9, 0, 'DE', 's', '5.6.7.8', x'0a00')");
  Sql("ALTER TABLE outbound_handlers DROP COLUMN support6_test_time");
  common::RootNotices notices;
  common::RecordingNoticeHost host;
  notices.MountMessageArea(&host);
  // What the file looked like when the core was asked to stop.
  std::optional<bool> missing_at_stop;
  RepairPorts ports{
      db_,
      [file = dir_.File("app.db"), &missing_at_stop]() -> runtime::Task<Result<void>> {
        // A connection of its own: the stop runs on the loop, inside the action.
        SQLite::Database c(file, SQLite::OPEN_READONLY);
        // The count is 0 while the column is missing, which makes the flag true. The optional
        // stays empty if the callback never ran, and the test checks that separately.
        missing_at_stop = c.execAndGet(
                               "SELECT count(*) FROM pragma_table_info('outbound_handlers') "
                               "WHERE name = 'support6_test_time'")
                              .getInt() == 0;
        co_return Result<void>{};
      },
      &notices, &l10n::AppLocalizations::Of(l10n::Language::en), CleanDb()};
  auto r = Await(loop_, RepairDatabaseSchema(ports));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(missing_at_stop.has_value());
  EXPECT_TRUE(*missing_at_stop);
  auto row = Await(loop_, db_->Run([](SQLite::Database& c) {
    return c.execAndGet("SELECT typeof(support6_test_time) FROM outbound_handlers WHERE id = 9")
        .getString();
  }));
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, "null");
  ASSERT_EQ(host.snacks.size(), 1u);
  EXPECT_EQ(host.snacks[0].message, "Database schema repaired successfully");
}

// The reference lists subscriptions before dns_servers, so the first table is already healed when
// the ALTER for the dropped one fails. The healed column must survive that failure.
TEST_F(SchemaRepairTest, MissingTableStopsAtItsFirstAlterAndKeepsEarlierColumns) {
  Sql("ALTER TABLE subscriptions DROP COLUMN share_link_query_extra");
  Sql("DROP TABLE dns_servers");
  common::RootNotices notices;
  common::RecordingNoticeHost host;
  notices.MountMessageArea(&host);
  // With no stop callback given, the action must still reach the repair, as the SQLite error
  // expected below shows.
  RepairPorts ports{db_, nullptr, &notices, &l10n::AppLocalizations::Of(l10n::Language::en),
                    CleanDb()};
  auto r = Await(loop_, RepairDatabaseSchema(ports));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("no such table: dns_servers"), std::string::npos)
      << r.error().Message();
  EXPECT_TRUE(Columns("subscriptions").contains("share_link_query_extra"));
  EXPECT_TRUE(Columns("dns_servers").empty());
  ASSERT_EQ(host.snacks.size(), 1u);
  EXPECT_EQ(host.snacks[0].message, "Failed to repair database schema: " + r.error().Message());
}

TEST_F(SchemaRepairTest, FailedStopIssuesNothing) {
  Sql("ALTER TABLE outbound_handlers DROP COLUMN support6_test_time");
  common::RootNotices notices;
  common::RecordingNoticeHost host;
  notices.MountMessageArea(&host);
  RepairPorts ports{db_,
                    []() -> runtime::Task<Result<void>> {
                      co_return quarl::Err(quarl::errors::New("core did not stop"));
                    },
                    &notices, &l10n::AppLocalizations::Of(l10n::Language::en), CleanDb()};
  auto r = Await(loop_, RepairDatabaseSchema(ports));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "core did not stop");
  // The stop's own error is returned to the caller, and neither a snack bar nor an added column
  // may follow it.
  EXPECT_TRUE(host.snacks.empty());
  EXPECT_FALSE(Columns("outbound_handlers").contains("support6_test_time"));
}

TEST_F(SchemaRepairTest, ReferenceIsReadFromATemporaryCopyThatIsRemoved) {
  const std::string tmp = dir_.File("tmp");
  std::filesystem::create_directory(tmp);
  const char* saved = std::getenv("TMPDIR");
  // The value is copied because the pointer from getenv may no longer be valid after setenv
  // changes the variable.
  const std::string saved_copy = saved ? saved : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  auto schema = ReadSchemaFromCleanDb(CleanDb());
  // The failing read runs under the same TMPDIR, so the check for an empty folder covers its
  // leftovers as well.
  auto missing = ReadSchemaFromCleanDb(dir_.File("no-such.db"));
  // The environment is put back before the first ASSERT, because a failed one leaves the test at
  // once and later tests would inherit the changed TMPDIR.
  saved ? setenv("TMPDIR", saved_copy.c_str(), 1) : unsetenv("TMPDIR");
  ASSERT_TRUE(schema) << schema.error().Message();
  EXPECT_EQ(schema->size(), database::AllTables().size());
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("cannot read asset"), std::string::npos);
  const auto& [first_table, first_columns] = schema->front();
  EXPECT_EQ(first_table, "subscriptions");
  EXPECT_EQ(first_columns.front(), (std::pair<std::string, std::string>{"updated_at", "TEXT"}));
}

}  // namespace
}  // namespace corvane::database_repair
