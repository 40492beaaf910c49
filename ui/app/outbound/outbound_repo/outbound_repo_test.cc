// The node repository on a real file: queries, cascades, what reaches sync and the name cache.

#include "ui/app/outbound/outbound_repo/outbound_repo.h"

#include "ui/data/database/synced.h"
#include "ui/data/database/testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::outbound_repo {
namespace {

using database::SqlOperation;
using database::SqlType;
using database::testing::Await;
using database::testing::QueryText;
using database::testing::TempDir;

// Reports itself enabled and keeps each operation in the order it was handed over, so the tests
// can check what was queued, in which order, and that nothing was queued after a failure.
class RecordingSync : public database::SyncService {
 public:
  bool enabled() const override { return true; }
  void sqlOperation(SqlOperation op) override { ops.push_back(std::move(op)); }
  // Grows over the whole test. Tests clear it after their setup when only the later operations
  // matter.
  std::vector<SqlOperation> ops;
  // "table type" per operation, in order.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& op : ops) {
      // The last branch takes every type that is neither insert nor update, so a new SqlType value
      // would show up here as DELETE.
      const char* t = op.type == SqlType::kInsert   ? "INSERT"
                      : op.type == SqlType::kUpdate ? "UPDATE"
                                                    : "DELETE";
      out.push_back(op.table + " " + t);
    }
    return out;
  }
};

// The tag is what a stored node returns from name(). Two calls with one tag give equal
// configurations, which the tests use to show that equal nodes are not merged.
kivo::outbound::HandlerConfig Tagged(const std::string& tag) {
  kivo::outbound::HandlerConfig c;
  c.mutable_outbound()->set_tag(tag);
  c.mutable_outbound()->set_address("h.example");
  return c;
}

// Each test gets its own database file in a temporary directory, a loop it drives by hand and a
// recording sync port. Setup goes in as raw SQL through Exec and Node, the repository is called
// through Do, and the result is read back with Query or from the recorded operations.
class OutboundRepoTest : public ::testing::Test {
 protected:
  OutboundRepoTest()
      : db_(Open("a.sqlite")), provider_(loop_, db_), ids_(1), repo_(provider_, ids_) {
    // Only this first database gets the recorder. One that a test opens later has no sync service
    // unless the test sets it.
    sync_ = std::make_shared<RecordingSync>();
    db_->SetSyncService(sync_);
  }
  std::shared_ptr<database::AppDatabase> Open(const std::string& name) {
    return std::make_shared<database::AppDatabase>(loop_, dir_.File(name));
  }
  // Runs on the provider's current database, not on db_, so after SetDatabase it writes to the
  // replacement. Raw SQL queues nothing for sync, yet watched streams do see its writes. The
  // assertion leaves only this helper: on a failure the test is marked failed but goes on.
  void Exec(const std::string& sql) {
    auto run = [sql](SQLite::Database& c) { c.exec(sql); };
    ASSERT_TRUE(Await(loop_, provider_.database()->Run(run)).has_value()) << sql;
  }
  // Gives one line per row with the columns split by "|" and a null shown as NULL, for example
  // "2|NULL\n".
  std::string Query(const std::string& sql) { return QueryText(loop_, *provider_.database(), sql); }
  template <class A>
  auto Do(A awaitable) {
    // Drives the fake loop until the awaitable is done, so a test reads as straight-line code
    // without being a coroutine itself.
    return Await(loop_, std::move(awaitable));
  }
  // Nodes: id, ok, ping, speed, country, selected, sub_id (0: none).
  void Node(int64_t id, int64_t ok, int64_t ping, double speed, const std::string& country,
            bool selected = false, int64_t sub = 0) {
    // The values are pasted into the text, so a country must not hold a single quote. A sub of 0
    // is stored as NULL, and for any other value the tests insert the subscription first.
    Exec(fmt::format(
        "INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config, ok, "
        "ping, speed, sub_id) VALUES ({}, {}, '{}', '', '', x'', {}, {}, {}, {})",
        id, selected ? 1 : 0, country, ok, ping, speed, sub ? std::to_string(sub) : "NULL"));
  }
  // Keeps order and duplicates, so comparing the result checks the sorting as well as the
  // selection.
  static std::vector<int64_t> Ids(const std::vector<OutboundHandler>& nodes) {
    std::vector<int64_t> out;
    for (const auto& n : nodes) out.push_back(n.id);
    return out;
  }

