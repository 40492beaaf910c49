// A Clash rule import of 100,000 domains into a small set, through the domain editor's holder
// (the parsed list stored in one transaction, then the set's watch delivering every row grouped
// by kind), beside the sqlite3 shell running the same inserts from a script in one transaction.
// Prints both times, their ratio, the loop's longest stall and the process's peak memory.
// Figures only; nothing here fails on time.
#include "ui/app/routing/repo/db_helper.h"
#include "ui/app/routing/set/set_items.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/fake_loop.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace corvane::rule_set {
namespace {

using Clock = std::chrono::steady_clock;
using runtime::Task;
// The payload, the shell script and both waits use this count, so the two sides insert the same
// rows and a wait ends only when every one has arrived.
constexpr int kDomains = 100000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The same index gives the same domain each time, so the holder and the shell store equal values.
// Every fourth is Full: 0 gives Full "d0.example.org", 1 gives RootDomain "d1.example.org". That
// makes 25,000 Full and 75,000 RootDomain, and the index in the value keeps any two from being
// equal.
kivo::common::geo::Domain DomainOf(int i) {
  kivo::common::geo::Domain d;
  d.set_type(i % 4 == 0 ? kivo::common::geo::Domain::Full : kivo::common::geo::Domain::RootDomain);
  d.set_value("d" + std::to_string(i) + ".example.org");
  return d;
}

// Writes two digits per byte, as an SQL blob literal x'..' needs: byte 0x1a becomes k[1] and
// k[10], "1a". The loop variable is unsigned because a negative char would index before the table.
std::string Hex(const std::string& bytes) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

// The kernel's high-water mark of resident memory covers the whole process since its start, so the
// payload and the setup count too. The result is -1 where the file or the line is absent.
long PeakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Answers a parse with the prepared list whatever the content is, which keeps the parsing itself
// out of the measured time. The list is copied into the answer, and that copy does fall inside it.
class ParsedApi final : public quarl_api::ApiClientPort {
 public:
  template <class T>
  using R = Task<quarl::Result<T>>;
  static auto Unused() { return quarl::Err(quarl::errors::New("unused")); }
  R<kivo::api::DecodeResponse> decode(std::string) override { co_return Unused(); }
  R<kivo::api::FetchSubscriptionContentResponse> fetchSubscriptionContent(
      kivo::api::FetchSubscriptionContentRequest) override {
    co_return Unused();
  }
  R<kivo::api::HandlerUsableResponse> handlerUsable(kivo::api::HandlerUsableRequest) override {
    co_return Unused();
  }
  R<int64_t> rtt(kivo::api::RttTestRequest) override { co_return Unused(); }
  R<kivo::api::DownloadResponse> download(kivo::api::DownloadRequest) override {
    co_return Unused();
  }
  Task<quarl::Error> processGeoFiles() override { co_return quarl::Error(); }
  R<kivo::api::ParseClashRuleFileResponse> parseClashRuleFile(std::string) override {
    co_return parsed;
  }
  kivo::api::ParseClashRuleFileResponse parsed;
};

class NoCore final : public DomainCore {
 public:
  Task<void> addGeoDomain(std::string, kivo::common::geo::Domain) override { co_return; }
  Task<void> removeGeoDomain(std::string, kivo::common::geo::Domain) override { co_return; }
};

// Answers at once as if the user had cancelled; the benchmark hands its content straight to
// `importContent`.
class NoFiles final : public ports::FilePicker {
 public:
  void Pick(ports::FilePickRequest, std::function<void(std::optional<std::string>)> d) override {
    d(std::nullopt);
  }
};

// The script is written before the clock starts, so the time covers starting the shell, reading
// the script and storing the rows. The script creates no tables, so `file` must have them already.
double ShellMs(const database::testing::TempDir& dir, const std::string& file) {
  const std::string script = dir.File("inserts.sql");
  {
    std::ofstream out(script);
    // Without the explicit transaction each insert would commit by itself, and the comparison with
    // the holder's single transaction would mean little.
    out << "PRAGMA journal_mode = WAL;\nPRAGMA foreign_keys = ON;\nBEGIN IMMEDIATE;\n";
    for (int i = 0; i < kDomains; ++i) {
      out << "INSERT INTO geo_domains (geo_domain, domain_set_name) VALUES (x'"
          << Hex(DomainOf(i).SerializeAsString()) << "', 'Fallback');\n";
    }
    out << "COMMIT;\n";
  }
  const auto start = Clock::now();
  const std::string out = database::testing::Sqlite3(file, "< '" + script + "'");
  const auto took = Clock::now() - start;
  // An error is only printed and the time is still returned, so read the ratio together with any
  // "shell:" line.
  if (out.find("Error") != std::string::npos) std::printf("shell: %s\n", out.c_str());
  return Ms(took);
}

void BM_ImportDomains(benchmark::State& state) {
  for (auto _ : state) {
    database::testing::TempDir dir;
    runtime::FakeLoop loop;
    const std::string path = dir.File("quarl_database.sqlite");
    {
      // The query makes sure the database has really been opened, and the end of this block
      // destroys the object before the file is copied.
      database::AppDatabase first(loop, path);
      auto probe = [](SQLite::Database& c) { return c.execAndGet("SELECT 1").getInt(); };
      if (!database::testing::Await(loop, first.Run(probe))) state.SkipWithError("opening failed");
    }
    // The shell starts from a copy of the freshly made file.
    const std::string peer = dir.File("peer.sqlite");
    std::filesystem::copy_file(path, peer);

    // Every piece of work the holder and the database post to the loop is timed as it runs.
    runtime::StallTimedLoop timed(loop);
    auto db = std::make_shared<database::AppDatabase>(timed, path);
    database_provider::DatabaseProvider provider(timed, db);
    common::SnowflakeId ids(4);
    repo::DbHelper repo(provider, ids);
    common::RootNotices notices;
    ParsedApi api;
    // Filled before the clock starts, so building the messages is not part of the import's time.
    for (int i = 0; i < kDomains; ++i) *api.parsed.add_domains() = DomainOf(i);
    NoCore core;
    NoFiles files;
    DomainItemsCubit items(timed, ItemDeps{repo, notices, files, api}, core, "Fallback");
    loop.RunUntil([&] { return items.State().groups[0].empty(); });
    // Lets work left from opening the set finish before the listener and the clock start.
    loop.RunUntilIdle();

    size_t shown = 0;
    // Each state carries the whole set, so the count starts again from zero at each delivery:
    // 75,000 root domains and 25,000 full ones add up to 100,000.
    auto conn = items.Listen([&](const DomainItemsState& s) {
      shown = 0;
      for (const auto& g : s.groups) shown += g.size();
    });
    runtime::Lifetime life;
    bool done = false;
    // The pointers are parameters, not captures: a coroutine copies its parameters into its own
    // frame, while captures stay in the lambda object.
    auto run = [](DomainItemsCubit* c, bool* d) -> Task<void> {
      co_await c->importContent("payload");
      *d = true;
    };
    // Drops the stalls of the setup, so that the longest one reported belongs to the import.
    timed.longest = {};
    const auto start = Clock::now();
    runtime::Spawn(timed, life.Ref(), run(&items, &done));
    // Both conditions are needed: `done` says the import has returned, `shown` that the watch has
    // delivered all the rows, and either may come first.
    loop.RunUntil([&] { return done && shown == static_cast<size_t>(kDomains); },
                  std::chrono::seconds(120));
    const double ours = Ms(Clock::now() - start);
    // Read before the closing and the second holder below, whose work would otherwise count as a
    // stall of the import.
    const Clock::duration longest = timed.longest;
    items.Close();
    conn.disconnect();
    loop.RunUntilIdle();
    // What the watch's read of every row costs by itself: a second holder opening the stored set.
    const auto reopen = Clock::now();
    DomainItemsCubit again(timed, ItemDeps{repo, notices, files, api}, core, "Fallback");
    loop.RunUntil(
        [&] {
          size_t n = 0;
          for (const auto& g : again.State().groups) n += g.size();
          return n == static_cast<size_t>(kDomains);
        },
        std::chrono::seconds(120));
    const double read = Ms(Clock::now() - reopen);
    again.Close();
    loop.RunUntilIdle();
    // The peer file was copied before the import, so the shell's inserts meet none of the rows
    // stored above.
    const double shell = ShellMs(dir, peer);
    std::printf(
        "import of %d domains through the editor's holder, stored and shown: %.0f ms (%zu rows "
        "delivered); sqlite3 shell, same inserts in one transaction: %.0f ms; ratio %.2f\n"
        "longest loop stall: %.1f ms; peak memory: %ld KiB\n"
        "the set's rows read and grouped by a holder opening it afterwards: %.0f ms\n",
        kDomains, ours, shown, shell, ours / shell, Ms(longest), PeakKb(), read);
    state.counters["ours_ms"] = ours;
    state.counters["shell_ms"] = shell;
    state.counters["ratio"] = ours / shell;
    state.counters["stall_ms"] = Ms(longest);
  }
}
// One iteration is fixed because the library would otherwise choose the number itself, and each
// one builds a database and imports the full list.
BENCHMARK(BM_ImportDomains)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::rule_set
