// A server credential record from another device names a key file of that device in `sshKeyPath`.
// Here the record arrives as sync delivers it (through the sync service into the database and
// secure storage), and the status call then runs the whole way a user's call does: the gateway
// reads the record, pins the host key, and the API server of quarl.so in this process logs in to a
// real sshd in a namespace of the test's and samples the server. key_path_trace.sh runs this
// binary under strace and checks that the path named in the record was never opened; the engine's
// own reading of a path it is handed directly is the control that shows the trace would see one.
//
// The planted path comes from KIVO_PLANTED_KEY_PATH (the control's from KIVO_CONTROL_KEY_PATH,
// with its public key in KIVO_CONTROL_PUB) so that this program never touches them itself; run
// alone, it makes its own.

#include "common/sshhelper/testing/lab.h"
#include "ui/app/server/server_api/quarl_server_api.h"
#include "ui/app/server/server_api/server_api_testing.h"
#include "ui/app/server/server_api/server_gateway.h"
#include "ui/data/database/testing.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/data/ssh_server/ssh_server_secure_storage.h"
#include "ui/data/sync_service/sync_data.h"
#include "ui/data/sync_service/sync_service.h"
#include "ui/data/sync_service/testing.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/quarl_api/quarl_api_client.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace corvane::server_api {
namespace {

namespace db = corvane::database;
namespace fs = std::filesystem;
using quarl::sshhelper::lab::Lab;
using namespace std::chrono_literals;

template <class R>
runtime::Task<void> Into(runtime::Task<R> task, std::optional<R>* out) {
  R r = co_await std::move(task);
  out->emplace(std::move(r));
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One API server for the binary, as the application has one: started on first use, never stopped.
struct Engine {
  runtime::FakeLoop loop;
  db::testing::TempDir dir;
  std::unique_ptr<quarl_api::QuarlApiClient> client;
  std::unique_ptr<QuarlServerApi> api;
  std::optional<quarl::Error> started;

  static Engine& Shared() {
    static Engine* e = [] {
      auto* e = new Engine();
      quarl_api::QuarlApiOptions o;
      o.so_path = KIVO_QUARL_SO;
      o.socket_path = e->dir.File("quarlapi.sock");
      o.support_dir = e->dir.path();
      o.debug_log_dir = e->dir.path();
      e->client = std::make_unique<quarl_api::QuarlApiClient>(e->loop, o);
      e->api = std::make_unique<QuarlServerApi>(e->loop, *e->client);
      runtime::Spawn(e->loop, Into(e->client->init(), &e->started), "init");
      e->loop.RunUntil([&] { return e->started.has_value(); }, 60s);
      return e;
    }();
    return *e;
  }
};

// One sample from `ssh`, or the call's error.
Result<kivo::api::MonitorServerResponse> Sample(Engine& e, ServerSshConfig ssh) {
  std::optional<Result<MonitorReader>> stream;
  runtime::Spawn(e.loop, Into(e.api->monitorServer(std::move(ssh), 1), &stream));
  if (!e.loop.RunUntil([&] { return stream.has_value(); }, 60s)) {
    return quarl::Err(quarl::errors::New("the monitor call did not answer"));
  }
  if (!*stream) return quarl::Err(stream->error());
  auto& reader = **stream;
  std::optional<Result<std::optional<kivo::api::MonitorServerResponse>>> next;
  runtime::Spawn(e.loop, Into(reader->Next(), &next));
  const bool answered = e.loop.RunUntil([&] { return next.has_value(); }, 60s);
  reader->Cancel();
  e.loop.RunUntilIdle();
  if (!answered) return quarl::Err(quarl::errors::New("no sample came"));
  if (!*next) return quarl::Err(next->error());
  if (!next->value()) return quarl::Err(quarl::errors::New("the stream ended without a sample"));
  return *next->value();
}

class KeyPathLab : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_SKIP_WITHOUT_SSH_LAB();
    ASSERT_TRUE(Lab::Shared().Started());
    Engine& e = Engine::Shared();
    ASSERT_TRUE(e.started.has_value() && !*e.started)
        << (e.started ? e.started->Message() : "init did not end");
  }
  // The path a record names: the script's, else a key of the lab's copied here.
  std::string Planted(const char* env) {
    std::string p = Env(env);
    if (!p.empty()) return p;
    p = own_.File(std::string(env) + ".key");
    std::ofstream(p) << Lab::Shared().Key("root_key");
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }
  db::testing::TempDir own_;
};

