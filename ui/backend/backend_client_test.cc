// Two devices of one account against the test backend (tests/peers/fake_backend.py, HTTPS with a
// test authority): a change made on one arrives on the other, a batch under another password
// fails the fetch and leaves the data, and the client's errors hold no secret.
#include "ui/backend/backend_client.h"

#include "ui/data/database/synced.h"
#include "ui/data/database/testing.h"
#include "ui/data/sync_service/testing.h"
#include "ui/backend/testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


namespace corvane::backend {
namespace {

using namespace corvane::sync_service;
using testing::FakeBackendProcess;

namespace db = corvane::database;
using namespace std::chrono_literals;

// One device: its database, preferences, secure storage and sync service.
struct Device {
  Device(runtime::FakeLoop& loop, runtime::IoThread& io, runtime::BlockingPool& pool,
         const std::string& url, const std::string& id)
      : database(std::make_shared<db::AppDatabase>(loop, dir.File("quarl_database.sqlite"))),
        provider(loop, database),
        prefs(pref_helper::PreferenceStore::InMemory()),
        client(io, BackendConfig{url, {}}),
        auth(loop) {
    // The ports hold plain addresses of this object's members, so a Device must stay where it was
    // built; the tests keep it as a local variable and pass it by reference.
    SyncPorts ports;
    ports.auth = &auth;
    ports.provider = &provider;
    ports.backend = &client;
    ports.storage = &storage;
    ports.preferences = prefs.get();
    ports.pool = &pool;
    ports.device_id = id;
    ports.log = [this](utils::Level, std::string message, std::string error) {
      // Joins message and error into one line, so Logged can match on the start of the message
      // while the search for secrets covers the error text too.
      log.push_back(message + " | " + error);
    };
    service = std::make_shared<SyncService>(loop, std::move(ports));
    database->SetSyncService(service);
  }
  bool Logged(std::string_view prefix) const {
    for (const std::string& l : log) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

  // Declared first so that the directory exists before the database opens a file in it, and is
  // destroyed after the other members.
  db::testing::TempDir dir;
  std::shared_ptr<db::AppDatabase> database;
  database_provider::DatabaseProvider provider;
  std::unique_ptr<pref_helper::PreferenceStore> prefs;
  ssh_server::MemorySecureStorage storage;
  BackendClient client;
  sync_service::testing::TestAuth auth;
  std::vector<std::string> log;
  std::shared_ptr<SyncService> service;
};

class BackendClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = backend_.Start();
    ASSERT_TRUE(why.empty()) << why;
    // Comes after Start, because the certificate file belongs to the running backend. If Start
    // fails, the assertion above leaves SetUp first.
    trust_.emplace(backend_.CaFile());
  }
  template <class T>
  T Await(runtime::Task<T> task) {
    std::optional<T> out;
    // The lambda captures nothing and takes its data as parameters: parameters are copied into the
    // coroutine's frame, while captures would live in the closure and could be gone when it
    // resumes.
    auto run = [](runtime::Task<T> t, std::optional<T>* o) -> runtime::Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop_, run(std::move(task), &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
    return std::move(*out);
  }
  // Signs in at the backend first, then turns on the sync preference, and last publishes the user
  // through `auth`, which sets off the fetch waited for here. An ASSERT in such a helper ends the
  // helper, not the test that called it.
  void SignIn(Device& d) {
    auto user = Await(d.client.signInWithPassword("a@example.com", "correct horse"));
    ASSERT_TRUE(user.has_value()) << user.error().Message();
    d.prefs->setBool("syncRoute", true);
    // The counter is read before the trigger; read afterwards, a fetch that had already finished
    // would be missed and the wait would fail.
    const int fetches = d.service->FetchesDone();
    d.auth.Set(AuthState{*user});
    ASSERT_TRUE(loop_.RunUntil([&] { return d.service->FetchesDone() > fetches; }));
  }
  void Sync(Device& d) {
    const int fetches = d.service->FetchesDone();
    d.service->StartSync();
    ASSERT_TRUE(loop_.RunUntil([&] { return d.service->FetchesDone() > fetches; }));
    const int passes = d.service->PassesDone();
    // Read after the fetch and before the clock moves. With nothing downloaded no pass is awaited,
    // as PassesDone might then never rise.
    const bool pending = d.service->DownloadedOperations() > 0;
    loop_.Advance(1s);
    if (pending) {
      ASSERT_TRUE(loop_.RunUntil([&] { return d.service->PassesDone() > passes; }));
    }
  }
  void Upload(Device& d) {
    const int uploads = d.service->UploadsDone();
    // The loop's clock is fake, so the delayed upload becomes due by advancing it a second,
    // without real waiting.
    loop_.Advance(1s);
    ASSERT_TRUE(loop_.RunUntil([&] { return d.service->UploadsDone() > uploads; }));
  }
  // A set made through the synced writes, as the rule screens make it.
  void AddAppSet(Device& d, const std::string& name) {
    db::AppSetsCompanion c;
    c.name = name;
    auto set = db::testing::Await(loop_, db::synced::insertReturning<db::AppSet>(d.database, c));
    ASSERT_TRUE(set.has_value()) << set.error().Message();
  }

  // Members are destroyed in reverse order: the pool and the I/O thread go before the loop, and
  // the backend process goes last.
  FakeBackendProcess backend_;
  std::optional<http::testing::TrustOnly> trust_;
  runtime::FakeLoop loop_;
  runtime::IoThread io_{"backend-test-io"};
  runtime::BlockingPool pool_{1, "backend-test"};
};

// Both devices sign in to one account under different device ids, and the shared password lets B
// read what A encrypted. Upload on A and Sync on B are separate steps, so a failure shows which
// side broke.
TEST_F(BackendClientTest, AChangeOnOneDeviceArrivesOnTheOther) {
  Device a(loop_, io_, pool_, backend_.Url(), "device-a");
  Device b(loop_, io_, pool_, backend_.Url(), "device-b");
  SignIn(a);
  SignIn(b);
  ASSERT_TRUE(a.service->enabled() && b.service->enabled());
  for (Device* d : {&a, &b}) {
    ASSERT_TRUE(Await(d->service->setPassword("same secret")) == Error());
  }
  AddAppSet(a, "Work");
  Upload(a);
  ASSERT_TRUE(a.Logged("Syncrhonization response: 200")) << a.log.back();
  Sync(b);
  EXPECT_EQ(db::testing::QueryText(loop_, *b.database, "SELECT name FROM app_sets"), "Work\n");
  // The rows are gone from the backend once fetched.
  Sync(b);
  EXPECT_TRUE(b.Logged("Applied 1 batched sync operations"));

  // Another password on B: the fetch fails and B keeps what it has.
  ASSERT_TRUE(Await(b.service->setPassword("other secret")) == Error());
  AddAppSet(a, "Home");
  Upload(a);
  Sync(b);
  // The failure has to be logged as well as harmless: the next check shows that "Home" did not
  // arrive and "Work" is still there.
  EXPECT_TRUE(b.Logged("Failed to sync"));
  EXPECT_EQ(db::testing::QueryText(loop_, *b.database, "SELECT name FROM app_sets"), "Work\n");
  // Both sync passwords contain the word "secret", so one search finds either of them in a log
  // line.
  for (const std::string& l : a.log) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  for (const std::string& l : b.log) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST_F(BackendClientTest, AWrongPasswordOrNoSessionFailsWithoutTheSecret) {
  BackendClient client(io_, BackendConfig{backend_.Url(), {}});
  auto user = Await(client.signInWithPassword("a@example.com", "wrong horse"));
  ASSERT_FALSE(user.has_value());
  EXPECT_EQ(user.error().Message().find("wrong horse"), std::string::npos);
  EXPECT_FALSE(client.session().has_value());
  auto status = Await(client.invokeFunction("syncrhonization", "Bearer nothing", "{}"));
  ASSERT_FALSE(status.has_value());
  // The status has to survive in the message; it is the detail that tells a refused token from
  // other failures.
  EXPECT_NE(status.error().Message().find("401"), std::string::npos) << status.error().Message();
  // This client never signed in, so the request carries no token and must end in an error, not in
  // an empty list.
  auto rows = Await(client.takeSyncOperations("user-x", "device-a"));
  ASSERT_FALSE(rows.has_value());
}

}  // namespace
}  // namespace corvane::backend
