// Watched reads on a real file: which writes wake which watches.

#include "ui/data/database/app_database.h"
#include "ui/data/database/testing.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace corvane::database {
namespace {

using testing::Await;
using testing::Sqlite3;
using testing::TempDir;

// The rows hang together so that a delete has something to cascade to: subscription 1 owns node
// 10, which is linked to group `g` and selector `s`, while subscription 2 owns no node. Parents
// come before the rows that refer to them. `x''` is an empty blob, which satisfies a NOT NULL
// column where NULL would not.
constexpr const char* kRows = R"sql(
INSERT INTO subscriptions (id, name, link, last_update, last_success_update)
  VALUES (1, 's', 'https://a/', 0, 0), (2, 'empty', 'https://b/', 0, 0);
INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config, sub_id)
  VALUES (10, 0, '', '', '', x'', 1);
INSERT INTO outbound_handler_groups (name) VALUES ('g');
INSERT INTO outbound_handler_group_relations VALUES ('g', 10);
INSERT INTO handler_selectors (name, config) VALUES ('s', x'');
INSERT INTO selector_handler_relations VALUES (1, 's', 10);
INSERT INTO selector_handler_group_relations VALUES (1, 's', 'g');
INSERT INTO selector_subscription_relations VALUES (1, 's', 1);
INSERT INTO atomic_ip_sets (name) VALUES ('ip');
INSERT INTO cidrs (ip_set_name, cidr) VALUES ('ip', x'01');
INSERT INTO atomic_domain_sets (name) VALUES ('d');
INSERT INTO geo_domains (geo_domain, domain_set_name) VALUES (x'01', 'd');
INSERT INTO app_sets (name) VALUES ('a');
INSERT INTO apps (app_set_name, app_id) VALUES ('a', x'01');
)sql";

// How the write reaches the file: as a plain job, in a transaction that commits or is rolled back,
// from another process, or, for a notice, not at all.
enum class How { kRun, kFailedTransaction, kTransaction, kOtherProcess, kNotice };

struct WatchCase {
  const char* name;
  How how;
  std::string sql;  // for kNotice: the table, noticed without a kind
  // The exact set of tables whose watch must hear again; a table missing from it must stay quiet.
  std::set<std::string> woken;
};

