// The sync service on manual time with a backend that keeps its rows in memory: which changes
// leave and when, what a fetch brings and how it is applied, the registration, and that no line of
// its log carries a payload.
#include "ui/data/sync_service/sync_service.h"

#include "ui/data/database/testing.h"
#include "ui/data/ssh_server/ssh_server_secure_storage.h"
#include "ui/data/sync_service/sync_data.h"
#include "ui/data/sync_service/testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::sync_service {
namespace {

namespace db = corvane::database;
using db::testing::QueryText;
using db::testing::TempDir;
using utils::Level;
using namespace std::chrono_literals;
using testing::Call;
using testing::MemoryBackend;
using testing::TestAuth;

// One call of the log port. The error text is kept apart from the message so that TearDown can
// search both for secrets.
struct LogLine {
  Level level;
  std::string message;
  std::string error;
};

// Runs the service against a real SQLite file in a temporary directory, with the backend, secure
// storage, preferences and sign-in state held in memory. Timers move only when a test calls
// Advance, so a test can stop one millisecond before something is due. Work on the pool and the
// database really runs elsewhere and is waited for by the service's own counters, never by
// sleeping.
class SyncServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = std::make_shared<db::AppDatabase>(loop_, dir_.File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop_, database_);
    prefs_ = pref_helper::PreferenceStore::InMemory();
    // The ports hold plain pointers to members of this fixture, so those members have to stay
    // alive as long as the service may use them.
    SyncPorts ports;
    ports.auth = &auth_;
    ports.provider = provider_.get();
    ports.backend = &backend_;
    ports.storage = &storage_;
    ports.preferences = prefs_.get();
    ports.pool = &pool_;
    ports.device_id = "device-a";
    ports.log = [this](Level level, std::string message, std::string error) {
      log_.push_back({level, std::move(message), std::move(error)});
    };
    ports.wall_clock = [this] { return wall_; };
    service_ = std::make_shared<SyncService>(loop_, std::move(ports));
    // The provider needs the database and the service needs the provider, so the link from the
    // database back to the service can only be set last.
    database_->SetSyncService(service_);
  }
  void TearDown() override {
    // The log is printed only for a failing test, where it usually tells which step went wrong.
    if (HasFailure()) {
      for (const LogLine& l : log_) std::fprintf(stderr, "log: %s | %s\n", l.message.c_str(), l.error.c_str());
    }
    // No line may carry a payload: rows, records, data texts, passwords or tokens.
    for (const LogLine& l : log_) {
      // These are the values the tests below plant in passwords, sessions, key records and rows;
      // "access-token-1" is what MemoryBackend::session returns. The check covers nothing else, so
      // a test that brings in another sensitive text has to add it here.
      for (const std::string& secret : {std::string("hunter2"), std::string("access-token-1"),
                                        std::string("PRIVATE KEY"), std::string("Work-set")}) {
        EXPECT_EQ(l.message.find(secret), std::string::npos) << l.message;
        EXPECT_EQ(l.error.find(secret), std::string::npos) << l.error;
      }
    }
  }

  // Switches the groups on before the sign-in is emitted, so the service finds them set when it
  // reacts. The fetch counter is read before the emit as well, so a fetch that ends quickly still
  // counts. With an empty list sync stays off and no fetch starts, hence the check of enabled():
  // waiting then would run into the guard.
  void SignIn(std::initializer_list<const char*> groups) {
    for (const char* g : groups) prefs_->setBool(g, true);
    const int fetches = service_->FetchesDone();
    auth_.Set(AuthState{User{"user-1", "a@example.com"}});
    if (service_->enabled()) WaitFor([&] { return service_->FetchesDone() > fetches; });
    Settle();
  }
  // Runs what the pool and the database post back until `done` holds (a guard, never a wait
  // the test depends on).
  void WaitFor(const std::function<bool()>& done) {
    ASSERT_TRUE(loop_.RunUntil(done, std::chrono::seconds(20)));
  }
  void Settle() { loop_.RunUntilIdle(); }
  // Moves time by `d`, then waits for the uploads, fetches and passes its timers started.
  void Advance(std::chrono::milliseconds d) {
    // The counters and the two "due" flags have to be read before time moves, since the timers
    // fired by loop_.Advance change them.
    const int uploads = service_->UploadsDone();
    const int passes = service_->PassesDone();
    const bool upload_due = service_->QueuedUploads() > 0;
    const bool pass_due = service_->DownloadedOperations() > 0;
    loop_.Advance(d);
    // A queue that held changes and is now empty means that its batch has left, so the end of that
    // upload is awaited. If the timer has not fired, the queue is still full and nothing is waited
    // for. A queue emptied by a sign-out before this call leaves upload_due false, so no upload is
    // expected that never comes.
    if (upload_due && service_->QueuedUploads() == 0) {
      WaitFor([&] { return service_->UploadsDone() > uploads; });
    }
    // The same rule for fetched operations: once the list has been handed to a pass, its writes
    // must be finished before a test queries the tables.
    if (pass_due && service_->DownloadedOperations() == 0) {
      WaitFor([&] { return service_->PassesDone() > passes; });
    }
    WaitFor([&] { return !service_->isSyncing(); });
  }
  // FetchesDone also rises for a fetch that fails, which is why tests of failing fetches can use
  // this helper too. It only brings the operations in; applying them takes a further second of
  // loop time.
  void Fetch() {
    const int fetches = service_->FetchesDone();
    runtime::Spawn(loop_, service_->sync());
    WaitFor([&] { return service_->FetchesDone() > fetches; });
  }
  bool Logged(std::string_view message) const {
    for (const LogLine& l : log_) {
      if (l.message == message) return true;
    }
    return false;
  }
  std::string Query(const std::string& sql) { return QueryText(loop_, *database_, sql); }
  void Exec(const std::string& sql) {
    auto run = [sql](SQLite::Database& c) { c.exec(sql); };
    ASSERT_TRUE(db::testing::Await(loop_, database_->Run(run)).has_value()) << sql;
  }
  // Another device's batch, kept at the backend for this one.
  void Receive(std::vector<kivo::SyncOperation> ops, std::optional<std::string> password = {}) {
    // Each call makes one data text, so the operations of one call share a password and are
    // decoded together, while two calls give two independent texts.
    auto data = EncodeSyncData(ops, password);
    ASSERT_TRUE(data.has_value());
    backend_.rows.push_back(*data);
  }
  // One second is exactly the delay between a fetch and the pass that applies it, and Advance then
  // waits for that pass to end.
  void FetchAndApply() {
    Fetch();
    Advance(1s);
  }

  // Declared first and therefore destroyed last, because the database, the provider, the sign-in
  // state and the service are all built on this loop.
  runtime::FakeLoop loop_;
  TempDir dir_;
  runtime::BlockingPool pool_{1};
  std::shared_ptr<db::AppDatabase> database_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  std::unique_ptr<pref_helper::PreferenceStore> prefs_;
  MemoryBackend backend_;
  ssh_server::MemorySecureStorage storage_;
  TestAuth auth_{loop_};
  std::vector<LogLine> log_;
  // Read through ports.wall_clock and not moved by Advance, so the ages in the registration test
  // are exact.
  std::chrono::system_clock::time_point wall_ =
      std::chrono::sys_days{std::chrono::year{2026} / 6 / 1};
  std::shared_ptr<SyncService> service_;
};