  // The order of these members matters. The constructor calls Open while members are still being
  // initialized, and Open uses loop_ and dir_, so both must stay above db_. Destruction runs the
  // other way: the repository goes before the provider, and the loop and directory go after
  // everything that uses them.
  runtime::FakeLoop loop_;
  TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  database_provider::DatabaseProvider provider_;
  common::SnowflakeId ids_;
  OutboundRepo repo_;
  std::shared_ptr<RecordingSync> sync_;
};

TEST_F(OutboundRepoTest, InsertHandlersWithGroupQueuesANewGroupFirst) {
  auto nodes = Do(repo_.insertHandlersWithGroup({Tagged("a"), Tagged("b")}, "g"));
  ASSERT_TRUE(nodes.has_value()) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].name(), "a");
  EXPECT_LT((*nodes)[0].id, (*nodes)[1].id);
  // SQLite allows the bare group_name beside count(*) and returns a single row. The name is well
  // defined here because both memberships are in the same group.
  EXPECT_EQ(Query("SELECT group_name, count(*) FROM outbound_handler_group_relations"), "g|2\n");
  // A row is queued after the rows it refers to: the group first, then each node directly followed
  // by its membership.
  EXPECT_EQ(sync_->Kinds(), (std::vector<std::string>{
                                "outbound_handler_groups INSERT",
                                "outbound_handlers INSERT",
                                "outbound_handler_group_relations INSERT",
                                "outbound_handlers INSERT",
                                "outbound_handler_group_relations INSERT",
                            }));
  // Operation 0 is the group, 1 the first node and 2 that node's membership. The row is JSON with
  // camel case keys, unlike the column names in the table.
  auto row = nlohmann::json::parse(sync_->ops[2].rows[0]);
  EXPECT_EQ(row["groupName"], "g");
  EXPECT_EQ(row["handlerId"], (*nodes)[0].id);

  // An existing group is not queued again; the same configuration becomes another node.
  sync_->ops.clear();
  ASSERT_TRUE(Do(repo_.insertHandlersWithGroup({Tagged("a")}, "g")).has_value());
  EXPECT_EQ(sync_->Kinds(), (std::vector<std::string>{"outbound_handlers INSERT",
                                                      "outbound_handler_group_relations INSERT"}));
  EXPECT_EQ(Query("SELECT count(*) FROM outbound_handlers"), "3\n");
}

TEST_F(OutboundRepoTest, AFailedInsertHandlersWithGroupLeavesNothingAndQueuesNothing) {
  // The trigger lets the first membership in, when the count is 0, and refuses the second, when it
  // is 1, so the call fails with rows already written. RAISE(ABORT) undoes only the failing
  // statement; the earlier rows vanish only if the whole transaction is rolled back.
  Exec(
      "CREATE TRIGGER no_second BEFORE INSERT ON outbound_handler_group_relations WHEN "
      "(SELECT count(*) FROM outbound_handler_group_relations) >= 1 "
      "BEGIN SELECT RAISE(ABORT, 'full'); END");
  auto nodes = Do(repo_.insertHandlersWithGroup({Tagged("a"), Tagged("b")}, "new"));
  ASSERT_FALSE(nodes.has_value());
  // Neither count can be negative, so a sum of 0 proves that both the nodes and the new group are
  // gone.
  EXPECT_EQ(Query("SELECT (SELECT count(*) FROM outbound_handlers) + "
                  "(SELECT count(*) FROM outbound_handler_groups WHERE name = 'new')"),
            "0\n");
  EXPECT_TRUE(sync_->ops.empty());
}

// One row of a table-driven test. The ids are compared as a list, so their order is part of the
// expectation.
struct FilterCase {
  const char* name;
  HandlerFilter filter;
  std::vector<int64_t> ids;
};

