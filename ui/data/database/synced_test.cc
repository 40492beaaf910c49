// Synced row operations on a real file: what they write, what they refuse, and what reaches sync.

#include "ui/data/database/synced.h"

#include "kivo/router/selector.pb.h"
#include "ui/data/database/testing.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::database {
namespace {

using testing::Await;
using testing::QueryText;
using testing::TempDir;

// Stands in for cloud sync: it keeps each operation in arrival order, and `on` plays the part of
// being signed in with a group chosen.
class RecordingSync : public SyncService {
 public:
  bool enabled() const override { return on; }
  void sqlOperation(SqlOperation op) override { ops.push_back(std::move(op)); }
  bool on = true;
  std::vector<SqlOperation> ops;
};

// Gives each test its own database file and a recording sync service. The database holds the
// service weakly, so `sync_` is what keeps it alive during a test. `loop_` and `dir_` are declared
// before `db_` and so are destroyed after it.
class SyncedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_shared<AppDatabase>(loop_, dir_.File("quarl_database.sqlite"));
    sync_ = std::make_shared<RecordingSync>();
    db_->SetSyncService(sync_);
  }
  // Runs raw SQL past the synced operations, so setup rows never show up in `ops`. A failed
  // assertion here returns from this helper only, and the calling test goes on.
  void Exec(const std::string& sql) {
    auto run = [sql](SQLite::Database& c) { c.exec(sql); };
    ASSERT_TRUE(Await(loop_, db_->Run(run)).has_value()) << sql;
  }
  std::string Query(const std::string& sql) { return QueryText(loop_, *db_, sql); }
  template <class A>
  auto Do(A awaitable) {
    // Drives the fake loop until the task has its result, so hand-over to sync is finished when
    // `Do` returns.
    return Await(loop_, std::move(awaitable));
  }
  static nlohmann::json Json(const std::string& text) { return nlohmann::json::parse(text); }

  runtime::FakeLoop loop_;
  TempDir dir_;
  std::shared_ptr<AppDatabase> db_;
  std::shared_ptr<RecordingSync> sync_;
};

// Sets nothing but the name, which leaves the other columns to their defaults.
AppSetsCompanion AppSetNamed(const std::string& name) {
  AppSetsCompanion c;
  c.name = name;
  return c;
}

TEST_F(SyncedTest, InsertReturningHandsTheStoredRowToSync) {
  auto set = Do(synced::insertReturning<AppSet>(db_, AppSetNamed("Proxy")));
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(set->name, "Proxy");
  EXPECT_TRUE(set->updatedAt.has_value());  // the column default
  ASSERT_EQ(sync_->ops.size(), 1u);
  EXPECT_EQ(sync_->ops[0].table, "app_sets");
  EXPECT_EQ(sync_->ops[0].type, SqlType::kInsert);
  ASSERT_EQ(sync_->ops[0].rows.size(), 1u);
  EXPECT_EQ(Json(sync_->ops[0].rows[0])["name"], "Proxy");
  // An insert fills `rows` alone; the two key lists belong to deletes.
  EXPECT_TRUE(sync_->ops[0].ids.empty());
  EXPECT_TRUE(sync_->ops[0].names.empty());
}

// Covers both ways for sync to be off: a service that reports itself disabled, and no service at
// all. Each round inserts, updates and deletes the same row, so every kind of write must succeed
// without a listener.
TEST_F(SyncedTest, WithSyncOffEveryWriteLandsAndNothingIsHandedOver) {
  for (int variant = 0; variant < 2; ++variant) {
    if (variant == 0) sync_->on = false;        // signed out, or no group
    if (variant == 1) db_->SetSyncService({});  // no sync service yet
    const std::string name = "s" + std::to_string(variant);
    ASSERT_TRUE(Do(synced::insertReturning<AppSet>(db_, AppSetNamed(name))).has_value());
    AppSetsCompanion change;
    change.clashRuleUrls = std::optional<std::vector<std::string>>({"https://r/"});
    ASSERT_TRUE(Do(synced::updateName<AppSet>(db_, name, change)).has_value());
    ASSERT_TRUE(Do(synced::deleteByName(db_, AppSet::table(), name)).has_value());
  }
  // Zero rows show that the deletes landed, while the successful `updateName` before them already
  // proved that the inserted row was there.
  EXPECT_EQ(Query("SELECT count(*) FROM app_sets"), "0\n");
  EXPECT_TRUE(sync_->ops.empty());
}

