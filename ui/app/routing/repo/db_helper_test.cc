// The routing data repository on a real file: statement forms, cascades with their watch
// wake-ups, what reaches sync, and the reserved DNS server name.

#include "ui/app/routing/repo/db_helper.h"

#include "ui/data/database/testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::repo {
namespace {

using database::SqlOperation;
using database::SqlType;
using database::testing::Await;
using database::testing::QueryText;
using database::testing::TempDir;

// Keeps queued operations in memory, so a test can check what a write sent to sync and also that a
// refused write sent nothing.
class RecordingSync : public database::SyncService {
 public:
  // Sync counts as switched on, so an empty `ops` means that the write queued nothing, not that
  // sync was off.
  bool enabled() const override { return true; }
  void sqlOperation(SqlOperation op) override { ops.push_back(std::move(op)); }
  // Gives one "table KIND" text per operation in the order queued, for example "atomic_ip_sets
  // UPDATE". Whatever is neither an insert nor an update is shown as DELETE.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& op : ops) {
      const char* t = op.type == SqlType::kInsert   ? "INSERT"
                      : op.type == SqlType::kUpdate ? "UPDATE"
                                                    : "DELETE";
      out.push_back(op.table + " " + t);
    }
    return out;
  }
  // Tests clear this after their setup, so that later checks see only the operations of the step
  // under test.
  std::vector<SqlOperation> ops;
};

// The latest delivery of a watch, and how many there were.
template <class T>
struct Seen {
  int count = 0;
  // Empty until the first delivery, so wait with `Settle` before reading it. In
  // `(*seen.last)->size()` the star opens the optional and the arrow opens the Result.
  std::optional<Result<T>> last;
  // The listener holds a pointer to this object, which therefore must neither move nor die while
  // the watch runs. Tests declare the `Seen` before its handle, so the handle is destroyed first.
  Listener<T> Listen() {
    return [this](Result<T> r) {
      ++count;
      last = std::move(r);
    };
  }
};

// Builds an IPv4 prefix whose address is four raw bytes: `Prefix(10, 8)` holds the bytes 10, 0, 0,
// 0 and the length 8. The initializer list keeps the zero bytes, where a C string would end at the
// first one.
kivo::common::geo::CIDR Prefix(uint8_t first, uint32_t bits) {
  kivo::common::geo::CIDR c;
  c.set_ip(std::string({static_cast<char>(first), 0, 0, 0}));
  c.set_prefix(bits);
  return c;
}

kivo::common::geo::Domain DomainOf(const std::string& value) {
  kivo::common::geo::Domain d;
  d.set_type(kivo::common::geo::Domain::RootDomain);
  d.set_value(value);
  return d;
}

kivo::router::AppId AppIdOf(kivo::router::AppId::Type type, const std::string& value) {
  kivo::router::AppId a;
  a.set_type(type);
  a.set_value(value);
  return a;
}

// Gives each test a fresh database file in its own temporary directory, with a provider, a
// repository and a recording sync service on top. The fake loop moves only when a helper runs it,
// so deliveries arrive at known points.
class DbHelperTest : public ::testing::Test {
 protected:
  DbHelperTest()
      : db_(std::make_shared<AppDatabase>(loop_, dir_.File("quarl_database.sqlite"))),
        provider_(loop_, db_),
        ids_(2),
        repo_(provider_, ids_) {
    sync_ = std::make_shared<RecordingSync>();
    db_->SetSyncService(sync_);
  }
  // Runs SQL straight on the connection, past the repository, to set up or disturb rows. A failed
  // ASSERT in here leaves only this helper, and the test body goes on.
  void Exec(const std::string& sql) {
    auto run = [sql](SQLite::Database& c) { c.exec(sql); };
    ASSERT_TRUE(Await(loop_, db_->Run(run)).has_value()) << sql;
  }
  // Reads from `db_`, not from the provider's current database, which matters once a test has
  // switched the provider. Columns are joined by a bar and each row ends in a newline.
  std::string Query(const std::string& sql) { return QueryText(loop_, *db_, sql); }
  template <class A>
  auto Do(A awaitable) {
    return Await(loop_, std::move(awaitable));
  }
  // Waits for at least `count` deliveries in total, not for that many more, then drains the loop.
  // Draining lets any further delivery arrive, so `last` is the final state and a later check of
  // `count` is exact.
  template <class T>
  void Settle(Seen<T>& seen, int count) {
    ASSERT_TRUE(loop_.RunUntil([&] { return seen.count >= count; }));
    loop_.RunUntilIdle();
  }

