// 1,000 subscriptions with usage descriptions, all updated at once through the subscription bloc
// from a fake updater that stores a new description and update time for each (one database job
// each, as the real one does), followed by the tiles of the refreshed list; beside it, in the same
// run, the same 1,000 tiles built from a list already in memory. Prints both times, their ratio
// and the loop's longest stall: the longest single piece of work the loop thread ran. Figures
// only.

#include "ui/app/subscription/subscription_bloc.h"
#include "ui/app/subscription/subscription_page.h"

#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

namespace corvane::subscription {
namespace {

using Clock = std::chrono::steady_clock;
namespace dbt = database::testing;
constexpr int kSubs = 1000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Cycles through the three forms that SubscriptionData::parse tells apart: the upload/download
// header for 3, 6, 9, the Chinese text for 1, 4, 7 and the TOT panel line for 2, 5, 8.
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

// Forwards to a FakeLoop and times every posted piece of work as the loop runs it.
class StallTimedLoop final : public runtime::Loop {
 public:
  explicit StallTimedLoop(runtime::FakeLoop& inner) : inner_(inner) {}
  void Post(std::function<void()> fn) override {
    // The wrapper holds `this`, so this loop must outlive whatever it has posted. Work that posts
    // more work is measured as separate pieces, one for each wrapper the inner loop runs.
    inner_.Post([this, fn = std::move(fn)] {
      const auto t0 = Clock::now();
      fn();
      longest = std::max(longest, Clock::now() - t0);
    });
  }
  runtime::Timer After(runtime::Duration d, std::function<void()> fn) override {
    return inner_.After(d, std::move(fn));
  }
  runtime::Timer Every(runtime::Duration period, std::function<void()> fn) override {
    return inner_.Every(period, std::move(fn));
  }
  runtime::TimePoint Now() const override { return inner_.Now(); }
  bool OnLoopThread() const override { return inner_.OnLoopThread(); }
  Clock::duration longest{};

 private:
  runtime::FakeLoop& inner_;
};

// Stores what a finished download stores: a new description and both update times.
class StoringUpdates final : public SubscriptionUpdaterPort {
 public:
  explicit StoringUpdates(database::AppDatabase& db) : db_(db) {}
  runtime::Task<quarl::Result<void>> updateSub(int64_t id) override {
    auto store = [id](SQLite::Database& c) {
      SQLite::Statement s(c,
                          "UPDATE subscriptions SET description = ?, last_update = 2, "
                          "last_success_update = 2 WHERE id = ?");
      // The stored text differs from the one filled in: row 4 started with Description(4), the
      // Chinese form, and gets Description(4 % 3 + 1) = Description(2), the panel form; row 3 goes
      // from the header to Description(1), the Chinese form.
      s.bind(1, Description(static_cast<int>(id % 3) + 1));
      s.bind(2, static_cast<int64_t>(id));
      s.exec();
    };
    auto done = co_await db_.Run(store);
    // Counted before the result is looked at, so a refused job still lets the benchmark's wait
    // end.
    ++finished;
    if (!done) co_return quarl::Err(done.error());
    co_return quarl::Result<void>();
  }
  runtime::Task<quarl::Result<void>> updateAllSubs() override { co_return quarl::Result<void>(); }
  int finished = 0;