TEST_F(SyncedTest, UpdateNameRenamesStampsAndCarriesMembers) {
  // The old stamp lets the update pass the stale-update trigger, and the `apps` row is there to
  // follow the rename.
  Exec(
      "INSERT INTO app_sets (name, updated_at) VALUES ('Proxy', '2001-01-01T00:00:00.000Z');"
      "INSERT INTO apps (app_set_name, app_id) VALUES ('Proxy', x'');");
  // Taken before the update, so that the stamp written by `updateName` can be compared with it.
  const auto before = quarl::clock::WallNow();
  AppSetsCompanion change;
  change.name = std::string("Direct");
  auto row = Do(synced::updateName<AppSet>(db_, "Proxy", change));
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_EQ(row->name, "Direct");
  ASSERT_TRUE(row->updatedAt.has_value());
  // The millisecond of slack lets the stamp read back from the row fall slightly short of the
  // clock reading.
  EXPECT_GE(row->updatedAt->at, before - std::chrono::milliseconds(1));
  EXPECT_EQ(Query("SELECT app_set_name FROM apps"), "Direct\n");  // the cascade
  // The cascaded change to `apps` is not queued by itself; the one operation describes the renamed
  // set.
  ASSERT_EQ(sync_->ops.size(), 1u);
  EXPECT_EQ(sync_->ops[0].type, SqlType::kUpdate);
  EXPECT_EQ(Json(sync_->ops[0].rows[0])["name"], "Direct");
}

// The companion of `dns_records` has no `updatedAt` member, so the stamping step compiles to
// nothing and the update must still work for such a table.
TEST_F(SyncedTest, UpdateByIdWithoutUpdatedAtColumnDoesNotStamp) {
  Exec("INSERT INTO dns_records (id, dns_record) VALUES (3, x'')");
  DnsRecordsCompanion change;
  kivo::dns::Record record;
  record.set_domain("a.example");
  change.dnsRecord = record;
  auto row = Do(synced::updateById<DnsRecord>(db_, 3, change));
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_EQ(row->dnsRecord.domain(), "a.example");
  ASSERT_EQ(sync_->ops.size(), 1u);
  EXPECT_EQ(sync_->ops[0].table, "dns_records");
}

// Updates that change no row fail and hand nothing over.
TEST_F(SyncedTest, UpdatesNeedExactlyOneRow) {
  // A stamp from a device whose clock runs ahead: the stale-update trigger skips the update.
  Exec(
      "INSERT INTO subscriptions (id, name, link, last_update, last_success_update, updated_at) "
      "VALUES (1, 's', 'https://a/', 0, 0, '2999-01-01T00:00:00.000Z');"
      "INSERT INTO app_sets (name, updated_at) VALUES ('late', '2999-01-01T00:00:00.000Z');");
  // The companion names no stamp of its own; `updateById` adds the current time, which is earlier
  // than the stored year 2999.
  SubscriptionsCompanion sub;
  sub.name = std::string("renamed");
  struct Case {
    const char* what;
    Result<void> outcome;
  };
  // Keeps only success or error, so that results for different row types fit into one list of
  // cases.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return quarl::Err(r.error());
    return {};
  };
  // The updates run while the list is being built, so all four are finished before the first
  // check.
  std::vector<Case> cases;
  cases.push_back({"missing id", drop(Do(synced::updateById<Subscription>(db_, 99, sub)))});
  cases.push_back({"stale id", drop(Do(synced::updateById<Subscription>(db_, 1, sub)))});
  cases.push_back(
      {"missing name", drop(Do(synced::updateName<AppSet>(db_, "nope", AppSetNamed("x"))))});
  cases.push_back(
      {"stale name", drop(Do(synced::updateName<AppSet>(db_, "late", AppSetNamed("x"))))});
  for (const Case& c : cases) {
    ASSERT_FALSE(c.outcome.has_value()) << c.what;
    // A missing key and a skipped stale update look alike to the caller: both return no row, which
    // gives the same count of 0.
    EXPECT_EQ(c.outcome.error().Message(), "Expected exactly one updated row, got 0") << c.what;
  }
  // The old names are still there, so the stale rows were truly skipped and not changed and then
  // reported as failed.
  EXPECT_EQ(Query("SELECT name FROM subscriptions"), "s\n");
  EXPECT_EQ(Query("SELECT name FROM app_sets"), "late\n");
  EXPECT_TRUE(sync_->ops.empty());
}