  // Members are built in this order and destroyed in reverse. The database needs the loop and the
  // directory, the provider needs the database, and the repository holds references to the
  // provider and the id source, so moving a member can break construction or teardown.
  runtime::FakeLoop loop_;
  TempDir dir_;
  std::shared_ptr<AppDatabase> db_;
  database_provider::DatabaseProvider provider_;
  common::SnowflakeId ids_;
  DbHelper repo_;
  std::shared_ptr<RecordingSync> sync_;
};

// --- Sets ---

TEST_F(DbHelperTest, RenamingAnIpSetMovesItsCidrsAndLeavesGreatSetsAlone) {
  AtomicIpSet a{};
  a.name = "A";
  ASSERT_TRUE(Do(repo_.addAtomicIpSet(a)).has_value());
  ASSERT_TRUE(Do(repo_.bulkAddCidr("A", {Prefix(10, 8), Prefix(192, 16)})).has_value());
  kivo::geo::GreatIPSetConfig great;
  great.set_name("G");
  great.add_in_names("A");
  ASSERT_TRUE(Do(repo_.addGreatIpSet(great)).has_value());

  // Watches both the old and the new name. The first delivery comes from registering the watch, so
  // a second one on each side can only come from the rename.
  Seen<std::vector<Cidr>> of_a;
  Seen<std::vector<Cidr>> of_b;
  auto ha = repo_.getCidrsStream("A", of_a.Listen());
  auto hb = repo_.getCidrsStream("B", of_b.Listen());
  Settle(of_a, 1);
  Settle(of_b, 1);
  ASSERT_EQ((*of_a.last)->size(), 2u);
  EXPECT_TRUE((*of_b.last)->empty());

  sync_->ops.clear();
  ASSERT_TRUE(Do(repo_.updateAtomicIpSet("A", "B", std::nullopt, std::nullopt, std::nullopt, true))
                  .has_value());
  // The rename cascades to cidrs, which wakes both member streams.
  Settle(of_a, 2);
  Settle(of_b, 2);
  EXPECT_TRUE((*of_a.last)->empty());
  // Both prefixes stored under "A" now belong to "B": the member rows were moved, not dropped and
  // added again by the repository.
  ASSERT_EQ((*of_b.last)->size(), 2u);
  EXPECT_EQ((*of_b.last)->front().ipSetName, "B");
  EXPECT_EQ(Query("SELECT great_ip_set_config = (SELECT great_ip_set_config FROM great_ip_sets) "
                  "FROM great_ip_sets"),
            "1\n");
  auto sets = Do(repo_.getAtomicIpSets());
  ASSERT_TRUE(sets.has_value());
  EXPECT_TRUE(sets->front().inverse);
  // One operation, although two CIDR rows changed as well: the cascade runs inside the database
  // and does not pass through the synced row operations.
  EXPECT_EQ(sync_->Kinds(), (std::vector<std::string>{"atomic_ip_sets UPDATE"}));
  EXPECT_EQ(nlohmann::json::parse(sync_->ops[0].rows[0])["name"], "B");
}

TEST_F(DbHelperTest, DeletingAnAppSetEmptiesItsAppsStream) {
  ASSERT_TRUE(Do(repo_.addAppSet(AppSet{"Proxy", std::nullopt, std::nullopt})).has_value());
  ASSERT_TRUE(
      Do(repo_.addApp("Proxy", AppIdOf(kivo::router::AppId::Keyword, "chrome"))).has_value());
  Seen<std::vector<App>> apps;
  auto h = repo_.getAppsStream("Proxy", apps.Listen());
  Settle(apps, 1);
  ASSERT_EQ((*apps.last)->size(), 1u);
  // Only the set is deleted here. The app goes through the cascade, and the watch on the apps
  // table must still wake for it.
  ASSERT_TRUE(Do(repo_.removeAppSet("Proxy")).has_value());
  Settle(apps, 2);
  EXPECT_TRUE((*apps.last)->empty());
  // The delete of an app set is queued by name, since the name is its key.
  EXPECT_EQ(sync_->ops.back().names, (std::vector<std::string>{"Proxy"}));
}

