// The node list on a real database file with recording fakes for the core and the API server:
// loading, sorting, groups, the node in use, multi-select, the status test and the node changes.

#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"

#include "common/clock/clock.h"
#include "ui/app/outbound/outbounds_bloc/node_tests_port.h"

#include "kivo/proxy/socks/socks.pb.h"
#include "kivo/proxy/wireguard/wireguard.pb.h"
#include "ui/data/database/testing.h"
#include "ui/pref_helper/preference_store.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace corvane::outbounds_bloc {
namespace {

using database::testing::Await;
using database::testing::QueryText;
using database::testing::TempDir;
template <class T>
using Task = runtime::Task<T>;

// Each call is logged as one line of text in the order it arrives. Tests compare the whole vector,
// so an extra call, a missing one or a changed order fails just as a wrong argument does.
class RecordingCore : public NodeCore {
 public:
  explicit RecordingCore(runtime::Loop& loop) : loop_(loop) {}
  // The bloc's slot is joined to the public signal inUse, so a test plays the core's report by
  // emitting on it. The emit runs the slot before it returns, which is why tests check the state
  // right after it without turning the loop.
  sigc::connection listenHandlerBeingUsed(
      sigc::slot<void(const kivo::grpcservice::HandlerBeingUsed&)> on_report) override {
    return inUse.connect(std::move(on_report));
  }
  bool connected() const override { return isConnected; }
  // The constant 7 differs from the 9 that RecordingApi::rtt answers. A shown latency of 7 or 9
  // therefore tells a test which of the two routes measured the node.
  Task<quarl::Result<uint32_t>> rttTest(std::string address, uint32_t port) override {
    calls.push_back("rttTest " + address + ":" + std::to_string(port));
    co_return 7u;
  }
  Task<quarl::Error> handlerAdded() override { co_return record("handlerAdded"); }
  Task<quarl::Error> handlersRemoved() override { co_return record("handlersRemoved"); }
  Task<quarl::Error> handlerSelectedChange() override { co_return record("handlerSelectedChange"); }
  // Logged whatever isConnected says, so tests see every speed the bloc passes on, even while the
  // fake counts as disconnected.
  Task<void> updateHandlerSpeed(std::string tag, int32_t speed) override {
    calls.push_back("updateHandlerSpeed " + tag + " " + std::to_string(speed));
    co_return;
  }
  Task<quarl::Error> selectorBalancingStrategyChange(
      std::string tag, kivo::router::SelectorConfig::BalanceStrategy strategy) override {
    co_return record("selectorBalancingStrategyChange " + tag + " " +
                     kivo::router::SelectorConfig::BalanceStrategy_Name(strategy));
  }
  // Logs the call and returns a default-built Error, the same value processGeoFiles below gives
  // when it has nothing to report.
  quarl::Error record(std::string call) {
    calls.push_back(std::move(call));
    return {};
  }

  runtime::Loop& loop_;
  bool isConnected = false;
  std::vector<std::string> calls;
  sigc::signal<void(const kivo::grpcservice::HandlerBeingUsed&)> inUse;
};

// Answers latency requests from a table by tag; with `hold` on, requests wait until the test
// releases them, so a test can see how many are in flight. Country requests wait the same way
// with `holdCountry`.
class RecordingApi : public quarl_api::ApiClientPort {
 public:
  explicit RecordingApi(runtime::Loop& loop) : loop_(loop) {}
  using Usable = quarl::Result<kivo::api::HandlerUsableResponse>;