// `time` decides the place of the operation within a pass, whatever order the operations arrive
// in. The rows are JSON texts; an empty vector gives an operation that names a table but changes
// no row.
kivo::SyncOperation RowOp(uint64_t time, kivo::SQLType type, std::string table,
                          std::vector<std::string> rows) {
  kivo::SyncOperation op;
  op.set_time(time);
  auto* sql = op.mutable_sqloperation();
  sql->set_type(type);
  sql->set_table(std::move(table));
  for (auto& r : rows) sql->add_rows(std::move(r));
  return op;
}

// updatedAt is the same for every row made here, so when two versions of one name meet, only the
// time of their operations can tell which is newer.
std::string AppSetJson(const std::string& name, std::string url) {
  db::AppSet row;
  row.name = name;
  row.clashRuleUrls = std::vector<std::string>{std::move(url)};
  row.updatedAt = db::DateTime{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}, true};
  return row.toJson().dump();
}

// A change made on this device, as handed to sqlOperation. Its row contains "Work-set", so a log
// line that quoted a queued row would fail in TearDown.
db::SqlOperation Local(std::string table) {
  return db::SqlOperation{std::move(table), db::SqlType::kInsert, {"{\"name\":\"Work-set\"}"}, {}, {}};
}

TEST_F(SyncServiceTest, GroupsDecideWhichTablesTakePart) {
  SignIn({"syncRoute"});
  struct Case {
    const char* table;
    bool synced;
  } cases[] = {{"dns_servers", true},      {"handler_selectors", true},
               {"outbound_handlers", false}, {"subscriptions", false},
               {"ssh_servers", false},       {"selector_handler_relations", false},
               {"no_group_table", true}};  // a name of no group follows whether sync is on
  for (const Case& c : cases) EXPECT_EQ(service_->shouldSync(c.table), c.synced) << c.table;

  service_->sqlOperation(Local("dns_servers"));
  service_->sqlOperation(Local("outbound_handlers"));
  Advance(1s);
  // No password was set, so the batch is read without one. Of the two changes just reported only
  // the one for dns_servers may be in it.
  auto uploaded = backend_.Uploaded(std::nullopt);
  ASSERT_EQ(uploaded.size(), 1u);
  ASSERT_EQ(uploaded[0].size(), 1u);
  EXPECT_EQ(uploaded[0][0].sqloperation().table(), "dns_servers");

  // A switch takes effect for the next operation.
  prefs_->setBool("syncNodeSub", true);
  // The switch was changed after the sign-in and without a reset, so shouldSync must look at the
  // preferences on each call instead of keeping a copy.
  EXPECT_TRUE(service_->shouldSync("outbound_handlers"));
}