// After a restore or a recovery the provider holds another database: a stream made before stays
// on the old one and hears nothing of writes to the new one, while new calls reach the new one.
TEST_F(DbHelperTest, AStreamStaysOnTheDatabaseItWasMadeOn) {
  ASSERT_TRUE(Do(repo_.addAppSet(AppSet{"Old", std::nullopt, std::nullopt})).has_value());
  Seen<std::vector<AppSet>> sets;
  auto h = repo_.getAppSetsStream(sets.Listen());
  Settle(sets, 1);
  ASSERT_EQ((*sets.last)->size(), 1u);

  // A second file in the same directory stands for the restored database. `db_` still owns the
  // first one, so the earlier stream keeps a live database under it.
  auto replaced = std::make_shared<AppDatabase>(loop_, dir_.File("restored.sqlite"));
  provider_.SetDatabase(replaced);
  ASSERT_TRUE(Do(repo_.addAppSet(AppSet{"New", std::nullopt, std::nullopt})).has_value());
  auto now = Do(repo_.getAppSets());
  ASSERT_TRUE(now.has_value());
  ASSERT_EQ(now->size(), 1u);
  EXPECT_EQ((*now)[0].name, "New");
  // Gives a stray delivery the chance to arrive; without this, the unchanged count below would
  // prove little.
  loop_.RunUntilIdle();
  EXPECT_EQ(sets.count, 1);
  EXPECT_EQ(Query("SELECT name FROM app_sets"), "Old\n");
  // The replaced database has no sync service: the write to it queued nothing.
  EXPECT_EQ(sync_->ops.size(), 1u);
  provider_.SetDatabase(db_);
}

// A set added again under its name takes the new values and keeps its members.
TEST_F(DbHelperTest, ReplacingASetKeepsItsMembers) {
  AtomicIpSet a{};
  a.name = "lan";
  a.geoUrl = "https://old/";
  ASSERT_TRUE(Do(repo_.addAtomicIpSet(a)).has_value());
  ASSERT_TRUE(Do(repo_.addCidr("lan", Prefix(10, 8))).has_value());
  ASSERT_TRUE(Do(repo_.addAppSet(AppSet{"apps", std::nullopt, std::nullopt})).has_value());
  ASSERT_TRUE(Do(repo_.addApp("apps", AppIdOf(kivo::router::AppId::Keyword, "x"))).has_value());

  sync_->ops.clear();
  a.geoUrl = "https://new/";
  a.inverse = true;
  // The second add under the name "lan" must act as an update: a new URL and a new flag on the
  // same row.
  ASSERT_TRUE(Do(repo_.addAtomicIpSet(a)).has_value());
  ASSERT_TRUE(
      Do(repo_.addAppSet(AppSet{"apps", std::vector<std::string>{"https://rules/"}, std::nullopt}))
          .has_value());
  EXPECT_EQ(Query("SELECT name, inverse, geo_url FROM atomic_ip_sets"), "lan|1|https://new/\n");
  EXPECT_EQ(Query("SELECT clash_rule_urls FROM app_sets"), "[\"https://rules/\"]\n");
  // Both counts in one text. Had either set been deleted and inserted again, the cascade would
  // have taken its member and its count would be 0.
  EXPECT_EQ(Query("SELECT (SELECT count(*) FROM cidrs) || ',' || (SELECT count(*) FROM apps)"),
            "1,1\n");
  EXPECT_EQ(sync_->Kinds(), (std::vector<std::string>{"atomic_ip_sets INSERT", "app_sets INSERT"}));
}