TEST_F(OutboundRepoTest, GetHandlersFiltersAndOrders) {
  Exec(
      "INSERT INTO subscriptions (id, name, link, last_update, last_success_update) "
      "VALUES (7, 's', 'https://a/', 0, 0)");
  //   id  ok  ping speed country selected sub
  Node(1, 1, 300, 1.0, "US");
  // Ping 0 stands for a node not measured yet, which the ping order below leaves out. Node 3, with
  // ok at -1, is the one that the usable filter drops; 0 and 1 both pass.
  Node(2, 0, 0, 5.0, "");
  Node(3, -1, 100, 9.0, "HK", true);
  Node(4, 1, 50, 2.0, "US", true, 7);
  Node(5, 0, 200, 0.5, "", false, 7);
  // Starts from a default filter, so each case states just the fields it sets.
  auto f = [](auto fill) {
    HandlerFilter h;
    fill(h);
    return h;
  };
  // These go through the one-shot getHandlers. In the last case the speeds 9, 5, 2, 1 and 0.5 give
  // the order 3, 2, 4, 1, 5.
  const std::vector<FilterCase> cases = {
      {"none: id order", {}, {1, 2, 3, 4, 5}},
      {"usable true", f([](HandlerFilter& h) { h.usable = true; }), {1, 2, 4, 5}},
      {"usable false is the same", f([](HandlerFilter& h) { h.usable = false; }), {1, 2, 4, 5}},
      {"untested without country",
       f([](HandlerFilter& h) {
         // An empty country is a condition of its own, matching nodes without a country, and
         // differs from leaving the field unset. Together with ok at 0 it selects nodes 2 and 5.
         h.country = "";
         h.ok = 0;
       }),
       {2, 5}},
      {"subscription", f([](HandlerFilter& h) { h.subId = 7; }), {4, 5}},
      {"selected", f([](HandlerFilter& h) { h.selected = true; }), {3, 4}},
      {"speed descending",
       f([](HandlerFilter& h) { h.orderBySpeed1MBDesc = true; }),
       {3, 2, 4, 1, 5}},
  };
  for (const FilterCase& c : cases) {
    auto nodes = Do(repo_.getHandlers(c.filter));
    ASSERT_TRUE(nodes.has_value()) << c.name;
    EXPECT_EQ(Ids(*nodes), c.ids) << c.name;
  }

  // The watched form: ping order leaves out unmeasured nodes; both flags order by speed.
  const std::vector<FilterCase> streams = {
      {"ping ascending", f([](HandlerFilter& h) { h.orderByPingAsc = true; }), {4, 3, 5, 1}},
      {"both flags",
       f([](HandlerFilter& h) {
         // Node 2, with ping 0, is in this result: when speed takes over the order, the rule that
         // leaves out unmeasured nodes goes too.
         h.orderByPingAsc = true;
         h.orderBySpeed1MBDesc = true;
       }),
       {3, 2, 4, 1, 5}},
      {"limit, usable, by ping",
       f([](HandlerFilter& h) {
         // The filter comes before the limit. By ping the nodes run 4 (50), 3 (100), 5 (200), 1
         // (300); dropping node 3 as unusable and then taking two gives 4 and 5. Limiting first
         // would leave only node 4.
         h.orderByPingAsc = true;
         h.usable = true;
         h.limit = 2;
       }),
       {4, 5}},
  };
  for (const FilterCase& c : streams) {
    // The callback writes here by reference, so this is declared before the handle and outlives
    // it.
    std::optional<std::vector<int64_t>> got;
    auto handle = repo_.getHandlersStream(c.filter, [&](Result<std::vector<OutboundHandler>> r) {
      ASSERT_TRUE(r.has_value());
      got = Ids(*r);
    });
    // The first result comes through the loop without any write. Checking RunUntil makes a missing
    // delivery fail here, before the empty optional is read.
    ASSERT_TRUE(loop_.RunUntil([&] { return got.has_value(); })) << c.name;
    EXPECT_EQ(*got, c.ids) << c.name;
  }
}