TEST_F(SyncServiceTest, TenChangesWithinOneSecondLeaveAsOneBatch) {
  // Has to come before the first change; the loop turns inside SignIn let it finish, so the batch
  // is sealed with this password.
  runtime::Spawn(loop_, service_->setPassword("hunter2"));
  SignIn({"syncRoute"});
  for (int i = 0; i < 10; ++i) {
    if (i) Advance(90ms);
    service_->sqlOperation(Local("dns_servers"));
  }
  // The tenth change comes at 9 * 90 = 810 ms. A window counted from the first change would close
  // at 1000 ms, yet nothing has left at 1809 ms: every change restarts the wait, and the batch
  // goes at 1810 ms.
  Advance(999ms);
  EXPECT_TRUE(backend_.Uploaded("hunter2").empty());
  Advance(1ms);
  auto uploaded = backend_.Uploaded("hunter2");
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0].size(), 10u);
  const Call& call = backend_.calls.back();
  EXPECT_EQ(call.authorization, "Bearer access-token-1");
  auto body = nlohmann::json::parse(call.body);
  EXPECT_EQ(body["deviceId"], "device-a");
  // Without a token the key is left out of the body altogether, not sent as null.
  EXPECT_FALSE(body.contains("fcmToken"));
  EXPECT_TRUE(Logged("Uploading 10 batched operations"));
  EXPECT_EQ(service_->QueuedUploads(), 0u);
}

TEST_F(SyncServiceTest, AFailedUploadLosesItsBatch) {
  SignIn({"syncRoute"});
  backend_.fail_functions = true;
  service_->sqlOperation(Local("dns_servers"));
  service_->sqlOperation(Local("cidrs"));
  Advance(1s);
  bool failed = false;
  for (const LogLine& l : log_) {
    // Only the start is compared, because the text of the error follows it.
    failed = failed || (l.level == Level::kError &&
                        l.message.starts_with("Failed to upload batched operations: "));
  }
  EXPECT_TRUE(failed);
  // The queue is emptied when the batch leaves and is not refilled when the upload fails.
  EXPECT_EQ(service_->QueuedUploads(), 0u);
  backend_.fail_functions = false;
  service_->sqlOperation(Local("apps"));
  Advance(1s);
  auto uploaded = backend_.Uploaded(std::nullopt);
  // MemoryBackend records a call before it fails it, so both attempts are listed: uploaded[0] is
  // the lost batch with dns_servers and cidrs, uploaded[1] the later one.
  ASSERT_EQ(uploaded.size(), 2u);
  ASSERT_EQ(uploaded[1].size(), 1u);  // only the new change: the lost batch never comes back
  EXPECT_EQ(uploaded[1][0].sqloperation().table(), "apps");
}