db::SshServer LabRow() {
  db::SshServer row{};
  row.id = 1;
  row.name = "lab";
  row.address = Lab::Shared().ServerIp();
  row.storageKey = "server_lab_1";
  row.authMethod = db::AuthMethod::kPassword;
  return row;
}

// The sudo user's record, naming `path` as well, as a device that keeps its key in a file sends it.
ssh_server::SshServerSecureStorage LabRecord(const std::string& path) {
  ssh_server::SshServerSecureStorage record;
  record.user = "kvsudo";
  record.password = Lab::kSudoPassword;
  record.sshKeyPath = path;
  return record;
}

// The status call for `row` through the gateway over `storage`, accepting the host key once.
Result<kivo::api::MonitorServerResponse> StatusThroughGateway(ssh_server::SecureStorage& storage,
                                                              const db::SshServer& row) {
  Engine& e = Engine::Shared();
  testing::FakeHostKeyPrompt prompt(e.loop);
  ServerGateway gateway(e.loop, storage, *e.api, prompt);
  std::optional<Result<ServerSshConfig>> ssh;
  runtime::Spawn(e.loop, Into(gateway.Connect(row), &ssh));
  if (!e.loop.RunUntil([&] { return ssh.has_value(); }, 60s)) {
    return quarl::Err(quarl::errors::New("connect did not end"));
  }
  if (!*ssh) return quarl::Err(ssh->error());
  EXPECT_EQ(prompt.asked.size(), 1u);
  EXPECT_EQ((*ssh)->ssh_key_path(), "");
  return Sample(e, **ssh);
}

TEST_F(KeyPathLab, ASyncedRecordsKeyPathIsNeverOpenedOnTheWayToTheServer) {
  const std::string planted = Planted("KIVO_PLANTED_KEY_PATH");
  Engine& e = Engine::Shared();
  db::testing::TempDir data;
  auto database = std::make_shared<db::AppDatabase>(e.loop, data.File("quarl_database.sqlite"));
  database_provider::DatabaseProvider provider(e.loop, database);
  auto prefs = pref_helper::PreferenceStore::InMemory();
  prefs->setBool("syncServer", true);
  // The store the desktop falls back to without a Secret Service: a file in its data folder.
  const std::string secure_file = data.File(ssh_server::kSecureFileName);
  ssh_server::PlatformSecureStorage storage(
      [secure_file] { return std::make_unique<ssh_server::FileSecretBackend>(secure_file); });
  sync_service::testing::MemoryBackend backend;
  sync_service::testing::TestAuth auth(e.loop);
  runtime::BlockingPool pool(1);
  sync_service::SyncPorts ports;
  ports.auth = &auth;
  ports.provider = &provider;
  ports.backend = &backend;
  ports.storage = &storage;
  ports.preferences = prefs.get();
  ports.pool = &pool;
  ports.device_id = "device-b";
  auto service = std::make_shared<sync_service::SyncService>(e.loop, std::move(ports));
  database->SetSyncService(service);

  // Another device added the server: its row and record arrive in one operation.
  const db::SshServer row = LabRow();
  kivo::SyncOperation op;
  op.set_time(1);
  auto* s = op.mutable_serveroperation();
  s->set_type(kivo::ServerOperation::ADD);
  s->set_row(row.toJson().dump());
  s->set_storagekey(row.storageKey);
  s->set_securestorage(LabRecord(planted).toText());
  auto encoded = sync_service::EncodeSyncData({op}, std::nullopt);
  ASSERT_TRUE(encoded.has_value());
  backend.rows.push_back(*encoded);

  auth.Set(sync_service::AuthState{sync_service::User{"user-1", "a@example.com"}});
  ASSERT_TRUE(e.loop.RunUntil([&] { return service->FetchesDone() > 0; }, 60s));
  e.loop.Advance(sync_service::kApplyDelay);
  ASSERT_TRUE(
      e.loop.RunUntil([&] { return service->PassesDone() > 0 && !service->isSyncing(); }, 60s));
  ASSERT_EQ(db::testing::QueryText(e.loop, *database,
                                   "SELECT name, address, storage_key FROM ssh_servers"),
            "lab|" + row.address + "|server_lab_1\n");

  auto sample = StatusThroughGateway(storage, row);
  ASSERT_TRUE(sample) << sample.error().Message();
  EXPECT_GT(sample->total_memory(), 0u);
  EXPECT_GT(sample->total_disk(), 0u);
  // The pin went into the same record, which still names no path.
  std::optional<Result<std::optional<std::string>>> stored;
  runtime::Spawn(e.loop, Into(storage.read(row.storageKey), &stored));
  ASSERT_TRUE(e.loop.RunUntil([&] { return stored.has_value(); }, 60s));
  ASSERT_TRUE(*stored && stored->value());
  auto record = ssh_server::SshServerSecureStorage::fromText(*stored->value());
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->sshKeyPath.has_value());
  EXPECT_TRUE(record->pubKey.has_value());
  service.reset();
}