TEST_F(OutboundRepoTest, HandlersStreamFollowsWritesAndStaysOnItsDatabase) {
  Node(1, 1, 30, 1.0, "US");
  std::vector<std::vector<int64_t>> seen;
  HandlerFilter filter;
  filter.orderByPingAsc = true;
  filter.limit = 10;
  auto handle = repo_.getHandlersStream(filter, [&](Result<std::vector<OutboundHandler>> r) {
    ASSERT_TRUE(r.has_value());
    seen.push_back(Ids(*r));
  });
  ASSERT_TRUE(loop_.RunUntil([&] { return seen.size() == 1; }));
  HandlerUpdate ping;
  ping.ping = 10;
  // With ping 0 this node stays out of the list, yet a delivery is still expected: a write to the
  // table brings a new result even when the ids in it are the same.
  Node(2, 1, 0, 1.0, "");
  ASSERT_TRUE(loop_.RunUntil([&] { return seen.size() == 2; }));
  ASSERT_TRUE(Do(repo_.updateHandler(2, ping)).has_value());
  ASSERT_TRUE(loop_.RunUntil([&] { return seen.size() == 3; }));
  // Ping 10 now sorts node 2 before node 1 with its 30.
  EXPECT_EQ(seen.back(), (std::vector<int64_t>{2, 1}));

  // A restore replaces the database: the stream stays on the old one, new calls read the new one.
  auto replaced = Open("b.sqlite");
  // db_ still holds the old database, so it stays open behind the running stream.
  provider_.SetDatabase(replaced);
  Node(9, 1, 5, 1.0, "");
  auto all = Do(repo_.getAllHandlers());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(Ids(*all), (std::vector<int64_t>{9}));
  // Gives a stray delivery the chance to arrive before the count is checked; node 9 must not have
  // woken the stream.
  loop_.RunUntilIdle();
  EXPECT_EQ(seen.size(), 3u);
}