TEST_F(SyncServiceTest, SignedOutOrNoGroupDropsChangesAndStopsFetching) {
  prefs_->setBool("syncRoute", true);
  // The group is on but nobody is signed in. Both are needed, and a change made in the meantime is
  // dropped at once, not queued for later.
  service_->sqlOperation(Local("dns_servers"));  // not signed in yet
  EXPECT_EQ(service_->QueuedUploads(), 0u);
  EXPECT_TRUE(Logged("Sync is disabled, skipping operation"));

  SignIn({"syncRoute"});
  EXPECT_TRUE(service_->enabled());
  EXPECT_EQ(backend_.takes.size(), 1u);  // one fetch at once
  Advance(300s);
  EXPECT_EQ(backend_.takes.size(), 2u);  // and every 300 s
  EXPECT_TRUE(Logged("Running periodic sync..."));

  service_->sqlOperation(Local("dns_servers"));
  EXPECT_EQ(service_->QueuedUploads(), 1u);
  // Signing out one change short of its upload: the queue, the periodic timer and the enabled
  // state must all go together.
  auth_.Set(AuthState{});
  Settle();
  EXPECT_FALSE(service_->enabled());
  EXPECT_EQ(service_->QueuedUploads(), 0u);
  EXPECT_FALSE(service_->PeriodicRunning());
  // Long enough for two more periodic fetches and for the pending upload, had any of their timers
  // survived.
  Advance(600s);
  EXPECT_EQ(backend_.takes.size(), 2u);
  EXPECT_TRUE(backend_.Uploaded(std::nullopt).empty());  // what was queued is never sent

  // A fetch by hand while signed out fails and changes nothing.
  backend_.signed_in = false;
  // The backend's session is independent of auth_, so it is ended separately for this case. What
  // is checked is that isSyncing falls back to false on the failure path; if it stayed true, every
  // later Advance would wait in vain.
  Fetch();
  EXPECT_TRUE(Logged("Failed to sync"));
  EXPECT_FALSE(service_->isSyncing());
}

// The two ways of registering are told apart at the backend: a first registration is a call of
// kRegisterFunction, a renewal goes through updateDeviceIdToken. A registration that is still
// fresh does neither and keeps its stored time.
TEST_F(SyncServiceTest, RegistrationIsRenewedOnlyWhenOlderThanFifteenDays) {
  struct Case {
    const char* what;
    std::optional<std::chrono::hours> age;
    size_t inserts;
    size_t updates;
  } cases[] = {{"never registered", std::nullopt, 1, 0},
               {"10 days ago", std::chrono::hours(24 * 10), 0, 0},
               {"16 days ago", std::chrono::hours(24 * 16), 0, 1}};
  for (const Case& c : cases) {
    backend_.calls.clear();
    backend_.updates.clear();
    // The previous case leaves a time behind, which would make "never registered" or an unchanged
    // age meaningless.
    prefs_->remove("deviceIdRefreshTime");
    if (c.age) {
      pref_helper::PrefHelperExtension(*prefs_).setDeviceIdUpdateTime(wall_ - *c.age);
    }
    runtime::Spawn(loop_, service_->updateDeviceIdToken());
    Settle();
    size_t inserts = 0;
    for (const Call& call : backend_.calls) inserts += call.name == kRegisterFunction;
    EXPECT_EQ(inserts, c.inserts) << c.what;
    EXPECT_EQ(backend_.updates.size(), c.updates) << c.what;
    auto stored = pref_helper::PrefHelperExtension(*prefs_).deviceIdRefreshTime();
    ASSERT_TRUE(stored.has_value()) << c.what;
    // Renewed when sent, left as it was otherwise.
    const auto expected = (c.inserts + c.updates) ? wall_ : wall_ - *c.age;
    // The first case has no age, but its one insert selects wall_, so the empty optional is not
    // read. The difference is cut to whole seconds, so a stored form that drops fractions of a
    // second still passes.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*stored - expected).count(), 0)
        << c.what;
  }
  // Nobody signs in through auth_ in this test, so "user-1" comes from the backend's session;
  // "null" is how MemoryBackend writes an absent token. The list is cleared for each case, and the
  // last case is the one that leaves an entry.
  EXPECT_EQ(backend_.updates.back(), "user-1/device-a/null");
  // Local time in ISO 8601 with milliseconds and no zone designator.
  EXPECT_EQ(backend_.last_updated_at.size(), 23u) << backend_.last_updated_at;
  // 2026-06-01T00:00:00.000 has 10 + 1 + 12 = 23 characters. A negative offset cannot be searched
  // for, since the date has hyphens of its own, but it would break the length.
  EXPECT_EQ(backend_.last_updated_at.find_first_of("Z+"), std::string::npos);
}