  Task<quarl::Result<kivo::api::DecodeResponse>> decode(std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<quarl::Result<kivo::api::FetchSubscriptionContentResponse>> fetchSubscriptionContent(
      kivo::api::FetchSubscriptionContentRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  // The tag is logged before the gate and the answer is looked up after it. So usableTags counts
  // the requests started, held counts those still waiting, and the two can be checked apart.
  Task<Usable> handlerUsable(kivo::api::HandlerUsableRequest request) override {
    // A config holds either a single node or a chain, and the tag sits in a different submessage
    // for each. The tests key their tables by std::to_string(id), because the bloc sends the
    // node's id as the tag.
    const std::string tag = request.handler().has_outbound() ? request.handler().outbound().tag()
                                                             : request.handler().chain().tag();
    usableTags.push_back(tag);
    if (hold) {
      runtime::Completion<bool> gate(loop_);
      // The vector receives a copy while this coroutine waits on the local gate. Releasing works
      // because completing the copy also wakes whoever waits on the original.
      held.push_back(gate);
      co_await gate.Wait();
    }
    // Read once released: a held test may set the answer of a node it has only just added.
    co_return Answer(tag);
  }
  Task<quarl::Result<int64_t>> rtt(kivo::api::RttTestRequest request) override {
    rttTargets.push_back(request.addr() + ":" + std::to_string(request.port()));
    co_return 9;
  }
  Task<quarl::Result<kivo::api::DownloadResponse>> download(kivo::api::DownloadRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<quarl::Error> processGeoFiles() override { co_return quarl::Error(); }
  Task<quarl::Result<kivo::api::ParseClashRuleFileResponse>> parseClashRuleFile(
      std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }

  // Works like handlerUsable: log the tag, wait if held, then look up the answer, so a country set
  // while the request is held still counts.
  Task<quarl::Result<kivo::api::HandlerCountryTestResponse>> handlerCountryTest(
      kivo::api::HandlerCountryTestRequest request) override {
    const std::string tag = request.handler().outbound().tag();
    countryTags.push_back(tag);
    if (holdCountry) {
      runtime::Completion<bool> gate(loop_);
      heldCountry.push_back(gate);
      co_await gate.Wait();
    }
    auto it = countries.find(tag);
    // A node without an entry in countries plays one whose exit cannot be found. The request ends
    // in an error, not in an empty country.
    if (it == countries.end()) co_return quarl::Err(quarl::errors::New("UNAVAILABLE: no exit"));
    kivo::api::HandlerCountryTestResponse r;
    r.set_country(it->second.first);
    r.set_ip(it->second.second);
    co_return r;
  }

  // Each speed test gets a stream the test feeds through `speedStream`; with `failSpeedStart` the
  // request itself fails.
  Task<quarl::Result<SpeedTestReader>> speedTestStream(
      kivo::api::SpeedTestRequest request) override {
    // Logged before the failure switch is looked at, so a test can wait for speedRequests to grow
    // even when no stream is ever opened.
    speedRequests.push_back(request);
    if (failSpeedStart) co_return quarl::Err(quarl::errors::New("UNAVAILABLE: no API server"));
    auto reader =
        std::make_unique<quarl_api::QueuedStreamReader<kivo::api::SpeedTestResponse>>(loop_);
    // The reader itself is moved out to the caller and this raw pointer only observes it. It may
    // be used while the bloc still holds the stream. Tests that start a second speed test set it
    // to null first, so that waiting for non-null means the new stream.
    speedStream = reader.get();
    co_return SpeedTestReader(std::move(reader));
  }
  // Answers are matched to nodes by the id written as text. SpeedTag takes free text instead, so a
  // test can also send an answer that names no node.
  void Speed(int64_t id, int32_t down) { SpeedTag(std::to_string(id), down); }
  void SpeedTag(std::string tag, int32_t down) {
    kivo::api::SpeedTestResponse r;
    r.set_tag(std::move(tag));
    r.set_down(down);
    speedStream->Push(r);
  }

  // A ping of 0 or below in the table is still a successful answer; only a missing tag is a failed
  // request. The bloc stores the two differently: -1 for the first and 0 for the second.
  Usable Answer(const std::string& tag) const {
    auto it = pings.find(tag);
    if (it == pings.end()) return quarl::Err(quarl::errors::New("UNAVAILABLE: no route"));
    kivo::api::HandlerUsableResponse r;
    r.set_ping(it->second);
    return r;
  }
  // The gates are moved out before the first one is completed. A released request may lead the
  // bloc to start its next batch, which pushes new gates into held; those must neither disturb
  // this loop nor be released by it.
  void ReleaseAll() {
    auto gates = std::move(held);
    held.clear();
    for (auto& g : gates) g.Complete(true);
  }
  void ReleaseCountries() {
    auto gates = std::move(heldCountry);
    heldCountry.clear();
    for (auto& g : gates) g.Complete(true);
  }

  runtime::Loop& loop_;
  std::map<std::string, int32_t> pings;  // by tag; a missing tag fails
  int32_t defaultPing = 0;
  bool hold = false;
  std::vector<runtime::Completion<bool>> held;
  std::vector<std::string> usableTags;
  std::vector<std::string> rttTargets;
  std::map<std::string, std::pair<std::string, std::string>> countries;  // tag: country, ip
  std::vector<std::string> countryTags;
  bool holdCountry = false;
  std::vector<runtime::Completion<bool>> heldCountry;
  std::vector<kivo::api::SpeedTestRequest> speedRequests;
  // Null until the first speed test opens its stream. The bloc's side owns the object, so nothing
  // here deletes it.
  quarl_api::QueuedStreamReader<kivo::api::SpeedTestResponse>* speedStream = nullptr;
  bool failSpeedStart = false;
};

// Builds a single-hop node whose address follows from its tag: Node("a") is h.a.example, port 443.
// The packed socks config gives the protocol field a real type, which RttTargetOf and the protocol
// sort can look at.
kivo::outbound::HandlerConfig Node(const std::string& tag, uint32_t port = 443) {
  kivo::outbound::HandlerConfig c;
  c.mutable_outbound()->set_tag(tag);
  c.mutable_outbound()->set_address("h." + tag + ".example");
  c.mutable_outbound()->set_port(port);
  c.mutable_outbound()->mutable_protocol()->PackFrom(kivo::proxy::socks::SocksClientConfig());
  return c;
}

// Keeps the order of the rows, so comparing the result checks both which rows are shown and how
// they are sorted.
std::vector<std::string> Names(const std::vector<OutboundHandler>& rows) {
  std::vector<std::string> out;
  for (const auto& h : rows) out.push_back(h.name());
  return out;
}

class OutboundBlocTest : public ::testing::Test {
 protected:
  OutboundBlocTest()
      : db_(std::make_shared<database::AppDatabase>(loop_, dir_.File("db.sqlite"))),
        provider_(loop_, db_),
        ids_(1),
        repo_(provider_, ids_),
        store_(pref_helper::PreferenceStore::InMemory()),
        prefs_(*store_),
        core_(loop_),
        api_(loop_) {}

  // A test may end with the bloc's last writes and reads still queued on the database thread;
  // they finish here, while the loop they resume on is still there.
  void TearDown() override {
    // The tests that never build a bloc have nothing queued and skip this. For the others it must
    // happen here, as the members are still whole; in the destructor the bloc would already be on
    // its way out.
    if (bloc_) Drain();
  }

  // Runs the constructor only and sends no event, which is enough to check what is restored from
  // the preferences. When a bloc exists already, the new one is built before the old one is
  // destroyed; tests that must not have both at once call bloc_.reset() first. The clock is fixed,
  // so a stored test time of 1700000000 means this run wrote it.
  void Make() {
    bloc_ = std::make_unique<OutboundBloc>(OutboundBlocDeps{
        loop_, repo_, core_, prefs_, api_, [this](std::string s) { snacks.push_back(s); },
        [] { return int64_t{1700000000}; }});
  }

  // Goes straight to the repository, so no bloc event, automatic test or core call results from
  // it. Tests use rows[i] as the node made from the i-th config.
  std::vector<OutboundHandler> Insert(std::vector<kivo::outbound::HandlerConfig> configs,
                                      std::string group = "default") {
    auto rows = Await(loop_, repo_.insertHandlersWithGroup(std::move(configs), std::move(group)));
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<OutboundHandler>{});
  }
  std::vector<OutboundHandler> InsertNamed(std::vector<std::string> names,
                                           std::string group = "default") {
    std::vector<kivo::outbound::HandlerConfig> configs;
    for (const auto& n : names) configs.push_back(Node(n));
    return Insert(std::move(configs), std::move(group));
  }
  // Changes the file behind the bloc's back: shown rows keep their old values until something
  // reloads them. Tests therefore call it before Load, or on purpose afterwards to see whether a
  // reload took place. The ASSERT leaves only this helper, not the calling test.
  void Exec(const std::string& sql) {
    auto run = [sql](SQLite::Database& c) { c.exec(sql); };
    ASSERT_TRUE(Await(loop_, db_->Run(run)).has_value()) << sql;
  }
  // The text has columns joined by "|" and a line break after each row, so two rows read
  // "1|40\n1|41\n" and an empty result is an empty string.
  std::string Query(const std::string& sql) { return QueryText(loop_, *db_, sql); }

  // Lets the running handlers finish their database steps: every job queued before this one has
  // ended and its continuation has run once this returns.
  void Drain(int rounds = 8) {
    // A handler that reads, writes and reads again queues its next job only after the previous one
    // has come back, so one pass may carry it a single step further. Eight passes cover the usual
    // handlers, tests with longer chains ask for 12, and those whose events touch only state or
    // preferences use 1.
    for (int i = 0; i < rounds; ++i) {
      auto noop = [](SQLite::Database&) {};
      (void)Await(loop_, db_->Run(noop));
      // Runs the continuations which the finished job posted, so that their next database jobs are
      // queued ahead of the next no-op.
      loop_.RunUntilIdle();
    }
  }
  // Brings the bloc to the point where a user would see the list: built, first event handled, rows
  // read. Rows and preferences meant to be there from the start must be set before this call.
  void Load() {
    Make();
    bloc_->Add(InitialEvent{});
    Drain();
  }
  // Returns a reference to the bloc's current state. EditedAndUpdatedNodes compares its address
  // before and after an event to prove that no new state was published.
  const OutboundState& S() const { return bloc_->State(); }

  // Declaration order matters: members are destroyed in reverse, so bloc_ at the end goes first
  // while the loop, database, repository and fakes it refers to still exist. A new member that the
  // bloc uses belongs above bloc_.
  runtime::FakeLoop loop_;
  TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  database_provider::DatabaseProvider provider_;
  common::SnowflakeId ids_;
  outbound_repo::OutboundRepo repo_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  pref_helper::PrefHelperExtension prefs_;
  RecordingCore core_;
  RecordingApi api_;
  std::vector<std::string> snacks;
  std::unique_ptr<OutboundBloc> bloc_;
};

// Sorting.

OutboundHandler Row(int64_t id, std::string tag, int64_t ok, int64_t ping, double speed,
                    bool selected = false) {
  // Built in memory with a chosen id and not stored, for the tests of pure functions and as input
  // for replaceHandler.
  OutboundHandler h;
  h.id = id;
  h.config = Node(tag);
  h.ok = ok;
  h.ping = ping;
  h.speed = speed;
  h.selected = selected;
  return h;
}

TEST(SortHandlersTest, KeysAndOrders) {
  // Each row separates two rules. "a" has the highest speed but ok -1, so its 9.0 counts as
  // nothing. "d" has the lowest latency but is untested. "c" is usable with latency 0, which sorts
  // as 1,000,000 and so lands last in ascending order: d 10, a 30, e 50, b 200, c.
  const std::vector<OutboundHandler> rows = {Row(1, "c", 1, 0, 5.0), Row(2, "a", -1, 30, 9.0, true),
                                             Row(3, "b", 1, 200, 2.0), Row(4, "d", 0, 10, 7.0),
                                             Row(5, "e", 2, 50, 1.0, true)};
  struct Case {
    std::optional<SortCol> sort;
    std::vector<std::string> want;
  } cases[] = {
      // Untested latency counts as 1,000,000 ms.
      {SortCol{Col::ping, 1}, {"d", "a", "e", "b", "c"}},
      {SortCol{Col::ping, -1}, {"c", "b", "e", "a", "d"}},
      // Speed counts only for usable rows.
      {SortCol{Col::speed, -1}, {"c", "b", "e", "a", "d"}},
      // Usable: ok 2 sorts like 1, equal keys keep their order.
      {SortCol{Col::usable, 1}, {"a", "d", "c", "b", "e"}},
      {SortCol{Col::active, 1}, {"c", "b", "d", "a", "e"}},
      {SortCol{Col::remark, 1}, {"a", "b", "c", "d", "e"}},
      {SortCol{Col::remarkProtocol, -1}, {"e", "d", "c", "b", "a"}},
      {SortCol{Col::address, 1}, {"c", "a", "b", "d", "e"}},
      {SortCol{Col::select, -1}, {"c", "a", "b", "d", "e"}},
      {std::nullopt, {"c", "a", "b", "d", "e"}},
  };
  // The expected lists also fix that sorting is stable. By descending speed the rows "a" and "d"
  // tie, since neither is usable, and stay in input order behind c 5.0, b 2.0 and e 1.0.
  for (const auto& c : cases) {
    EXPECT_EQ(Names(sortHandlers(rows, c.sort)), c.want)
        << (c.sort ? static_cast<int>(c.sort->first) : -1);
  }
  // The node in use goes first when there is no sort, the rest keep their order.
  EXPECT_EQ(Names(sortHandlers(rows, std::nullopt, 4)),
            (std::vector<std::string>{"d", "c", "a", "b", "e"}));
  // With a sort set, the id to move is ignored: node 4 is "d" and stays fourth by name.
  EXPECT_EQ(Names(sortHandlers(rows, SortCol{Col::remark, 1}, 4)),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(OutboundNamesTest, LocalizedGroupNamesAndSpeedBytes) {
  EXPECT_EQ(groupNametoLocalizedName("default"), "Default");
  EXPECT_EQ(groupNametoLocalizedName("free"), "Free");
  EXPECT_EQ(groupNametoLocalizedName("all"), "All");
  EXPECT_EQ(groupNametoLocalizedName("work"), "work");
  // A value under the floor is not raised to the floor: 999 gives 100,000 while 1,000 stays 1,000.
  // Above the ceiling the value is cut, so 200,000,000 gives 100,000,000.
  struct {
    int64_t stored, want;
  } bytes[] = {{500, 100000},          {999, 100000},          {1000, 1000},
               {100000000, 100000000}, {200000000, 100000000}, {-1, 100000}};
  for (auto b : bytes) EXPECT_EQ(SpeedTestBytes(b.stored), b.want) << b.stored;
}

TEST(RttTargetTest, AddressAndPortRules) {
  OutboundHandler plain = Row(1, "p", 0, 0, 0);
  plain.config.mutable_outbound()->set_port(8443);
  // Port 0 with a port range: the first port of the range is used, here 1000 of 1000..2000.
  OutboundHandler range = Row(2, "r", 0, 0, 0);
  range.config.mutable_outbound()->set_port(0);
  auto* pr = range.config.mutable_outbound()->add_ports();
  pr->set_from(1000);
  pr->set_to(2000);
  // Neither a port nor a range leaves nothing to connect to, so the result is none, not an address
  // with port 0.
  OutboundHandler none = Row(3, "n", 0, 0, 0);
  none.config.mutable_outbound()->set_port(0);
  // This node still has its own address h.w.example and port 443 from Node(). Expecting the peer's
  // endpoint shows that for a WireGuard device the endpoint wins over both.
  OutboundHandler wg = Row(4, "w", 0, 0, 0);
  {
    kivo::proxy::wireguard::DeviceConfig device;
    device.add_peers()->set_endpoint("198.51.100.7:51820");
    wg.config.mutable_outbound()->mutable_protocol()->PackFrom(device);
  }
  // The port part is not a number. The answer is none; there is no falling back to the node's own
  // address and port.
  OutboundHandler wgBad = Row(5, "wb", 0, 0, 0);
  {
    kivo::proxy::wireguard::DeviceConfig device;
    device.add_peers()->set_endpoint("198.51.100.7:port");
    wgBad.config.mutable_outbound()->mutable_protocol()->PackFrom(device);
  }
  // An IPv6 endpoint must be split at the colon behind the bracket, not at the first one, and the
  // brackets are dropped from the address. The text "2001:db8::7:51820" below is that bare address
  // joined with the port by the lambda.
  OutboundHandler wg6 = Row(6, "w6", 0, 0, 0);
  {
    kivo::proxy::wireguard::DeviceConfig device;
    device.add_peers()->set_endpoint("[2001:db8::7]:51820");
    wg6.config.mutable_outbound()->mutable_protocol()->PackFrom(device);
  }
  auto text = [](const OutboundHandler& h) {
    auto t = RttTargetOf(h);
    return t ? t->address + ":" + std::to_string(t->port) : std::string("none");
  };
  EXPECT_EQ(text(plain), "h.p.example:8443");
  EXPECT_EQ(text(range), "h.r.example:1000");
  EXPECT_EQ(text(none), "none");
  EXPECT_EQ(text(wg), "198.51.100.7:51820");
  EXPECT_EQ(text(wgBad), "none");
  EXPECT_EQ(text(wg6), "2001:db8::7:51820");
}

// Loading, groups and the node in use.

TEST_F(OutboundBlocTest, StoredSortAppliesOnlyWithBothKeysInRange) {
  // Make() without an event is enough here, because the constructor reads the sort. Column 8 with
  // an order is accepted and column 10 is refused. A column without an order, or an order without
  // a column, gives no sort at all.
  struct Case {
    std::optional<int64_t> col, order;
    bool sorted;
  } cases[] = {{8, 1, true}, {10, 1, false}, {8, std::nullopt, false}, {std::nullopt, 1, false}};
  for (const auto& c : cases) {
    // The store is shared by the cases; without clearing it, the key left out on purpose in the
    // third case would still be there from the second.
    store_->clear();
    if (c.col) store_->setInt("sortCol", *c.col);
    if (c.order) store_->setInt("sortOrder", *c.order);
    Make();
    EXPECT_EQ(S().sortCol.has_value(), c.sorted) << c.col.value_or(-1);
  }
}

TEST_F(OutboundBlocTest, NodeInUseMovesToFrontInAutoModeWithoutSort) {
  auto rows = InsertNamed({"a", "b", "c", "d"});
  prefs_.setProxySelectorMode(pref_helper::ProxySelectorMode::auto_);
  Load();
  ASSERT_EQ(Names(S().handlers), (std::vector<std::string>{"a", "b", "c", "d"}));
  kivo::grpcservice::HandlerBeingUsed used;
  used.set_selector("代理");
  // A tag may join several ids with "-", and the first one is the node in use. Here the tag names
  // rows[2] and then rows[0], so using4 becomes the id of rows[2], which is "c".
  used.add_tags(std::to_string(rows[2].id) + "-" + std::to_string(rows[0].id));
  core_.inUse.emit(used);
  EXPECT_EQ(S().using4, rows[2].id);
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"c", "a", "b", "d"}));
  // A reload keeps it in front.
  bloc_->Add(outbound::SyncEvent{});
  Drain();
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"c", "a", "b", "d"}));

  // Two tags: nothing is known to be in use; the order stays.
  used.add_tags(std::to_string(rows[1].id));
  core_.inUse.emit(used);
  EXPECT_EQ(S().using4, 0);
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"c", "a", "b", "d"}));

  // Another selector, a tag that is no number, manual mode: no change or id 0.
  kivo::grpcservice::HandlerBeingUsed other;
  other.set_selector("direct");
  other.add_tags(std::to_string(rows[3].id));
  core_.inUse.emit(other);
  EXPECT_EQ(S().using4, 0);
  kivo::grpcservice::HandlerBeingUsed text;
  text.set_selector("代理");
  text.add_tags("x-1");
  core_.inUse.emit(text);
  EXPECT_EQ(S().using4, 0);
  prefs_.setProxySelectorMode(pref_helper::ProxySelectorMode::manual);
  // The message now has the right selector and a single numeric tag, so it would name rows[3] in
  // automatic mode. Manual mode is the one thing left that keeps the id at 0.
  other.set_selector("代理");
  core_.inUse.emit(other);
  EXPECT_EQ(S().using4, 0);
}