// A table that lacks the key column is refused with an argument error from `CheckIdKey` or
// `CheckNameKey`, not with an SQL error from a statement that names an unknown column.
TEST_F(SyncedTest, KeyChecksComeBeforeAnyStatement) {
  struct Case {
    const char* what;
    Result<void> outcome;
    std::string message;
  };
  // Same reduction to success or error as in the test above; the deletes already return a result
  // without a value.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return quarl::Err(r.error());
    return {};
  };
  std::vector<Case> cases;
  cases.push_back({"delete by id on a table keyed by name",
                   Do(synced::deleteById(db_, AppSet::table(), {1})),
                   "Invalid argument(s): Must be a table with an id column"});
  // The set name of a cidr is stored in `ip_set_name`, which does not count as a `name` column.
  cases.push_back({"delete by name on a table without name",
                   Do(synced::deleteByName(db_, Cidr::table(), "x")),
                   "Invalid argument(s): Must be a table with an name column"});
  cases.push_back({"update by id on a table keyed by name",
                   drop(Do(synced::updateById<AppSet>(db_, 1, AppSetNamed("x")))),
                   "Invalid argument(s): Must be a table with an id column"});
  for (const Case& c : cases) {
    ASSERT_FALSE(c.outcome.has_value()) << c.what;
    EXPECT_EQ(c.outcome.error().Message(), c.message) << c.what;
  }
  EXPECT_TRUE(sync_->ops.empty());
}

// Only id 5 exists, yet 5 and 7 are both queued: another device may still have the row that is
// missing here.
TEST_F(SyncedTest, DeleteByIdQueuesEveryGivenId) {
  Exec(
      "INSERT INTO atomic_ip_sets (name) VALUES ('a');"
      "INSERT INTO cidrs (id, ip_set_name, cidr) VALUES (5, 'a', x'01');");
  ASSERT_TRUE(Do(synced::deleteById(db_, Cidr::table(), {5, 7})).has_value());
  EXPECT_EQ(Query("SELECT count(*) FROM cidrs"), "0\n");
  // One call makes one operation, however many ids it deletes.
  ASSERT_EQ(sync_->ops.size(), 1u);
  EXPECT_EQ(sync_->ops[0].type, SqlType::kDelete);
  EXPECT_EQ(sync_->ops[0].ids, (std::vector<int64_t>{5, 7}));
}

