// 1,000 subscriptions with usage descriptions, all updated at once: "Update" on the subscription
// page (the bloc's update-all event) through the subscription updater and its store over the UI
// database, with an application API that answers every link at once with a new description and
// one node; followed by the tiles of the refreshed list. Beside it, in the same run, the same 1,000
// tiles built from a list already in memory. Prints both times, their ratio and the loop's longest
// stall: the longest single piece of work the loop thread ran. Then, for comparison, the same
// 1,000 subscriptions updated one by one (each tile's own update button), and the bloc's own share.
// Figures only.

#include "ui/app/subscription/subscription_bloc.h"
#include "ui/app/subscription/subscription_page.h"

#include "kivo/proxy/shadowsocks/shadowsocks.pb.h"
#include "ui/common/snowflake_id.h"
#include "ui/corvane/subscription_store.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/quarl_api/api_client_port.h"
#include "ui/runtime/fake_loop.h"
#include "ui/ui_common/auto_subscription_updater.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>

namespace corvane::subscription {
namespace {

using Clock = std::chrono::steady_clock;
using quarl::Result;
using runtime::Task;
namespace dbt = database::testing;
constexpr int kSubs = 1000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Neighbouring numbers give different texts. The fixture stores Description(i) and the API answers
// with Description(i + 1), so subscription 3 goes from the first form to the second and each
// update really changes the row.
const char* Description(int i) {
  switch (i % 3) {
    case 0:
      return "upload=1073741824; download=2147483648; total=107374182400; expire=1893456000";
    case 1:
      return "剩余流量：88.5 GB 到期：2027年3月7日";
    default:
      return "TOT:100GB ↑:1.5GB ↓:10.25GB Expires: 2027-12-31";
  }
}

using runtime::StallTimedLoop;

// Answers every subscription at once with a new description and one node of its own.
class InstantApi final : public quarl_api::ApiClientPort {
 public:
  Task<Result<kivo::api::DecodeResponse>> decode(std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<Result<kivo::api::FetchSubscriptionContentResponse>> fetchSubscriptionContent(
      kivo::api::FetchSubscriptionContentRequest r) override {
    // Counts requests, which the benchmark uses as part of its test for the end of a run.
    ++fetched;
    const std::string& link = r.link();
    // Takes the number after the last slash: ".../sub/17" gives 17, and with it the node "node 17"
    // and the text Description(18). The answer thus depends on the link alone, and a repeated
    // fetch brings the same node and text.
    const int n = std::atoi(link.c_str() + link.rfind('/') + 1);
    kivo::api::FetchSubscriptionContentResponse answer;
    answer.set_description(Description(n + 1));
    kivo::outbound::OutboundHandlerConfig* c = answer.add_handlers();
    c->set_tag("node " + std::to_string(n));
    c->set_address("n" + std::to_string(n) + ".example");
    c->set_port(443);
    kivo::proxy::shadowsocks::ShadowsocksClientConfig ss;
    ss.set_password("pw");
    c->mutable_protocol()->PackFrom(ss);
    co_return answer;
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
  int fetched = 0;
};

// The store, with the time the updater spends waiting on each kind of call.
class TimedStore final : public ui_common::SubscriptionStore {
 public:
  explicit TimedStore(ui_common::SubscriptionStore& inner) : inner_(inner) {}
  Task<Result<std::vector<ui_common::SubscriptionInfo>>> getAllSubs() override {
    const auto t0 = Clock::now();
    auto r = co_await inner_.getAllSubs();
    reads += Clock::now() - t0;
    co_return r;
  }
  Task<Result<std::optional<ui_common::SubscriptionInfo>>> getSubById(int64_t id) override {
    // Passed on without timing, as is newId.
    co_return co_await inner_.getSubById(id);
  }
  Task<Result<void>> setLastUpdate(int64_t id, int64_t ms) override {
    const auto t0 = Clock::now();
    auto r = co_await inner_.setLastUpdate(id, ms);
    writes += Clock::now() - t0;
    co_return r;
  }
  Task<Result<std::vector<database::OutboundHandler>>> nodesOf(int64_t sub_id) override {
    const auto t0 = Clock::now();
    auto r = co_await inner_.nodesOf(sub_id);
    node_reads += Clock::now() - t0;
    co_return r;
  }
  Task<Result<std::map<int64_t, std::vector<database::OutboundHandler>>>> nodesOfSubs(
      std::vector<int64_t> ids) override {
    const auto t0 = Clock::now();
    auto r = co_await inner_.nodesOfSubs(std::move(ids));
    node_reads += Clock::now() - t0;
    co_return r;
  }
  Task<Result<std::vector<database::OutboundHandler>>> usableNodes() override {
    const auto t0 = Clock::now();
    auto r = co_await inner_.usableNodes();
    reads += Clock::now() - t0;
    co_return r;
  }
  Task<Result<void>> applyMerge(int64_t sub_id, ui_common::MergePlan plan, std::string description,
                                int64_t ms) override {
    const auto t0 = Clock::now();
    auto r = co_await inner_.applyMerge(sub_id, std::move(plan), std::move(description), ms);
    writes += Clock::now() - t0;
    co_return r;
  }
  Result<int64_t> newId() override { return inner_.newId(); }
  Task<Result<std::vector<quarl::Error>>> applyWrites(
      std::vector<ui_common::SubscriptionWrite> w) override {
    const auto t0 = Clock::now();
    auto r = co_await inner_.applyWrites(std::move(w));
    writes += Clock::now() - t0;
    co_return r;
  }
  Clock::duration reads{}, node_reads{}, writes{};

 private:
  ui_common::SubscriptionStore& inner_;
};

// Completes at once and stores nothing, which leaves only the bloc's own work to measure. Only the
// single updates are counted.
class InstantUpdates final : public SubscriptionUpdaterPort {
 public:
  Task<Result<void>> updateSub(int64_t) override {
    ++finished;
    co_return Result<void>();
  }
  Task<Result<void>> updateAllSubs() override { co_return Result<void>(); }
  int finished = 0;
};

// Bridges a coroutine to code that drives the loop by hand: `out` stays empty until the task ends,
// so the caller can wait on it. It must outlive the task.
template <class T>
Task<void> Into(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

std::vector<TileModel> Tiles(const std::vector<database::Subscription>& subs,
                             const SubscriptionState& state) {
  // Time and texts are fetched once for the whole list. Both the static and the refreshed tiles
  // come through here, so the ratio compares the same tile work.
  const TimePoint now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  std::vector<TileModel> tiles;
  tiles.reserve(subs.size());
  for (const auto& s : PinnedFirst(subs)) tiles.push_back(BuildTile(s, state, now, en));
  return tiles;
}

// 1,000 subscriptions with descriptions, in a fresh database.
struct Fixture {
  // The body runs once all members exist, so the database can be filled here. A constructor cannot
  // return the outcome, so it is kept in `filled` for the benchmark to check.
  Fixture() : loop(fake) {
    auto fill = [](SQLite::Database& c) {
      // One transaction for all rows; without it each insert would be a commit of its own and slow
      // the setup.
      c.exec("BEGIN");
      SQLite::Statement s(c,
                          "INSERT INTO subscriptions (id, name, link, description, last_update, "
                          "last_success_update) VALUES (?, ?, ?, ?, 1, 1)");
      for (int i = 1; i <= kSubs; ++i) {
        s.bind(1, static_cast<int64_t>(i));
        s.bind(2, "sub " + std::to_string(i));
        s.bind(3, "https://127.0.0.1/sub/" + std::to_string(i));
        s.bind(4, Description(i));
        s.exec();
        // The statement must be reset before it can run again; the next round then binds all four
        // values anew.
        s.reset();
      }
      c.exec("COMMIT");
    };
    filled = dbt::Await(fake, db->Run(fill));
    prefs->setBool("autoUpdate", false);
  }
  Result<std::vector<database::Subscription>> List() {
    std::optional<Result<std::vector<database::Subscription>>> listed;
    // The read is spawned on the timed loop, so its work counts towards the longest stall, while
    // the fake loop beneath it is what gets driven.
    runtime::Spawn(loop, Into(repo.getAllSubs(), &listed));
    fake.RunUntil([&] { return listed.has_value(); });
    return std::move(*listed);
  }

  // The members below refer to those above, so this order is also what makes construction and the
  // reverse order of destruction work.
  runtime::FakeLoop fake;
  StallTimedLoop loop;
  dbt::TempDir dir;
  std::shared_ptr<database::AppDatabase> db =
      std::make_shared<database::AppDatabase>(fake, dir.File("db.sqlite"));
  database_provider::DatabaseProvider provider{fake, db};
  common::SnowflakeId ids{1};
  outbound_repo::OutboundRepo repo{provider, ids};
  DbSubscriptionStore store{provider, repo, ids};
  InstantApi api;
  std::unique_ptr<pref_helper::PreferenceStore> prefs = pref_helper::PreferenceStore::InMemory();
  Result<void> filled;
};

void BM_UpdateAllBesideStaticTiles(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh database for each pass, so none starts from rows that an earlier pass has updated.
    Fixture f;
    if (!f.filled) {
      state.SkipWithError(f.filled.error().Message().c_str());
      // SkipWithError only marks the run; the loop has to be left by hand.
      break;
    }
    auto listed = f.List();
    if (!listed) {
      state.SkipWithError(listed.error().Message().c_str());
      break;
    }
    // Kept for the whole pass: the static tiles are built from it, and the single updates below
    // take their events from it.
    const std::vector<database::Subscription> rows = *listed;

    // The same tiles from the list in memory.
    const auto s0 = Clock::now();
    const std::vector<TileModel> fixed = Tiles(rows, SubscriptionState{});
    const Clock::duration static_time = Clock::now() - s0;
    benchmark::DoNotOptimize(fixed);

    // "Update": every subscription through the updater, then the refreshed tiles.
    TimedStore timed(f.store);
    ui_common::AutoSubscriptionUpdater updater(f.loop, f.api, timed, *f.prefs, nullptr, nullptr);
    // Finishes whatever the setup has queued, so that it does not fall into the measured time.
    f.fake.RunUntilIdle();
    AutoUpdaterPort port(updater);
    SubscriptionBloc bloc(f.loop, SubscriptionBlocDeps{f.repo, port, f.ids, {}});
    // Forgets the stalls of the setup; the figure read below then belongs to the update and the
    // list read after it.
    f.loop.longest = {};
    const auto u0 = Clock::now();
    bloc.Add(UpdateSubscriptionsButtonClickedEvent{});
    // Both conditions are needed. Before the event is handled updatingAll is still false, so that
    // alone would end the wait at once; the last fetch alone comes before its merge is stored.
    f.fake.RunUntil([&] { return f.api.fetched == kSubs && !bloc.State().updatingAll; });
    auto again = f.List();
    const Clock::duration update_time = Clock::now() - u0;
    const Clock::duration all_stall = f.loop.longest;
    // A copy taken now, because the single updates below go through the same store and would add
    // to its sums.
    const TimedStore all_times = timed;
    if (!again) {
      state.SkipWithError(again.error().Message().c_str());
      break;
    }
    const std::vector<TileModel> tiles = Tiles(*again, bloc.State());
    const Clock::duration with_tiles = Clock::now() - u0;
    benchmark::DoNotOptimize(tiles);
    // Rows start with both times at 1, so a value above 1 was written by this run, and equal times
    // mean that the merge was stored along with the run's time.
    const auto ok = std::count_if(again->begin(), again->end(), [](const auto& s) {
      return s.lastSuccessUpdate > 1 && s.lastSuccessUpdate == s.lastUpdate;
    });
    // Without this check a run whose merges failed would still print figures, for less work than
    // they claim.
    if (ok != kSubs) {
      state.SkipWithError("not every subscription was stored as updated");
      break;
    }

    // For comparison: each subscription's own update, all 1,000 asked for at once.
    f.api.fetched = 0;
    f.loop.longest = {};
    const auto o0 = Clock::now();
    for (const auto& r : rows) bloc.Add(UpdateSubscriptionEvent{r});
    f.fake.RunUntil([&] { return f.api.fetched == kSubs && bloc.State().updatingSubs.empty(); });
    const Clock::duration one_by_one = Clock::now() - o0;
    const Clock::duration one_stall = f.loop.longest;
    bloc.Close();

    // The bloc's own share: the same 1,000 updates from an updater that stores nothing.
    InstantUpdates instant;
    SubscriptionBloc quick(f.loop, SubscriptionBlocDeps{f.repo, instant, f.ids, {}});
    const auto q0 = Clock::now();
    for (const auto& r : rows) quick.Add(UpdateSubscriptionEvent{r});
    // Waits for the updater's own count, as no fetch takes place here; the set of running updates
    // must also be empty, so that the bloc's work after each update is included.
    f.fake.RunUntil(
        [&] { return instant.finished == kSubs && quick.State().updatingSubs.empty(); });
    const Clock::duration bloc_time = Clock::now() - q0;
    quick.Close();

    // The tile time is the difference of two readings from the same start. The ratio sets the
    // whole update against the static tiles: 200 ms against 4 ms would print 50.00.
    std::printf(
        "%d subscriptions: \"Update\" (all at once) and tiles rebuilt %.2f ms (tiles %.2f ms of "
        "it); the same tiles from a static list %.2f ms; ratio %.2f; longest loop stall %.3f ms\n",
        kSubs, Ms(with_tiles), Ms(with_tiles - update_time), Ms(static_time),
        Ms(with_tiles) / Ms(static_time), Ms(all_stall));
    // These are sums of waits, so they need not add up to the time printed above.
    std::printf(
        "of it, waiting on the database: %.2f ms for the list and the usable nodes, %.2f ms for "
        "the nodes of the subscriptions, %.2f ms for the writes\n",
        Ms(all_times.reads), Ms(all_times.node_reads), Ms(all_times.writes));
    std::printf("the same as %d single updates: %.2f ms; longest loop stall %.3f ms\n", kSubs,
                Ms(one_by_one), Ms(one_stall));
    std::printf("the bloc alone (updater storing nothing): %.2f ms for %d updates\n", Ms(bloc_time),
                kSubs);
    state.counters["update_ms"] = Ms(with_tiles);
    state.counters["static_ms"] = Ms(static_time);
    state.counters["stall_ms"] = Ms(all_stall);
    state.counters["singles_ms"] = Ms(one_by_one);
    state.counters["bloc_ms"] = Ms(bloc_time);
  }
}
// A single pass, because each one fills a database and prints its own lines. The time the library
// reports covers the setup as well, so the counters hold the figures measured by hand.
BENCHMARK(BM_UpdateAllBesideStaticTiles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::subscription