TEST_F(OutboundBlocTest, GroupsSelectionAndSubscriptionOverGroup) {
  auto work = InsertNamed({"w1", "w2"}, "work");
  InsertNamed({"d1"});
  Exec(
      "INSERT INTO subscriptions (id, name, link, last_update, last_success_update) VALUES (77, "
      "'sub', 'https://s.example/x', 0, 0)");
  // "w1" now belongs both to the stored group "work" and to the subscription, while "w2" is in the
  // group alone. The two selections below therefore end differently.
  Exec("UPDATE outbound_handlers SET sub_id = 77 WHERE id = " + std::to_string(work[0].id));
  Load();
  // The groups and subscriptions arrive through database watches, so the test waits for them. The
  // three are "default", "work" and the subscription.
  ASSERT_TRUE(loop_.RunUntil([&] { return S().gs.size() == 3; }));

  // When a node is in both, its subscription is chosen. The preference stores the subscription's
  // name and the list shrinks to its one node.
  bloc_->Add(SelectGroupContainingHandlerEvent{work[0].id});
  Drain();
  ASSERT_TRUE(S().selected.has_value());
  EXPECT_TRUE(std::holds_alternative<outbound_repo::MySubscription>(*S().selected));
  EXPECT_EQ(prefs_.nodeGroup(), "sub");
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"w1"}));

  // "w2" has no subscription, so its stored group is chosen. "w1" appears there too: belonging to
  // a subscription does not take a node out of its group.
  bloc_->Add(SelectGroupContainingHandlerEvent{work[1].id});
  Drain();
  ASSERT_TRUE(std::holds_alternative<database::OutboundHandlerGroup>(*S().selected));
  EXPECT_EQ(prefs_.nodeGroup(), "work");
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"w1", "w2"}));

  // No node has this id, so the choice falls back to all nodes, which is an explicit AllGroup
  // value and not an empty choice.
  bloc_->Add(SelectGroupContainingHandlerEvent{123456});
  Drain();
  EXPECT_TRUE(std::holds_alternative<outbound_repo::AllGroup>(*S().selected));
  EXPECT_EQ(S().handlers.size(), 3u);

  // A change of the stored groups turns the all-nodes choice into none and keeps the rows.
  Await(loop_, repo_.addHandlerGroup("new"));
  ASSERT_TRUE(loop_.RunUntil([&] { return S().gs.size() == 4; }));
  EXPECT_FALSE(S().selected.has_value());
  EXPECT_EQ(S().handlers.size(), 3u);
}

TEST_F(OutboundBlocTest, StoredGroupIsRestoredOnlyWhenItExists) {
  InsertNamed({"w1"}, "work");
  InsertNamed({"d1"});
  prefs_.setNodeGroup("work");
  Load();
  ASSERT_TRUE(loop_.RunUntil([&] { return S().handlers.size() == 1; }));
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"w1"}));

  prefs_.setNodeGroup("gone");
  // The old bloc must be gone before the next one is built, because Make() alone would let both
  // exist for a moment and listen to the same database.
  bloc_.reset();
  Load();
  // A stored name that matches no group ends as no choice, and the list shows both nodes instead
  // of staying empty.
  EXPECT_FALSE(S().selected.has_value());
  EXPECT_EQ(S().handlers.size(), 2u);
}

TEST_F(OutboundBlocTest, CountryFilterAndSortEvents) {
  auto rows = InsertNamed({"b", "a", "c"});
  Exec("UPDATE outbound_handlers SET country_code = 'DE' WHERE id = " + std::to_string(rows[1].id));
  Load();
  // No node has this code. The filter gives an empty list and does not fall back to unfiltered
  // rows, and nodes without a country do not pass it either.
  bloc_->Add(FilterCountryEvent{"FR"});
  Drain();
  EXPECT_TRUE(S().handlers.empty());
  bloc_->Add(FilterCountryEvent{"DE"});
  Drain();
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"a"}));
  bloc_->Add(FilterCountryEvent{std::nullopt});
  Drain();
  EXPECT_EQ(S().handlers.size(), 3u);

  bloc_->Add(SortHandlersEvent{SortCol{Col::remark, -1}});
  Drain();
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"c", "b", "a"}));
  // The column is stored as the number of the enum value, 2 for remark. Renumbering Col would make
  // preferences that users already have point at another column.
  EXPECT_EQ(store_->getInt("sortCol"), 2);
  EXPECT_EQ(store_->getInt("sortOrder"), -1);
  // Clearing the sort keeps the present order and removes both keys.
  bloc_->Add(SortHandlersEvent{std::nullopt});
  Drain();
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_FALSE(store_->containsKey("sortCol"));
  EXPECT_FALSE(store_->containsKey("sortOrder"));
}

TEST_F(OutboundBlocTest, ViewModeAndSmallScreenColumnsPersist) {
  Load();
  EXPECT_EQ(S().viewMode, outbound::OutboundViewMode::list);
  bloc_->Add(ToggleViewModeEvent{});
  Drain(1);
  EXPECT_EQ(S().viewMode, outbound::OutboundViewMode::grid);
  EXPECT_EQ(store_->getString("outboundViewMode"), "grid");
  // The fields left out are none, which means "leave as it is". That is why showOk is still true
  // below although the event does not name it, while showSpeed becomes false because it was given.
  bloc_->Add(SmallScreenPreferenceEvent{.showProtocol = true, .showSpeed = false});
  Drain(1);
  EXPECT_TRUE(S().smallScreenPreference.showProtocol);
  EXPECT_FALSE(S().smallScreenPreference.showSpeed);
  EXPECT_TRUE(S().smallScreenPreference.showOk);
  // A fresh bloc over the same store stands for a restart. Make() sends no event, so what it shows
  // next came from the preferences through the constructor.
  bloc_.reset();
  Make();
  EXPECT_EQ(S().viewMode, outbound::OutboundViewMode::grid);
  EXPECT_TRUE(S().smallScreenPreference.showProtocol);
  EXPECT_FALSE(S().smallScreenPreference.showSpeed);
}

// One flag per shown row, in the order shown, so the vectors below can be read from the top of the
// list down.
std::vector<bool> Marks(const OutboundState& s) {
  std::vector<bool> out;
  for (const auto& h : s.handlers) out.push_back(h.selectedInMultipleSelect);
  return out;
}

