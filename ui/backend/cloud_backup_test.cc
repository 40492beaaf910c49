// Cloud backup against the test backend's bucket: an upload under a backup password is a
// container (salt and vector first), not a SQLite file; another device with the same password
// restores it, one with another password fails with the password message and keeps its database
// file byte for byte; "delete" empties the user's folder.
#include "ui/backend/cloud_backup.h"

#include "ui/backend/testing.h"
#include "ui/data/database/testing.h"
#include "ui/data/sync_service/testing.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

namespace corvane::backend {
namespace {

namespace db = corvane::database;

// One device's database, backup service and cloud backup.
struct BackupDevice {
  // Each device has its own folder, database and password storage, while loop, pool, client and
  // auth are borrowed and must outlive it. Two devices built on the same client and auth therefore
  // act for one user.
  BackupDevice(runtime::FakeLoop& loop, runtime::BlockingPool& pool, BackendClient& client,
               runtime::StateHolder<sync_service::AuthState>& auth)
      : paths(dir.File("support"), dir.File("cache"), dir.path()),
        provider(loop, nullptr) {
    std::filesystem::create_directories(paths.resourceDir());
    std::filesystem::create_directories(dir.File("cache"));
    provider.SetDatabase(std::make_shared<db::AppDatabase>(loop, paths.getDbPath()));
    backup_service::BackupPorts bp{.pool = &pool, .provider = &provider, .paths = paths};
    // No core runs in this test, so the stop step succeeds at once.
    bp.stop_core = []() -> runtime::Task<Result<void>> { co_return Result<void>{}; };
    // Opens a database file by its path on the same loop as the first one; `loop` is captured by
    // reference.
    bp.open_database = [&loop](const std::string& p) {
      return std::make_shared<db::AppDatabase>(loop, p);
    };
    backups = std::make_unique<backup_service::BackupService>(loop, std::move(bp));
    CloudBackupPorts cp;
    cp.client = &client;
    cp.backups = backups.get();
    cp.storage = &storage;
    cp.pool = &pool;
    cp.auth = &auth;
    cp.work_dir = dir.File("cache");
    cp.log = [this](utils::Level, std::string m, std::string) { log.push_back(std::move(m)); };
    cloud = std::make_unique<CloudBackup>(loop, std::move(cp));
  }
  std::string FileBytes() { return http::testing::ReadText(paths.getDbPath()); }

  // The order of the members matters: `paths` is built from `dir`, and `provider` precedes the
  // services that point to it. Destruction runs backwards, so `cloud` goes before `backups` and
  // `storage`, and the folder goes last.
  db::testing::TempDir dir;
  utils::Paths paths;
  database_provider::DatabaseProvider provider;
  ssh_server::MemorySecureStorage storage;
  std::unique_ptr<backup_service::BackupService> backups;
  std::unique_ptr<CloudBackup> cloud;
  std::vector<std::string> log;
};

class CloudBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = backend_.Start();
    ASSERT_TRUE(why.empty()) << why;
    // Start writes the authority file and learns the port, so the trust and the client can be made
    // only after it.
    trust_.emplace(backend_.CaFile());
    client_ = std::make_unique<BackendClient>(io_, BackendConfig{backend_.Url(), {}});
  }
  template <class T>
  T Await(runtime::Task<T> task) {
    std::optional<T> out;
    // The wrapper captures nothing and takes the task and the target as parameters: these are kept
    // in the coroutine's frame, while captures would stay in the lambda object.
    auto run = [](runtime::Task<T> t, std::optional<T>* o) -> runtime::Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop_, run(std::move(task), &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }, std::chrono::seconds(60)));
    return std::move(*out);
  }
  // Fills both places that know the user: the client's session and the auth state handed to
  // CloudBackup.
  void SignIn() {
    auto user = Await(client_->signInWithPassword("a@example.com", "correct horse"));
    ASSERT_TRUE(user.has_value());
    auth_.Set(sync_service::AuthState{*user});
  }

  // Declared first so that the backend process stops last. The client comes after `io_`, so it is
  // gone before the thread it was given.
  testing::FakeBackendProcess backend_;
  std::optional<http::testing::TrustOnly> trust_;
  runtime::FakeLoop loop_;
  runtime::IoThread io_{"cloud-test-io"};
  runtime::BlockingPool pool_{1, "cloud-test"};
  std::unique_ptr<BackendClient> client_;
  sync_service::testing::TestAuth auth_{loop_};
};