// Found by GoogleTest through the argument's namespace, so it has to stay beside `WatchCase`;
// without it a failure would print the parameter as raw bytes.
void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class WatchTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(WatchTest, WakesTheWatchesTheWriteReaches) {
  const WatchCase& c = GetParam();
  runtime::FakeLoop loop;
  TempDir dir;
  const std::string path = dir.File("quarl_database.sqlite");
  AppDatabase db(loop, path);
  auto fill = [](SQLite::Database& conn) { conn.exec(kRows); };
  ASSERT_TRUE(Await(loop, db.Run(fill)).has_value());

  // One watch per table, counting what it is handed.
  std::map<std::string, int> deliveries;
  std::map<std::string, int64_t> last;
  // Declared after the maps its callbacks write to, so the handles are destroyed before them.
  std::vector<WatchHandle> watches;
  for (const Table& t : AllTables()) {
    const std::string name(t.name);
    auto count = [name](SQLite::Database& conn) {
      return conn.execAndGet("SELECT count(*) FROM " + name).getInt64();
    };
    auto seen = [&deliveries, &last, name](Result<int64_t> rows) {
      ASSERT_TRUE(rows.has_value()) << rows.error().Message();
      ++deliveries[name];
      last[name] = *rows;
    };
    watches.push_back(db.Watch<int64_t>({name}, count, seen));
  }
  // A watch delivers once by itself when it starts. Waiting until every table has an entry makes 1
  // the baseline, so a later 2 comes from the write.
  ASSERT_TRUE(loop.RunUntil([&] { return deliveries.size() == AllTables().size(); }));

  auto write = [sql = c.sql](SQLite::Database& conn) { conn.exec(sql); };
  // The SQL itself goes through; the error is returned afterwards, so the transaction has a real
  // change to undo.
  auto failing = [sql = c.sql](SQLite::Database& conn) -> Result<void> {
    conn.exec(sql);
    return quarl::Err(quarl::errors::New("changed my mind"));
  };
  switch (c.how) {
    case How::kRun:
      ASSERT_TRUE(Await(loop, db.Run(write)).has_value());
      break;
    case How::kTransaction:
      ASSERT_TRUE(Await(loop, db.Transaction(write)).has_value());
      break;
    case How::kFailedTransaction:
      ASSERT_FALSE(Await(loop, db.Transaction(failing)).has_value());
      break;
    case How::kOtherProcess:
      // Foreign keys are a setting of each SQLite connection, so the tool has to switch them on
      // for its delete to cascade. The SQL sits inside single quotes, so a case of this kind must
      // contain none itself.
      ASSERT_EQ(Sqlite3(path, "'PRAGMA foreign_keys = ON; " + c.sql + "'"), "");
      break;
    case How::kNotice:
      // No row changes here. Even without a kind the notice reaches dependent tables:
      // `geo_domains` wakes along with `atomic_domain_sets`.
      db.NotifyUpdates({{c.sql, std::nullopt}});
      break;
  }
  // Whatever the write woke has been delivered once this later job is back.
  auto probe = [](SQLite::Database& conn) { return conn.execAndGet("SELECT 1").getInt(); };
  ASSERT_TRUE(Await(loop, db.Run(probe)).has_value());

  std::set<std::string> woken;
  for (const auto& [table, n] : deliveries) {
    // One delivery from the start plus at most one from the write. In `two_tables_one_transaction`
    // two inserts hit `cidrs`, and the count still has to be 2, not 3.
    EXPECT_LE(n, 2) << table << " woken more than once";
    if (n > 1) woken.insert(table);
  }
  EXPECT_EQ(woken, c.woken);
  if (c.how == How::kOtherProcess) {
    // The file did change: a fresh read sees it.
    auto subs = [](SQLite::Database& conn) {
      return conn.execAndGet("SELECT count(*) FROM subscriptions").getInt64();
    };
    EXPECT_EQ(Await(loop, db.Run(subs)).value_or(-1), 1);
    // The watch was not woken, so it still holds the count from before the delete: 2 subscriptions
    // seen, 1 in the file.
    EXPECT_EQ(last["subscriptions"], 2);
  }
  // Woken watches must also have read the state after the cascade: node 10 and its selector link
  // went with subscription 1, while the group stays.
  if (std::string(c.name) == "delete_subscription") {
    EXPECT_EQ(last["outbound_handlers"], 0);
    EXPECT_EQ(last["selector_handler_relations"], 0);
    EXPECT_EQ(last["outbound_handler_groups"], 2);  // "g" and the built-in "default"
  }
}

// Covers two steps: the subscription's nodes and selector links, then those nodes' own links to
// groups and selectors. `selector_handler_group_relations` is absent, since neither a selector nor
// a group is deleted.
const std::set<std::string> kSubscriptionDelete = {
    "subscriptions", "outbound_handlers", "selector_subscription_relations",
    "outbound_handler_group_relations", "selector_handler_relations"};