TEST_F(OutboundBlocTest, MultiSelectDragMarksRowsPerFiftyUnitsAndIsThrottled) {
  auto rows = InsertNamed({"a", "b", "c", "d", "e"});
  Load();
  bloc_->Add(MultiSelectEvent{true});
  Drain(1);
  // 120 units below the top of the first row are two full rows of 50 and a started third, so rows
  // a, b and c are marked.
  bloc_->Add(MultiSelectVerticalDragUpdateEvent{rows[0].id, 120});
  Drain(1);
  EXPECT_EQ(Marks(S()), (std::vector<bool>{true, true, true, false, false}));
  // Within 100 ms further drags are dropped.
  bloc_->Add(MultiSelectVerticalDragUpdateEvent{rows[2].id, 1000});
  Drain(1);
  EXPECT_EQ(Marks(S()), (std::vector<bool>{true, true, true, false, false}));
  loop_.Advance(std::chrono::milliseconds(100));
  // 1000 units would cover 20 rows, but marking stops at the end of the list. From "c" on that
  // gives c, d and e, and the earlier marks of a and b remain.
  bloc_->Add(MultiSelectVerticalDragUpdateEvent{rows[2].id, 1000});
  Drain(1);
  EXPECT_EQ(Marks(S()), (std::vector<bool>{true, true, true, true, true}));
  // Off then on clears every mark; a drag above the row marks nothing.
  bloc_->Add(MultiSelectEvent{false});
  bloc_->Add(MultiSelectEvent{true});
  Drain(1);
  EXPECT_EQ(Marks(S()), (std::vector<bool>(5, false)));
  // Time must pass the throttle again. Otherwise the next drag would be dropped, and the absence
  // of marks would prove nothing about an offset of 0.
  loop_.Advance(std::chrono::milliseconds(100));
  bloc_->Add(MultiSelectVerticalDragUpdateEvent{rows[1].id, 0});
  Drain(1);
  EXPECT_EQ(Marks(S()), (std::vector<bool>(5, false)));
  bloc_->Add(MultiSelectToggleEvent{rows[4].id});
  Drain(1);
  EXPECT_EQ(Marks(S()), (std::vector<bool>{false, false, false, false, true}));
}

// The status test.

TEST_F(OutboundBlocTest, StatusTestRunsInBatchesOfOneHundred) {
  // 250 nodes make two full batches of kTestBatch and a rest of 50, so both the step between full
  // batches and a short last one are covered.
  std::vector<std::string> names;
  for (int i = 0; i < 250; ++i) names.push_back("n" + std::to_string(i));
  auto rows = InsertNamed(names);
  for (const auto& r : rows) api_.pings[std::to_string(r.id)] = 40;
  Load();
  api_.hold = true;
  bloc_->Add(StatusTestEvent{});
  ASSERT_TRUE(loop_.RunUntil([&] { return api_.held.size() == 100; }));
  // Extra passes give a request beyond the limit every chance to start, so the count of 100 is a
  // real bound and not just the moment at which the test looked.
  Drain();
  EXPECT_EQ(api_.usableTags.size(), 100u);
  // Releasing all but one does not start the next batch.
  auto last = api_.held.back();
  api_.held.pop_back();
  api_.ReleaseAll();
  Drain();
  EXPECT_EQ(api_.usableTags.size(), 100u);
  api_.held.push_back(last);
  api_.ReleaseAll();
  ASSERT_TRUE(loop_.RunUntil([&] { return api_.held.size() == 100; }));
  EXPECT_EQ(api_.usableTags.size(), 200u);
  api_.ReleaseAll();
  ASSERT_TRUE(loop_.RunUntil([&] { return api_.held.size() == 50; }));
  EXPECT_EQ(api_.usableTags.size(), 250u);
  api_.ReleaseAll();
  // The row change and its database write end at different times. This waits for the rows, and the
  // Drain after it lets the writes finish before the file is queried.
  ASSERT_TRUE(loop_.RunUntil([&] {
    for (const auto& h : S().handlers) {
      if (h.ok != 1 || h.usableTesting) return false;
    }
    return true;
  }));
  Drain();
  EXPECT_EQ(Query("SELECT count(*) FROM outbound_handlers WHERE ok = 1 AND ping = 40 "
                  "AND ping_test_time = 1700000000"),
            "250\n");
}

TEST_F(OutboundBlocTest, StatusResultsPerLatency) {
  auto rows = InsertNamed({"fast", "zero", "neg", "fails"});
  // Four outcomes in one run: a latency above 0, exactly 0, a negative one, and "fails", which has
  // no entry, so its request itself ends in an error.
  api_.pings[std::to_string(rows[0].id)] = 120;
  api_.pings[std::to_string(rows[1].id)] = 0;
  api_.pings[std::to_string(rows[2].id)] = -1;
  // Filled in beforehand to see which columns a result clears; on empty columns, keeping and
  // clearing would look the same.
  Exec("UPDATE outbound_handlers SET speed = 3.5, server_ip = '192.0.2.1'");
  Load();
  bloc_->Add(StatusTestEvent{});
  ASSERT_TRUE(loop_.RunUntil([&] {
    for (const auto& h : S().handlers) {
      if (h.usableTesting) return false;
    }
    return true;
  }));
  Drain();
  // A usable node keeps its old speed. An unusable one loses the speed but keeps the server
  // address and gets a test time. A failed request counts as not tested: status 0, speed and
  // address cleared, and the test time left at 0.
  EXPECT_EQ(Query("SELECT ok, ping, speed, server_ip, ping_test_time FROM outbound_handlers "
                  "ORDER BY id"),
            "1|120|3.5|192.0.2.1|1700000000\n"
            "-1|0|0.0|192.0.2.1|1700000000\n"
            "-1|-1|0.0|192.0.2.1|1700000000\n"
            "0|0|0.0||0\n");
  std::map<std::string, std::pair<int64_t, int64_t>> shown;
  for (const auto& h : S().handlers) shown[h.name()] = {h.ok, h.ping};
  EXPECT_EQ(shown["fast"], (std::pair<int64_t, int64_t>{1, 120}));
  EXPECT_EQ(shown["zero"], (std::pair<int64_t, int64_t>{-1, 0}));
  EXPECT_EQ(shown["fails"], (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(OutboundBlocTest, RttModeMeasuresThroughApiOrControlService) {
  auto rows = InsertNamed({"a"});
  prefs_.setPingMode(pref_helper::PingMode::Rtt);
  Load();
  bloc_->Add(StatusTestEvent{});
  ASSERT_TRUE(loop_.RunUntil([&] { return S().handlers[0].ok == 1; }));
  EXPECT_EQ(S().handlers[0].ping, 9);
  EXPECT_EQ(api_.rttTargets, (std::vector<std::string>{"h.a.example:443"}));
  // From here the latency is measured by the core and not by the API server. The shown value moves
  // from 9 to 7, so waiting for 7 cannot be satisfied by the first result.
  core_.isConnected = true;
  bloc_->Add(StatusTestEvent{});
  ASSERT_TRUE(loop_.RunUntil([&] { return S().handlers[0].ping == 7; }));
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"rttTest h.a.example:443"}));
  EXPECT_TRUE(api_.usableTags.empty());
}

TEST_F(OutboundBlocTest, StatusTestOfRowsNotShownWritesThemOnly) {
  auto shown = InsertNamed({"s"}, "work");
  auto hidden = InsertNamed({"h"});
  api_.pings[std::to_string(hidden[0].id)] = 55;
  Load();
  // With "work" shown, "h" is in the database but not in the list, which is the case in which a
  // result finds no row to change.
  bloc_->Add(SelectedGroupChangeEvent{database::OutboundHandlerGroup{"work", false, {}}});
  Drain();
  ASSERT_EQ(Names(S().handlers), (std::vector<std::string>{"s"}));
  bloc_->Add(StatusTestEvent{hidden});
  Drain();
  EXPECT_EQ(
      Query("SELECT ok, ping FROM outbound_handlers WHERE id = " + std::to_string(hidden[0].id)),
      "1|55\n");
  // The result of "h" must not land on some other row: "s" keeps status 0 and carries no test
  // mark.
  EXPECT_EQ(S().handlers[0].ok, 0);
  EXPECT_FALSE(S().handlers[0].usableTesting);
}

TEST_F(OutboundBlocTest, CountryTestResults) {
  auto rows = InsertNamed({"found", "lost"});
  api_.countries[std::to_string(rows[0].id)] = {"SE", "203.0.113.4"};
  // The last status test had failed; a country answer still makes the node usable.
  Exec("UPDATE outbound_handlers SET ok = -1, country_code = 'XX', server_ip = '192.0.2.1'");
  Load();
  std::vector<bool> testingArea;
  // Only changes of the flag are kept, so a size of 2 means that it went on and off again, however
  // many states were published between.
  auto watch = bloc_->Listen([&](const OutboundState& s) {
    if (testingArea.empty() || testingArea.back() != s.testingArea) {
      testingArea.push_back(s.testingArea);
    }
  });
  bloc_->Add(PopulateCountryEvent{});
  ASSERT_TRUE(loop_.RunUntil([&] { return testingArea.size() == 2; }));
  // The listener writes into a local vector, so it is cut off once both changes are in; states
  // published during the Drain no longer reach it.
  watch.disconnect();
  Drain();
  EXPECT_EQ(testingArea, (std::vector<bool>{true, false}));
  // "found" turns from -1 to 1. "lost" got no answer and goes back to untested, and its old
  // country and address are cleared so that they do not pass for current ones.
  EXPECT_EQ(Query("SELECT ok, country_code, server_ip FROM outbound_handlers ORDER BY id"),
            "1|SE|203.0.113.4\n0||\n");
  EXPECT_EQ(S().handlers[0].countryCode, "SE");
  EXPECT_EQ(S().handlers[0].ok, 1);
  EXPECT_EQ(S().handlers[1].ok, 0);
  EXPECT_FALSE(S().handlers[1].usableTesting);
  EXPECT_TRUE(snacks.empty());
}