TEST_F(SyncServiceTest, FetchedOperationsApplyInTimeOrderOneSecondLater) {
  SignIn({"syncRoute"});
  // The later change arrives first; both fetches' operations are applied in one pass.
  Receive({RowOp(2000, kivo::UPDATE, "app_sets", {AppSetJson("Work-set", "https://new/")})});
  Fetch();
  Advance(500ms);
  Receive({RowOp(1000, kivo::INSERT, "app_sets", {AppSetJson("Work-set", "https://old/")})});
  Fetch();
  // This is 1499 ms after the first fetch and 999 ms after the second. Nothing has been applied,
  // so a new fetch restarts the delay and both fetches end up in one pass.
  Advance(999ms);
  EXPECT_EQ(Query("SELECT count(*) FROM app_sets"), "0\n");
  EXPECT_EQ(service_->DownloadedOperations(), 2u);
  Advance(1ms);
  EXPECT_EQ(Query("SELECT clash_rule_urls FROM app_sets"), "[\"https://new/\"]\n");
  EXPECT_TRUE(Logged("Applied 2 batched sync operations"));
}

TEST_F(SyncServiceTest, ABatchUnderAnotherPasswordFailsTheFetchAndKeepsTheData) {
  SignIn({"syncRoute"});
  Exec("INSERT INTO app_sets (name) VALUES ('Kept')");
  Receive({RowOp(1, kivo::DELETE, "app_sets", {})}, std::string("other-password"));
  // This batch could be read on its own, but a fetch is all or nothing: one text that cannot be
  // decoded keeps the operations of the others from being applied too.
  Receive({RowOp(2, kivo::INSERT, "app_sets", {AppSetJson("Work-set", "https://x/")})});
  FetchAndApply();
  EXPECT_TRUE(Logged("Failed to sync"));
  EXPECT_EQ(Query("SELECT name FROM app_sets"), "Kept\n");
  EXPECT_TRUE(backend_.rows.empty());  // the fetch took them: they are gone
}

TEST_F(SyncServiceTest, AFailedOperationIsLoggedAndThePassGoesOn) {
  SignIn({"syncRoute", "syncNodeSub", "syncServer"});
  int reloads = 0;
  // The callback refers to a local of this test, so no pass may run after the test body has ended.
  service_->SetNodesChanged([&] { ++reloads; });
  // Six operations, of which two fail: ssh_servers is refused as a table for plain row operations,
  // and the second "Work-set" breaks the unique name. The last one has neither a time nor a
  // content; it is passed over without an error.
  Receive({RowOp(1, kivo::INSERT, "ssh_servers", {"{}"}),
           RowOp(2, kivo::INSERT, "app_sets", {AppSetJson("Work-set", "https://x/")}),
           RowOp(3, kivo::INSERT, "app_sets", {AppSetJson("Work-set", "https://x/")}),
           RowOp(4, kivo::INSERT, "outbound_handlers", {}),  // no rows: an empty transaction
           RowOp(5, kivo::INSERT, "dns_records", {}), kivo::SyncOperation()});
  FetchAndApply();
  EXPECT_EQ(Query("SELECT name FROM app_sets"), "Work-set\n");
  std::vector<std::string> failures;
  for (const LogLine& l : log_) {
    if (l.message.starts_with("Failed to apply sync operation: ")) failures.push_back(l.message);
  }
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0], "Failed to apply sync operation: Invalid table: ssh_servers");
  EXPECT_NE(failures[1].find("UNIQUE"), std::string::npos) << failures[1];
  // The node list is reloaded once for the pass, not once for each operation.
  EXPECT_EQ(reloads, 1);
  // The count is that of the operations handled, the two failed ones included.
  EXPECT_TRUE(Logged("Applied 6 batched sync operations"));
}