 private:
  database::AppDatabase& db_;
};

// Never suspends and touches no database, which leaves only the bloc's events, state copies and
// emits to be timed.
class InstantUpdates final : public SubscriptionUpdaterPort {
 public:
  runtime::Task<quarl::Result<void>> updateSub(int64_t) override {
    ++finished;
    co_return quarl::Result<void>();
  }
  runtime::Task<quarl::Result<void>> updateAllSubs() override { co_return quarl::Result<void>(); }
  int finished = 0;
};

// Turns a task's result into something the benchmark can wait for: the optional stays empty until
// the task has ended. `out` must outlive the spawned task, while the task itself is a parameter
// and so lives in this coroutine's frame.
template <class T>
runtime::Task<void> Into(runtime::Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

std::vector<TileModel> Tiles(const std::vector<database::Subscription>& subs,
                             const SubscriptionState& state) {
  // Taken once, so all tiles of a list are built against the same instant.
  const TimePoint now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto& en = l10n::AppLocalizations::Of(l10n::Language::en);
  std::vector<TileModel> tiles;
  tiles.reserve(subs.size());
  for (const auto& s : PinnedFirst(subs)) tiles.push_back(BuildTile(s, state, now, en));
  return tiles;
}

void BM_UpdateAllBesideStaticTiles(benchmark::State& state) {
  for (auto _ : state) {
    runtime::FakeLoop fake;
    StallTimedLoop loop(fake);
    dbt::TempDir dir;
    auto db = std::make_shared<database::AppDatabase>(fake, dir.File("db.sqlite"));
    database_provider::DatabaseProvider provider(fake, db);
    common::SnowflakeId ids(1);
    outbound_repo::OutboundRepo repo(provider, ids);
    auto fill = [](SQLite::Database& c) {
      // One transaction for the whole fill; otherwise SQLite would commit each of the 1,000
      // inserts by itself.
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
        // A statement that has run must be reset before it can take the next row's values.
        s.reset();
      }
      c.exec("COMMIT");
    };
    // SkipWithError only records the failure; leaving the loop is up to this code, hence the
    // break.
    if (auto filled = dbt::Await(fake, db->Run(fill)); !filled) {
      state.SkipWithError(filled.error().Message().c_str());
      break;
    }
    // Two layers: the optional says whether the answer has arrived, the Result inside it whether
    // the query worked.
    std::optional<quarl::Result<std::vector<database::Subscription>>> listed;
    runtime::Spawn(loop, Into(repo.getAllSubs(), &listed));
    fake.RunUntil([&] { return listed.has_value(); });
    if (!*listed) {
      state.SkipWithError(listed->error().Message().c_str());
      break;
    }
    const std::vector<database::Subscription> rows = listed->value();

    // The same tiles from the list in memory.
    const auto s0 = Clock::now();
    const std::vector<TileModel> fixed = Tiles(rows, SubscriptionState{});
    const Clock::duration static_time = Clock::now() - s0;
    benchmark::DoNotOptimize(fixed);

    StoringUpdates updates(*db);
    SubscriptionBloc bloc(loop, SubscriptionBlocDeps{repo, updates, ids, {}});
    // Forgets the stalls of the first listing, which ran on the same timed loop.
    loop.longest = {};
    const auto u0 = Clock::now();
    for (const auto& r : rows) bloc.Add(UpdateSubscriptionEvent{r});
    // Both halves are needed. `updatingSubs` is also empty before the first event is handled, and
    // the last `finished` is counted before the bloc has unmarked that id.
    fake.RunUntil([&] { return updates.finished == kSubs && bloc.State().updatingSubs.empty(); });
    std::optional<quarl::Result<std::vector<database::Subscription>>> again;
    runtime::Spawn(loop, Into(repo.getAllSubs(), &again));
    fake.RunUntil([&] { return again.has_value(); });
    const std::vector<TileModel> tiles = Tiles(again->value(), bloc.State());
    const Clock::duration update_time = Clock::now() - u0;
    benchmark::DoNotOptimize(tiles);
    bloc.Close();

    // The bloc's own share: the same 1,000 updates from an updater that stores nothing.
    InstantUpdates instant;
    // Update events go to the updater alone and not to the repo, so the rows stay as the previous
    // round left them.
    SubscriptionBloc quick(loop, SubscriptionBlocDeps{repo, instant, ids, {}});
    const auto q0 = Clock::now();
    for (const auto& r : rows) quick.Add(UpdateSubscriptionEvent{r});
    fake.RunUntil([&] { return instant.finished == kSubs && quick.State().updatingSubs.empty(); });
    const Clock::duration bloc_time = Clock::now() - q0;
    quick.Close();
    std::printf("the bloc alone (updater storing nothing): %.2f ms for %d updates\n", Ms(bloc_time),
                kSubs);
    state.counters["bloc_ms"] = Ms(bloc_time);

    std::printf(
        "%d subscriptions: updated at once and tiles rebuilt %.2f ms; the same tiles from a "
        "static list %.2f ms; ratio %.2f; longest loop stall %.3f ms\n",
        kSubs, Ms(update_time), Ms(static_time), Ms(update_time) / Ms(static_time),
        Ms(loop.longest));
    state.counters["update_ms"] = Ms(update_time);
    state.counters["static_ms"] = Ms(static_time);
    state.counters["stall_ms"] = Ms(loop.longest);
  }
}
// The body takes its own times, so the results are in the counters; the library's own figure also
// includes creating and filling the database.
BENCHMARK(BM_UpdateAllBesideStaticTiles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::subscription