// A batch of test results: each entry sets its own fields only, a missing id changes nothing, and
// the whole batch is one commit (a watch of the nodes wakes once for it, not once per entry).
TEST_F(OutboundRepoTest, UpdateHandlersWritesEachEntryInOneCommit) {
  Node(1, 0, 0, 2.5, "US");
  Node(2, 0, 0, 2.5, "SE");
  Node(3, 1, 70, 2.5, "DE");
  std::vector<std::vector<int64_t>> seen;
  HandlerFilter filter;
  auto handle = repo_.getHandlersStream(filter, [&](Result<std::vector<OutboundHandler>> r) {
    ASSERT_TRUE(r.has_value());
    seen.push_back(Ids(*r));
  });
  ASSERT_TRUE(loop_.RunUntil([&] { return seen.size() == 1; }));

  HandlerUpdate usable;
  usable.ok = 1;
  usable.ping = 40;
  usable.pingTestTime = 1700000000;
  // Zeros and the empty string are set values here and get written: the speed of node 2 goes from
  // 2.5 to 0.0. A field left unset keeps what is stored.
  HandlerUpdate failed;
  failed.ok = 0;
  failed.ping = 0;
  failed.speed = 0.0;
  failed.serverIp = "";
  HandlerUpdate country;
  country.country = "FI";
  // Id 42 does not exist, and node 2 appears twice. Its second entry adds the country and leaves
  // the fields written by the first alone.
  std::vector<std::pair<int64_t, HandlerUpdate>> batch = {
      {1, usable}, {2, failed}, {42, usable}, {2, country}};
  ASSERT_TRUE(Do(repo_.updateHandlers(batch)).has_value());
  // Node 1 keeps its speed and country because its entry did not set them, node 3 is untouched,
  // and no row appears for 42.
  EXPECT_EQ(Query("SELECT id, ok, ping, speed, country_code, ping_test_time FROM "
                  "outbound_handlers ORDER BY id"),
            "1|1|40|2.5|US|1700000000\n"
            "2|0|0|0.0|FI|0\n"
            "3|1|70|2.5|DE|0\n");
  loop_.RunUntilIdle();
  // An empty job on the database between two idle runs gives a late delivery time to show up;
  // counting at once could miss a second wake-up.
  Do(provider_.database()->Run([](SQLite::Database&) {}));
  loop_.RunUntilIdle();
  // One delivery for the start and one for the batch.
  EXPECT_EQ(seen.size(), 2u);

  // Nothing to write: no commit at all.
  ASSERT_TRUE(Do(repo_.updateHandlers({})).has_value());
  Do(provider_.database()->Run([](SQLite::Database&) {}));
  loop_.RunUntilIdle();
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(OutboundRepoTest, HandlersByIdsFollowTheListSkippingMissingOnes) {
  Node(1, 0, 0, 0, "");
  Node(2, 0, 0, 0, "");
  // The result follows the request and not the table: 9 is skipped without an error, and 2 comes
  // back twice because it was asked for twice.
  auto nodes = Do(repo_.getHandlersByIds({2, 9, 1, 2}));
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(Ids(*nodes), (std::vector<int64_t>{2, 1, 2}));
  // An empty list is a success with no nodes, not an error.
  auto none = Do(repo_.getHandlersByIds({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(OutboundRepoTest, SubscriptionsStreamPutsPinnedFirst) {
  Exec(
      "INSERT INTO subscriptions (id, name, link, last_update, last_success_update, place_on_top) "
      "VALUES (1, 'a', 'https://a/', 0, 0, 0), (2, 'b', 'https://b/', 0, 0, 1), "
      "(3, 'a', 'https://c/', 0, 0, 0)");
  std::optional<std::vector<MySubscription>> subs;
  // Three subscriptions exist and two are asked for. The pinned one, id 2, leads although id 1 was
  // stored before it.
  auto handle = repo_.getStreamOfSubs(2, [&](Result<std::vector<MySubscription>> r) {
    ASSERT_TRUE(r.has_value());
    subs = std::move(*r);
  });
  ASSERT_TRUE(loop_.RunUntil([&] { return subs.has_value(); }));
  ASSERT_EQ(subs->size(), 2u);
  EXPECT_EQ((*subs)[0].id, 2);
  // Names need not be unique: ids 1 and 3 share this one.
  auto named = Do(repo_.getSubsByName("a"));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->size(), 2u);
  // A link already stored is refused and queues nothing.
  EXPECT_FALSE(Do(repo_.insertSubscription(
                      database::SubscriptionsCompanion::insert("d", "https://a/", 0, 0)))
                   .has_value());
  EXPECT_TRUE(sync_->ops.empty());
}

TEST_F(OutboundRepoTest, CountryCodesAreDistinctAndInCharacterOrder) {
  Node(1, 0, 0, 0, "US");
  Node(2, 0, 0, 0, "");
  Node(3, 0, 0, 0, "HK");
  Node(4, 0, 0, 0, "US");
  Node(5, 0, 0, 0, "us");
  auto codes = Do(repo_.getAllCountryCodes());
  ASSERT_TRUE(codes.has_value());
  // The two US rows collapse into one and the empty code is left out. Case counts, and upper case
  // sorts before lower case, so "us" is a separate entry at the end.
  EXPECT_EQ(*codes, (std::vector<std::string>{"HK", "US", "us"}));
}

TEST_F(OutboundRepoTest, HandlerNameCases) {
  auto nodes = Do(repo_.insertHandlersWithGroup({Tagged("Tokyo")}));
  ASSERT_TRUE(nodes.has_value());
  const std::string id = std::to_string((*nodes)[0].id);
  // The last field says whether the input itself must be a key of the name cache after the lookup.
  struct Case {
    std::string in;
    std::string out;
    bool cached;
  };
  // Input that leads to no node comes back unchanged and is not cached. A node id gives the node's
  // name, and the "chain-" form gives the same name behind a symbol.
  const std::vector<Case> cases = {
      {"direct", "direct", false},
      {"", "", false},
      {"not a number", "not a number", false},
      {"12", "12", false},  // no such node
      {id, "Tokyo", true},
      {"chain-" + id, "\U0001F6ECTokyo", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Do(repo_.getHandlerName(c.in)), c.out) << c.in;
    // The cache is keyed by the text passed in, so the plain id and its "chain-" form have
    // separate entries.
    EXPECT_EQ(repo_.nameCache().Get(c.in).has_value(), c.cached) << c.in;
  }
  // Cached names are never invalidated.
  Exec("DELETE FROM outbound_handlers");
  // The row is gone, so this name can only come from the cache.
  EXPECT_EQ(Do(repo_.getHandlerName(id)), "Tokyo");
}

TEST(NameCacheTest, KeepsTheLatest500InInsertionOrder) {
  NameCache cache;
  // Fills the cache exactly to its limit, so the next new key pushes one out.
  for (int i = 0; i < 500; ++i) cache.Put(std::to_string(i), "n" + std::to_string(i));
  cache.Get("0");             // a lookup does not refresh
  cache.Put("1", "renamed");  // an overwrite keeps its place
  cache.Put("500", "n500");   // drops "0"
  cache.Put("501", "n501");   // drops "1"
  EXPECT_EQ(cache.Size(), 500u);
  EXPECT_FALSE(cache.Get("0"));
  EXPECT_FALSE(cache.Get("1"));
  // Shows that neither call above moved its key. Had the lookup of "0" and the overwrite of "1"
  // put them at the back, "2" would have been the oldest and the first to go.
  EXPECT_EQ(cache.Get("2"), "n2");
  EXPECT_EQ(cache.Get("501"), "n501");
}

TEST_F(OutboundRepoTest, GroupsCascadeAndDuplicatesInsertNone) {
  Node(1, 0, 0, 0, "");
  Node(2, 0, 0, 0, "");
  ASSERT_TRUE(Do(repo_.addHandlerGroup("g")).has_value());
  ASSERT_TRUE(Do(repo_.addHandlerToGroup("g", {1})).has_value());
  // Node 2 is new to the group but 1 is already in it. The one duplicate fails the whole call, and
  // node 2 is not added either.
  ASSERT_FALSE(Do(repo_.addHandlerToGroup("g", {2, 1})).has_value());
  EXPECT_EQ(Query("SELECT handler_id FROM outbound_handler_group_relations"), "1\n");
  auto in_group = Do(repo_.getHandlersByNodeGroup(OutboundHandlerGroup{"g", false, std::nullopt}));
  ASSERT_TRUE(in_group.has_value());
  EXPECT_EQ(Ids(*in_group), (std::vector<int64_t>{1}));
  // This alternative yields an empty success even though nodes 1 and 2 exist.
  auto all_group = Do(repo_.getHandlersByNodeGroup(AllGroup{}));
  ASSERT_TRUE(all_group.has_value());
  EXPECT_TRUE(all_group->empty());

  // Pinning stays on this device.
  sync_->ops.clear();
  auto pinned = Do(repo_.updateOutboundHandlerGroup("g", true));
  ASSERT_TRUE(pinned.has_value());
  EXPECT_TRUE(pinned->placeOnTop);
  // An unknown group is an error; the update does not create it.
  EXPECT_FALSE(Do(repo_.updateOutboundHandlerGroup("none", true)).has_value());
  EXPECT_TRUE(sync_->ops.empty());

  // Removing a group takes its memberships along but leaves the nodes.
  ASSERT_TRUE(Do(repo_.removeHandlerGroup("g")).has_value());
  EXPECT_EQ(Query("SELECT count(*) FROM outbound_handler_group_relations"), "0\n");
  EXPECT_EQ(Query("SELECT count(*) FROM outbound_handlers"), "2\n");
  // Groups are keyed by name, so the queued delete carries names where nodes and subscriptions
  // carry ids.
  EXPECT_EQ(sync_->ops.back().names, (std::vector<std::string>{"g"}));
}

TEST_F(OutboundRepoTest, StaleUpdatesFailAndQueueNothing) {
  auto nodes = Do(repo_.insertHandlersWithGroup({Tagged("a")}));
  ASSERT_TRUE(nodes.has_value());
  auto sub = Do(
      repo_.insertSubscription(database::SubscriptionsCompanion::insert("s", "https://a/", 0, 0)));
  ASSERT_TRUE(sub.has_value());
  // A stamp far in the future makes the stored rows newer than any write this test can make, which
  // is the case the repository must refuse.
  Exec(
      "UPDATE outbound_handlers SET updated_at = '2999-01-01T00:00:00.000Z';"
      "UPDATE subscriptions SET updated_at = '2999-01-01T00:00:00.000Z';");
  sync_->ops.clear();
  // The node passed in was read before the stamp was changed.
  EXPECT_FALSE(Do(repo_.replaceHandler((*nodes)[0])).has_value());
  SubscriptionUpdate top;
  top.placeOnTop = true;
  EXPECT_FALSE(Do(repo_.updateSubscription(sub->id, top)).has_value());
  EXPECT_TRUE(sync_->ops.empty());

  // A row without a stamp does not count as newer, so the same update now goes through.
  Exec("UPDATE subscriptions SET updated_at = NULL");
  auto updated = Do(repo_.updateSubscription(sub->id, top));
  ASSERT_TRUE(updated.has_value());
  EXPECT_TRUE(updated->placeOnTop);
  // Unlike pinning a group, pinning a subscription is queued for sync.
  EXPECT_EQ(sync_->Kinds(), (std::vector<std::string>{"subscriptions UPDATE"}));
}

// The cases share one test body and differ in the triggers that block parts of the removal, and so
// in the nodes that survive.
struct RemoveCase {
  const char* name;
  std::string triggers;
  std::string nodes_left;  // ids of nodes left, with their sub_id
};

class RemoveSubscriptionTest : public OutboundRepoTest,
                               public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveSubscriptionTest, RemovesTheSubscriptionAndItsDependents) {
  const RemoveCase& c = GetParam();
  // Sets up one dependent of each kind: node 1 comes from the subscription, and the selector
  // refers to both that node and the subscription. Node 2 belongs to neither and must survive with
  // its membership.
  Exec(
      "INSERT INTO subscriptions (id, name, link, last_update, last_success_update) "
      "VALUES (7, 's', 'https://a/', 0, 0);"
      "INSERT INTO handler_selectors (name, config) VALUES ('sel', x'');"
      "INSERT INTO outbound_handler_groups (name) VALUES ('g');");
  Node(1, 0, 0, 0, "", false, 7);
  Node(2, 0, 0, 0, "");
  // The triggers come last, once all rows are in place.
  Exec(
      "INSERT INTO outbound_handler_group_relations VALUES ('g', 1), ('g', 2);"
      "INSERT INTO selector_handler_relations VALUES (1, 'sel', 1);"
      "INSERT INTO selector_subscription_relations VALUES (1, 'sel', 7);" +
      c.triggers);
  ASSERT_TRUE(Do(repo_.removeSubscription(7)).has_value());
  EXPECT_EQ(Query("SELECT count(*) FROM subscriptions"), "0\n");
  EXPECT_EQ(Query("SELECT id, sub_id FROM outbound_handlers ORDER BY id"), c.nodes_left);
  // Node 1 loses its membership in every case, even where the node itself is kept.
  EXPECT_EQ(Query("SELECT handler_id FROM outbound_handler_group_relations"), "2\n");
  EXPECT_EQ(Query("SELECT (SELECT count(*) FROM selector_handler_relations) + "
                  "(SELECT count(*) FROM selector_subscription_relations)"),
            "0\n");
  // Whichever way the removal went, sync gets a single delete for the subscription; the removed or
  // changed dependents are not queued.
  ASSERT_EQ(sync_->Kinds(), (std::vector<std::string>{"subscriptions DELETE"}));
  EXPECT_EQ(sync_->ops[0].ids, (std::vector<int64_t>{7}));
}

// The last case blocks two ways. The first trigger refuses the subscription while a node names it,
// and the second refuses to delete nodes, so what remains is to clear sub_id and delete the
// subscription then. Node 1 is therefore left as "1|NULL".
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveSubscriptionTest,
    ::testing::Values(RemoveCase{"direct", "", "2|NULL\n"},
                      // The direct delete is refused while nodes still name the subscription.
                      RemoveCase{"fallback",
                                 "CREATE TRIGGER busy BEFORE DELETE ON subscriptions WHEN EXISTS "
                                 "(SELECT 1 FROM outbound_handlers WHERE sub_id = OLD.id) "
                                 "BEGIN SELECT RAISE(ABORT, 'busy'); END;",
                                 "2|NULL\n"},
                      RemoveCase{"fallback detaching nodes",
                                 "CREATE TRIGGER busy BEFORE DELETE ON subscriptions WHEN EXISTS "
                                 "(SELECT 1 FROM outbound_handlers WHERE sub_id = OLD.id) "
                                 "BEGIN SELECT RAISE(ABORT, 'busy'); END;"
                                 "CREATE TRIGGER keep BEFORE DELETE ON outbound_handlers "
                                 "BEGIN SELECT RAISE(ABORT, 'kept'); END;",
                                 "1|NULL\n2|NULL\n"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "fallback
      // detaching nodes" becomes "fallback_detaching_nodes".
      std::string n = info.param.name;
      for (char& ch : n) {
        if (ch == ' ') ch = '_';
      }
      return n;
    });

TEST_F(OutboundRepoTest, RemoveHandlersCascadesAndQueuesOneDelete) {
  Node(1, 0, 0, 0, "");
  Node(2, 0, 0, 0, "");
  Exec(
      "INSERT INTO outbound_handler_groups (name) VALUES ('g');"
      "INSERT INTO outbound_handler_group_relations VALUES ('g', 1), ('g', 2);");
  // Node 3 does not exist; the call still succeeds.
  ASSERT_TRUE(Do(repo_.removeHandlersByIds({1, 3})).has_value());
  EXPECT_EQ(Query("SELECT handler_id FROM outbound_handler_group_relations"), "2\n");
  ASSERT_EQ(sync_->ops.size(), 1u);
  // The queued delete carries the ids as requested, including 3, which matched no row here.
  EXPECT_EQ(sync_->ops[0].ids, (std::vector<int64_t>{1, 3}));
}

}  // namespace
}  // namespace corvane::outbound_repo