TEST_F(OutboundBlocTest, AddedNodesAreTestedUnlessAutoTestIsOff) {
  Load();
  bloc_->Add(AddHandlersEvent{{Node("x"), Node("y")}, "default", false});
  // Adding nodes starts the status test and the country test by itself. Nothing in this test sends
  // those events, so each request here comes from the automatic path.
  ASSERT_TRUE(loop_.RunUntil([&] { return api_.usableTags.size() == 2; }));
  ASSERT_TRUE(loop_.RunUntil([&] { return api_.countryTags.size() == 2; }));
  // Both lack a speed too: one speed test for the two.
  ASSERT_TRUE(loop_.RunUntil([&] { return api_.speedStream != nullptr; }));
  ASSERT_EQ(api_.speedRequests.size(), 1u);
  EXPECT_EQ(api_.speedRequests[0].handlers_size(), 2);
  // A speed test waits on its stream until that ends, so the test has to close it for the handler
  // to finish.
  api_.speedStream->End();
  Drain();
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"x", "y"}));
  prefs_.setAutoTestNodes(false);
  bloc_->Add(AddHandlersEvent{{Node("z")}, "default", false});
  // The longer drain gives an automatic test time to show up, so the unchanged counts below mean
  // that none was started for "z".
  Drain(12);
  EXPECT_EQ(S().handlers.size(), 3u);
  EXPECT_EQ(api_.usableTags.size(), 2u);
  EXPECT_EQ(api_.speedRequests.size(), 1u);
}

// The speed test.

TEST(SpeedMbpsTest, BytesPerSecondToMegabits) {
  // A megabit is 2^20 bits here, not a million: 131,072 bytes times 8 are 1,048,576 bits, which is
  // exactly 1.0.
  EXPECT_DOUBLE_EQ(SpeedMbps(131072), 1.0);
  EXPECT_DOUBLE_EQ(SpeedMbps(0), 0.0);
  EXPECT_DOUBLE_EQ(SpeedMbps(1), 8.0 / 1048576);
  EXPECT_DOUBLE_EQ(SpeedMbps(2621440), 20.0);
}

TEST_F(OutboundBlocTest, SpeedAnswersAreShownWrittenAndToldToTheCore) {
  auto rows = InsertNamed({"fast", "dead", "waits"});
  Exec("UPDATE outbound_handlers SET ok = 1, ping = 80, speed = 9.5");
  // Below the floor of 1,000, so the request is expected to carry 100,000 bytes.
  store_->setInt("outboundSpeedTestBytes", 500);
  Load();
  bloc_->Add(SpeedTestEvent{});
  ASSERT_TRUE(loop_.RunUntil([&] { return api_.speedStream != nullptr; }));
  Drain();
  // One request for all rows, in list order, tagged with their ids; the size within its bounds.
  ASSERT_EQ(api_.speedRequests.size(), 1u);
  const auto& req = api_.speedRequests[0];
  EXPECT_EQ(req.size(), 100000u);
  ASSERT_EQ(req.handlers_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(req.handlers(i).outbound().tag(), std::to_string(rows[i].id));
  }
  for (const auto& h : S().handlers) EXPECT_TRUE(h.speedTesting) << h.name();
  // Starting the test clears the stored speeds at once, before any answer. If the run is cut
  // short, the file holds no old speed for a node that was due a new one.
  EXPECT_EQ(Query("SELECT count(*) FROM outbound_handlers WHERE speed = 0.0"), "3\n");

  // 131,072 bytes per second are 1.0 megabit, and the node keeps its latency of 80. A rate of 0 in
  // the next line marks the node as failed and also clears its latency.
  api_.Speed(rows[0].id, 131072);
  api_.Speed(rows[1].id, 0);
  Drain();
  std::map<std::string, std::tuple<bool, double, int64_t, int64_t>> shown;
  for (const auto& h : S().handlers) shown[h.name()] = {h.speedTesting, h.speed, h.ok, h.ping};
  EXPECT_EQ(shown["fast"], std::make_tuple(false, 1.0, int64_t{1}, int64_t{80}));
  EXPECT_EQ(shown["dead"], std::make_tuple(false, 0.0, int64_t{-1}, int64_t{0}));
  // Cleared in the database only; the row shows its last result with its mark until it has a new
  // one.
  EXPECT_EQ(shown["waits"], std::make_tuple(true, 9.5, int64_t{1}, int64_t{80}));
  EXPECT_EQ(Query("SELECT ok, ping, speed, speed_test_time FROM outbound_handlers ORDER BY id"),
            "1|80|1.0|1700000000\n"
            "-1|0|0.0|1700000000\n"
            "1|80|0.0|0\n");
  // Every answer is passed on; the core's side sends it only while connected.
  EXPECT_EQ(core_.calls, (std::vector<std::string>{
                             "updateHandlerSpeed " + std::to_string(rows[0].id) + " 131072",
                             "updateHandlerSpeed " + std::to_string(rows[1].id) + " 0"}));
  api_.speedStream->End();
  Drain();
  // The row that got no answer keeps its mark: only answers and failures take it away.
  bloc_->Add(outbound::SyncEvent{});
  Drain();
  // The mark outlives the reload because the database does not hold it; the bloc puts it back onto
  // the rows it has read.
  for (const auto& h : S().handlers) EXPECT_EQ(h.speedTesting, h.name() == "waits") << h.name();
}

TEST_F(OutboundBlocTest, SpeedTestSizeFromThePreference) {
  InsertNamed({"a"});
  Load();
  struct {
    int64_t stored;
    // Unsigned, as in the request. The negative preference has to be limited before it is
    // converted, or -7 would turn into a huge size.
    uint32_t sent;
  } cases[] = {{500, 100000},      {999, 100000},          {1000, 1000},
               {5000000, 5000000}, {200000000, 100000000}, {-7, 100000}};
  for (const auto& c : cases) {
    store_->setInt("outboundSpeedTestBytes", c.stored);
    // The pointer left from the previous case would satisfy the wait below at once, and the size
    // checked would be that of the older request.
    api_.speedStream = nullptr;
    bloc_->Add(SpeedTestEvent{});
    ASSERT_TRUE(loop_.RunUntil([&] { return api_.speedStream != nullptr; }));
    EXPECT_EQ(api_.speedRequests.back().size(), c.sent) << c.stored;
    api_.speedStream->End();
    Drain();
  }
}

