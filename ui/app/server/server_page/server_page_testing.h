/*
 * Wires an AddServerCubit to fakes, so that a test can run it on a loop it controls and then
 * inspect what reached each collaborator. ServerGraph owns the parts and Deps() hands out
 * references to them, so the graph must outlive a cubit built from it. Tests seed rows with Exec,
 * set results or failures on the fakes, run the loop and read back Query, Snacks and the recorded
 * sync calls.
 */
#pragma once

// A headless graph for the server screen's holders: a real database file in a temporary folder,
// secure storage in memory, the fake server API and host-key prompt, recorded snack bars and sync
// operations. Loop thread only.

#include "ui/app/server/server_api/server_api_testing.h"
#include "ui/app/server/server_page/add_server_cubit.h"
#include "ui/app/server/server_page/server_rows.h"
#include "ui/common/notices.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/runtime/fake_loop.h"

#include <memory>
#include <string>
#include <vector>

namespace corvane::server_page::testing {

class RecordingServerSync final : public ServerSyncPort {
 public:
  void addServerOperation(const database::SshServer& row,
                          const ssh_server::SshServerSecureStorage& record,
                          const std::string& key) override {
    added.push_back({row, record, key});
  }
  void updateServerOperation(const database::SshServer& row,
                             const ssh_server::SshServerSecureStorage& record,
                             const std::string& key) override {
    updated.push_back({row, record, key});
  }
  void addCommonSshKeyOperation(const database::CommonSshKey& row, const std::string& key,
                                const ssh_server::CommonSshKeySecureStorage& record) override {
    keys_added.push_back({row, key, record});
  }
  void removeCommonSshKeyOperation(const database::CommonSshKey& row) override {
    keys_removed.push_back(row);
  }
  // Both structs are filled by position in the push_back calls above, so their field order must
  // match the braces there; Key has the key before the record, Server after it.
  struct Server {
    database::SshServer row;
    ssh_server::SshServerSecureStorage record;
    std::string key;
  };
  struct Key {
    database::CommonSshKey row;
    std::string key;
    ssh_server::CommonSshKeySecureStorage record;
  };
  std::vector<Server> added, updated;
  std::vector<Key> keys_added;
  std::vector<database::CommonSshKey> keys_removed;
};

struct ServerGraph {
  ServerGraph()
      : db(std::make_shared<database::AppDatabase>(loop, dir.File("ui.sqlite"))),
        provider(loop, db),
        ids(1),
        api(loop),
        prompt(loop) {
    notices.MountMessageArea(&host);
  }
  // Tasks nobody waits for (the country lookup) hold the database: they end first, so that it
  // never closes inside the loop's own destruction.
  ~ServerGraph() {
    notices.MountMessageArea(nullptr);
    // Two references belong to the graph itself, db and the one given to provider; a higher count
    // means that a task still holds the database. The wait is limited to five seconds.
    loop.RunUntil([this] { return db.use_count() <= 2; }, std::chrono::seconds(5));
  }

  // The fixed default makes new storage keys predictable. The braces must follow the field order
  // of AddServerCubit::Deps.
  AddServerCubit::Deps Deps(std::function<int()> random = [] { return 48213; }) {
    return AddServerCubit::Deps{provider, storage, api, prompt, notices, ids, &sync, random};
  }
  std::string Query(const std::string& sql) {
    return database::testing::QueryText(loop, *provider.database(), sql);
  }
  // Throws on an SQL error, so a wrong seed row stops the test at once.
  void Exec(const std::string& sql) {
    auto run = [sql](SQLite::Database& c) { c.exec(sql); };
    auto r = database::testing::Await(loop, provider.database()->Run(run));
    if (!r) throw std::runtime_error(r.error().Message());
  }
  std::vector<std::string> Snacks() const {
    std::vector<std::string> out;
    for (const auto& s : host.snacks) out.push_back(s.message);
    return out;
  }

  // Declaration order matters: loop comes first because db, provider, api and prompt are built
  // with it, and dir comes before db, which opens a file in it. Destruction runs backwards, so the
  // database goes before its folder and the loop goes last.
  runtime::FakeLoop loop;
  database::testing::TempDir dir;
  std::shared_ptr<database::AppDatabase> db;
  database_provider::DatabaseProvider provider;
  common::SnowflakeId ids;
  ssh_server::MemorySecureStorage storage;
  server_api::testing::FakeServerApi api;
  server_api::testing::FakeHostKeyPrompt prompt;
  common::RecordingNoticeHost host;
  common::RootNotices notices;
  RecordingServerSync sync;
};

}  // namespace corvane::server_page::testing
