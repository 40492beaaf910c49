// A 5,000-node subscription update on a copy of the user interface's database file: the whole
// update (decode and store, through a downloader that answers at once) and its write transaction,
// first inserting every node, then rewriting every node in place. Beside it, the sqlite3 program
// inserting the same 5,000 rows in one transaction into the same file, measured in the same run;
// the ratio of the write transactions is printed. KIVO_CLEAN_DB names the clean database file.
#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/quarlsqlite/database.h"
#include "app/subscription/subscription.h"
#include "app/util/decode/decode.h"
#include "kivo/outbound/outbound.pb.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kNodes = 5000;

std::string Body(const std::string& password) {
  std::string out;
  for (int i = 0; i < kNodes; ++i) {
    out += "trojan://" + password + "@n" + std::to_string(i) +
           ".example.com:443?security=tls&sni=n" + std::to_string(i) + ".example.com#node-" +
           std::to_string(i) + "\n";
  }
  return out;
}

class Provider final : public quarl::downloader::Interface {
 public:
  std::string body;
  boost::asio::awaitable<quarl::Result<quarl::downloader::Response>> Download(
      quarl::Context, std::string, quarl::downloader::Headers) override {
    quarl::downloader::Response r;
    r.status = 200;
    r.body = body;
    r.headers = {{"subscription-userinfo", "upload=1; total=2"}};
    co_return r;
  }
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Hex(const std::string& bytes) {
  static const char* k = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

void BM_Update5000(benchmark::State& state) {
  const char* clean = std::getenv("KIVO_CLEAN_DB");
  if (!clean) {
    state.SkipWithError("KIVO_CLEAN_DB names no clean database");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("kivo_sub_bench_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "app.db").string();
  fs::copy_file(clean, path);
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    db.exec(
        "INSERT INTO subscriptions (id, name, link, last_update, last_success_update) VALUES "
        "(1, 'bench', 'https://p.test/s', 0, 0)");
  }
  auto store = *quarl::quarlsqlite::OpenSharedFile(path);

  // The write transaction alone, on configurations decoded beforehand.
  auto txn = [&](const std::string& body) {
    auto decoded = quarl::util::Decode(body, {});
    quarl::subscription::FetchSubscriptionResult fetched;
    fetched.Configs = decoded->Configs;
    const auto start = Clock::now();
    quarl::Error err = store->Run([&](SQLite::Database& conn) -> quarl::Error {
      return quarl::subscription::StoreNodes(conn, 1, fetched, 1);
    });
    if (err) std::fprintf(stderr, "store: %s\n", err.Message().c_str());
    return Clock::now() - start;
  };
  // The whole update: mark, fetch (download, decode, description), store.
  auto provider = std::make_shared<Provider>();
  auto whole = [&](const std::string& body) {
    provider->body = body;
    quarl::quarlsqlite::Subscription sub;
    sub.ID = 1;
    sub.Name = "bench";
    sub.Link = "https://p.test/s";
    boost::asio::io_context io;
    const auto start = Clock::now();
    auto f = boost::asio::co_spawn(
        io, quarl::subscription::UpdateSubscription(sub, store, provider), boost::asio::use_future);
    io.run();
    auto r = f.get();
    if (!r) std::fprintf(stderr, "update: %s\n", r.error().Message().c_str());
    return Clock::now() - start;
  };
  auto clear = [&] {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    db.exec("DELETE FROM outbound_handlers");
  };

  // The sqlite3 program: the same rows (the same blobs) in one transaction.
  auto decoded = quarl::util::Decode(Body("pw1"), {});
  {
    std::ofstream sql(dir / "insert.sql");
    sql << "PRAGMA foreign_keys = ON;\nBEGIN IMMEDIATE;\n";
    int64_t id = 1000;
    for (const auto& c : decoded->Configs) {
      kivo::outbound::HandlerConfig hc;
      *hc.mutable_outbound() = c;
      sql << "INSERT INTO outbound_handlers (id, selected, country_code, ok, speed, "
             "speed_test_time, ping, ping_test_time, sub_id, config, sni, server_ip, support6, "
             "support6_test_time) VALUES ("
          << id++ << ", 0, '', 0, 0, 0, 0, 0, 1, X'" << Hex(hc.SerializeAsString())
          << "', '', '', 0, 0);\n";
    }
    sql << "COMMIT;\n";
    std::ofstream empty(dir / "empty.sql");
    empty << "PRAGMA foreign_keys = ON;\nBEGIN IMMEDIATE;\nCOMMIT;\n";
  }
  auto cli = [&](const char* script) {
    const std::string cmd = "sqlite3 " + path + " < " + (dir / script).string();
    const auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sqlite3 failed\n");
    return Clock::now() - start;
  };

  for (auto _ : state) {
    const std::string first = Body("pw1");
    const std::string second = Body("pw2");
    clear();
    const double insert_txn = Ms(txn(first));
    const double rewrite_txn = Ms(txn(second));
    clear();
    const double insert_whole = Ms(whole(first));
    const double rewrite_whole = Ms(whole(second));
    clear();
    const double cli_start = Ms(cli("empty.sql"));
    const double cli_insert = Ms(cli("insert.sql"));
    const double cli_txn = cli_insert - cli_start;
    const double longest = std::max(insert_txn, rewrite_txn);
    state.counters["insert_txn_ms"] = insert_txn;
    state.counters["rewrite_txn_ms"] = rewrite_txn;
    state.counters["insert_update_ms"] = insert_whole;
    state.counters["rewrite_update_ms"] = rewrite_whole;
    state.counters["sqlite3_txn_ms"] = cli_txn;
    state.counters["longest_txn_vs_sqlite3"] = longest / cli_txn;
    std::printf(
        "5000 nodes: update (insert every node) %.1f ms, its write transaction %.1f ms; update "
        "(rewrite every node in place) %.1f ms, its write transaction %.1f ms; sqlite3 program, "
        "same rows in one transaction: %.1f ms (%.1f ms with its start); longest write "
        "transaction / sqlite3 = %.2f\n",
        insert_whole, insert_txn, rewrite_whole, rewrite_txn, cli_txn, cli_insert,
        longest / cli_txn);
  }
  store->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_Update5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
