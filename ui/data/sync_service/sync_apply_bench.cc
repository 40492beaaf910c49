// Applying 10,000 received row operations (one new DNS record each) through the sync service's
// apply pass, beside the same rows written through the synced writes the screens use, in the same
// run on fresh databases. The longest stretch the loop thread worked without a break is printed
// for the apply pass (the database work runs on its own thread).

#include "ui/data/sync_service/sync_service.h"

#include "ui/data/database/synced.h"
#include "ui/data/database/testing.h"
#include "ui/data/sync_service/testing.h"

#include <fmt/format.h>

#include <time.h>

#include <chrono>

using namespace corvane;
namespace db = corvane::database;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 10000;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

std::string RecordJson(int i) {
  db::DnsRecord row{};
  row.id = i;
  return row.toJson().dump();
}

}  // namespace

int main() {
  runtime::FakeLoop loop;
  runtime::BlockingPool pool(1, "apply-bench");

  // The apply pass.
  db::testing::TempDir dir_a;
  auto database = std::make_shared<db::AppDatabase>(loop, dir_a.File("quarl_database.sqlite"));
  database_provider::DatabaseProvider provider(loop, database);
  auto prefs = pref_helper::PreferenceStore::InMemory();
  prefs->setBool("syncRoute", true);
  sync_service::testing::MemoryBackend backend;
  ssh_server::MemorySecureStorage storage;
  sync_service::testing::TestAuth auth(loop);
  sync_service::SyncPorts ports{&auth, &provider, &backend, &storage, prefs.get(), &pool,
                                "device-a", [](utils::Level, std::string, std::string) {}, {}};
  auto service = std::make_shared<sync_service::SyncService>(loop, std::move(ports));
  std::vector<kivo::SyncOperation> ops;
  for (int i = 1; i <= kRows; ++i) {
    kivo::SyncOperation op;
    op.set_time(i);
    auto* sql = op.mutable_sqloperation();
    sql->set_type(kivo::INSERT);
    sql->set_table("dns_records");
    sql->add_rows(RecordJson(i));
    ops.push_back(std::move(op));
  }
  auto data = sync_service::EncodeSyncData(ops, std::nullopt);
  backend.rows.push_back(*data);
  auth.Set(sync_service::AuthState{sync_service::User{"u", "e"}});  // signs in and fetches
  loop.RunUntil([&] { return service->FetchesDone() > 0; });
  const auto t0 = Clock::now();
  loop.Advance(std::chrono::seconds(1));
  double longest = 0;
  double last = ThreadCpuMs();
  loop.RunUntil([&] {
    const double now = ThreadCpuMs();
    longest = std::max(longest, now - last);
    last = now;
    return service->PassesDone() > 0;
  }, std::chrono::minutes(10));
  const double apply_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const std::string count =
      db::testing::QueryText(loop, *database, "SELECT count(*) FROM dns_records");

  // The synced writes, one row each, as a screen adds them.
  db::testing::TempDir dir_b;
  auto direct = std::make_shared<db::AppDatabase>(loop, dir_b.File("quarl_database.sqlite"));
  db::testing::QueryText(loop, *direct, "SELECT 1");
  const auto t1 = Clock::now();
  for (int i = 1; i <= kRows; ++i) {
    db::DnsRecordsCompanion c;
    c.id = i;
    c.dnsRecord = db::DnsRecord{}.dnsRecord;
    auto r = db::testing::Await(loop, db::synced::insertReturning<db::DnsRecord>(direct, c));
    if (!r) {
      fmt::print("direct write failed: {}\n", r.error().Message());
      return 1;
    }
  }
  const double direct_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
  fmt::print("rows applied: {}", count);
  fmt::print("apply pass: {:.0f} ms for {} operations; synced writes: {:.0f} ms; ratio {:.2f}\n",
             apply_ms, kRows, direct_ms, apply_ms / direct_ms);
  fmt::print("longest loop-thread stretch during the pass: {:.2f} ms of processor time\n", longest);
  return 0;
}