// The key is given separately from the row's own storageKey so that a test can make the two
// disagree.
kivo::SyncOperation ServerOp(kivo::ServerOperation::Type type, const db::SshServer& row,
                             std::string key, std::string record) {
  kivo::SyncOperation op;
  op.set_time(1);
  auto* s = op.mutable_serveroperation();
  s->set_type(type);
  s->set_row(row.toJson().dump());
  s->set_storagekey(std::move(key));
  s->set_securestorage(std::move(record));
  return op;
}

db::SshServer Server(int64_t id, std::string name, std::string key) {
  db::SshServer row{};
  row.id = id;
  row.name = std::move(name);
  row.address = "192.0.2.1";
  row.storageKey = std::move(key);
  return row;
}

TEST_F(SyncServiceTest, ServersTravelWithTheirRecordsAndNoKeyPath) {
  SignIn({"syncServer"});
  // Written straight into the store and not through setPassword. The batches below carry no
  // password and are still read, so this entry serves only as a target that a received operation
  // must not overwrite.
  storage_.values["syncPassword"] = "hunter2";
  ssh_server::SshServerSecureStorage record;
  record.user = "root";
  record.password = "hunter2";
  // A path on the sending device means nothing on this one, so it has to be gone from the record
  // stored here.
  record.sshKeyPath = "/home/other/.ssh/id_ed25519";
  const std::string text = record.toText();
  Receive({
      ServerOp(kivo::ServerOperation::ADD, Server(1, "srv", "server_srv_12"), "server_srv_12",
               text),
      // The key differs from the row's: refused before anything is written.
      ServerOp(kivo::ServerOperation::ADD, Server(2, "b", "server_b_1"), "server_b_2", text),
      // The row's own key names another entry: refused too.
      ServerOp(kivo::ServerOperation::ADD, Server(3, "c", "syncPassword"), "syncPassword", text),
  });
  FetchAndApply();
  EXPECT_EQ(Query("SELECT id, storage_key FROM ssh_servers"), "1|server_srv_12\n");
  ASSERT_TRUE(storage_.values.contains("server_srv_12"));
  auto stored = ssh_server::SshServerSecureStorage::fromText(storage_.values["server_srv_12"]);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->password, std::optional<std::string>("hunter2"));
  EXPECT_FALSE(stored->sshKeyPath.has_value());
  EXPECT_FALSE(storage_.values.contains("server_b_2"));
  // Had the third operation been accepted, the server record would now stand in place of this
  // value.
  EXPECT_EQ(storage_.values["syncPassword"], "hunter2");

  // A DELETE of an id that is not stored fails and removes no entry; one that is, removes it.
  kivo::SyncOperation missing;
  missing.mutable_serveroperation()->set_type(kivo::ServerOperation::DELETE);
  // Id 9 was never stored. Its failure must not keep the second DELETE in the same batch from
  // running.
  missing.mutable_serveroperation()->set_id(9);
  kivo::SyncOperation gone = missing;
  gone.mutable_serveroperation()->set_id(1);
  Receive({missing, gone});
  FetchAndApply();
  EXPECT_EQ(Query("SELECT count(*) FROM ssh_servers"), "0\n");
  // The DELETE carries an id and no key, so the name of the entry to remove can come only from the
  // stored row.
  EXPECT_FALSE(storage_.values.contains("server_srv_12"));
  EXPECT_TRUE(storage_.values.contains("syncPassword"));
}