TEST_F(DbHelperTest, DuplicateMembersAreRefusedAndQueueNothing) {
  ASSERT_TRUE(Do(repo_.addAtomicDomainSet(AtomicDomainSet{})).has_value());  // the set ""
  ASSERT_TRUE(Do(repo_.addGeoDomain("", DomainOf("a.example"))).has_value());
  sync_->ops.clear();
  // Unlike a set, a member is not replaced when added again: the second add is an error.
  EXPECT_FALSE(Do(repo_.addGeoDomain("", DomainOf("a.example"))).has_value());
  std::vector<kivo::common::geo::Domain> ten;
  // Nine new names, with the known one put in at index 4, so there are four good rows before the
  // duplicate and five after it. The count of 1 below shows that the first four were undone too.
  for (int i = 0; i < 9; ++i) ten.push_back(DomainOf("n" + std::to_string(i) + ".example"));
  ten.insert(ten.begin() + 4, DomainOf("a.example"));
  EXPECT_FALSE(Do(repo_.bulkAddGeoDomain("", ten)).has_value());
  EXPECT_EQ(Query("SELECT count(*) FROM geo_domains"), "1\n");
  EXPECT_TRUE(sync_->ops.empty());
}

TEST_F(DbHelperTest, AddAppByKindOfId) {
  ASSERT_TRUE(Do(repo_.addAppSet(AppSet{"s", std::nullopt, std::nullopt})).has_value());
  sync_->ops.clear();
  // What to expect of two adds of the same id: whether the second succeeds, how many rows are
  // left, and how many operations both adds queued together.
  struct Case {
    kivo::router::AppId::Type type;
    bool second_ok;
    int rows;
    int ops;
  };
  const std::vector<Case> cases = {
      {kivo::router::AppId::Prefix, true, 1, 0},
      {kivo::router::AppId::Exact, true, 1, 0},
      {kivo::router::AppId::Keyword, false, 1, 1},
  };
  for (const Case& c : cases) {
    // Empties the table between cases but leaves the set "s", which the next app needs as its
    // parent.
    Exec("DELETE FROM apps");
    sync_->ops.clear();
    const auto id = AppIdOf(c.type, "com.example");
    // Only the first add brings an icon. The bytes of "png" are 70 6E 67 in hex, so finding them
    // afterwards shows that the second add did not overwrite the row.
    ASSERT_TRUE(Do(repo_.addApp("s", id, database::Blob{"png"})).has_value()) << c.type;
    EXPECT_EQ(Do(repo_.addApp("s", id)).has_value(), c.second_ok) << c.type;
    EXPECT_EQ(Query("SELECT count(*), hex(icon), name IS NULL FROM apps"),
              std::to_string(c.rows) + "|706E67|1\n")
        << c.type;
    // A keyword gives 1: the first add is queued and the refused second one is not. Prefix and
    // exact ids give 0, though both of their adds succeed.
    EXPECT_EQ(static_cast<int>(sync_->ops.size()), c.ops) << c.type;
  }
}

TEST_F(DbHelperTest, UpdatesWriteOnlyWhatIsGiven) {
  AtomicDomainSet d{};
  d.name = "d";
  d.geoUrl = "https://geo/";
  d.clashRuleUrls = std::vector<std::string>{"https://r/"};
  ASSERT_TRUE(Do(repo_.addAtomicDomainSet(d)).has_value());
  // The three absent optionals must leave their columns alone, while the two flags have no "not
  // given" form and are written every time.
  ASSERT_TRUE(Do(repo_.updateAtomicDomainSet("d", "d2", std::nullopt, std::nullopt, std::nullopt,
                                             true, true))
                  .has_value());
  EXPECT_EQ(Query("SELECT name, geo_url, clash_rule_urls, inverse, use_bloom_filter FROM "
                  "atomic_domain_sets WHERE name = 'd2'"),
            "d2|https://geo/|[\"https://r/\"]|1|1\n");

  kivo::geo::GreatDomainSetConfig g;
  g.set_name("g");
  g.set_opposite_name("not g");
  ASSERT_TRUE(Do(repo_.addGreatDomainSet(g)).has_value());
  // With no config given only the name changes, and "not g" has to survive.
  ASSERT_TRUE(Do(repo_.updateGreateDomainSet("g", std::nullopt, "h")).has_value());
  EXPECT_EQ(Query("SELECT name, opposite_name FROM great_domain_sets"), "h|not g\n");

  // An update the stale-update trigger skips fails.
  Exec("UPDATE great_domain_sets SET updated_at = '2999-01-01T00:00:00.000Z'");
  sync_->ops.clear();
  // The stored stamp lies far in the future, so this update counts as older and the trigger drops
  // it. The repository has to report that as a failure rather than as a success that changed
  // nothing.
  EXPECT_FALSE(Do(repo_.updateGreateDomainSet("h", std::nullopt, "i")).has_value());
  EXPECT_FALSE(Do(repo_.updateAppSet("missing", std::nullopt, "x")).has_value());
  EXPECT_TRUE(sync_->ops.empty());
}

