// The subscription updater on the fake loop, with the application API and the node store as
// fakes: when it runs, what a merge keeps, what a failure keeps, and what the user is told.

#include "ui/ui_common/auto_subscription_updater.h"

#include "common/clock/clock.h"
#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "ui/http/testing/web_fake.h"
#include "ui/quarl_api/quarl_api_client.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::ui_common {
namespace {

using namespace std::chrono_literals;
using database::OutboundHandler;
using kivo::api::FetchSubscriptionContentRequest;
using kivo::api::FetchSubscriptionContentResponse;
using kivo::outbound::OutboundHandlerConfig;
using quarl::Result;
using runtime::Task;

// The four arguments all enter the fingerprint, the password through the packed protocol. Equal
// arguments therefore match in a merge, and a change to any one makes another node.
OutboundHandlerConfig Ss(const std::string& tag, const std::string& address, uint32_t port,
                         const std::string& password) {
  OutboundHandlerConfig c;
  c.set_tag(tag);
  c.set_address(address);
  c.set_port(port);
  kivo::proxy::shadowsocks::ShadowsocksClientConfig ss;
  ss.set_password(password);
  c.mutable_protocol()->PackFrom(ss);
  return c;
}

// Answers downloads by link and fails for a link it has no answer for. The other calls return an
// error, as the updater makes no use of them.
class FakeApi final : public quarl_api::ApiClientPort {
 public:
  Task<Result<kivo::api::DecodeResponse>> decode(std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<Result<FetchSubscriptionContentResponse>> fetchSubscriptionContent(
      FetchSubscriptionContentRequest request) override {
    requests.push_back(request);
    // A slow server: the download takes this much of the clock.
    if (takes > runtime::Duration::zero()) quarl::clock::Advance(takes);
    // Runs before the answer is looked up, so a test can change the store, or even the answer, in
    // the middle of a download.
    if (during) during(request.link());
    auto it = answers.find(request.link());
    if (it == answers.end()) co_return quarl::Err(quarl::errors::New("bad status code: 404"));
    co_return it->second;
  }
  Task<Result<kivo::api::HandlerUsableResponse>> handlerUsable(
      kivo::api::HandlerUsableRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<Result<int64_t>> rtt(kivo::api::RttTestRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<Result<kivo::api::DownloadResponse>> download(kivo::api::DownloadRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<quarl::Error> processGeoFiles() override { co_return quarl::errors::New("unused"); }
  Task<Result<kivo::api::ParseClashRuleFileResponse>> parseClashRuleFile(std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }

  std::map<std::string, FetchSubscriptionContentResponse> answers;  // by link
  std::vector<FetchSubscriptionContentRequest> requests;
  runtime::Duration takes{};
  std::function<void(const std::string& link)> during;  // while a download runs
};

// Keeps rows in maps ordered by id, so a run over all subscriptions downloads them in ascending
// id. A test that changes a node during the last download depends on that order.
class FakeStore final : public SubscriptionStore {
 public:
  struct Sub {
    SubscriptionInfo info;
    std::string description;
    int64_t last_success_update = 0;
  };
  Task<Result<std::vector<SubscriptionInfo>>> getAllSubs() override {
    std::vector<SubscriptionInfo> out;
    for (const auto& [id, s] : subs) out.push_back(s.info);
    co_return out;
  }
  Task<Result<std::optional<SubscriptionInfo>>> getSubById(int64_t id) override {
    auto it = subs.find(id);
    // A success that holds nothing, which the updater reports as "subscription not found"; an
    // error here would end the update before any report.
    if (it == subs.end()) co_return std::optional<SubscriptionInfo>();
    co_return std::optional<SubscriptionInfo>(it->second.info);
  }
  Task<Result<void>> setLastUpdate(int64_t id, int64_t ms) override {
    subs[id].info.last_update = ms;
    co_return Result<void>();
  }
  Task<Result<std::vector<OutboundHandler>>> nodesOf(int64_t sub_id) override {
    std::vector<OutboundHandler> out;
    for (const auto& [id, n] : nodes) {
      if (n.subId == sub_id) out.push_back(n);
    }
    co_return out;
  }
  Task<Result<std::vector<OutboundHandler>>> usableNodes() override {
    std::vector<OutboundHandler> out;
    for (const auto& [id, n] : nodes) {
      // Untested nodes, with 0, are usable as well; only a negative value marks a failed test.
      if (n.ok >= 0) out.push_back(n);
    }
    co_return out;
  }
  Task<Result<void>> applyMerge(int64_t sub_id, MergePlan plan, std::string description,
                                int64_t success_ms) override {
    // Refuses before the first change, so nodes, description and success time stay as they were,
    // like a transaction that did not commit.
    if (refused_merges.count(sub_id)) co_return quarl::Err(quarl::errors::New("refused"));
    for (auto& n : plan.inserts) nodes[n.id] = n;
    for (auto& n : plan.replaces) nodes[n.id] = n;
    for (int64_t id : plan.removes) nodes.erase(id);
    subs[sub_id].description = std::move(description);
    subs[sub_id].last_success_update = success_ms;
    co_return Result<void>();
  }
  // New ids start at 1000, clear of the small ids most tests give their own rows. The batch test
  // puts its rows above 10000, beyond the at most 250 ids drawn there.
  Result<int64_t> newId() override { return next_id++; }
  Task<Result<std::vector<quarl::Error>>> applyWrites(std::vector<SubscriptionWrite> w) override {
    batches.push_back(w.size());
    // Only the size is recorded here. The storing is done by the base class, so its one-by-one
    // form is under test too.
    co_return co_await SubscriptionStore::applyWrites(std::move(w));
  }

  std::map<int64_t, Sub> subs;
  std::set<int64_t> refused_merges;
  std::vector<size_t> batches;  // the sizes of the writes stored together
  std::map<int64_t, OutboundHandler> nodes;
  int64_t next_id = 1000;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notices_.MountMessageArea(&host_);
    t0_ = quarl::clock::UnixMillis();
  }
  // `host_` is declared after `notices_` and so is destroyed before it; unmounting keeps
  // `notices_` from holding a pointer to a host that is gone.
  void TearDown() override { notices_.MountMessageArea(nullptr); }

  // Each subscription gets the extra query k=v, which the merge test looks for in the request.
  void AddSub(int64_t id, const std::string& name, const std::string& link, int64_t last_update) {
    store_.subs[id].info = SubscriptionInfo{id, name, link, {{"k", "v"}}, last_update};
  }
  // The reference points at the stored row itself, so a test can set more fields after the call.
  // Adding other rows to the map does not invalidate it.
  OutboundHandler& AddNode(int64_t id, int64_t sub, OutboundHandlerConfig c) {
    OutboundHandler& n = store_.nodes[id];
    n.id = id;
    n.subId = sub;
    *n.config.mutable_outbound() = std::move(c);
    return n;
  }
  // The constructor only spawns its reset. Running the loop until idle lets that finish, so
  // `HasTimer` is settled when a test gets the updater.
  std::unique_ptr<AutoSubscriptionUpdater> Make() {
    auto u = std::make_unique<AutoSubscriptionUpdater>(loop_, api_, store_, *prefs_, &notices_,
                                                       &status_);
    loop_.RunUntilIdle();
    return u;
  }
  // Empties the record as it reads it, so a later call shows only the downloads made since.
  std::vector<std::string> Links() {
    std::vector<std::string> out;
    for (const auto& r : api_.requests) out.push_back(r.link());
    api_.requests.clear();
    return out;
  }

  runtime::FakeLoop loop_;
  FakeApi api_;
  FakeStore store_;
  std::unique_ptr<pref_helper::PreferenceStore> prefs_ = pref_helper::PreferenceStore::InMemory();
  common::RootNotices notices_;
  common::RecordingNoticeHost host_;
  // Passes its current value to a new listener, which is how an updater made after `connected` was
  // added learns that the core is running.
  runtime::BehaviorSubject<tm::TmStatusChange> status_{tm::TmStatusChange{}};
  int64_t t0_ = 0;
};

TEST_F(UpdaterTest, WithNoSubscriptionsTheRunComesOneIntervalLaterAndReportsZeros) {
  auto u = Make();
  EXPECT_TRUE(u->HasTimer());
  // With no subscriptions the schedule counts from now, and no interval is stored, so the default
  // of 300 minutes applies: nothing at 299, the run at 300.
  loop_.Advance(299min);
  EXPECT_TRUE(host_.snacks.empty());
  loop_.Advance(1min);
  ASSERT_EQ(host_.snacks.size(), 1u);
  EXPECT_EQ(host_.snacks[0].message,
            "Successfully updated 0 subscriptions, 0 subscriptions failed. 0 nodes added, 0 nodes "
            "failed to parse");
  // Zero updates are no failure, so the notice goes away by itself.
  EXPECT_EQ(host_.snacks[0].duration, common::kDefaultSnackDuration);
  // Then every interval after the run.
  loop_.Advance(300min);
  EXPECT_EQ(host_.snacks.size(), 2u);
}

TEST_F(UpdaterTest, ADueSubscriptionUpdatesAtOnceAndTheCoreTakesOverWhenConnected) {
  // One minute more than the default interval, so the due time is already past and the delay
  // becomes 0.
  const int64_t long_ago = t0_ - 301 * 60 * 1000;
  AddSub(1, "sub", "https://s.example/1", long_ago);
  // Added before the updater exists, so that it sees a running core from the start and never gets
  // a timer.
  status_.Add(tm::TmStatusChange{tm::TmStatus::connected});
  auto u = Make();
  EXPECT_FALSE(u->HasTimer());  // the running core updates subscriptions itself
  loop_.Advance(10h);
  EXPECT_TRUE(Links().empty());
  status_.Add(tm::TmStatusChange{tm::TmStatus::disconnected});
  loop_.RunUntilIdle();
  // Gives the timer with zero delay a step of the clock to fire on.
  loop_.Advance(1ms);
  EXPECT_EQ(Links(), (std::vector<std::string>{"https://s.example/1"}));
  // The download moved last_update even though it failed (the fake answers 404).
  EXPECT_GE(store_.subs[1].info.last_update, t0_);
  // Off by the setting: no timer.
  prefs_->setBool("autoUpdate", false);
  // Changing the preference alone does not reach the updater; `reset` has to be called for the
  // timer to follow it.
  Spawn(loop_, u->reset());
  loop_.RunUntilIdle();
  EXPECT_FALSE(u->HasTimer());
}

TEST_F(UpdaterTest, AMergeKeepsUnchangedNodesWithTheUsersChoicesAndReplacesTheRest) {
  AddSub(7, "provider", "https://s.example/7", t0_);
  // Sets a value in each field a merge has to carry over, and in `serverIp`, which it has to drop.
  // Values other than the defaults are needed, or a lost field would go unnoticed.
  OutboundHandler& kept = AddNode(1, 7, Ss("a", "a.example", 443, "pw"));
  kept.selected = true;
  kept.ping = 120;
  kept.ok = 1;
  kept.countryCode = "DE";
  kept.pingTestTime = 99;
  kept.serverIp = "192.0.2.1";
  kept.config.mutable_outbound()->set_enable_mux(true);
  kept.config.mutable_outbound()->set_uot(true);
  kept.config.mutable_outbound()->set_domain_strategy(kivo::outbound::IPv6Only);
  kept.config.mutable_outbound()->mutable_mux_config()->set_max_concurrency(8);
  // Same tag, address and port as the decoded node; the password alone makes the fingerprint
  // differ.
  AddNode(2, 7, Ss("b", "b.example", 443, "old password"));
  AddNode(3, 7, Ss("gone", "c.example", 443, "pw"));
  // Belongs to subscription 8, so the merge of 7 must leave it, although no decoded node matches
  // it.
  AddNode(4, 8, Ss("other subscription", "d.example", 443, "pw"));

  FetchSubscriptionContentResponse answer;
  *answer.add_handlers() = Ss("a", "a.example", 443, "pw");            // unchanged
  *answer.add_handlers() = Ss("b", "b.example", 443, "new password");  // changed protocol
  *answer.add_handlers() = Ss("new", "e.example", 8443, "pw");
  answer.add_failed_nodes("vmess://broken");
  answer.set_description("traffic 10 GB");
  api_.answers["https://s.example/7"] = answer;

  auto u = Make();
  auto r = std::make_shared<std::optional<Result<kivo::api::UpdateSubscriptionResponse>>>();
  // Takes its arguments as parameters and captures nothing: captures live in the lambda object,
  // which may be gone while the coroutine is still suspended, but parameters are copied into the
  // coroutine. The shared pointer keeps the result alive for both sides.
  auto run = [](AutoSubscriptionUpdater* u, auto out) -> Task<void> {
    out->emplace(co_await u->updateSub(7));
  };
  Spawn(loop_, run(u.get(), r));
  loop_.RunUntilIdle();
  // The outer optional shows that the task finished, the inner result that it succeeded.
  ASSERT_TRUE(r->has_value() && **r);
  EXPECT_EQ((**r)->success(), 1);
  // Counts the three decoded nodes, the unchanged one included, and not the rows that were added.
  EXPECT_EQ((**r)->success_nodes(), 3);

  // The request carried the subscription's link, its extra query, and the direct handler first.
  ASSERT_EQ(api_.requests.size(), 1u);
  EXPECT_EQ(api_.requests[0].share_link_query_extra().at("k"), "v");
  // At least one, because the best usable node is sent as a second handler after the direct one.
  ASSERT_GE(api_.requests[0].handlers_size(), 1);
  EXPECT_EQ(api_.requests[0].handlers(0).outbound().tag(), "direct");
  EXPECT_EQ(api_.requests[0].handlers(0).outbound().domain_strategy(), kivo::outbound::Speed);

  ASSERT_TRUE(store_.nodes.count(1));
  const OutboundHandler& a = store_.nodes[1];
  EXPECT_TRUE(a.selected);
  EXPECT_EQ(a.ping, 120);
  EXPECT_EQ(a.ok, 1);
  EXPECT_EQ(a.countryCode, "DE");
  EXPECT_EQ(a.pingTestTime, 99);
  EXPECT_EQ(a.serverIp, "");
  EXPECT_TRUE(a.config.outbound().enable_mux());
  EXPECT_TRUE(a.config.outbound().uot());
  EXPECT_EQ(a.config.outbound().domain_strategy(), kivo::outbound::IPv6Only);
  EXPECT_EQ(a.config.outbound().mux_config().max_concurrency(), 8);
  // The old row's user choices and test results go with it, as a changed password makes this a
  // different node.
  EXPECT_FALSE(store_.nodes.count(2));  // changed: a new row instead
  EXPECT_FALSE(store_.nodes.count(3));  // left the subscription
  EXPECT_TRUE(store_.nodes.count(4));   // another subscription's
  std::vector<std::string> tags;
  for (const auto& [id, n] : store_.nodes) {
    if (n.subId == 7) tags.push_back(n.config.outbound().tag());
  }
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b", "new"}));
  EXPECT_EQ(store_.subs[7].description, "traffic 10 GB");
  EXPECT_GE(store_.subs[7].last_success_update, t0_);

  // Failed lines alone keep the bar up for the failure detail.
  ASSERT_EQ(host_.snacks.size(), 1u);
  EXPECT_EQ(host_.snacks[0].message,
            "Successfully updated 1 subscription, 0 subscriptions failed. 3 nodes added, 1 node "
            "failed to parse");
  // Any duration above a day stands for a notice that stays until dismissed.
  EXPECT_GT(host_.snacks[0].duration, 24h);
  ASSERT_TRUE(u->LastResult());
  EXPECT_EQ(u->LastResult()->failed_nodes(0), "vmess://broken");
}

// Covers two kinds of failure: a download that returns an error, and one that succeeds with no
// nodes. Planning a merge from the second would remove every stored node.
TEST_F(UpdaterTest, AFailedOrEmptyDownloadKeepsTheStoredNodes) {
  AddSub(1, "dead", "https://s.example/404", t0_);
  AddSub(2, "empty", "https://s.example/empty", t0_);
  AddNode(10, 1, Ss("x", "x.example", 443, "pw"));
  AddNode(20, 2, Ss("y", "y.example", 443, "pw"));
  api_.answers["https://s.example/empty"] = FetchSubscriptionContentResponse();
  auto u = Make();
  auto all = [](AutoSubscriptionUpdater* u) -> Task<void> { co_await u->updateAllSubs(); };
  Spawn(loop_, all(u.get()));
  loop_.RunUntilIdle();
  EXPECT_TRUE(store_.nodes.count(10));
  EXPECT_TRUE(store_.nodes.count(20));
  // The success time stays while `last_update` moves, since the attempt counts for the schedule
  // even when it brought nothing.
  EXPECT_EQ(store_.subs[1].last_success_update, 0);
  EXPECT_GE(store_.subs[1].info.last_update, t0_);
  ASSERT_TRUE(u->LastResult());
  EXPECT_EQ(u->LastResult()->fail(), 2);
  EXPECT_EQ(u->LastResult()->error_reasons().at("dead"), "bad status code: 404");
  EXPECT_EQ(u->LastResult()->error_reasons().count("empty"), 1u);
  ASSERT_FALSE(host_.snacks.empty());
  EXPECT_GT(host_.snacks.back().duration, 24h);
}

// A run over all subscriptions stores their writes together, a bounded number at a time, and each
// subscription still has its own outcome.
TEST_F(UpdaterTest, UpdatingAllStoresTheWritesInBatchesAndKeepsEachOutcome) {
  struct Case {
    const char* name;
    int subs;
    runtime::Duration download;
    std::vector<size_t> batches;
  } cases[] = {
      {"quick downloads close a batch at its size", 250, {}, {100, 100, 50}},
      // Slow downloads close one once a second has passed since it opened.
      {"slow downloads close a batch in time", 5, 600ms, {2, 2, 1}},
      {"one subscription", 1, {}, {1}},
  };
  // In the first case 250 subscriptions fill two batches of 100, and the 50 left over are stored
  // after the loop. In the second the clock stands at 600 ms after one download and 1200 ms after
  // two, past the limit of a second, so batches of two close and the fifth subscription is left
  // alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = FakeStore();
    api_.answers.clear();
    api_.takes = c.download;
    for (int i = 1; i <= c.subs; ++i) {
      const std::string link = "https://s.example/" + std::to_string(i);
      AddSub(i, "sub" + std::to_string(i), link, t0_);
      // Its address differs from the decoded node's, so a stored merge removes this row and a
      // refused one leaves it. The later checks tell the two apart by this id.
      AddNode(10000 + i, i, Ss("old", "old.example", 443, "pw"));
      *api_.answers[link].add_handlers() = Ss("n", "n" + std::to_string(i) + ".example", 443, "pw");
      api_.answers[link].set_description("d" + std::to_string(i));
    }
    // The first one's merge is refused: it alone fails, keeping its nodes.
    store_.refused_merges.insert(1);
    // Keeps the constructor's reset from starting a timer, so the run spawned below is the only
    // one and the batch sizes are its own.
    prefs_->setBool("autoUpdate", false);
    auto u = Make();
    auto all = [](AutoSubscriptionUpdater* u) -> Task<void> { co_await u->updateAllSubs(); };
    Spawn(loop_, all(u.get()));
    loop_.RunUntilIdle();
    EXPECT_EQ(store_.batches, c.batches);
    ASSERT_TRUE(u->LastResult());
    EXPECT_EQ(u->LastResult()->success(), c.subs - 1);
    EXPECT_EQ(u->LastResult()->fail(), 1);
    // One node per subscription, less the refused one. With a single subscription that makes no
    // success and one failure.
    EXPECT_EQ(u->LastResult()->success_nodes(), c.subs - 1);
    EXPECT_EQ(u->LastResult()->error_reasons().at("sub1"), "refused");
    EXPECT_TRUE(store_.nodes.count(10001));
    EXPECT_EQ(store_.subs[1].last_success_update, 0);
    EXPECT_GE(store_.subs[1].info.last_update, t0_);
    for (int i = 2; i <= c.subs; ++i) {
      EXPECT_EQ(store_.subs[i].description, "d" + std::to_string(i)) << i;
      // Both times come from the start of the download, so they are equal even when the clock
      // moved on before the batch was stored.
      EXPECT_EQ(store_.subs[i].last_success_update, store_.subs[i].info.last_update) << i;
      EXPECT_FALSE(store_.nodes.count(10000 + i)) << i;
    }
    // The updater has to go before the next case replaces the contents of the store it refers to;
    // the loop then runs out what was still queued.
    u.reset();
    loop_.RunUntilIdle();
  }
}

// The downloads of a batch take their time; a node's test result stored meanwhile is not written
// back over by the merge that keeps the node.
TEST_F(UpdaterTest, ABatchReadsTheNodesItMergesOnlyOnceItsDownloadsAreDone) {
  for (int i = 1; i <= 3; ++i) {
    const std::string link = "https://s.example/" + std::to_string(i);
    AddSub(i, "sub" + std::to_string(i), link, t0_);
    *api_.answers[link].add_handlers() = Ss("kept", "k" + std::to_string(i) + ".example", 443, "pw");
  }
  // Equal to the decoded node of subscription 1, so the merge replaces this row rather than adding
  // one, and a replace writes back the whole row, ping included.
  AddNode(10001, 1, Ss("kept", "k1.example", 443, "pw")).ping = 100;
  api_.during = [this](const std::string& link) {
    // By now subscription 1 has been downloaded but not merged. If its nodes had been read at that
    // point, the plan would hold a ping of 100 and write it over the 42.
    if (link == "https://s.example/3") store_.nodes[10001].ping = 42;
  };
  prefs_->setBool("autoUpdate", false);
  auto u = Make();
  auto all = [](AutoSubscriptionUpdater* u) -> Task<void> { co_await u->updateAllSubs(); };
  Spawn(loop_, all(u.get()));
  loop_.RunUntilIdle();
  // One batch of three shows that all the downloads came before the first write; with separate
  // batches the check on the ping would prove nothing.
  EXPECT_EQ(store_.batches, (std::vector<size_t>{3}));
  ASSERT_TRUE(store_.nodes.count(10001));
  EXPECT_EQ(store_.nodes[10001].ping, 42);
  ASSERT_TRUE(u->LastResult());
  EXPECT_EQ(u->LastResult()->success(), 3);
}

// A single update stores as it goes, as before: nothing waits for a batch.
TEST_F(UpdaterTest, ASingleUpdateStoresNoBatch) {
  AddSub(1, "one", "https://s.example/1", t0_);
  *api_.answers["https://s.example/1"].add_handlers() = Ss("n", "n.example", 443, "pw");
  prefs_->setBool("autoUpdate", false);
  auto u = Make();
  auto one = [](AutoSubscriptionUpdater* u) -> Task<void> { co_await u->updateSub(1); };
  Spawn(loop_, one(u.get()));
  loop_.RunUntilIdle();
  // `UpdateSingleSub` calls `setLastUpdate` and `applyMerge` directly, so `applyWrites`, which
  // does the counting, is not reached.
  EXPECT_TRUE(store_.batches.empty());
  ASSERT_TRUE(u->LastResult());
  EXPECT_EQ(u->LastResult()->success(), 1);
}

// A missing subscription is no error of the call: the result is a success that holds one failure,
// with the id as text for its key.
TEST_F(UpdaterTest, AnUnknownSubscriptionIsReportedNotFound) {
  auto u = Make();
  auto r = std::make_shared<std::optional<Result<kivo::api::UpdateSubscriptionResponse>>>();
  auto run = [](AutoSubscriptionUpdater* u, auto out) -> Task<void> {
    out->emplace(co_await u->updateSub(42));
  };
  Spawn(loop_, run(u.get(), r));
  loop_.RunUntilIdle();
  ASSERT_TRUE(r->has_value() && **r);
  EXPECT_EQ((**r)->fail(), 1);
  EXPECT_EQ((**r)->error_reasons().at("42"), "subscription not found");
}

// Through the real API server of this build's quarl.so, from an HTTPS server whose certificate
// comes from a test authority that only this test trusts: the nodes arrive with the
// subscription's id, and an error page later keeps them.
TEST_F(UpdaterTest, TheApiServerFetchesAnHttpsSubscriptionAndAnErrorPageKeepsItsNodes) {
  http::testing::WebFake web;
  // A web server that cannot start says nothing about the updater, so the test is skipped with the
  // reason instead of failing.
  if (std::string why = web.Start(/*tls=*/true); !why.empty()) GTEST_SKIP() << why;
  http::testing::TrustOnly trust(web.CaFile());
  // The text after `#` comes back as the node's tag, which the check on the tags below relies on.
  auto vless = [](int port, const std::string& name) {
    return "vless://6f1c3c5e-2b7a-4a1e-9a39-3e5c8f1d2a77@127.0.0.1:" + std::to_string(port) +
           "?encryption=none&security=none&type=tcp#" + name;
  };
  web.Serve("sub.txt", vless(2001, "first") + "\n" + vless(2002, "second") + "\n");
  // `mkdtemp` writes the final name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/kivo-sub-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  quarl_api::QuarlApiOptions o;
  o.so_path = KIVO_QUARL_SO;
  o.socket_path = dir + "/quarlapi.sock";
  o.support_dir = dir;
  o.debug_log_dir = dir;
  auto client = std::make_unique<quarl_api::QuarlApiClient>(loop_, o);
  // Runs the loop until the task has ended or 60 seconds have passed. The result is false on a
  // timeout, so the calls that matter are asserted.
  auto until_done = [this](Task<void> t) {
    bool done = false;
    auto mark = [](Task<void> t, bool* d) -> Task<void> {
      co_await std::move(t);
      *d = true;
    };
    Spawn(loop_, mark(std::move(t), &done));
    return loop_.RunUntil([&] { return done; }, std::chrono::seconds(60));
  };
  auto init = [](quarl_api::QuarlApiClient* c) -> Task<void> {
    quarl::Error err = co_await c->init();
    // `ASSERT_FALSE` would not compile here: it contains a plain `return`, which a coroutine does
    // not allow.
    EXPECT_FALSE(err) << err.Message();
  };
  ASSERT_TRUE(until_done(init(client.get())));

  AddSub(1, "over https", web.IpUrl("/files/sub.txt"), 0);
  // A row of subscription 2, which has no entry of its own in the store, to show that the merge of
  // 1 leaves it alone.
  AddNode(10, 2, Ss("another subscription's", "x.example", 443, "pw"));
  AutoSubscriptionUpdater u(loop_, *client, store_, *prefs_, &notices_, &status_);
  auto all = [](AutoSubscriptionUpdater* u) -> Task<void> { co_await u->updateAllSubs(); };
  ASSERT_TRUE(until_done(all(&u)));
  ASSERT_TRUE(u.LastResult());
  EXPECT_EQ(u.LastResult()->success(), 1) << u.LastResult()->DebugString();
  EXPECT_EQ(u.LastResult()->success_nodes(), 2);
  std::vector<std::string> tags;
  for (const auto& [id, n] : store_.nodes) {
    if (n.subId == 1) tags.push_back(n.config.outbound().tag());
  }
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(store_.nodes.count(10)) << "the other subscription's node stays";
  EXPECT_GE(store_.subs[1].last_success_update, t0_);

  // The provider's error page: the stored nodes stay, the failure is counted.
  const int64_t success = store_.subs[1].last_success_update;
  // The updater reads the subscriptions from the store again in each run, so the new link is used
  // without making another updater.
  store_.subs[1].info.link = web.IpUrl("/status/500");
  ASSERT_TRUE(until_done(all(&u)));
  ASSERT_TRUE(u.LastResult());
  EXPECT_EQ(u.LastResult()->fail(), 1);
  size_t kept = 0;
  // The comparison adds 1 for each row of subscription 1 and 0 for the others.
  for (const auto& [id, n] : store_.nodes) kept += n.subId == 1;
  EXPECT_EQ(kept, 2u);
  EXPECT_EQ(store_.subs[1].last_success_update, success);

  // quarl.so stops its last API server at exit after some of its own statics are gone; a fresh
  // server that has done no work ends cleanly.
  client = std::make_unique<quarl_api::QuarlApiClient>(loop_, o);
  until_done(init(client.get()));
  client.reset();
  loop_.RunUntilIdle();
  std::filesystem::remove_all(dir);
}

// Each case ties the criteria before the one it tests. In the first two the loser has the better
// ping, to show that ping cannot outweigh them. The winner mostly stands second, so returning the
// first candidate unsorted would fail; the last case expects the first because all values are
// equal.
TEST(SubscriptionMerge, TheBestCandidateIsTestedOkRecentFastAndQuick) {
  auto node = [](int64_t id, int64_t ok, int64_t ping_time, int64_t ping, double speed) {
    OutboundHandler h;
    h.id = id;
    h.ok = ok;
    h.pingTestTime = ping_time;
    h.ping = ping;
    h.speed = speed;
    return h;
  };
  const struct {
    const char* name;
    std::vector<OutboundHandler> nodes;
    std::optional<int64_t> best;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"ok before untested", {node(1, 0, 9, 10, 9), node(2, 1, 1, 500, 0)}, 2},
      {"later test first", {node(1, 1, 5, 10, 0), node(2, 1, 6, 900, 0)}, 2},
      {"lower ping", {node(1, 1, 5, 300, 0), node(2, 1, 5, 100, 0)}, 2},
      {"a measured ping beats none", {node(1, 1, 5, 0, 0), node(2, 1, 5, 700, 0)}, 2},
      {"higher speed", {node(1, 1, 5, 100, 1), node(2, 1, 5, 100, 2)}, 2},
      {"equal: the first", {node(1, 1, 5, 100, 2), node(2, 1, 5, 100, 2)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto best = MostLikelyUsable(c.nodes);
    // Compares ids, with no value standing for no candidate, so the empty list goes through the
    // same check as the rest.
    EXPECT_EQ(best ? std::optional<int64_t>(best->id) : std::nullopt, c.best);
  }
}

// The two copies that differ only in mux and UDP-over-TCP must still match, or a user's change to
// either would cost the node its row at the next update.
TEST(SubscriptionMerge, FingerprintsDifferInEachOfTheFiveValues) {
  OutboundHandlerConfig base = Ss("t", "h.example", 443, "pw");
  OutboundHandlerConfig same = base;
  same.set_uot(true);  // not one of the five
  same.set_enable_mux(true);
  EXPECT_EQ(OutboundFingerprint(base), OutboundFingerprint(same));
  std::vector<OutboundHandlerConfig> changed(5, base);
  changed[0].set_tag("t2");
  changed[1].set_address("h2.example");
  changed[2].set_port(444);
  // An empty socket is enough: a message that is present but empty still takes bytes in the
  // transport, while the base has no transport at all.
  changed[3].mutable_transport()->mutable_socket();
  changed[4] = Ss("t", "h.example", 443, "pw2");
  for (const auto& c : changed) EXPECT_NE(OutboundFingerprint(base), OutboundFingerprint(c));
  // Port ranges: one range of equal ends reads like the single port.
  OutboundHandlerConfig ranged = base;
  // With the single port at 0, the "443" in the fingerprint can come only from the range added
  // below.
  ranged.set_port(0);
  auto* r = ranged.add_ports();
  r->set_from(443);
  r->set_to(443);
  EXPECT_EQ(OutboundFingerprint(base), OutboundFingerprint(ranged));
}

}  // namespace
}  // namespace corvane::ui_common
