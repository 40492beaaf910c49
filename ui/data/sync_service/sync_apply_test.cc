// Rows and statements of other devices applied to a real database file: what is written, what is
// refused, and that a refused statement leaves every byte of the data as it was.
#include "ui/data/sync_service/sync_apply.h"

#include "ui/data/database/testing.h"

#include <gtest/gtest.h>

#include <set>

namespace corvane::sync_service {
namespace {

namespace db = corvane::database;
using db::testing::Await;
using db::testing::QueryText;
using db::testing::TempDir;

// Fixture that gives each test its own temporary directory, database file and loop. Rows and
// Statement wrap the function under test in a database job and wait for its result. Exec and Query
// go round those functions with plain SQL, so a test can seed and read back rows without relying
// on the code it checks.
class SyncApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_shared<db::AppDatabase>(loop_, dir_.File("quarl_database.sqlite"));
  }
  // An ASSERT in a helper returns from the helper only: a failed Exec marks the test as failed,
  // but the test body goes on with its next line.
  void Exec(const std::string& sql) {
    auto run = [sql](SQLite::Database& c) { c.exec(sql); };
    ASSERT_TRUE(Await(loop_, db_->Run(run)).has_value()) << sql;
  }
  std::string Query(const std::string& sql) { return QueryText(loop_, *db_, sql); }
  // Every row of every table and the schema: what a refused statement must leave as it was.
  std::string Everything() {
    // The order is fixed here because two snapshots are compared as text.
    std::string out = Query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    // Lists the files open on the connection, so a database left attached would change the
    // snapshot even if no table did.
    out += Query("PRAGMA database_list");
    for (const db::Table& t : db::AllTables()) {
      // The table name goes before its rows, so that the same row text under another table gives a
      // different snapshot.
      out += std::string(t.name) + ":\n" + Query("SELECT * FROM \"" + std::string(t.name) + "\"");
    }
    return out;
  }
  // Runs a row operation with the transaction choice that NeedsTransaction asks for. The job holds
  // its own copy of the operation.
  Result<void> Rows(kivo::SqlOperation op) {
    // A job run through Transaction is undone as a whole when it fails; one passed to Run keeps
    // what it wrote before the failure.
    const bool tx = NeedsTransaction(op);
    auto job = [op](SQLite::Database& c) { return ApplyRowsOn(c, op); };
    return tx ? Await(loop_, db_->Transaction(job)) : Await(loop_, db_->Run(job));
  }
  Result<void> Statement(kivo::SqlQuery q, std::set<std::string> synced = AllSynced()) {
    auto job = [q, synced](SQLite::Database& c) {
      // The filter refers to the job's own copy of the set, so it is valid only during this call.
      // The view is turned into a string because this set can only be searched by its own key
      // type.
      TableFilter filter = [&synced](std::string_view t) { return synced.contains(std::string(t)); };
      return RunReceivedStatementOn(c, q, filter);
    };
    return Await(loop_, db_->Run(job));
  }
  static std::set<std::string> AllSynced() {
    std::set<std::string> out;
    for (const db::Table& t : db::AllTables()) out.emplace(t.name);
    return out;
  }
  static std::string AppSetJson(const std::string& name, std::optional<std::string> url,
                                std::chrono::system_clock::time_point at) {
    db::AppSet row;
    row.name = name;
    if (url) row.clashRuleUrls = std::vector<std::string>{*url};
    row.updatedAt = db::DateTime{at, true};
    return row.toJson().dump();
  }
  // Only type, table and rows are filled in. A DELETE names its rows by ids or names, which the
  // caller adds afterwards.
  static kivo::SqlOperation Op(kivo::SQLType type, std::string table,
                               std::vector<std::string> rows = {}) {
    kivo::SqlOperation op;
    op.set_type(type);
    op.set_table(std::move(table));
    for (auto& r : rows) op.add_rows(std::move(r));
    return op;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the database before the
  // directory and the loop it was built on.
  runtime::FakeLoop loop_;
  TempDir dir_;
  std::shared_ptr<db::AppDatabase> db_;
};

// Fixed stamps, 1 and 2 January 2026, keep the older and newer cases independent of the clock.
const auto kT1 = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
const auto kT2 = kT1 + std::chrono::hours(24);

TEST_F(SyncApplyTest, RowOperationsInsertReplaceAndDelete) {
  // The row is stored with kT2, which leaves room for an update from a day before (kT1) and one
  // from an hour after.
  ASSERT_TRUE(Rows(Op(kivo::INSERT, "app_sets", {AppSetJson("Work", "https://a/", kT2)})));
  EXPECT_EQ(Query("SELECT name, clash_rule_urls FROM app_sets"), "Work|[\"https://a/\"]\n");

  // A change made earlier than the stored row arrives late: it is skipped without an error.
  ASSERT_TRUE(Rows(Op(kivo::UPDATE, "app_sets", {AppSetJson("Work", "https://old/", kT1)})));
  EXPECT_EQ(Query("SELECT clash_rule_urls FROM app_sets"), "[\"https://a/\"]\n");
  // A newer one replaces it; an absent nullable column without default stays as it was.
  ASSERT_TRUE(Rows(Op(kivo::UPDATE, "app_sets",
                      {AppSetJson("Work", "https://new/", kT2 + std::chrono::hours(1))})));
  EXPECT_EQ(Query("SELECT clash_rule_urls FROM app_sets"), "[\"https://new/\"]\n");
  // A key that is not stored here changes nothing.
  ASSERT_TRUE(Rows(Op(kivo::UPDATE, "app_sets", {AppSetJson("Home", std::nullopt, kT2)})));
  // Still one row: an UPDATE for the unknown key "Home" does not turn into an insert.
  EXPECT_EQ(Query("SELECT count(*) FROM app_sets"), "1\n");
}

TEST_F(SyncApplyTest, TwoRowInsertWithADuplicateInsertsNeither) {
  ASSERT_TRUE(Rows(Op(kivo::INSERT, "app_sets", {AppSetJson("B", std::nullopt, kT1)})));
  // The order matters: A is written first and only then does B hit the existing key. With B first,
  // the operation would stop before A was written and the rollback would go untested.
  auto r = Rows(Op(kivo::INSERT, "app_sets",
                   {AppSetJson("A", std::nullopt, kT1), AppSetJson("B", std::nullopt, kT1)}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("UNIQUE"), std::string::npos) << r.error().Message();
  EXPECT_EQ(Query("SELECT name FROM app_sets ORDER BY name"), "B\n");
}

TEST_F(SyncApplyTest, DeleteGoesByIdsThenNames) {
  Exec("INSERT INTO dns_records (id, dns_record) VALUES (1, x'01'), (2, x'02'), (3, x'03')");
  kivo::SqlOperation by_id = Op(kivo::DELETE, "dns_records");
  by_id.add_ids(1);
  by_id.add_ids(3);
  ASSERT_TRUE(Rows(by_id));
  EXPECT_EQ(Query("SELECT id FROM dns_records"), "2\n");

  // dns_records has no name column: a DELETE by names fails there, after its ids went.
  kivo::SqlOperation both = Op(kivo::DELETE, "dns_records");
  both.add_ids(2);
  both.add_names("x");
  auto r = Rows(both);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().ends_with("Must be a table with an name column"))
      << r.error().Message();
  // The count went from 1 to 0 although the operation reported an error, so the delete by id is
  // kept when the names part fails.
  EXPECT_EQ(Query("SELECT count(*) FROM dns_records"), "0\n");

  Exec("INSERT INTO app_sets (name) VALUES ('A'), ('B')");
  kivo::SqlOperation names = Op(kivo::DELETE, "app_sets");
  names.add_names("A");
  ASSERT_TRUE(Rows(names));
  EXPECT_EQ(Query("SELECT name FROM app_sets"), "B\n");
  // The opposite case: app_sets is keyed by name and has no id column, so ids are refused there.
  kivo::SqlOperation ids = Op(kivo::DELETE, "app_sets");
  ids.add_ids(1);
  auto no_id = Rows(ids);
  ASSERT_FALSE(no_id);
  EXPECT_TRUE(no_id.error().Message().ends_with("Must be a table with an id column"))
      << no_id.error().Message();
}

// Messages are compared whole, which also pins the order of the checks: the "{}" rows lack their
// columns, yet the error is about the table. "[1]" parses as JSON and is refused for being an
// array.
TEST_F(SyncApplyTest, RowOperationsRefuseServersUnknownTablesAndTypes) {
  struct Case {
    kivo::SqlOperation op;
    std::string error;
  } cases[] = {
      {Op(kivo::INSERT, "ssh_servers", {"{}"}), "Invalid table: ssh_servers"},
      {Op(kivo::INSERT, "common_ssh_keys", {"{}"}), "Invalid table: common_ssh_keys"},
      {Op(kivo::INSERT, "no_such_table", {"{}"}), "No table of the database is named no_such_table"},
      {Op(kivo::CUSTOM, "app_sets"), "Invalid SQL type: CUSTOM"},
      {Op(kivo::INSERT, "app_sets", {"[1]"}), "The row is not a JSON object"},
  };
  const std::string before = Everything();
  for (auto& c : cases) {
    auto r = Rows(c.op);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(Everything(), before);
}

// The type is what the sender claims the statement does, and the check holds the statement to it.
// Arguments are bound to the placeholders in the order given.
kivo::SqlQuery Sql(kivo::SQLType type, std::string statement,
                     std::vector<kivo::SqlArgument> args = {}) {
  kivo::SqlQuery q;
  q.set_type(type);
  q.set_statement(std::move(statement));
  for (auto& a : args) *q.add_arguments() = a;
  return q;
}

kivo::SqlArgument Text(std::string v) {
  kivo::SqlArgument a;
  a.set_string(std::move(v));
  return a;
}

kivo::SqlArgument Null() {
  kivo::SqlArgument a;
  a.set_isnull(true);
  return a;
}

// Many cases use CUSTOM, which accepts a plain DELETE in the next test, so their refusal comes
// from what the statement does and not from a mismatched type.
TEST_F(SyncApplyTest, HostileStatementsAreRefusedAndChangeNothing) {
  // The seeded rows make a leak visible: a DELETE that got through would remove A, and a copied
  // storage_key would show up in app_sets.
  Exec("INSERT INTO app_sets (name) VALUES ('A')");
  Exec("INSERT INTO ssh_servers (id, name, address, storage_key, auth_method) VALUES "
       "(1, 'srv', '10.0.0.1', 'server_srv_1', 0)");
  const std::string other_db = dir_.File("stolen.sqlite");
  struct Case {
    const char* what;
    kivo::SqlQuery q;
  } cases[] = {
      {"two statements", Sql(kivo::DELETE, "DELETE FROM app_sets; DELETE FROM cidrs")},
      {"a second one after a comment",
       Sql(kivo::DELETE, "DELETE FROM app_sets WHERE name = 'x'; /* */ DROP TABLE cidrs")},
      {"ATTACH", Sql(kivo::CUSTOM, "ATTACH DATABASE '" + other_db + "' AS stolen")},
      {"a PRAGMA", Sql(kivo::CUSTOM, "PRAGMA foreign_keys = OFF")},
      {"a PRAGMA that writes", Sql(kivo::CUSTOM, "PRAGMA user_version = 3")},
      {"a function", Sql(kivo::UPDATE, "UPDATE app_sets SET clash_rule_urls = hex(name)")},
      {"a function in a condition",
       Sql(kivo::DELETE, "DELETE FROM app_sets WHERE length(name) > 0")},
      {"a subselect on another table",
       Sql(kivo::UPDATE,
             "UPDATE app_sets SET clash_rule_urls = (SELECT storage_key FROM ssh_servers)")},
      {"EXISTS on another table",
       Sql(kivo::DELETE, "DELETE FROM app_sets WHERE EXISTS (SELECT 1 FROM ssh_servers)")},
      {"UPDATE FROM another table",
       Sql(kivo::UPDATE,
             "UPDATE app_sets SET clash_rule_urls = s.storage_key FROM ssh_servers AS s")},
      {"an UPDATE of ssh_servers",
       Sql(kivo::UPDATE, "UPDATE ssh_servers SET storage_key = 'syncPassword'")},
      {"a DELETE of common_ssh_keys", Sql(kivo::DELETE, "DELETE FROM common_ssh_keys")},
      {"a DELETE where type says INSERT", Sql(kivo::INSERT, "DELETE FROM app_sets")},
      {"an INSERT where type says UPDATE",
       Sql(kivo::UPDATE, "INSERT INTO app_sets (name) VALUES ('B')")},
      {"a BATCH of two", Sql(kivo::BATCH, "DELETE FROM app_sets; DELETE FROM cidrs")},
      {"a read", Sql(kivo::CUSTOM, "SELECT * FROM ssh_servers")},
      {"a schema change", Sql(kivo::CUSTOM, "DROP TABLE cidrs")},
      {"a trigger",
       Sql(kivo::CUSTOM,
             "CREATE TRIGGER t AFTER INSERT ON app_sets BEGIN DELETE FROM cidrs; END")},
      {"a transaction", Sql(kivo::CUSTOM, "BEGIN")},
      {"VACUUM INTO", Sql(kivo::CUSTOM, "VACUUM INTO '" + other_db + "'")},
      {"a table of no group (sqlite_master)",
       Sql(kivo::DELETE, "DELETE FROM sqlite_sequence")},
      {"a common table expression",
       Sql(kivo::DELETE,
             "WITH x AS (SELECT name FROM ssh_servers) DELETE FROM app_sets WHERE name IN x")},
      {"the sqlite schema", Sql(kivo::UPDATE, "UPDATE sqlite_master SET sql = ''")},
      {"an unknown type", Sql(static_cast<kivo::SQLType>(9), "DELETE FROM app_sets")},
      {"nothing", Sql(kivo::DELETE, "  ;  ")},
  };
  const std::string before = Everything();
  for (auto& c : cases) {
    auto r = Statement(c.q);
    ASSERT_FALSE(r) << c.what;
    // The refusal never repeats the statement.
    EXPECT_EQ(r.error().Message().find("storage_key"), std::string::npos) << c.what;
    // Compared after each case, so a change is reported under the statement that caused it and not
    // hidden by a later one.
    EXPECT_EQ(Everything(), before) << c.what;
  }
  // The snapshot reads only the open database, so a file written by VACUUM INTO would show up only
  // here.
  EXPECT_FALSE(std::filesystem::exists(other_db));
  // Foreign keys are on again after every check.
  EXPECT_EQ(Query("PRAGMA foreign_keys"), "1\n");
}

TEST_F(SyncApplyTest, AStatementOfASyncedTableRunsWithItsArgumentsBound) {
  Exec("INSERT INTO app_sets (name, clash_rule_urls) VALUES ('A', '[]'), ('B', '[]')");
  // Null goes to the first placeholder and "A" to the second, so only A's list becomes NULL while
  // B keeps [].
  ASSERT_TRUE(Statement(Sql(kivo::UPDATE,
                              "UPDATE app_sets SET clash_rule_urls = ? WHERE name = ?",
                              {Null(), Text("A")})));
  EXPECT_EQ(Query("SELECT name, clash_rule_urls FROM app_sets ORDER BY name"), "A|NULL\nB|[]\n");
  ASSERT_TRUE(Statement(Sql(kivo::INSERT, "INSERT INTO app_sets (name) VALUES (?)",
                              {Text("C")})));
  // A closing semicolon still counts as one statement.
  ASSERT_TRUE(Statement(Sql(kivo::CUSTOM, "DELETE FROM app_sets WHERE name = ?;",
                              {Text("B")})));
  // BATCH is accepted when it holds a single statement; the two-statement one is refused above.
  ASSERT_TRUE(Statement(Sql(kivo::BATCH, "DELETE FROM app_sets WHERE name = 'C'")));
  EXPECT_EQ(Query("SELECT name FROM app_sets ORDER BY name"), "A\n");

  // Cascades of the schema still run: the set's apps go with it.
  Exec("INSERT INTO apps (app_set_name, app_id) VALUES ('A', x'01')");
  // The statement names only app_sets, yet the row in apps goes too, through the foreign key. The
  // check must not count that as access to a second table.
  ASSERT_TRUE(Statement(Sql(kivo::DELETE, "DELETE FROM app_sets WHERE name = ?", {Text("A")})));
  EXPECT_EQ(Query("SELECT count(*) FROM apps"), "0\n");

  // A table whose group is off here is refused, as is a column of no table.
  Exec("INSERT INTO app_sets (name) VALUES ('D')");
  // The filter lets through only cidrs here, so a DELETE that was accepted above is now refused
  // for its table.
  auto off = Statement(Sql(kivo::DELETE, "DELETE FROM app_sets"), {"cidrs"});
  ASSERT_FALSE(off);
  auto column = Statement(Sql(kivo::UPDATE, "UPDATE app_sets SET secret = 1"));
  ASSERT_FALSE(column);
  // D is still there, so neither the refused DELETE nor the UPDATE of an unknown column touched
  // the table.
  EXPECT_EQ(Query("SELECT name FROM app_sets"), "D\n");
}

}  // namespace
}  // namespace corvane::sync_service
