// A selector's filter over 10,000 node rows selected again after every keystroke of a typed sub
// string, with no debounce: each keystroke is one filter update, and the selection that follows it
// reads every row and matches its name. Beside it in the same run, the same filter as a plain loop
// over the same rows. Both sources the core reads rows from are measured: the in-memory store and
// the user interface's database file. Prints the times, their ratio and the longest single
// selection, which is how long one keystroke holds the thread that selects. Figures only; nothing
// here fails on time.
//
// Run with KIVO_CLEAN_DB naming the clean database file the build makes
// (build/runner/assets/clean.db).

#include <benchmark/benchmark.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/quarlsqlite/database.h"
#include "app/router/selector/dbfilter/dbfilter.h"

namespace quarl::dbfilter {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNodes = 10000;
// What the user types into the sub string, one keystroke at a time.
constexpr std::string_view kTyped = "HK 08 premium";
// The filter reads the rows in pages of this many, as the selection does.
constexpr int64_t kPage = 100;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long PeakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Names as subscriptions write them: a region, a number and a tier.
std::vector<OutboundHandler> Rows() {
  static const char* regions[] = {"HK", "JP", "SG", "US", "DE", "UK", "TW", "KR"};
  static const char* tiers[] = {"premium", "standard", "lite"};
  std::vector<OutboundHandler> rows;
  for (int i = 0; i < kNodes; ++i) {
    OutboundHandler r;
    r.ID = 1000 + i;
    r.CountryCode = regions[i % 8];
    kivo::outbound::HandlerConfig config;
    auto* out = config.mutable_outbound();
    char name[64];
    std::snprintf(name, sizeof name, "%s %02d %s %d", regions[i % 8], i % 100, tiers[i % 3], i);
    out->set_tag(name);
    out->set_address("192.0.2." + std::to_string(i % 250 + 1));
    out->set_port(static_cast<uint32_t>(10000 + i % 50000));
    r.Config = config.SerializeAsString();
    rows.push_back(std::move(r));
  }
  return rows;
}

// The filter as the editor leaves it after each keystroke: one sub string, the text so far.
std::vector<FilterConfig> Keystrokes() {
  std::vector<FilterConfig> out;
  for (size_t n = 1; n <= kTyped.size(); ++n) {
    FilterConfig f;
    f.add_sub_strings(std::string(kTyped.substr(0, n)));
    out.push_back(std::move(f));
  }
  return out;
}

struct Run {
  double total_ms = 0;
  double longest_ms = 0;
  size_t last_count = 0;
};

template <class Fn>
Run Type(const std::vector<FilterConfig>& keys, Fn&& select) {
  Run run;
  for (const auto& f : keys) {
    const auto start = Clock::now();
    run.last_count = select(f);
    const double took = Ms(Clock::now() - start);
    run.total_ms += took;
    run.longest_ms = std::max(run.longest_ms, took);
  }
  return run;
}

// The plain loop: every row's name against the sub string, the matches kept by id.
size_t PlainLoop(const std::vector<OutboundHandler>& rows, const FilterConfig& f) {
  std::map<int64_t, OutboundHandler> kept;
  const std::string& s = f.sub_strings(0);
  for (const auto& r : rows) {
    if (r.GetTag().find(s) != std::string::npos) kept.insert_or_assign(r.ID, r);
  }
  return kept.size();
}

// Where the difference goes: the rows read in pages (each page skipping the rows before it) against
// one read of them all, with no matching.
void ReadingAlone(Db& db) {
  const auto keys = Keystrokes();
  const Run paged = Type(keys, [&](const FilterConfig&) {
    size_t n = 0;
    for (int64_t page = 0;; ++page) {
      auto rows = db.GetBatchedHandlers(kPage, kPage * page);
      if (!rows) break;
      n += rows->size();
      if (static_cast<int64_t>(rows->size()) < kPage) break;
    }
    return n;
  });
  const Run whole = Type(keys, [&](const FilterConfig&) {
    auto rows = db.GetAllHandlers();
    return rows ? rows->size() : 0;
  });
  std::printf("  reading alone: in pages of %lld %.2f ms, in one read %.2f ms\n",
              static_cast<long long>(kPage), paged.total_ms, whole.total_ms);
}

void Report(const char* source, const Run& filter, const Run& loop) {
  std::printf(
      "%s: %zu keystrokes over %d nodes, %zu matching at the end\n"
      "  selector filter: %.2f ms (%.3f ms a keystroke), longest keystroke %.3f ms\n"
      "  plain loop:      %.2f ms (%.3f ms a keystroke), longest keystroke %.3f ms\n"
      "  ratio %.2f\n",
      source, kTyped.size(), kNodes, filter.last_count, filter.total_ms,
      filter.total_ms / kTyped.size(), filter.longest_ms, loop.total_ms,
      loop.total_ms / kTyped.size(), loop.longest_ms, filter.total_ms / loop.total_ms);
}

void BM_FilterPerKeystrokeInMemory(benchmark::State& state) {
  const std::vector<OutboundHandler> rows = Rows();
  HandlerStore store;
  store.Set(rows, {});
  const auto keys = Keystrokes();
  for (auto _ : state) {
    const Run filter = Type(keys, [&](const FilterConfig& f) {
      auto selected = dbFilter::SelectRows(store, f);
      return selected ? selected->size() : 0;
    });
    // The loop reads the rows the way the filter does, then matches them.
    const Run loop = Type(keys, [&](const FilterConfig& f) {
      auto all = store.GetAllHandlers();
      return all ? PlainLoop(*all, f) : 0;
    });
    const Run held = Type(keys, [&](const FilterConfig& f) { return PlainLoop(rows, f); });
    Report("in-memory store", filter, loop);
    std::printf("  plain loop over rows already held: %.2f ms, ratio %.2f\n", held.total_ms,
                filter.total_ms / held.total_ms);
    ReadingAlone(store);
    state.counters["filter_ms"] = filter.total_ms;
    state.counters["loop_ms"] = loop.total_ms;
    state.counters["ratio"] = filter.total_ms / loop.total_ms;
    state.counters["longest_ms"] = filter.longest_ms;
  }
}
BENCHMARK(BM_FilterPerKeystrokeInMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FilterPerKeystrokeDatabaseFile(benchmark::State& state) {
  const char* clean = std::getenv("KIVO_CLEAN_DB");
  if (clean == nullptr || !std::filesystem::exists(clean)) {
    state.SkipWithError("KIVO_CLEAN_DB names no clean database file");
    return;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kivo_filter_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "app.db").string();
  std::filesystem::copy_file(clean, path);
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE, 5000);
    SQLite::Transaction tx(db);
    SQLite::Statement q(db,
                        "INSERT INTO outbound_handlers (id, selected, country_code, ok, speed, "
                        "speed_test_time, ping, ping_test_time, sub_id, config, sni, server_ip, "
                        "support6, support6_test_time) VALUES (?,0,?,0,0,0,0,0,NULL,?,'','',0,0)");
    for (const auto& r : Rows()) {
      q.bind(1, r.ID);
      q.bind(2, r.CountryCode);
      q.bind(3, r.Config.data(), static_cast<int>(r.Config.size()));
      q.exec();
      q.reset();
    }
    tx.commit();
  }
  auto opened = quarlsqlite::OpenSharedFile(path);
  if (!opened) {
    state.SkipWithError(opened.error().Message().c_str());
    return;
  }
  quarlsqlite::Database& db = **opened;
  const auto keys = Keystrokes();
  for (auto _ : state) {
    const Run filter = Type(keys, [&](const FilterConfig& f) {
      auto selected = dbFilter::SelectRows(db, f);
      return selected ? selected->size() : 0;
    });
    const Run loop = Type(keys, [&](const FilterConfig& f) {
      auto all = db.GetAllHandlers();
      return all ? PlainLoop(*all, f) : 0;
    });
    Report("database file", filter, loop);
    ReadingAlone(db);
    std::printf("peak memory: %ld KiB\n", PeakKb());
    state.counters["filter_ms"] = filter.total_ms;
    state.counters["loop_ms"] = loop.total_ms;
    state.counters["ratio"] = filter.total_ms / loop.total_ms;
    state.counters["longest_ms"] = filter.longest_ms;
  }
  (void)(*opened)->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FilterPerKeystrokeDatabaseFile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarl::dbfilter