// --- Route modes and selectors ---

TEST_F(DbHelperTest, RouteModes) {
  CustomRouteMode mode{};
  mode.id = 42;
  mode.name = "Mine";
  mode.internalDnsServers = {"Direct DNS Server"};
  auto stored = Do(repo_.addCustomRouteMode(mode));
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(stored->id, 42);
  // The test sets no stamp on the mode, yet the stored row has one.
  EXPECT_EQ(Query("SELECT updated_at IS NOT NULL FROM custom_route_modes"), "1\n");
  EXPECT_FALSE(Do(repo_.addCustomRouteMode(mode)).has_value());
  ASSERT_TRUE(Do(repo_.updateCustomRouteMode(42, {}, {"Proxy DNS Server"}, {})).has_value());
  auto mine = Do(repo_.getCustomRouteMode("Mine"));
  ASSERT_TRUE(mine.has_value() && mine->has_value());
  EXPECT_EQ((*mine)->internalDnsServers, (std::vector<std::string>{"Proxy DNS Server"}));
  // No mode has the id 7: an update that matches no row is a failure, not a silent success.
  EXPECT_FALSE(Do(repo_.updateCustomRouteMode(7, {}, {}, {})).has_value());
  ASSERT_TRUE(Do(repo_.removeCustomRouteMode(42)).has_value());
  // Five writes were tried and three are listed: the repeated add and the update of id 7 failed
  // and left no trace.
  EXPECT_EQ(sync_->Kinds(),
            (std::vector<std::string>{"custom_route_modes INSERT", "custom_route_modes UPDATE",
                                      "custom_route_modes DELETE"}));
}