// A delete that stops part-way tells sync what it did delete, so the devices agree.
TEST_F(SyncedTest, DeleteByIdThatStopsPartWayQueuesTheDeletedIds) {
  // The trigger aborts the delete of row 7 alone, which places the failure in the middle of the
  // list {5, 7, 9}.
  Exec(
      "INSERT INTO atomic_ip_sets (name) VALUES ('a');"
      "INSERT INTO cidrs (id, ip_set_name, cidr) VALUES (5, 'a', x'01'), (7, 'a', x'02'), "
      "(9, 'a', x'03');"
      "CREATE TRIGGER keep_7 BEFORE DELETE ON cidrs WHEN OLD.id = 7 "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  auto gone = Do(synced::deleteById(db_, Cidr::table(), {5, 7, 9}));
  ASSERT_FALSE(gone.has_value());
  // The trigger's own message must survive inside the returned error.
  EXPECT_NE(gone.error().Message().find("kept"), std::string::npos);
  // Row 5 is gone for good because the job is not a transaction; row 9 is left because the loop
  // stopped at 7.
  EXPECT_EQ(Query("SELECT id FROM cidrs ORDER BY id"), "7\n9\n");
  ASSERT_EQ(sync_->ops.size(), 1u);
  EXPECT_EQ(sync_->ops[0].ids, (std::vector<int64_t>{5}));
}

// An empty list is a success, not an error, and must not send an operation without content. The
// delete and the insert each have their own check for this, so both are tried.
TEST_F(SyncedTest, EmptyListsWriteNothingAndQueueNothing) {
  ASSERT_TRUE(Do(synced::deleteById(db_, Cidr::table(), {})).has_value());
  ASSERT_TRUE(Do(synced::transactionInsert<Cidr>(db_, std::vector<CidrsCompanion>{})).has_value());
  EXPECT_TRUE(sync_->ops.empty());
}

// Unlike an update, a delete that matches no row succeeds, and the name still goes to the other
// devices.
TEST_F(SyncedTest, DeleteByNameQueuesTheNameAlsoWhenNothingMatched) {
  ASSERT_TRUE(Do(synced::deleteByName(db_, AppSet::table(), "none")).has_value());
  ASSERT_EQ(sync_->ops.size(), 1u);
  EXPECT_EQ(sync_->ops[0].names, (std::vector<std::string>{"none"}));
}

TEST_F(SyncedTest, TransactionInsertIsAllOrNothing) {
  Exec("INSERT INTO atomic_ip_sets (name) VALUES ('a')");
  // Builds a cidr of the set 'a' with a one-byte address, so rows differ by their prefix alone.
  auto cidr = [](uint32_t prefix) {
    CidrsCompanion c;
    c.ipSetName = std::string("a");
    kivo::common::geo::CIDR m;
    m.set_ip(std::string("\x0a", 1));
    m.set_prefix(prefix);
    c.cidr = m;
    return c;
  };
  // Stores prefix 2, the row that the next batch will collide with.
  ASSERT_TRUE(Do(synced::transactionInsert<Cidr>(db_, std::vector{cidr(2)})).has_value());
  // Forgets the operation of that first insert, so the checks below count only what follows.
  sync_->ops.clear();

  // The list 8, 2, 16 repeats the stored row in its middle, so a good row stands on either side of
  // the failing one.
  auto failed = Do(synced::transactionInsert<Cidr>(db_, std::vector{cidr(8), cidr(2), cidr(16)}));
  ASSERT_FALSE(failed.has_value());
  // The single row is prefix 2 from before; prefix 8 came ahead of the collision and must have
  // been rolled back.
  EXPECT_EQ(Query("SELECT count(*) FROM cidrs"), "1\n");
  EXPECT_TRUE(sync_->ops.empty());

  // The same two good rows go in once the duplicate is left out, which shows that the failed batch
  // left nothing behind. They reach sync as one operation with two rows.
  ASSERT_TRUE(Do(synced::transactionInsert<Cidr>(db_, std::vector{cidr(8), cidr(16)})).has_value());
  ASSERT_EQ(sync_->ops.size(), 1u);
  ASSERT_EQ(sync_->ops[0].rows.size(), 2u);
  EXPECT_EQ(Json(sync_->ops[0].rows[0])["ipSetName"], "a");
}

// A bulk insert prepares one statement for the rows that name the same columns: a row naming
// another column (its id here) between them, and the rows after it, keep their own values.
TEST_F(SyncedTest, TransactionInsertStoresEachRowsOwnValuesWhateverColumnsItNames) {
  Exec("INSERT INTO atomic_ip_sets (name) VALUES ('a')");
  // Leaves `id` unset when none is given, so such a row names fewer columns than one with an id.
  auto cidr = [](uint32_t prefix, std::optional<int64_t> id) {
    CidrsCompanion c;
    if (id) c.id = *id;
    c.ipSetName = std::string("a");
    kivo::common::geo::CIDR m;
    m.set_ip(std::string("\x0a", 1));
    m.set_prefix(prefix);
    c.cidr = m;
    return c;
  };
  // The third row breaks the run of equal column lists, and the fourth returns to the first shape,
  // so a value left bound from an earlier row would show up here.
  ASSERT_TRUE(Do(synced::transactionInsert<Cidr>(
                     db_, std::vector{cidr(8, std::nullopt), cidr(9, std::nullopt), cidr(10, 100),
                                      cidr(11, std::nullopt)}))
                  .has_value());
  ASSERT_EQ(sync_->ops.size(), 1u);
  ASSERT_EQ(sync_->ops[0].rows.size(), 4u);
  // The rows as stored, in order: only the third has the given id.
  std::vector<bool> given;
  // Tests equality with 100 only, because the other ids are generated and their values do not
  // matter.
  for (const auto& row : sync_->ops[0].rows) given.push_back(Json(row)["id"] == 100);
  EXPECT_EQ(given, (std::vector<bool>{false, false, true, false}));
  // Four distinct cidrs among four rows mean that no row was stored with the values of a
  // neighbour.
  EXPECT_EQ(Query("SELECT count(*), count(DISTINCT cidr) FROM cidrs"), "4|4\n");
  EXPECT_EQ(Query("SELECT id FROM cidrs WHERE id = 100"), "100\n");
}

// Sync sees the operations of one job in commit order, and none of a transaction that failed.
TEST_F(SyncedTest, JobHandsOverInOrderOnlyAfterCommit) {
  Exec("INSERT INTO app_sets (name) VALUES ('old')");
  // Uses the `...On` forms, which share the job's connection and queue, to combine two writes in
  // one transaction.
  auto body = [](SQLite::Database& c, synced::SyncQueue& q) -> Result<void> {
    auto a = synced::insertReturningOn<AppSet>(c, q, AppSetNamed("new"));
    if (!a) return quarl::Err(a.error());
    // Returning the error is what makes the transaction fail; a body that ignored it would let the
    // insert commit alone.
    if (auto d = synced::deleteByNameOn(c, q, AppSet::table(), "old"); !d) return d;
    return {};
  };
  ASSERT_TRUE(Do(synced::Job<void>(db_, body, true)).has_value());
  // The insert comes first because each `...On` form appends to the queue as its statement
  // succeeds.
  ASSERT_EQ(sync_->ops.size(), 2u);
  EXPECT_EQ(sync_->ops[0].type, SqlType::kInsert);
  EXPECT_EQ(sync_->ops[1].type, SqlType::kDelete);

  sync_->ops.clear();
  // The insert succeeds and queues its operation before the body fails, so the queue is not empty
  // when the transaction is rolled back and `Job` has something to drop.
  auto failing = [](SQLite::Database& c, synced::SyncQueue& q) -> Result<void> {
    auto a = synced::insertReturningOn<AppSet>(c, q, AppSetNamed("third"));
    if (!a) return quarl::Err(a.error());
    return quarl::Err(quarl::errors::New("later step failed"));
  };
  ASSERT_FALSE(Do(synced::Job<void>(db_, failing, true)).has_value());
  // The row 'third' was undone, while 'new' from the committed job remains.
  EXPECT_EQ(Query("SELECT name FROM app_sets"), "new\n");
  EXPECT_TRUE(sync_->ops.empty());
}

// Inserting under an existing name in `kUpdateOnNameConflict` mode must change the row in place.
// Deleting and re-inserting the set could take its cidrs along through the foreign key, so the
// member count is checked as well.
TEST_F(SyncedTest, ReplacingASetByNameKeepsItsMembers) {
  Exec(
      "INSERT INTO atomic_ip_sets (name, inverse) VALUES ('lan', 0);"
      "INSERT INTO cidrs (ip_set_name, cidr) VALUES ('lan', x'01');");
  AtomicIpSetsCompanion set;
  set.name = std::string("lan");
  set.inverse = true;
  auto row = Do(synced::insertReturning<AtomicIpSet>(db_, set, InsertMode::kUpdateOnNameConflict));
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_TRUE(row->inverse);
  EXPECT_EQ(Query("SELECT name, inverse FROM atomic_ip_sets"), "lan|1\n");
  EXPECT_EQ(Query("SELECT count(*) FROM cidrs"), "1\n");
  ASSERT_EQ(sync_->ops.size(), 1u);
  // Sync is told of an insert although an existing row was changed, because `insertReturningOn`
  // queues that type whatever the mode.
  EXPECT_EQ(sync_->ops[0].type, SqlType::kInsert);
}

// One stored filter and the filter that callers should receive for it, given the same relation
// rows in each case.
struct SelectorCase {
  const char* name;
  std::string stored_filter;  // text form of the stored filter
  std::string expected;       // text form of the rebuilt filter
};

// Joins the database fixture with the case parameter, so each case starts from a fresh file.
class SelectorRebuildTest : public SyncedTest,
                            public ::testing::WithParamInterface<SelectorCase> {};

TEST_P(SelectorRebuildTest, RebuildsTheFilterFromTheRelations) {
  const SelectorCase& c = GetParam();
  kivo::router::SelectorConfig config;
  // Differs from the row's name on purpose: the rebuilt configuration must carry "sel" instead.
  config.set_tag("stale tag");
  ASSERT_TRUE(
      google::protobuf::TextFormat::ParseFromString(c.stored_filter, config.mutable_filter()));
  HandlerSelector row{"sel", config, std::nullopt};
  // Goes through `toColumns`, so the configuration is written in the form that the later read has
  // to decode.
  auto insert = [row](SQLite::Database& conn) {
    auto values = row.toColumns();
    if (!values) return quarl::Result<int64_t>(quarl::Err(values.error()));
    return Insert(conn, HandlerSelector::table(), *values);
  };
  ASSERT_TRUE(Await(loop_, db_->Run(insert)).has_value());
  // The handlers, the group and the subscription are inserted before the relation rows that refer
  // to them. Their keys 11, 12, 'g' and 3 differ from every id and tag in the stored filters, so
  // the source of each value in the result is plain.
  Exec(
      "INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config) "
      "VALUES (11, 0, '', '', '', x''), (12, 0, '', '', '', x'');"
      "INSERT INTO outbound_handler_groups (name) VALUES ('g');"
      "INSERT INTO subscriptions (id, name, link, last_update, last_success_update) "
      "VALUES (3, 's', 'https://a/', 0, 0);"
      "INSERT INTO selector_handler_relations VALUES (1, 'sel', 11), (2, 'sel', 12);"
      "INSERT INTO selector_handler_group_relations VALUES (1, 'sel', 'g');"
      "INSERT INTO selector_subscription_relations VALUES (1, 'sel', 3);");
  auto rebuilt = Do(synced::getSelectorConfig(db_, "sel"));
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().Message();
  ASSERT_TRUE(rebuilt->has_value());
  EXPECT_EQ((*rebuilt)->tag(), "sel");
  // Parsing the expected text into a message first lets both sides be printed in the same way, so
  // spacing in the case text does not matter.
  kivo::router::SelectorConfig::Filter expected;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.expected, &expected));
  EXPECT_EQ((*rebuilt)->filter().DebugString(), expected.DebugString());
  // The database thread's form gives the same.
  auto on_thread = [row](SQLite::Database& conn) { return synced::selectorToConfigOn(conn, row); };
  auto same = Await(loop_, db_->Run(on_thread));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->DebugString(), (*rebuilt)->DebugString());
  // The stored row is left as it was.
  EXPECT_EQ(Query("SELECT count(*) FROM handler_selectors WHERE name = 'sel'"), "1\n");
}

