// The background integrity check of the UI database against the sqlite3 shell's own
// "PRAGMA quick_check" of the same file, in the same run: 10,000 nodes and 100,000 geo_domains
// rows. The check runs off the loop, on the blocking pool, while the loop (a real GLib loop here)
// keeps a 1 ms heartbeat; the longest gap between two beats, less the period, is the loop's
// longest stall. Prints both times, their ratio and the stall. Figures only.
#include "ui/corvane/init_database.h"

#include "ui/data/database/testing.h"
#include "ui/runtime/glib_loop.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNodes = 10000;
constexpr int kDomains = 100000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_BackgroundQuickCheck(benchmark::State& state) {
  for (auto _ : state) {
    database::testing::TempDir dir;
    const std::string path = dir.File("quarl_database.sqlite");
    {
      runtime::FakeLoop fake;
      database::AppDatabase db(fake, path);
      auto probe = [](SQLite::Database& c) { return c.execAndGet("SELECT 1").getInt(); };
      if (!database::testing::Await(fake, db.Run(probe))) state.SkipWithError("no database");
    }
    const std::string filled = database::testing::Sqlite3(
        path, "\"WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                  std::to_string(kNodes) +
                  ") INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, "
                  "config) SELECT i, 0, 'US', 'sni.example.net', '10.0.0.1', randomblob(160) "
                  "FROM k; WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE "
                  "i < " +
                  std::to_string(kDomains) +
                  ") INSERT INTO geo_domains (geo_domain, domain_set_name) SELECT "
                  "CAST('d' || i || '.example.org' AS BLOB), 'Fallback' FROM k;\"");
    if (!filled.empty()) state.SkipWithError(filled.c_str());

    runtime::GlibLoop loop;
    runtime::BlockingPool pool(1, "check");
    Clock::duration longest{};
    Clock::time_point last = Clock::now();
    runtime::Timer beat = loop.Every(std::chrono::milliseconds(1), [&] {
      const auto now = Clock::now();
      longest = std::max(longest, now - last);
      last = now;
    });
    std::optional<std::optional<std::string>> found;
    const auto start = Clock::now();
    runtime::Spawn(loop, database::testing::Collect<std::optional<std::string>>(
                             CheckDatabaseInBackground(pool, path), &found));
    while (!found) g_main_context_iteration(loop.Context(), TRUE);
    const auto ours = Clock::now() - start;
    beat.Cancel();

    const auto shell_start = Clock::now();
    const std::string shell = database::testing::Sqlite3(path, "'PRAGMA quick_check'");
    const auto theirs = Clock::now() - shell_start;
    if (found->has_value() || shell != "ok\n") state.SkipWithError("the file is not healthy");

    const double stall = std::max(0.0, Ms(longest) - 1.0);
    std::printf(
        "quick_check of %d nodes + %d geo_domains: background check %.1f ms; sqlite3 shell "
        "'PRAGMA quick_check' %.1f ms; ratio %.2f; longest loop stall %.2f ms\n",
        kNodes, kDomains, Ms(ours), Ms(theirs), Ms(ours) / Ms(theirs), stall);
    state.counters["ours_ms"] = Ms(ours);
    state.counters["shell_ms"] = Ms(theirs);
    state.counters["ratio"] = Ms(ours) / Ms(theirs);
    state.counters["stall_ms"] = stall;
  }
}
BENCHMARK(BM_BackgroundQuickCheck)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