TEST_F(DbHelperTest, SelectorsAndTheirRelations) {
  // Relations refer to nodes by id, so the nodes 11 and 12 must exist before they can be added to
  // a selector.
  Exec(
      "INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config) VALUES "
      "(11, 0, '', '', '', x''), (12, 0, '', '', '', x'')");
  Seen<std::optional<SelectorConfig>> one;
  Seen<std::vector<SelectorConfig>> all;
  auto h1 = repo_.watchSelector("s", one.Listen());
  auto h2 = repo_.getSelectorsStream(all.Listen());
  Settle(one, 1);
  Settle(all, 1);
  // Three layers: the delivery has arrived, it is a success, and the selector inside it is absent.
  // A missing selector is a normal value, not an error.
  EXPECT_FALSE(one.last->value().has_value());
  auto none = Do(repo_.getSelector("s"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  SelectorConfig config;
  config.set_tag("s");
  config.mutable_filter()->add_prefixes("hk");
  ASSERT_TRUE(Do(repo_.addSelector(config)).has_value());
  Settle(one, 2);
  ASSERT_TRUE(one.last->value().has_value());
  EXPECT_EQ(one.last->value()->filter().prefixes(0), "hk");

  // A relation row changes no selector row: no delivery, but the next read includes it.
  ASSERT_TRUE(Do(repo_.addHandlerToSelector("s", 11)).has_value());
  ASSERT_TRUE(Do(repo_.addHandlerToSelector("s", 12)).has_value());
  EXPECT_FALSE(Do(repo_.addHandlerToSelector("s", 99)).has_value());  // no such node
  loop_.RunUntilIdle();
  EXPECT_EQ(one.count, 2);
  auto read = Do(repo_.getSelector("s"));
  ASSERT_TRUE(read.has_value() && read->has_value());
  // Handlers 11 and 12 are counted; the refused 99 left no row behind.
  EXPECT_EQ((*read)->filter().handler_ids_size(), 2);

  // Deleting a node drops its relation through the cascade.
  Exec("DELETE FROM outbound_handlers WHERE id = 12");
  read = Do(repo_.getSelector("s"));
  ASSERT_TRUE(read.has_value() && read->has_value());
  ASSERT_EQ((*read)->filter().handler_ids_size(), 1);
  EXPECT_EQ((*read)->filter().handler_ids(0), 11);

  sync_->ops.clear();
  // The cascade has already taken the relation of 12, so there is nothing to remove. The call
  // still succeeds, and it must not queue a delete for a row that was not there.
  ASSERT_TRUE(Do(repo_.removeHandlerFromSelector("s", 12)).has_value());  // not listed
  EXPECT_TRUE(sync_->ops.empty());
  ASSERT_TRUE(Do(repo_.removeHandlerFromSelector("s", 11)).has_value());
  ASSERT_EQ(sync_->Kinds(), (std::vector<std::string>{"selector_handler_relations DELETE"}));
  EXPECT_EQ(sync_->ops[0].ids.size(), 1u);

  // Puts a relation back, so that removing the selector below has a row to cascade to.
  ASSERT_TRUE(Do(repo_.addHandlerToSelector("s", 11)).has_value());
  // The deliveries so far are counted here rather than assumed, and the test then waits for one
  // more.
  const int before = all.count;
  ASSERT_TRUE(Do(repo_.removeSelector("s")).has_value());
  Settle(all, before + 1);
  ASSERT_EQ((*all.last)->size(), 1u);  // the built-in selector
  EXPECT_EQ((*all.last)->front().tag(), database::kProxySelector);
  EXPECT_EQ(Query("SELECT count(*) FROM selector_handler_relations"), "0\n");
  // Updating a selector that is gone fails; it does not create it again.
  EXPECT_FALSE(Do(repo_.updateSelector(config)).has_value());
}

// --- DNS ---

TEST_F(DbHelperTest, TheReservedNameIsRefusedInEveryForm) {
  kivo::dns::DnsServerConfig plain;
  plain.mutable_plain_dns_server()->add_addresses("1.1.1.1:53");
  // Spaces and tabs around the name do not get it past the check, and the message quotes the name
  // as it was given, blanks included.
  for (const std::string name : {"Hijack", "  Hijack\t", " Hijack "}) {
    auto added = Do(repo_.addDnsServer(name, plain));
    ASSERT_FALSE(added.has_value()) << name;
    EXPECT_EQ(added.error().Message(),
              "Invalid argument (name): DNS server name \"Hijack\" is reserved: \"" + name + "\"");
  }
  EXPECT_FALSE(Do(repo_.addSerialDnsServer("Hijack", {})).has_value());
  EXPECT_EQ(Query("SELECT count(*) FROM dns_servers"), "0\n");
  EXPECT_TRUE(sync_->ops.empty());

  // The whole trimmed name is compared, so a longer name that merely begins with the reserved one
  // is accepted.
  auto ok = Do(repo_.addDnsServer("Hijacker", plain));
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(Do(repo_.updateDnsServer(*ok, std::nullopt, "Hijack ")).has_value());
  EXPECT_EQ(Query("SELECT name FROM dns_servers"), "Hijacker\n");
}

// The core names its own server "Hijack" exactly; other spellings are ordinary names.
TEST_F(DbHelperTest, OtherSpellingsOfTheReservedNameAreOrdinaryNames) {
  kivo::dns::DnsServerConfig plain;
  plain.mutable_plain_dns_server()->add_addresses("1.1.1.1:53");
  for (const std::string name : {"hijack", "HIJACK", " hIjAcK "}) {
    auto added = Do(repo_.addDnsServer(name, plain));
    ASSERT_TRUE(added.has_value()) << name;
    // Server names are unique, so "hijack" has to be removed again before the serial server below
    // can take it.
    ASSERT_TRUE(Do(repo_.removeDnsServer(*added)).has_value());
  }
  EXPECT_TRUE(Do(repo_.addSerialDnsServer("hijack", {})).has_value());
}

TEST_F(DbHelperTest, DnsServerKindsAndRenames) {
  kivo::dns::DnsServerConfig plain;
  plain.mutable_plain_dns_server()->add_addresses("1.1.1.1:53");
  kivo::dns::SerialDnsServer serial;
  serial.add_dns_servers("Plain");
  auto p = Do(repo_.addDnsServer("Plain", plain));
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(Do(repo_.addSerialDnsServer("Serial", serial)).has_value());
  ASSERT_TRUE(Do(repo_.addConcurrentDnsServer("Both", {})).has_value());
  EXPECT_FALSE(Do(repo_.addDnsServer("Plain", plain)).has_value());  // unique name

  Seen<std::vector<DnsServer>> plains;
  Seen<std::vector<DnsServer>> serials;
  Seen<std::vector<DnsServer>> concurrents;
  // The three streams read one table and each delivers only servers of its own kind.
  auto h1 = repo_.getDnsServersStream(plains.Listen());
  auto h2 = repo_.getSerialDnsServersStream(serials.Listen());
  auto h3 = repo_.getConcurrentDnsServersStream(concurrents.Listen());
  Settle(plains, 1);
  Settle(serials, 1);
  Settle(concurrents, 1);
  ASSERT_EQ((*serials.last)->size(), 1u);
  EXPECT_EQ((*serials.last)->front().name, "Serial");
  EXPECT_EQ((*plains.last)->front().name, "Plain");
  EXPECT_EQ((*concurrents.last)->front().name, "Both");
  auto every = Do(repo_.getDnsServers());
  ASSERT_TRUE(every.has_value());
  // Three servers, one of each kind: the refused second "Plain" added no row.
  EXPECT_EQ(every->size(), 3u);

  // A rename keeps the configuration and rewrites no group.
  ASSERT_TRUE(Do(repo_.updateDnsServer(*p, std::nullopt, "Renamed")).has_value());
  Settle(plains, 2);
  EXPECT_EQ((*plains.last)->front().name, "Renamed");
  EXPECT_EQ((*plains.last)->front().dnsServer->plain_dns_server().addresses(0), "1.1.1.1:53");
  EXPECT_EQ((*serials.last)->front().serialDnsServer->dns_servers(0), "Plain");

  sync_->ops.clear();
  // Removes the row as last delivered and not `p`, which still carries the name from before the
  // rename. The queued delete must name "Renamed".
  ASSERT_TRUE(Do(repo_.removeDnsServer((*plains.last)->front())).has_value());
  ASSERT_EQ(sync_->ops.size(), 1u);
  EXPECT_EQ(sync_->ops[0].names, (std::vector<std::string>{"Renamed"}));
}

TEST_F(DbHelperTest, DnsRecords) {
  kivo::dns::Record r;
  r.set_domain("a.example");
  auto stored = Do(repo_.addDnsRecord(r));
  ASSERT_TRUE(stored.has_value());
  // The test gives no id; the add returns the row with the one it was stored under, and the update
  // and removal below rely on it.
  EXPECT_GT(stored->id, 0);
  r.add_ip("10.0.0.1");
  ASSERT_TRUE(Do(repo_.updateDnsRecord(*stored, r)).has_value());  // no stamp, never stale
  ASSERT_TRUE(Do(repo_.removeDnsRecord(*stored)).has_value());
  EXPECT_EQ(Query("SELECT count(*) FROM dns_records"), "0\n");
  EXPECT_EQ(sync_->Kinds(), (std::vector<std::string>{"dns_records INSERT", "dns_records UPDATE",
                                                      "dns_records DELETE"}));
  // DNS records have no name to go by, so their delete is queued by row id, where that of a DNS
  // server is queued by name.
  EXPECT_EQ(sync_->ops[2].ids, (std::vector<int64_t>{stored->id}));
}

}  // namespace
}  // namespace corvane::repo