// A statement that changes no row of its own table wakes nothing: in `update_of_no_row` the one
// node has id 10, not 9. The kind of write and the column count too: a new `ping` wakes
// `outbound_handlers` alone, while renaming an IP set also wakes `cidrs`. The case names become
// test names, so each must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, WatchTest,
    ::testing::Values(
        WatchCase{"delete_subscription", How::kRun, "DELETE FROM subscriptions WHERE id = 1",
             kSubscriptionDelete},
        // The rules reach the node tables even when no node belongs to the subscription.
        WatchCase{"delete_subscription_without_nodes", How::kRun,
             "DELETE FROM subscriptions WHERE id = 2", kSubscriptionDelete},
        WatchCase{"delete_selector",
             How::kRun,
             "DELETE FROM handler_selectors WHERE name = 's'",
             {"handler_selectors", "selector_handler_relations", "selector_handler_group_relations",
              "selector_subscription_relations"}},
        WatchCase{"delete_group",
             How::kRun,
             "DELETE FROM outbound_handler_groups WHERE name = 'g'",
             {"outbound_handler_groups", "outbound_handler_group_relations",
              "selector_handler_group_relations"}},
        WatchCase{"update_node",
             How::kRun,
             "UPDATE outbound_handlers SET ping = 5",
             {"outbound_handlers"}},
        WatchCase{"rename_ip_set",
             How::kRun,
             "UPDATE atomic_ip_sets SET name = 'ip2'",
             {"atomic_ip_sets", "cidrs"}},
        WatchCase{"delete_app_set", How::kRun, "DELETE FROM app_sets", {"app_sets", "apps"}},
        WatchCase{"insert_cidr",
             How::kRun,
             "INSERT INTO cidrs (ip_set_name, cidr) VALUES ('ip', x'02')",
             {"cidrs"}},
        WatchCase{"update_of_no_row",
             How::kRun,
             "UPDATE outbound_handlers SET ping = 5 WHERE id = 9",
             {}},
        WatchCase{"two_tables_one_transaction",
             How::kTransaction,
             "INSERT INTO cidrs (ip_set_name, cidr) VALUES ('ip', x'02');"
             "INSERT INTO cidrs (ip_set_name, cidr) VALUES ('ip', x'03');"
             "INSERT INTO apps (app_set_name, app_id) VALUES ('a', x'02')",
             {"cidrs", "apps"}},
        WatchCase{"rolled_back", How::kFailedTransaction, "DELETE FROM subscriptions", {}},
        WatchCase{"failed_statement",
             How::kFailedTransaction,
             "INSERT INTO common_ssh_keys (name) VALUES ('k')",
             {}},
        WatchCase{"other_process", How::kOtherProcess, "DELETE FROM subscriptions WHERE id = 1", {}},
        WatchCase{"notice_without_kind",
             How::kNotice,
             "atomic_domain_sets",
             {"atomic_domain_sets", "geo_domains"}}),
    [](const ::testing::TestParamInfo<WatchCase>& info) { return std::string(info.param.name); });

TEST(WatchHandleTest, ADroppedHandleGetsNothingMore) {
  runtime::FakeLoop loop;
  TempDir dir;
  AppDatabase db(loop, dir.File("quarl_database.sqlite"));
  int a = 0;
  int b = 0;
  auto count = [](SQLite::Database& conn) {
    return conn.execAndGet("SELECT count(*) FROM common_ssh_keys").getInt64();
  };
  auto on_a = [&a](Result<int64_t>) { ++a; };
  auto on_b = [&b](Result<int64_t>) { ++b; };
  WatchHandle ha = db.Watch<int64_t>({"common_ssh_keys"}, count, on_a);
  WatchHandle hb = db.Watch<int64_t>({"common_ssh_keys"}, count, on_b);
  ASSERT_TRUE(loop.RunUntil([&] { return a == 1 && b == 1; }));
  auto add = [](SQLite::Database& conn) {
    conn.exec("INSERT INTO common_ssh_keys (name) VALUES ('k')");
  };
  ASSERT_TRUE(Await(loop, db.Run(add)).has_value());
  // Checked right after the write's own result, with no further job in between, so the test counts
  // on the deliveries being made by then.
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 2);
  ha.Cancel();
  auto more = [](SQLite::Database& conn) {
    conn.exec("INSERT INTO common_ssh_keys (name) VALUES ('l')");
  };
  ASSERT_TRUE(Await(loop, db.Run(more)).has_value());
  // `a` keeps its last count while `b`, on the same table with the same query, moves on:
  // cancelling one handle leaves the other working.
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 3);
}

TEST(WatchHandleTest, AWatchOnAFailedOpeningHearsTheError) {
  runtime::FakeLoop loop;
  TempDir dir;
  // The folder `missing` does not exist, so the file cannot be created. The constructor does not
  // throw; the error comes through the watch's callback in place of a count.
  AppDatabase db(loop, dir.File("missing/quarl_database.sqlite"));
  std::optional<Result<int64_t>> got;
  auto count = [](SQLite::Database& conn) { return conn.execAndGet("SELECT 1").getInt64(); };
  auto seen = [&got](Result<int64_t> rows) { got = std::move(rows); };
  WatchHandle h = db.Watch<int64_t>({"subscriptions"}, count, seen);
  ASSERT_TRUE(loop.RunUntil([&] { return got.has_value(); }));
  ASSERT_FALSE(got->has_value());
  EXPECT_NE(got->error().Message().find("cannot create"), std::string::npos)
      << got->error().Message();
}

}  // namespace
}  // namespace corvane::database