// Two ways for a stream to break: the stream itself reports an error, or an answer arrives whose
// tag is no node id. Both end the test, and what was applied before that stays.
TEST_F(OutboundBlocTest, SpeedStreamFailingHalfWayKeepsAppliedResults) {
  struct Case {
    const char* name;
    // Ends the stream after the first answer.
    std::function<void(RecordingApi&)> fail;
  } cases[] = {
      {"stream error",
       [](RecordingApi& a) { a.speedStream->Fail(quarl::errors::New("UNAVAILABLE: gone")); }},
      {"tag not a node id", [](RecordingApi& a) { a.SpeedTag("proxy-1", 4096); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM outbound_handlers");
    auto rows = InsertNamed({"first", "second"});
    Load();
    api_.speedStream = nullptr;
    core_.calls.clear();
    bloc_->Add(SpeedTestEvent{});
    ASSERT_TRUE(loop_.RunUntil([&] { return api_.speedStream != nullptr; }));
    // 262,144 bytes per second are 2.0 megabits. This answer is queued before the failure, so it
    // has to be applied first.
    api_.Speed(rows[0].id, 262144);
    c.fail(api_);
    Drain();
    ASSERT_EQ(S().handlers.size(), 2u);
    // Unlike a stream that simply ends, a failure takes the marks off, also from "second", which
    // got no answer.
    for (const auto& h : S().handlers) EXPECT_FALSE(h.speedTesting) << h.name();
    EXPECT_DOUBLE_EQ(S().handlers[0].speed, 2.0);
    EXPECT_EQ(S().handlers[0].ok, 1);
    EXPECT_EQ(S().handlers[1].speed, 0.0);
    EXPECT_EQ(Query("SELECT ok, speed FROM outbound_handlers ORDER BY id"), "1|2.0\n0|0.0\n");
    // The single call belongs to "first". An answer that names no node is not passed on to the
    // core.
    EXPECT_EQ(core_.calls.size(), 1u);
  }
}

TEST_F(OutboundBlocTest, SpeedTestThatCannotStartLeavesNoMarks) {
  InsertNamed({"a", "b"});
  Load();
  api_.failSpeedStart = true;
  bloc_->Add(SpeedTestEvent{});
  // No stream will appear in this case, so the test waits for the logged request and not for
  // speedStream.
  ASSERT_TRUE(loop_.RunUntil([&] { return api_.speedRequests.size() == 1; }));
  Drain();
  for (const auto& h : S().handlers) EXPECT_FALSE(h.speedTesting) << h.name();
}

TEST_F(OutboundBlocTest, SpeedAndStatusTestsOfTheSameRowsRunSideBySide) {
  auto rows = InsertNamed({"a"});
  api_.pings[std::to_string(rows[0].id)] = 33;
  Load();
  bloc_->Add(SpeedTestEvent{});
  ASSERT_TRUE(loop_.RunUntil([&] { return api_.speedStream != nullptr; }));
  bloc_->Add(StatusTestEvent{});
  ASSERT_TRUE(loop_.RunUntil([&] { return S().handlers[0].ping == 33; }));
  // The status result clears its own mark and leaves the speed mark alone, since the two tests are
  // tracked apart.
  EXPECT_TRUE(S().handlers[0].speedTesting);
  api_.Speed(rows[0].id, 1048576);
  api_.speedStream->End();
  Drain();
  // Neither result overwrites the other's columns: latency and its time come from the status test,
  // speed and its time from the speed answer. 1,048,576 bytes per second are 8.0 megabits.
  EXPECT_EQ(Query("SELECT ok, ping, speed, ping_test_time, speed_test_time FROM outbound_handlers"),
            "1|33|8.0|1700000000|1700000000\n");
}

// A status result and a speed answer that arrive in one turn of the loop: the row shows what the
// database holds last, whichever of them comes second.
TEST_F(OutboundBlocTest, StatusAndSpeedResultsOfOneTurnEndAsTheDatabaseDoes) {
  // The order within the turn matters in the cases with a rate of 0: the status result sets usable
  // with 33 ms, the failed speed answer sets -1 with latency 0, and whichever is applied last
  // decides the row.
  struct Case {
    const char* name;
    int32_t down;
    bool statusFirst;
  } cases[] = {
      {"status, then a failed speed answer", 0, true},
      {"a failed speed answer, then status", 0, false},
      {"status, then a speed answer", 262144, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM outbound_handlers");
    auto rows = InsertNamed({"a"});
    api_.pings[std::to_string(rows[0].id)] = 33;
    api_.hold = true;
    api_.speedStream = nullptr;
    Load();
    bloc_->Add(StatusTestEvent{});
    bloc_->Add(SpeedTestEvent{});
    // Both tests must be in flight before either result is given, otherwise the two would fall
    // into different turns of the loop.
    ASSERT_TRUE(loop_.RunUntil([&] { return api_.held.size() == 1 && api_.speedStream; }));
    // The loop does not run between the two calls in either branch, so both results are ready by
    // the time it next turns.
    if (c.statusFirst) {
      api_.ReleaseAll();
      api_.Speed(rows[0].id, c.down);
    } else {
      api_.Speed(rows[0].id, c.down);
      api_.ReleaseAll();
    }
    api_.speedStream->End();
    Drain();
    api_.hold = false;
    const std::string stored = Query("SELECT ok, ping FROM outbound_handlers");
    ASSERT_EQ(S().handlers.size(), 1u);
    const auto& h = S().handlers[0];
    // Compared with what the file holds, not with fixed numbers: the rule tested is that the list
    // and the database agree, whichever result came second.
    EXPECT_EQ(std::to_string(h.ok) + "|" + std::to_string(h.ping) + "\n", stored);
    EXPECT_FALSE(h.usableTesting);
    EXPECT_FALSE(h.speedTesting);
  }
}

// A reload reads the rows while results arrive: whichever comes first, the shown rows end as the
// database holds them.
TEST_F(OutboundBlocTest, ResultsArrivingDuringAReloadStayShown) {
  // The database works on its own thread, so how the read and the writes interleave can differ
  // from run to run. Repeating the scene gives more than one interleaving a chance, and a latency
  // that changes by round keeps a value of an earlier round from passing.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Exec("DELETE FROM outbound_handlers");
    auto rows = InsertNamed({"a", "b", "c"});
    for (const auto& r : rows) api_.pings[std::to_string(r.id)] = 40 + round;
    api_.hold = true;
    Load();
    bloc_->Add(StatusTestEvent{});
    ASSERT_TRUE(loop_.RunUntil([&] { return api_.held.size() == 3; }));
    // The reload's read goes to the database before the results' writes.
    bloc_->Add(outbound::SyncEvent{});
    // The results come in while the reload may still be reading. The bloc applies them to the
    // shown rows and once more to the rows read, as those may date from before the writes.
    api_.ReleaseAll();
    Drain();
    api_.hold = false;
    std::string want;
    for (int i = 0; i < 3; ++i) want += "1|" + std::to_string(40 + round) + "\n";
    EXPECT_EQ(Query("SELECT ok, ping FROM outbound_handlers ORDER BY id"), want);
    for (const auto& h : S().handlers) {
      EXPECT_EQ(h.ok, 1) << h.name();
      EXPECT_EQ(h.ping, 40 + round) << h.name();
      EXPECT_FALSE(h.usableTesting) << h.name();
    }
  }
}

// The country test of a node just added fails (no exit page) after its status test found the node
// usable: the failure says nothing about the node's status, which stays shown and stored.
TEST_F(OutboundBlocTest, CountryFailureAfterTheStatusResultKeepsIt) {
  Load();
  api_.hold = true;
  api_.holdCountry = true;
  bloc_->Add(AddHandlerEvent{Node("new")});
  // The status and the country test of the new node are both held, so the test decides which of
  // them ends first.
  ASSERT_TRUE(
      loop_.RunUntil([&] { return api_.held.size() == 1 && api_.heldCountry.size() == 1; }));
  // The node got its id on being added, so its tag is known only now. Filling in the latency this
  // late works because the fake looks it up after the release.
  for (const auto& tag : api_.usableTags) api_.pings[tag] = 33;
  api_.ReleaseAll();
  ASSERT_TRUE(loop_.RunUntil([&] { return !S().handlers.empty() && S().handlers[0].ok == 1; }));
  Drain();
  // The table of countries is empty, so this request fails. The node was given a status result
  // after the country test began, and therefore the failure leaves the status as it is.
  api_.ReleaseCountries();
  Drain();
  // The automatic speed test may have opened a stream for the new node; ending it lets that
  // handler finish.
  if (api_.speedStream) api_.speedStream->End();
  Drain();
  ASSERT_EQ(S().handlers.size(), 1u);
  EXPECT_EQ(S().handlers[0].ok, 1);
  EXPECT_EQ(S().handlers[0].ping, 33);
  EXPECT_FALSE(S().handlers[0].usableTesting);
  EXPECT_EQ(Query("SELECT ok, ping, country_code, server_ip FROM outbound_handlers"), "1|33||\n");

  // Without a result meanwhile, a failed country test still marks the node untested.
  api_.holdCountry = false;
  bloc_->Add(PopulateCountryEvent{});
  Drain();
  EXPECT_EQ(S().handlers[0].ok, 0);
  EXPECT_EQ(Query("SELECT ok FROM outbound_handlers"), "0\n");
}

TEST_F(OutboundBlocTest, BackgroundServiceTestsNodesWithOldResults) {
  auto rows = InsertNamed({"fresh", "oldPing", "oldSpeed"});
  // The times are made from the real clock, not from the bloc's fixed 1700000000, so that "fresh"
  // is one minute old at the moment the test runs.
  const int64_t now = quarl::clock::UnixSeconds();
  const auto fresh = std::to_string(now - 60);
  Exec("UPDATE outbound_handlers SET ping_test_time = " + fresh + ", speed_test_time = " + fresh);
  // Each of the two old nodes is out of date in one column only. The service must pick nodes per
  // kind of test: "oldPing" for latency, "oldSpeed" for speed, "fresh" for neither.
  Exec("UPDATE outbound_handlers SET ping_test_time = 0 WHERE id = " + std::to_string(rows[1].id));
  Exec("UPDATE outbound_handlers SET speed_test_time = 0 WHERE id = " + std::to_string(rows[2].id));
  for (const auto& r : rows) api_.pings[std::to_string(r.id)] = 21;
  Load();
  BlocNodeTests port(*bloc_, repo_);
  ui_common::NodeTestService service(loop_, port, *store_);
  ASSERT_TRUE(loop_.RunUntil([&] { return api_.usableTags.size() == 1; }));
  EXPECT_EQ(api_.usableTags, (std::vector<std::string>{std::to_string(rows[1].id)}));
  // The speed test follows after a pause. Moving the fake loop's time forward makes that timer due
  // without a real wait.
  loop_.Advance(ui_common::kSpeedTestPause);
  ASSERT_TRUE(loop_.RunUntil([&] { return api_.speedStream != nullptr; }));
  ASSERT_EQ(api_.speedRequests.size(), 1u);
  ASSERT_EQ(api_.speedRequests[0].handlers_size(), 1);
  EXPECT_EQ(api_.speedRequests[0].handlers(0).outbound().tag(), std::to_string(rows[2].id));
  api_.speedStream->End();
  Drain();
  service.stop();
}

// Node changes.

TEST_F(OutboundBlocTest, ReplaceKeepsMatchedNodesInsertsNewDeletesDeparted) {
  auto old = InsertNamed({"kept", "departed"}, "g");
  kivo::outbound::HandlerConfig chain;
  // A chain in the same group that the incoming list does not contain. It has to go like any
  // departed node, which also shows that the matching copes with a config that has no outbound
  // part.
  chain.mutable_chain()->set_tag("chain");
  Insert({chain}, "g");
  Exec(
      "UPDATE outbound_handlers SET selected = 1, ok = 1, ping = 88, country_code = 'JP', "
      "server_ip = '192.0.2.9' WHERE id = " +
      std::to_string(old[0].id));
  {
    OutboundHandler k = Row(old[0].id, "kept", 1, 88, 0, true);
    // These two options are set on the stored node but not on the incoming one, so finding them
    // afterwards shows that they were carried over from the old config.
    k.config.mutable_outbound()->set_enable_mux(true);
    k.config.mutable_outbound()->set_uot(true);
    k.countryCode = "JP";
    auto replaced = Await(loop_, repo_.replaceHandler(k));
    ASSERT_TRUE(replaced.has_value()) << replaced.error().Message();
  }
  Load();
  // The same tag with another port. The tag makes it a match; the changed port shows that the
  // connection data is taken from the incoming node.
  kivo::outbound::HandlerConfig incoming = Node("kept", 9999);
  bloc_->Add(AddHandlersEvent{{incoming, Node("new")}, "g", true});
  Drain(12);
  auto got = Await(loop_, repo_.getHandlersByGroup("g"));
  ASSERT_TRUE(got.has_value());
  std::map<std::string, OutboundHandler> byName;
  for (const auto& h : *got) byName[h.name()] = h;
  // Two rows remain of the three stored and two incoming: "kept" was matched, "new" inserted, and
  // "departed" and the chain deleted.
  ASSERT_EQ(byName.size(), 2u);
  ASSERT_TRUE(byName.count("kept") && byName.count("new"));
  const OutboundHandler& k = byName["kept"];
  // The same id means that the row was updated and not inserted again, so whatever refers to the
  // node by id still holds.
  EXPECT_EQ(k.id, old[0].id);
  EXPECT_TRUE(k.selected);
  EXPECT_EQ(k.ping, 88);
  EXPECT_EQ(k.countryCode, "JP");
  EXPECT_EQ(k.serverIp, "");
  EXPECT_EQ(k.config.outbound().port(), 9999u);
  EXPECT_TRUE(k.config.outbound().enable_mux());
  EXPECT_TRUE(k.config.outbound().uot());
  // One notice covers the whole replacement, although nodes were changed, added and deleted.
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"handlerAdded"}));
  // Only the new node is tested automatically.
  ASSERT_TRUE(loop_.RunUntil([&] { return api_.usableTags.size() == 1; }));
  EXPECT_EQ(api_.usableTags[0], std::to_string(byName["new"].id));
}