// Being signed out is not an error: the upload succeeds with no name, and the restore returns an
// empty Error.
TEST_F(CloudBackupTest, SignedOutAsksNothing) {
  BackupDevice a(loop_, pool_, *client_, auth_);
  auto name = Await(a.cloud->uploadBackup());
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->has_value());
  EXPECT_EQ(Await(a.cloud->restoreBackup()), Error());
}

TEST_F(CloudBackupTest, AnEncryptedBackupRestoresOnlyUnderItsPassword) {
  SignIn();
  BackupDevice a(loop_, pool_, *client_, auth_);
  BackupDevice b(loop_, pool_, *client_, auth_);
  auto add = [](SQLite::Database& c) { c.exec("INSERT INTO app_sets (name) VALUES ('From A')"); };
  ASSERT_TRUE(db::testing::Await(loop_, a.provider.database()->Run(add)).has_value());
  a.storage.values["backupPassword"] = "backup secret";

  // Must come before A's upload, since it needs the user's folder to be still empty.
  EXPECT_EQ(Await(b.cloud->restoreBackup()).Message(), kNoBackupFound);
  auto name = Await(a.cloud->uploadBackup());
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  ASSERT_TRUE(name->has_value());
  EXPECT_TRUE((*name)->ends_with(".db"));
  const std::string user = auth_.State().user->id;
  auto object = Await(client_->downloadObject("backup", user + "/" + **name));
  ASSERT_TRUE(object.has_value());
  ASSERT_GE(object->size(), 48u);
  // An unencrypted SQLite file begins with these 15 characters.
  EXPECT_NE(object->substr(0, 15), "SQLite format 3");

  // Another password: the password message, and B's file stays as it was.
  b.storage.values["backupPassword"] = "wrong secret";
  const std::string before = b.FileBytes();
  EXPECT_EQ(Await(b.cloud->restoreBackup()).Message(), kDecryptFailed);
  EXPECT_EQ(b.FileBytes(), before);
  EXPECT_EQ(db::testing::QueryText(loop_, *b.provider.database(), "SELECT count(*) FROM app_sets"),
            "0\n");

  // The same CloudBackup object succeeds now, so the password has to be read for each restore and
  // not remembered.
  b.storage.values["backupPassword"] = "backup secret";
  Error restored = Await(b.cloud->restoreBackup());
  ASSERT_FALSE(restored) << restored.Message();
  // Asks the provider for its database again instead of keeping a pointer across the restore,
  // which replaces the database.
  EXPECT_EQ(db::testing::QueryText(loop_, *b.provider.database(), "SELECT name FROM app_sets"),
            "From A\n");

  // A second upload removes the first object; "delete" empties the folder.
  Await(a.cloud->uploadBackup());
  // Polls, so the older object may still be there when the upload returns. A failed listing counts
  // as "not yet", and the inner Await runs the loop again from within RunUntil.
  ASSERT_TRUE(loop_.RunUntil([&] {
    auto names = Await(client_->listObjects("backup", user));
    return names && names->size() == 1;
  }));
  EXPECT_EQ(Await(a.cloud->deleteBackup()), Error());
  auto latest = Await(a.cloud->getLatestBackup());
  ASSERT_TRUE(latest.has_value());
  EXPECT_FALSE(latest->has_value());
  // A's backup password contains this word, so one search per line shows whether it reached the
  // log messages.
  for (const std::string& l : a.log) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

}  // namespace
}  // namespace corvane::backend