// The first case shows that `all` drops everything else, even a stored prefix. In the second, the
// stored 99, 'old' and 8 give way to the relation rows and `selected` disappears. The third keeps
// sub-strings and country codes but loses `tags` and `inverse`, which are not copied.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectorRebuildTest,
    ::testing::Values(
        SelectorCase{"all", "all: true handler_ids: 99 prefixes: 'x'", "all: true"},
        SelectorCase{"prefix and selected",
                     "prefixes: 'hk' selected: true handler_ids: 99 group_tags: 'old' sub_ids: 8",
                     "prefixes: 'hk' handler_ids: 11 handler_ids: 12 group_tags: 'g' sub_ids: 3"},
        SelectorCase{"strings and codes kept, tags dropped",
                     "sub_strings: 'fast' country_codes: 'US' tags: 't' inverse: true",
                     "sub_strings: 'fast' country_codes: 'US' handler_ids: 11 handler_ids: 12 "
                     "group_tags: 'g' sub_ids: 3"}),
    [](const auto& info) {
      // Test names may not contain spaces or commas, so "prefix and selected" becomes
      // "prefix_and_selected". The cast is needed because `isalnum` is undefined for negative
      // values.
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// An unknown name is a successful read without a value, so the outer result must hold and the
// inner optional must be empty.
TEST_F(SyncedTest, GetSelectorConfigOfAMissingNameIsNone) {
  auto none = Do(synced::getSelectorConfig(db_, "nobody"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace corvane::database
