// The upgrade of a large version-2 file (10,000 nodes, 100,000 geo domains) beside the sqlite3
// shell copying the same rows into tables of the new shape with one INSERT ... SELECT per table,
// measured in the same run. The upgrade decodes and re-encodes every row one statement at a time;
// the shell copy is the floor of what any rewrite of these rows costs.
#include "ui/data/database/testing.h"
#include "ui/data/database_steps/steps.h"

#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::database_steps {
namespace {

using Clock = std::chrono::steady_clock;

// A path that cannot be opened gives an empty string rather than an error, and the relative
// testdata path depends on the working directory.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The CASE maps go_proxy 1 to the set name 'proxy' and every other value to 'direct'. Blobs are
// copied as they stand, so no message is decoded here.
constexpr char kShellCopy[] = R"sql(
BEGIN;
CREATE TABLE oh_copy (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, selected INTEGER NOT NULL CHECK ("selected" IN (0, 1)), country_code TEXT NOT NULL, sni TEXT NOT NULL, speed REAL NOT NULL DEFAULT 0.0, speed_test_time INTEGER NOT NULL DEFAULT 0, ping INTEGER NOT NULL DEFAULT 0, ping_test_time INTEGER NOT NULL DEFAULT 0, ok INTEGER NOT NULL DEFAULT 0, server_ip TEXT NOT NULL, config BLOB NOT NULL, support6 INTEGER NOT NULL DEFAULT 0, support6_test_time INTEGER NOT NULL DEFAULT 0, sub_id INTEGER NULL REFERENCES subscriptions (id) ON DELETE CASCADE);
INSERT INTO oh_copy (id, selected, country_code, sni, server_ip, config, sub_id) SELECT id, 0, '', '', '', config, sub_id FROM outbound_handlers;
CREATE TABLE gd_copy (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, geo_domain BLOB NOT NULL, domain_set_name TEXT NOT NULL, UNIQUE(geo_domain, domain_set_name));
INSERT INTO gd_copy (geo_domain, domain_set_name) SELECT geo_domain, CASE go_proxy WHEN 1 THEN 'proxy' ELSE 'direct' END FROM geo_domains;
COMMIT;
)sql";

// Both sides start from copies of one base file, so they work on identical rows.
void BM_UpgradeLargeVersion2File(benchmark::State& state) {
  database::testing::TempDir dir;
  const std::string base = dir.File("base.db");
  {
    SQLite::Database c(base, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    c.exec(ReadFile("testdata/v2.sql"));
    // Each generated domain is a two-byte prefix and eight digits: 0x12 opens a length-delimited
    // field 2 and 0x08 gives its length, so i = 1 is stored as "00000001". The %08d width and the
    // 08 byte must change together, or the upgrade cannot decode the rows. The running number also
    // keeps the generated values distinct.
    c.exec(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9998) "
        "INSERT INTO outbound_handlers (selected, enabled, country_code, sni, server_ip, config, "
        "sub_id) SELECT 0, 1, 'JP', '', '1.2.3.4', (SELECT config FROM outbound_handlers WHERE "
        "id = 5), 3 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 99997) "
        "INSERT INTO geo_domains (go_proxy, geo_domain) SELECT i % 2, x'1208' || "
        "CAST(printf('%08d', i) AS BLOB) FROM n;"
        "COMMIT;");
  }
  const std::string script = dir.File("copy.sql");
  std::ofstream(script) << kShellCopy;
  double upgrade_s = 0, shell_s = 0;
  for (auto _ : state) {
    const std::string work = dir.File("work.db");
    const std::string shell = dir.File("shell.db");
    // The previous iteration left both files converted, so each round starts again from the base.
    std::filesystem::copy_file(base, work, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(base, shell, std::filesystem::copy_options::overwrite_existing);
    // A write-ahead log left from the previous round must not be applied to the fresh copy.
    for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(work + side);

    runtime::FakeLoop loop;
    const auto t0 = Clock::now();
    {
      // The inner scope destroys the database before t1 is taken, so closing the file counts as
      // upgrade time.
      database::AppDatabase db(loop, work, WithUpgradeSteps());
      auto probe = [](SQLite::Database& c) { return c.execAndGet("PRAGMA user_version").getInt(); };
      // Waiting for this probe is what makes the timing cover the whole opening; the version it
      // returns proves that the steps ran.
      auto r = database::testing::Await(loop, db.Run(probe));
      if (!r || *r != 15) state.SkipWithError("upgrade failed");
    }
    const auto t1 = Clock::now();
    const std::string out = database::testing::Sqlite3(shell, "< '" + script + "'");
    const auto t2 = Clock::now();
    if (!out.empty()) state.SkipWithError(out.c_str());
    upgrade_s += std::chrono::duration<double>(t1 - t0).count();
    shell_s += std::chrono::duration<double>(t2 - t1).count();
    // Only the upgrade is reported as the iteration time; the shell's share appears in the
    // counters alone.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  // Totals become milliseconds per iteration: 6 s over 3 iterations gives 2000. The ratio needs no
  // such division, since both totals cover the same rounds.
  state.counters["upgrade_ms"] = upgrade_s / n * 1000;
  state.counters["shell_copy_ms"] = shell_s / n * 1000;
  state.counters["ratio"] = shell_s > 0 ? upgrade_s / shell_s : 0;
}
BENCHMARK(BM_UpgradeLargeVersion2File)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace corvane::database_steps