TEST_F(OutboundBlocTest, DeleteUnusableOnlyAmongShownRows) {
  auto work = InsertNamed({"ok", "bad", "untested", "ok-de"}, "work");
  auto other = InsertNamed({"elsewhere"});
  Exec("UPDATE outbound_handlers SET ok = 1 WHERE id IN (" + std::to_string(work[0].id) + "," +
       std::to_string(work[3].id) + ")");
  Exec("UPDATE outbound_handlers SET ok = -1 WHERE id = " + std::to_string(work[1].id));
  Exec("UPDATE outbound_handlers SET country_code = 'DE' WHERE id = " + std::to_string(work[3].id));
  Load();
  bloc_->Add(SelectedGroupChangeEvent{database::OutboundHandlerGroup{"work", false, {}}});
  Drain();
  // Unusable means any status that is not positive, so "untested" with 0 goes as well as "bad"
  // with -1. "elsewhere" also has status 0 but is not shown, and so it stays: three rows are left.
  bloc_->Add(DeleteUnusableEvent{});
  Drain();
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"ok", "ok-de"}));
  EXPECT_EQ(Query("SELECT count(*) FROM outbound_handlers"), "3\n");
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"handlersRemoved"}));
  // Nothing unusable shown: nothing happens, the core is not told.
  bloc_->Add(DeleteUnusableEvent{});
  Drain();
  EXPECT_EQ(core_.calls.size(), 1u);
}

TEST_F(OutboundBlocTest, SwitchInSingleAndMultipleModes) {
  auto rows = InsertNamed({"a", "b", "c"});
  Load();
  int done = 0;
  // Runs one switch to its end, so the next one starts from what the previous one stored. The
  // callback counts the switches that reported completion.
  auto sw = [&](const OutboundHandler& n, bool on) {
    bloc_->Add(SwitchHandlerEvent{n, on, [&] { ++done; }});
    Drain();
  };
  auto selected = [&] {
    return Query("SELECT id FROM outbound_handlers WHERE selected ORDER BY id");
  };
  const std::string a = std::to_string(rows[0].id) + "\n";
  const std::string b = std::to_string(rows[1].id) + "\n";
  sw(rows[0], true);
  EXPECT_EQ(selected(), a);
  // In single mode selecting "b" takes the selection away from "a"; selecting it again next keeps
  // it and does not toggle it off.
  sw(rows[1], true);
  EXPECT_EQ(selected(), b);
  sw(rows[1], true);
  EXPECT_EQ(selected(), b);
  EXPECT_TRUE(snacks.empty());
  // Taking the last selection away is allowed and leaves no node selected; the user is told by the
  // snack.
  sw(rows[1], false);
  EXPECT_EQ(selected(), "");
  EXPECT_EQ(snacks, (std::vector<std::string>{"No selected node"}));
  // With multiple selection allowed, "c" joins "a" instead of replacing it.
  prefs_.setProxySelectorManualMode(pref_helper::ProxySelectorManualNodeSelectionMode::multiple);
  sw(rows[0], true);
  sw(rows[2], true);
  EXPECT_EQ(selected(), a + std::to_string(rows[2].id) + "\n");
  // Six switches, six callbacks and six notices to the core: the repeated selection of "b" counts
  // too, although it changed nothing.
  EXPECT_EQ(done, 6);
  EXPECT_EQ(core_.calls, std::vector<std::string>(6, "handlerSelectedChange"));
}

TEST_F(OutboundBlocTest, SingleSelectionKeepsSmallestIdAndSetsRandom) {
  auto rows = InsertNamed({"a", "b", "c"});
  Exec("UPDATE outbound_handlers SET selected = 1");
  Load();
  bloc_->Add(ManuualSingleSelectionEvent{});
  Drain();
  EXPECT_EQ(Query("SELECT id FROM outbound_handlers WHERE selected"),
            std::to_string(rows[0].id) + "\n");
  // The core first learns of the new selection and then of the strategy, in this order.
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"handlerSelectedChange",
                                                   "selectorBalancingStrategyChange 代理 RANDOM"}));
  // Now a single node is selected, so there is nothing to reduce and the core hears nothing more.
  bloc_->Add(ManuualSingleSelectionEvent{});
  Drain();
  EXPECT_EQ(core_.calls.size(), 2u);
}

TEST_F(OutboundBlocTest, AddedAndCopiedNodesInTheShownList) {
  auto work = InsertNamed({"w"}, "work");
  InsertNamed({"d"});
  // Keeps added nodes from starting tests, so the calls and rows below come from adding and
  // copying alone.
  prefs_.setAutoTestNodes(false);
  Load();
  const database::OutboundHandlerGroup workGroup{"work", false, {}};
  bloc_->Add(SelectedGroupChangeEvent{workGroup});
  Drain();
  // Added: shown until the next reload, though it belongs to "default".
  bloc_->Add(AddHandlerEvent{Node("added")});
  Drain();
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"w", "added"}));
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"handlerAdded"}));
  // Copied while another stored group is shown: the list stays, the snack is shown.
  bloc_->Add(HandlersCopyEvent{work[0]});
  Drain();
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"w", "added"}));
  EXPECT_EQ(
      snacks,
      (std::vector<std::string>{"Copy succeeded. The node has been added to the Default group"}));
  // "d" was there before, and both the added node and the copy went to "default". The copy of a
  // "work" node does not join "work".
  EXPECT_EQ(Query("SELECT count(*) FROM outbound_handler_group_relations WHERE group_name = "
                  "'default'"),
            "3\n");
  // The reload reads the members of "work" again, and "added" is not one of them, so it leaves the
  // list.
  bloc_->Add(outbound::SyncEvent{});
  Drain();
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"w"}));
  // With a country filter set, the new node (no country yet) is not shown.
  bloc_->Add(FilterCountryEvent{"DE"});
  Drain();
  bloc_->Add(AddHandlerEvent{Node("hidden")});
  Drain();
  EXPECT_TRUE(S().handlers.empty());
}

TEST_F(OutboundBlocTest, DeletingGroups) {
  InsertNamed({"w1", "w2"}, "work");
  InsertNamed({"o"}, "other");
  InsertNamed({"d"});
  Load();
  bloc_->Add(SelectedGroupChangeEvent{database::OutboundHandlerGroup{"work", false, {}}});
  Drain();
  ASSERT_EQ(prefs_.nodeGroup(), "work");
  // Another group: the shown rows stay.
  bloc_->Add(DeleteGroupEvent{database::OutboundHandlerGroup{"other", false, {}}});
  Drain();
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"w1", "w2"}));
  // Deleting a group alone removes the grouping and keeps its nodes: w1, w2, o and d are all still
  // stored.
  EXPECT_EQ(Query("SELECT count(*) FROM outbound_handlers"), "4\n");
  // The shown group with its nodes: all nodes shown, the preference gone, the core told.
  bloc_->Add(DeleteGroupAndNodesEvent{database::OutboundHandlerGroup{"work", false, {}}});
  Drain(12);
  EXPECT_FALSE(S().selected.has_value());
  EXPECT_FALSE(prefs_.nodeGroup().has_value());
  // "o" belongs to no group since "other" was deleted, yet it is listed, because without a chosen
  // group every stored node is shown.
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"o", "d"}));
  // One call for the two deletions: the first removed no node, so it gave the core nothing to
  // learn.
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"handlersRemoved"}));
  EXPECT_EQ(Query("SELECT name FROM outbound_handler_groups ORDER BY name"), "default\n");
}

TEST_F(OutboundBlocTest, AddMarkedRowsToGroup) {
  auto rows = InsertNamed({"a", "b", "c"});
  Load();
  bloc_->Add(AddSelectedHandlersToGroupEvent{"default"});
  Drain();
  // No row is marked, so the count stays at the three relations that inserting the nodes made.
  EXPECT_EQ(Query("SELECT count(*) FROM outbound_handler_group_relations"), "3\n");
  Await(loop_, repo_.addHandlerGroup("picked"));
  bloc_->Add(MultiSelectEvent{true});
  bloc_->Add(MultiSelectToggleEvent{rows[0].id});
  bloc_->Add(MultiSelectToggleEvent{rows[2].id});
  Drain(1);
  bloc_->Add(AddSelectedHandlersToGroupEvent{"picked"});
  Drain();
  EXPECT_EQ(Query("SELECT handler_id FROM outbound_handler_group_relations WHERE group_name = "
                  "'picked' ORDER BY handler_id"),
            std::to_string(rows[0].id) + "\n" + std::to_string(rows[2].id) + "\n");
  // Adding to a group does not leave multi-select, so the user can go on with the same marks.
  EXPECT_TRUE(S().multiSelect);
}

TEST_F(OutboundBlocTest, EditedAndUpdatedNodes) {
  auto rows = InsertNamed({"a"}, "work");
  auto hidden = InsertNamed({"h"});
  // Lets the country test that follows an edit succeed; the "NL" checked below can only come from
  // that test.
  api_.countries[std::to_string(rows[0].id)] = {"NL", "203.0.113.8"};
  Load();
  bloc_->Add(SelectedGroupChangeEvent{database::OutboundHandlerGroup{"work", false, {}}});
  Drain();
  // A copy of the stored row under the same id, so the event is an edit of this node and not a new
  // one.
  OutboundHandler edited = rows[0];
  edited.config.mutable_outbound()->set_tag("renamed");
  bloc_->Add(HandlerEdittedEvent{edited});
  Drain(12);
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"renamed"}));
  EXPECT_EQ(S().handlers[0].countryCode, "NL");
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"handlersRemoved"}));
  // The core changed a node that is not shown: nothing changes.
  Exec("UPDATE outbound_handlers SET ping = 5");
  // Remembers where the current state lives. The same address afterwards means that the bloc
  // published no state, which is stricter than finding equal contents.
  const OutboundState* before = &S();
  bloc_->Add(HandlerUpdatedEvent{hidden[0].id});
  Drain();
  EXPECT_EQ(before, &S());
  // The stored latency is 5 by now, but nothing has read this row again, so the list still shows
  // 0.
  EXPECT_EQ(S().handlers[0].ping, 0);
  bloc_->Add(HandlerUpdatedEvent{rows[0].id});
  Drain();
  EXPECT_EQ(S().handlers[0].ping, 5);
}

