// Export and restore of a large UI database (10,000 nodes, 100,000 geo domains) through the
// backup service, beside the sqlite3 tool's ".backup" and a plain file copy of the same file, in
// the same run. Every step of the service runs on the database's thread or the blocking pool.

#include "ui/data/backup_service/backup_service.h"

#include "ui/data/database/testing.h"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
double Time(F f) {
  const auto t0 = Clock::now();
  f();
  return Ms(Clock::now() - t0);
}

}  // namespace

int main() {
  database::testing::TempDir dir;
  runtime::FakeLoop loop;
  runtime::BlockingPool pool(1, "backup-bench");
  utils::Paths paths(dir.File("support"), dir.File("cache"), dir.path());
  fs::create_directories(paths.resourceDir());
  database_provider::DatabaseProvider provider(loop, nullptr);
  provider.SetDatabase(std::make_shared<database::AppDatabase>(loop, paths.getDbPath()));
  auto fill = [](SQLite::Database& c) {
    c.exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 10000) "
        "INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config) "
        "SELECT i, 0, 'US', 'sni', '10.0.0.1', randomblob(200) FROM k");
    c.exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 100000) "
        "INSERT INTO geo_domains (geo_domain, domain_set_name) "
        "SELECT randomblob(40), 'Fallback' FROM k");
  };
  auto filled = database::testing::Await(loop, provider.database()->Transaction(fill));
  if (!filled) {
    fmt::print("fill failed: {}\n", filled.error().Message());
    return 1;
  }
  backup_service::BackupService service(
      loop, backup_service::BackupPorts{.pool = &pool,
                                        .provider = &provider,
                                        .paths = paths,
                                        .open_database = [&loop](const std::string& path) {
                                          return std::make_shared<database::AppDatabase>(loop,
                                                                                         path);
                                        }});

  // A thread posts a beat to the loop every millisecond; how late a beat runs is how long the
  // loop, which the user interface shares, stood still.
  std::atomic<bool> beating{true};
  std::atomic<int64_t> stall_us{0};
  std::thread beats([&] {
    while (beating) {
      const auto sent = Clock::now();
      loop.Post([sent, &stall_us] {
        const int64_t late =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
        int64_t seen = stall_us.load();
        while (late > seen && !stall_us.compare_exchange_weak(seen, late)) {
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto run = [&](runtime::Task<quarl::Result<void>> task) {
    std::optional<quarl::Result<void>> out;
    runtime::Spawn(loop, database::testing::Collect<quarl::Result<void>>(std::move(task), &out));
    loop.RunUntil([&] { return out.has_value(); }, std::chrono::minutes(5));
    if (!out || !*out) fmt::print("failed: {}\n", out ? out->error().Message() : "never ended");
  };

  const std::string exported = dir.File("kivo_backup.db");
  const double export_ms = Time([&] { run(service.saveLocalBackup(exported)); });
  const double restore_ms = Time([&] { run(service.restoreFromLocalBackup(exported)); });
  beating = false;
  beats.join();
  loop.RunUntilIdle();
  const double stall_ms = stall_us.load() / 1000.0;
  const double size_mb = fs::file_size(exported) / 1e6;
  const double shell_ms = Time([&] {
    database::testing::Sqlite3(paths.getDbPath(), "'.backup " + dir.File("shell.db") + "'");
  });
  const double copy_ms = Time(
      [&] { fs::copy_file(exported, dir.File("copy.db"), fs::copy_options::overwrite_existing); });
  // The restore's passes one by one, on the same file: the copy of the chosen file, the checking
  // vacuum into a clean copy, and the page copy into the live database.
  const double vacuum_ms = Time([&] {
    SQLite::Database c(dir.File("copy.db"), SQLite::OPEN_READWRITE);
    SQLite::Statement vacuum(c, "VACUUM INTO ?");
    vacuum.bind(1, dir.File("clean.db"));
    vacuum.exec();
  });
  const double pages_ms = Time([&] {
    auto pages = [clean = dir.File("clean.db")](SQLite::Database& c) {
      SQLite::Database source(clean, SQLite::OPEN_READONLY);
      SQLite::Backup backup(c, "main", source, "main");
      backup.executeStep(-1);
    };
    (void)database::testing::Await(loop, provider.database()->Run(pages));
  });
  fmt::print("database {:.1f} MB (10,000 nodes, 100,000 geo domains)\n", size_mb);
  fmt::print("export   {:8.1f} ms  ({:.2f}x sqlite3 .backup)\n", export_ms, export_ms / shell_ms);
  fmt::print("restore  {:8.1f} ms  ({:.2f}x sqlite3 .backup)\n", restore_ms, restore_ms / shell_ms);
  fmt::print("sqlite3 .backup {:8.1f} ms, file copy {:8.1f} ms\n", shell_ms, copy_ms);
  fmt::print("restore's passes: copy {:.1f} ms, checking vacuum {:.1f} ms, page copy {:.1f} ms\n",
             copy_ms, vacuum_ms, pages_ms);
  fmt::print("longest loop stall {:.1f} ms\n", stall_ms);
  return 0;
}
