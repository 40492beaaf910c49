// The node repository against the sqlite3 shell: 10,000 nodes inserted into a new group with their
// memberships in one transaction (ids made, rows returned and queued for a recording sync port),
// then a watched list of the 10 nodes of lowest ping after one write. The shell runs the same
// inserts from a script on a copy of the freshly opened file. Prints both times, their ratio and
// the loop's longest stall: the longest single piece of work the loop thread ran, the insert's
// completion with its 10,000 nodes and every delivery included. Figures only.
#include "ui/app/outbound/outbound_repo/outbound_repo.h"

#include "ui/data/database/testing.h"
#include "ui/runtime/fake_loop.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace corvane::outbound_repo {
namespace {

using Clock = std::chrono::steady_clock;
namespace testing = database::testing;
constexpr int kNodes = 10000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

kivo::outbound::HandlerConfig NodeConfig(int i) {
  kivo::outbound::HandlerConfig h;
  auto* o = h.mutable_outbound();
  o->set_tag("node " + std::to_string(i));
  o->set_address("server" + std::to_string(i) + ".example.net");
  o->set_port(443);
  o->mutable_protocol()->set_type_url("type.googleapis.com/kivo.proxy.vmess.VmessClientConfig");
  o->mutable_protocol()->set_value(std::string(40, 'v'));
  return h;
}

std::string Hex(const std::string& bytes) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

using runtime::StallTimedLoop;

// Awaits `awaitable` in a task of the timed loop, so that its resumptions are timed too.
template <class A>
auto Await(StallTimedLoop& timed, runtime::FakeLoop& fake, A awaitable) {
  using R = decltype(std::declval<A&>().await_resume());
  std::optional<R> out;
  runtime::Spawn(timed, testing::Collect<R>(std::move(awaitable), &out));
  if (!fake.RunUntil([&] { return out.has_value(); })) std::abort();
  return std::move(*out);
}

class CountingSync : public database::SyncService {
 public:
  bool enabled() const override { return true; }
  void sqlOperation(database::SqlOperation op) override { rows += op.rows.size(); }
  size_t rows = 0;
};

// CPU time (user and system) of this process's threads, or of its ended children, in ms. On a
// loaded machine wall time mostly measures the wait for a core; CPU time compares the work.
double CpuMs(int who) {
  rusage u{};
  getrusage(who, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Wall and CPU time of the shell's run.
struct ShellTimes {
  double wall_ms, cpu_ms;
};

ShellTimes ShellMs(const testing::TempDir& dir, const std::string& file) {
  const std::string script = dir.File("inserts.sql");
  {
    std::ofstream out(script);
    out << "PRAGMA journal_mode = WAL;\nPRAGMA foreign_keys = ON;\nBEGIN IMMEDIATE;\n"
           "INSERT INTO outbound_handler_groups (name) VALUES ('bench') RETURNING *;\n";
    for (int i = 0; i < kNodes; ++i) {
      out << "INSERT INTO outbound_handlers (updated_at, id, selected, country_code, sni, "
             "server_ip, config) VALUES ('2026-12-18T09:07:31.123 +08:00', "
          << i + 1 << ", 0, '', '', '', x'" << Hex(NodeConfig(i).SerializeAsString())
          << "') RETURNING *;\nINSERT INTO outbound_handler_group_relations VALUES ('bench', "
          << i + 1 << ") RETURNING *;\n";
    }
    out << "COMMIT;\n";
  }
  const double cpu0 = CpuMs(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  const std::string out = testing::Sqlite3(file, "< '" + script + "' > /dev/null");
  const auto took = Clock::now() - start;
  if (!out.empty()) std::printf("shell: %s\n", out.c_str());
  return {Ms(took), CpuMs(RUSAGE_CHILDREN) - cpu0};
}

void BM_InsertHandlersWithGroup(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir dir;
    runtime::FakeLoop fake;
    StallTimedLoop timed(fake);
    const std::string path = dir.File("quarl_database.sqlite");
    auto db = std::make_shared<database::AppDatabase>(timed, path);
    auto probe = [](SQLite::Database& c) { return c.execAndGet("SELECT 1").getInt(); };
    if (!testing::Await(fake, db->Run(probe))) state.SkipWithError("opening failed");
    db.reset();
    const std::string peer_file = dir.File("peer.sqlite");
    std::filesystem::copy_file(path, peer_file);
    db = std::make_shared<database::AppDatabase>(timed, path);
    auto sync = std::make_shared<CountingSync>();
    db->SetSyncService(sync);
    database_provider::DatabaseProvider provider(timed, db);
    common::SnowflakeId ids(1);
    OutboundRepo repo(provider, ids);

    std::vector<kivo::outbound::HandlerConfig> configs;
    for (int i = 0; i < kNodes; ++i) configs.push_back(NodeConfig(i));
    timed.longest = {};
    const double cpu0 = CpuMs(RUSAGE_SELF);
    const auto start = Clock::now();
    auto nodes = Await(timed, fake, repo.insertHandlersWithGroup(std::move(configs), "bench"));
    const auto inserted = Clock::now();
    const double ours_cpu = CpuMs(RUSAGE_SELF) - cpu0;
    if (!nodes) state.SkipWithError("insert failed");

    int deliveries = 0;
    size_t rows = 0;
    HandlerFilter filter;
    filter.orderByPingAsc = true;
    filter.limit = 10;
    auto handle = repo.getHandlersStream(filter, [&](Result<std::vector<OutboundHandler>> r) {
      ++deliveries;
      size_t chars = 0;
      if (r) {
        for (const OutboundHandler& h : *r) chars += h.name().size() + h.displayAddress().size();
        rows = r->size();
      }
      benchmark::DoNotOptimize(chars);
    });
    fake.RunUntil([&] { return deliveries == 1; });
    const auto write_start = Clock::now();
    HandlerUpdate ping;
    ping.ping = 5;
    Await(timed, fake, repo.updateHandler((*nodes)[7].id, ping));
    fake.RunUntil([&] { return deliveries == 2; });
    const auto rerun = Clock::now() - write_start;
    handle.Cancel();
    db.reset();
    provider.SetDatabase(nullptr);

    const double ours = Ms(inserted - start);
    const ShellTimes shell = ShellMs(dir, peer_file);
    std::printf(
        "insertHandlersWithGroup: %d nodes + memberships in one transaction, %zu rows queued: "
        "%.0f ms (CPU %.0f ms); sqlite3 shell, same inserts: %.0f ms (CPU %.0f ms); ratio %.2f "
        "(CPU %.2f)\n"
        "watched getHandlersStream (limit 10, by ping) after one write: %zu rows, %.1f ms; "
        "longest loop stall: %.3f ms\n",
        kNodes, sync->rows, ours, ours_cpu, shell.wall_ms, shell.cpu_ms, ours / shell.wall_ms,
        ours_cpu / shell.cpu_ms, rows, Ms(rerun), Ms(timed.longest));
    state.counters["ours_ms"] = ours;
    state.counters["shell_ms"] = shell.wall_ms;
    state.counters["ratio"] = ours / shell.wall_ms;
    state.counters["cpu_ratio"] = ours_cpu / shell.cpu_ms;
    state.counters["stall_ms"] = Ms(timed.longest);
  }
}
BENCHMARK(BM_InsertHandlersWithGroup)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::outbound_repo