// A record that still names a path (one written before received paths were dropped) is read the
// same way: the path never reaches the call.
TEST_F(KeyPathLab, AStoredRecordsKeyPathIsNeverOpenedEither) {
  const std::string planted = Planted("KIVO_PLANTED_KEY_PATH");
  db::testing::TempDir data;
  const std::string secure_file = data.File(ssh_server::kSecureFileName);
  ssh_server::PlatformSecureStorage storage(
      [secure_file] { return std::make_unique<ssh_server::FileSecretBackend>(secure_file); });
  Engine& e = Engine::Shared();
  std::optional<quarl::Error> written;
  runtime::Spawn(e.loop,
                 Into(storage.write("server_lab_1", LabRecord(planted).toText()), &written));
  ASSERT_TRUE(e.loop.RunUntil([&] { return written.has_value(); }, 60s));
  ASSERT_FALSE(*written) << written->Message();

  auto sample = StatusThroughGateway(storage, LabRow());
  ASSERT_TRUE(sample) << sample.error().Message();
  EXPECT_GT(sample->total_memory(), 0u);
}

// The control: the engine opens a key file it is handed, and logs in with it.
TEST_F(KeyPathLab, TheEngineReadsAKeyFileItIsHanded) {
  const std::string control = Planted("KIVO_CONTROL_KEY_PATH");
  if (std::string pub = Env("KIVO_CONTROL_PUB"); !pub.empty()) {
    auto r = Lab::Shared().Server("echo '" + pub + "' >>/etc/kivo-lab/auth/root");
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  ServerSshConfig ssh;
  ssh.set_address(Lab::Shared().ServerIp());
  ssh.set_port(22);
  ssh.set_username("root");
  ssh.set_ssh_key_path(control);
  const std::string host_pub = Lab::Shared().Key("host_key.pub");
  // "ssh-ed25519 BASE64 comment": the pin is the decoded middle field.
  const auto start = host_pub.find(' ') + 1;
  const std::string b64 = host_pub.substr(start, host_pub.find(' ', start) - start);
  std::string wire(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(wire.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  ASSERT_GT(n, 0);
  wire.resize(static_cast<size_t>(n) - std::count(b64.begin(), b64.end(), '='));
  ssh.set_server_pub_key(wire);
  auto sample = Sample(Engine::Shared(), ssh);
  ASSERT_TRUE(sample) << sample.error().Message();
  EXPECT_GT(sample->total_memory(), 0u);
}

}  // namespace
}  // namespace corvane::server_api
