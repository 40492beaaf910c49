// The UI database against the sqlite3 shell on the same work: 10,000 nodes and 100,000 geo_domains
// rows, each set inserted in one transaction, then one node written while a watched read of every
// node is open, until its new rows reach the loop. The shell runs the same inserts from a script.
// Prints both times, their ratio and the loop's longest stall (the longest single piece of work
// the loop thread ran). Figures only; nothing here fails on time.
#include "ui/data/database/outbound_handler.h"
#include "ui/data/database/testing.h"

#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>

namespace corvane::database {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNodes = 10000;
constexpr int kDomains = 100000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

kivo::outbound::HandlerConfig NodeConfig(int i) {
  kivo::outbound::HandlerConfig h;
  auto* o = h.mutable_outbound();
  o->set_tag("node " + std::to_string(i));
  o->set_address("server" + std::to_string(i) + ".example.net");
  o->set_port(443);
  o->mutable_protocol()->set_type_url("type.googleapis.com/kivo.proxy.vmess.VmessClientConfig");
  o->mutable_protocol()->set_value(std::string(40, 'v'));
  o->mutable_transport()->mutable_tls()->set_server_name("sni.example.net");
  return h;
}

kivo::common::geo::Domain DomainOf(int i) {
  kivo::common::geo::Domain d;
  d.set_type(kivo::common::geo::Domain::RootDomain);
  d.set_value("d" + std::to_string(i) + ".example.org");
  return d;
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

// The shell's time for the same inserts from a script, on a fresh file of the same schema.
double ShellMs(const testing::TempDir& dir, const std::string& schema_file) {
  const std::string script = dir.File("inserts.sql");
  {
    std::ofstream out(script);
    out << "PRAGMA journal_mode = WAL;\nPRAGMA foreign_keys = ON;\nBEGIN IMMEDIATE;\n";
    for (int i = 0; i < kNodes; ++i) {
      out << "INSERT INTO outbound_handlers (updated_at, id, selected, country_code, sni, "
             "server_ip, config) VALUES ('2026-12-18T09:07:31.123 +08:00', "
          << i + 1 << ", 0, '', 'sni.example.net', '', x'" << Hex(NodeConfig(i).SerializeAsString())
          << "');\n";
    }
    out << "COMMIT;\nBEGIN IMMEDIATE;\n";
    for (int i = 0; i < kDomains; ++i) {
      out << "INSERT INTO geo_domains (geo_domain, domain_set_name) VALUES (x'"
          << Hex(DomainOf(i).SerializeAsString()) << "', 'Fallback');\n";
    }
    out << "COMMIT;\n";
  }
  const auto start = Clock::now();
  const std::string out = testing::Sqlite3(schema_file, "< '" + script + "'");
  const auto took = Clock::now() - start;
  if (out.find("Error") != std::string::npos) std::printf("shell: %s\n", out.c_str());
  return Ms(took);
}

void BM_NodesAndDomains(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir dir;
    runtime::FakeLoop loop;
    const std::string path = dir.File("quarl_database.sqlite");
    Clock::duration longest{};
    auto db = std::make_unique<AppDatabase>(loop, path);
    auto probe = [](SQLite::Database& c) { return c.execAndGet("SELECT 1").getInt(); };
    if (!testing::Await(loop, db->Run(probe))) state.SkipWithError("opening failed");

    // The peer starts from a copy of the freshly opened file.
    db.reset();
    const std::string peer_file = dir.File("peer.sqlite");
    std::filesystem::copy_file(path, peer_file);
    db = std::make_unique<AppDatabase>(loop, path);

    const auto start = Clock::now();
    auto nodes = [](SQLite::Database& c) -> quarl::Result<void> {
      for (int i = 0; i < kNodes; ++i) {
        OutboundHandlersCompanion n;
        n.id = i + 1;
        n.sni = std::string("sni.example.net");
        n.config = NodeConfig(i);
        auto r = InsertCompanion(c, n);
        if (!r) return quarl::Err(r.error());
      }
      return {};
    };
    if (!testing::Await(loop, db->Transaction(nodes))) state.SkipWithError("nodes failed");
    auto domains = [](SQLite::Database& c) -> quarl::Result<void> {
      for (int i = 0; i < kDomains; ++i) {
        auto r = InsertCompanion(c, GeoDomainsCompanion::insert(DomainOf(i), "Fallback"));
        if (!r) return quarl::Err(r.error());
      }
      return {};
    };
    if (!testing::Await(loop, db->Transaction(domains))) state.SkipWithError("domains failed");
    const auto inserted = Clock::now();

    // A watched read of every node, then one write and the read again.
    int deliveries = 0;
    size_t rows = 0;
    auto read_all = [](SQLite::Database& c) {
      std::vector<OutboundHandler> out;
      SQLite::Statement q(c, "SELECT * FROM outbound_handlers");
      while (q.executeStep()) {
        auto h = OutboundHandler::map(q);
        if (h) out.push_back(std::move(*h));
      }
      return out;
    };
    std::function<void(Result<std::vector<OutboundHandler>>)> on_rows =
        [&](Result<std::vector<OutboundHandler>> r) {
          const auto t0 = Clock::now();
          ++deliveries;
          // What a list view does with new rows: read the texts it shows.
          size_t chars = 0;
          if (r) {
            for (const OutboundHandler& h : *r)
              chars += h.name().size() + h.displayAddress().size();
            rows = r->size();
          }
          benchmark::DoNotOptimize(chars);
          longest = std::max(longest, Clock::now() - t0);
        };
    WatchHandle watch = db->Watch<std::vector<OutboundHandler>>(
        {"outbound_handlers"},
        std::function<std::vector<OutboundHandler>(SQLite::Database&)>(read_all), on_rows);
    loop.RunUntil([&] { return deliveries == 1; });
    const auto write_start = Clock::now();
    auto one = [](SQLite::Database& c) {
      c.exec("UPDATE outbound_handlers SET ping = 5 WHERE id = 1");
    };
    testing::Await(loop, db->Transaction(one));
    loop.RunUntil([&] { return deliveries == 2; });
    const auto rerun = Clock::now() - write_start;
    db.reset();

    const double ours = Ms(inserted - start);
    const double shell = ShellMs(dir, peer_file);
    std::printf(
        "inserts: %d nodes + %d geo_domains in two transactions: %.0f ms; sqlite3 shell, same "
        "inserts from a script: %.0f ms; ratio %.2f\n"
        "watched read of %zu nodes after one write: %.1f ms; longest loop stall: %.2f ms\n",
        kNodes, kDomains, ours, shell, ours / shell, rows, Ms(rerun), Ms(longest));
    state.counters["ours_ms"] = ours;
    state.counters["shell_ms"] = shell;
    state.counters["ratio"] = ours / shell;
    state.counters["rerun_ms"] = Ms(rerun);
    state.counters["stall_ms"] = Ms(longest);
  }
}
BENCHMARK(BM_NodesAndDomains)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::database