TEST_F(OutboundBlocTest, DeletingTheShownSubscription) {
  auto rows = InsertNamed({"s1", "d"});
  Exec(
      "INSERT INTO subscriptions (id, name, link, last_update, last_success_update) VALUES "
      "(5, 'sub', 'https://s.example/y', 0, 0)");
  // The first node belongs to the subscription and the second does not, which tells deletion of
  // the subscription's nodes apart from deletion of everything.
  Exec("UPDATE outbound_handlers SET sub_id = 5 WHERE id = " + std::to_string(rows[0].id));
  Load();
  ASSERT_TRUE(loop_.RunUntil([&] { return S().gs.size() == 2; }));
  bloc_->Add(SelectGroupContainingHandlerEvent{rows[0].id});
  Drain();
  ASSERT_EQ(Names(S().handlers), (std::vector<std::string>{"s1"}));
  database::Subscription sub;
  sub.id = 5;
  sub.name = "sub";
  bloc_->Add(SubscriptionDeleteEvent{sub});
  Drain(12);
  EXPECT_FALSE(S().selected.has_value());
  EXPECT_FALSE(prefs_.nodeGroup().has_value());
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"d"}));
  // This is the notice the core gets when a subscription is deleted; handlersRemoved is not sent
  // here.
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"handlerAdded"}));
}

TEST_F(OutboundBlocTest, DeleteReloadsAndWaitsForCore) {
  auto rows = InsertNamed({"a", "b"});
  Load();
  bloc_->Add(HandlersDeleteEvent{{rows[0].id}});
  Drain();
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"b"}));
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"handlersRemoved"}));
}

// The one-node test of the home cards: latency by the ping mode, then speed, stored together.
TEST_F(OutboundBlocTest, OneNodeTestStoresLatencySpeedAndTestTimes) {
  struct Case {
    const char* name;
    pref_helper::PingMode mode;
    bool connected;
    std::optional<int32_t> ping;  // the API server's latency answer; none: the request fails
    std::vector<int32_t> downs;   // speed answers, bytes per second
    bool speedFails;              // the speed stream cannot open
    NodeTestResult want;
    // ok|ping|ping_test_time|speed|speed_test_time as stored
    const char* row;
  };
  const Case cases[] = {
      {"a speed answer with data keeps the latency",
       pref_helper::PingMode::Real,
       false,
       120,
       {1048576},
       false,
       {1, 120, 8.0},
       "1|120|1700000000|8.0|1700000000\n"},
      {"a speed answer without data fails the node and clears the latency",
       pref_helper::PingMode::Real,
       false,
       120,
       {0},
       false,
       {-1, 0, 0.0},
       "-1|0|1700000000|0.0|1700000000\n"},
      {"the last speed answer counts",
       pref_helper::PingMode::Real,
       false,
       40,
       {0, 262144},
       false,
       {1, 0, 2.0},
       "1|0|1700000000|2.0|1700000000\n"},
      {"a failed latency request and no speed stream keep the old test times",
       pref_helper::PingMode::Real,
       false,
       std::nullopt,
       {},
       true,
       {0, 0, 0.0},
       "0|0|55|0.0|66\n"},
      {"a latency of 0 fails the node",
       pref_helper::PingMode::Real,
       false,
       0,
       {},
       true,
       {-1, 0, 0.0},
       "-1|0|1700000000|0.0|66\n"},
      {"rtt through the API server while disconnected",
       pref_helper::PingMode::Rtt,
       false,
       std::nullopt,
       {2097152},
       false,
       {1, 9, 16.0},
       "1|9|1700000000|16.0|1700000000\n"},
      {"rtt through the core while connected",
       pref_helper::PingMode::Rtt,
       true,
       std::nullopt,
       {131072},
       false,
       {1, 7, 1.0},
       "1|7|1700000000|1.0|1700000000\n"},
  };
  // One node and one bloc serve all the cases, so each case has to reset the row and the fakes
  // itself.
  auto rows = InsertNamed({"n"});
  Load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 55 and 66 are values that no run writes. Finding them afterwards means that the test time
    // was kept, finding 1700000000 means that it was renewed.
    Exec(
        "UPDATE outbound_handlers SET ok = 1, ping = 300, speed = 5.5, ping_test_time = 55, "
        "speed_test_time = 66");
    prefs_.setPingMode(c.mode);
    core_.isConnected = c.connected;
    core_.calls.clear();
    api_.pings.clear();
    api_.rttTargets.clear();
    // Without an entry the latency request fails, which is how a case without a ping value is
    // played.
    if (c.ping) api_.pings[std::to_string(rows[0].id)] = *c.ping;
    api_.failSpeedStart = c.speedFails;
    api_.speedStream = nullptr;
    api_.speedRequests.clear();

    std::optional<NodeTestResult> got;
    // The lambda captures nothing and takes its input as parameters. Parameters live in the
    // coroutine's frame, while captures would die with the lambda as soon as the coroutine first
    // waits.
    auto run = [](OutboundBloc& bloc, OutboundHandler node,
                  std::optional<NodeTestResult>* out) -> Task<void> {
      *out = co_await bloc.testHandler(std::move(node));
    };
    runtime::Spawn(loop_, run(*bloc_, rows[0], &got));
    if (!c.speedFails) {
      ASSERT_TRUE(loop_.RunUntil([&] { return api_.speedStream != nullptr; }));
      ASSERT_EQ(api_.speedRequests.size(), 1u);
      EXPECT_EQ(api_.speedRequests[0].handlers_size(), 1);
      // Answers are applied one after the other. With 0 and then 262,144, the first sets status -1
      // and latency 0; the second sets status 1 and 2.0 megabits but cannot bring the latency of
      // 40 back, which gives {1, 0, 2.0}.
      for (int32_t down : c.downs) api_.Speed(rows[0].id, down);
      api_.speedStream->End();
    }
    ASSERT_TRUE(loop_.RunUntil([&] { return got.has_value(); }));
    EXPECT_EQ(got->ok, c.want.ok);
    EXPECT_EQ(got->ping, c.want.ping);
    EXPECT_DOUBLE_EQ(got->speed, c.want.speed);
    EXPECT_EQ(Query("SELECT ok, ping, ping_test_time, speed, speed_test_time "
                    "FROM outbound_handlers"),
              c.row);
    if (c.mode == pref_helper::PingMode::Rtt) {
      // The latency goes one way only: connected, the core measures and the API server is not
      // asked; disconnected, the API server is asked once.
      EXPECT_EQ(api_.rttTargets.size(), c.connected ? 0u : 1u);
    }
    // One updateHandlerSpeed per speed answer, plus one rttTest in the connected case.
    EXPECT_EQ(core_.calls.size(), c.downs.size() + (c.connected ? 1 : 0));
    // The node list shows what was stored.
    Drain();
    ASSERT_EQ(S().handlers.size(), 1u);
    EXPECT_EQ(S().handlers[0].ok, c.want.ok);
    EXPECT_EQ(S().handlers[0].ping, c.want.ping);
  }
}

// Start-up shows the node list over a stand-in database until the file has opened, and a restore
// replaces the database too: the groups and subscriptions written afterwards must reach the chips.
TEST_F(OutboundBlocTest, GroupsAndSubscriptionsFollowAReplacedDatabase) {
  InsertNamed({"old"});
  Load();
  ASSERT_TRUE(loop_.RunUntil([&] { return S().gs.size() == 1; }));

  // Holds the first database to the end of the test, as the old watches and queued jobs may still
  // refer to it. From here on db_, and with it Exec and Query, means the new file.
  std::shared_ptr<database::AppDatabase> first = db_;
  db_ = std::make_shared<database::AppDatabase>(loop_, dir_.File("opened.sqlite"));
  // The repository reaches the database through this provider, so the same repository and bloc now
  // work on the new file.
  provider_.SetDatabase(db_);
  InsertNamed({"d1"});
  // The same bloc gets a second first event. It has to drop its watches on the old database and
  // set them up on the new one, or the groups added below would not reach it.
  bloc_->Add(InitialEvent{});
  Drain();
  EXPECT_EQ(Names(S().handlers), (std::vector<std::string>{"d1"}));

  // A subscription as the subscription page adds it, then its nodes as its first download stores
  // them: in no stored group.
  database::SubscriptionsCompanion sub;
  sub.id = 9;
  sub.name = "sub1";
  sub.link = "https://s.example/9";
  sub.website = "";
  sub.description = "";
  sub.lastUpdate = 0;
  sub.lastSuccessUpdate = 0;
  ASSERT_TRUE(Await(loop_, repo_.insertSubscription(sub)).has_value());
  // Inserting puts the nodes into "default"; the loop below gives them their subscription and
  // deletes that relation, so they hang on the subscription alone.
  auto fetched = InsertNamed({"s1", "s2"});
  for (const auto& n : fetched) {
    Exec("UPDATE outbound_handlers SET sub_id = 9 WHERE id = " + std::to_string(n.id));
    Exec("DELETE FROM outbound_handler_group_relations WHERE handler_id = " + std::to_string(n.id));
  }
  ASSERT_TRUE(Await(loop_, repo_.addHandlerGroup("work")).has_value());
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& g : S().gs) out.push_back(NodeGroupName(g));
    return out;
  };
  ASSERT_TRUE(loop_.RunUntil([&] { return S().gs.size() == 3; }))
      << ::testing::PrintToString(names());
  // Stored groups come first and subscriptions after them. "work" was added later than the
  // subscription and still stands before it.
  EXPECT_EQ(names(), (std::vector<std::string>{"default", "work", "sub1"}));

  // Each chip shows its own nodes; "Default" holds none of the subscription's.
  struct Case {
    std::string group;
    std::vector<std::string> want;
  } cases[] = {{"default", {"d1"}}, {"sub1", {"s1", "s2"}}, {"work", {}}};
  // Choosing by name from the groups on offer, as the chips do, also checks that the offered
  // entries themselves lead to the right nodes. "work" is empty and must show an empty list, not
  // all nodes.
  for (const auto& c : cases) {
    std::optional<NodeGroup> chosen;
    for (const auto& g : S().gs) {
      if (NodeGroupName(g) == c.group) chosen = g;
    }
    ASSERT_TRUE(chosen.has_value()) << c.group;
    bloc_->Add(SelectedGroupChangeEvent{chosen});
    Drain();
    EXPECT_EQ(Names(S().handlers), c.want) << c.group;
  }
}

}  // namespace
}  // namespace corvane::outbounds_bloc