// A shared key is accepted only under the entry name that belongs to it, here common_ssh_key_
// followed by the key's name. Otherwise a received operation could write to an unrelated entry of
// the store.
TEST_F(SyncServiceTest, SharedKeysNeedTheirOwnEntryNameAndTheGroup) {
  SignIn({"syncServer"});
  db::CommonSshKey key;
  key.id = 4;
  key.name = "laptop";
  // Everything but the entry name is the same in both operations, so the name alone decides that
  // one is refused and the other stored.
  auto add = [&](std::string storage_key) {
    kivo::SyncOperation op;
    op.set_time(1);
    auto* k = op.mutable_commonsshkeyoperation();
    k->set_type(kivo::CommonSshKeyOperation::ADD);
    k->set_row(key.toJson().dump());
    k->set_storagekey(std::move(storage_key));
    k->set_securestorage(R"({"sshKey":"PRIVATE KEY","sshKeyPath":"/x","passphrase":null})");
    return op;
  };
  Receive({add("backupPassword"), add("common_ssh_key_laptop")});
  FetchAndApply();
  EXPECT_EQ(Query("SELECT id, name FROM common_ssh_keys"), "4|laptop\n");
  EXPECT_FALSE(storage_.values.contains("backupPassword"));
  auto record = nlohmann::json::parse(storage_.values["common_ssh_key_laptop"]);
  EXPECT_EQ(record["sshKey"], "PRIVATE KEY");
  EXPECT_TRUE(record["sshKeyPath"].is_null());

  // With the group off here, a DELETE from another device leaves the key.
  kivo::SyncOperation del;
  del.mutable_commonsshkeyoperation()->set_type(kivo::CommonSshKeyOperation::DELETE);
  del.mutable_commonsshkeyoperation()->set_id(4);
  prefs_->setBool("syncServer", false);
  // The fetch takes the operation from the backend even though the group is off here, and it is
  // dropped, not kept for later. That is why it has to be received again once the switch is back
  // on.
  Receive({del});
  FetchAndApply();
  EXPECT_EQ(Query("SELECT count(*) FROM common_ssh_keys"), "1\n");
  prefs_->setBool("syncServer", true);
  Receive({del});
  FetchAndApply();
  EXPECT_EQ(Query("SELECT count(*) FROM common_ssh_keys"), "0\n");
  EXPECT_FALSE(storage_.values.contains("common_ssh_key_laptop"));
}

TEST_F(SyncServiceTest, AReceivedStatementNeedsSyncOnAndIsLoggedWithoutItsText) {
  Exec("INSERT INTO app_sets (name) VALUES ('Work-set')");
  kivo::SyncOperation op;
  op.set_time(1);
  op.mutable_sqlquery()->set_type(kivo::DELETE);
  op.mutable_sqlquery()->set_statement("DELETE FROM app_sets WHERE name = 'Work-set'");
  // Signed in without a group: sync is off, and a statement fetched by hand is not run.
  SignIn({});
  EXPECT_FALSE(service_->enabled());
  Receive({op});
  FetchAndApply();
  EXPECT_EQ(Query("SELECT count(*) FROM app_sets"), "1\n");

  prefs_->setBool("syncRoute", true);
  // Here the first group is switched on after the sign-in. reset() makes the service look at its
  // state again, after which it is enabled.
  runtime::Spawn(loop_, service_->reset());
  Settle();
  ASSERT_TRUE(service_->enabled());
  kivo::SyncOperation hostile = op;
  // Two statements in one text are refused as a whole: not even the first DELETE runs, so the row
  // is still there.
  hostile.mutable_sqlquery()->set_statement("DELETE FROM app_sets; DELETE FROM cidrs");
  Receive({hostile});
  FetchAndApply();
  EXPECT_TRUE(Logged("Error applying sync operation"));
  EXPECT_EQ(Query("SELECT count(*) FROM app_sets"), "1\n");
  Receive({op});
  FetchAndApply();
  EXPECT_EQ(Query("SELECT count(*) FROM app_sets"), "0\n");
}

TEST(SyncDataTest, TheDataChainRoundTripsAndAnEmptyBatchIsEmpty) {
  auto plain = EncodeSyncData({}, std::nullopt);
  ASSERT_TRUE(plain.has_value());
  // Without a password an empty batch is an empty text; with one it still yields a full container,
  // so the two cases differ.
  EXPECT_EQ(*plain, "");
  auto sealed = EncodeSyncData({}, std::string("pw"));
  ASSERT_TRUE(sealed.has_value());
  // 48 / 3 * 4 = 64, without padding.
  EXPECT_EQ(sealed->size(), 64u);  // Base64 of a 48-byte container
  kivo::SyncOperation op;
  op.set_time(5);
  // The same operation twice: repeated entries are kept and not merged.
  auto data = EncodeSyncData({op, op}, std::string("pw"));
  ASSERT_TRUE(data.has_value());
  auto back = DecodeSyncData(*data, std::string("pw"));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].time(), 5u);
  // A wrong password is reported as an error, not returned as unreadable or empty operations,
  // which a caller could mistake for a batch with nothing in it.
  EXPECT_FALSE(DecodeSyncData(*data, std::string("other")).has_value());
  EXPECT_FALSE(DecodeSyncData("not base64 !", std::nullopt).has_value());
}

}  // namespace
}  // namespace corvane::sync_service
