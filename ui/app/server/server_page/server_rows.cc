#include "ui/app/server/server_page/server_rows.h"

#include "ui/data/database/synced.h"

#include <SQLiteCpp/Statement.h>

#include <stdexcept>
#include <utility>

namespace corvane::server_page {

using database::CommonSshKey;
using database::SshServer;

bool IsUniqueViolation(const Error& e) {
  return e && e.Message().find("code 2067") != std::string::npos;
}

namespace {

template <class Row>
std::function<std::vector<Row>(SQLite::Database&)> ReadAll(std::string sql) {
  return [sql](SQLite::Database& c) {
    auto rows = database::synced::selectRows<Row>(c, sql);
    if (!rows) throw std::runtime_error(rows.error().Message());
    return std::move(*rows);
  };
}

}  // namespace

database::WatchHandle WatchServers(database::AppDatabase& db,
                                   std::function<void(Result<std::vector<SshServer>>)> on) {
  return db.Watch<std::vector<SshServer>>(
      {"ssh_servers"}, ReadAll<SshServer>("SELECT * FROM ssh_servers ORDER BY id"), std::move(on));
}

database::WatchHandle WatchSshKeys(database::AppDatabase& db,
                                   std::function<void(Result<std::vector<CommonSshKey>>)> on) {
  return db.Watch<std::vector<CommonSshKey>>(
      {"common_ssh_keys"}, ReadAll<CommonSshKey>("SELECT * FROM common_ssh_keys ORDER BY id"),
      std::move(on));
}

runtime::Task<Result<std::vector<CommonSshKey>>> ReadSshKeys(
    std::shared_ptr<database::AppDatabase> db) {
  auto read = [](SQLite::Database& c) {
    return database::synced::selectRows<CommonSshKey>(c,
                                                      "SELECT * FROM common_ssh_keys ORDER BY id");
  };
  co_return co_await db->Run(std::move(read));
}

runtime::Task<Result<bool>> StorageKeyInUse(std::shared_ptr<database::AppDatabase> db,
                                            std::string storage_key) {
  auto read = [storage_key](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT COUNT(*) FROM ssh_servers WHERE storage_key = ?");
    q.bind(1, storage_key);
    q.executeStep();
    return q.getColumn(0).getInt64() > 0;
  };
  co_return co_await db->Run(std::move(read));
}

runtime::Task<Result<SshServer>> InsertServer(std::shared_ptr<database::AppDatabase> db,
                                              SshServer row) {
  database::SshServersCompanion c;
  c.id = row.id;
  c.name = row.name;
  c.address = row.address;
  c.storageKey = row.storageKey;
  c.authMethod = row.authMethod;
  auto insert = [c](SQLite::Database& conn) -> Result<SshServer> {
    // Servers go to sync with their record (ServerSyncPort), not as a row write.
    database::synced::SyncQueue unused;
    return database::synced::insertReturningOn<SshServer>(conn, unused, c);
  };
  co_return co_await db->Run(std::move(insert));
}

runtime::Task<Result<SshServer>> UpdateServer(std::shared_ptr<database::AppDatabase> db,
                                              SshServer row) {
  database::SshServersCompanion c;
  c.name = row.name;
  c.address = row.address;
  c.authMethod = row.authMethod;
  const int64_t id = row.id;
  auto update = [c, id](SQLite::Database& conn) -> Result<SshServer> {
    database::synced::SyncQueue unused;
    return database::synced::updateByIdOn<SshServer>(conn, unused, id, c);
  };
  co_return co_await db->Run(std::move(update));
}

runtime::Task<Result<void>> SetServerCountry(std::shared_ptr<database::AppDatabase> db, int64_t id,
                                             std::optional<std::string> country) {
  auto update = [id, country](SQLite::Database& c) {
    SQLite::Statement q(c, "UPDATE ssh_servers SET country = ? WHERE id = ?");
    if (country) {
      q.bind(1, *country);
    } else {
      q.bind(1);
    }
    q.bind(2, static_cast<int64_t>(id));
    q.exec();
  };
  co_return co_await db->Run(std::move(update));
}

runtime::Task<Result<void>> DeleteServer(std::shared_ptr<database::AppDatabase> db, int64_t id) {
  auto remove = [id](SQLite::Database& c) {
    SQLite::Statement q(c, "DELETE FROM ssh_servers WHERE id = ?");
    q.bind(1, static_cast<int64_t>(id));
    q.exec();
  };
  co_return co_await db->Run(std::move(remove));
}

runtime::Task<Result<CommonSshKey>> InsertSshKey(std::shared_ptr<database::AppDatabase> db,
                                                 CommonSshKey row) {
  database::CommonSshKeysCompanion c;
  c.id = row.id;
  c.name = row.name;
  c.remark = row.remark;
  auto insert = [c](SQLite::Database& conn) -> Result<CommonSshKey> {
    database::synced::SyncQueue unused;
    return database::synced::insertReturningOn<CommonSshKey>(conn, unused, c);
  };
  co_return co_await db->Run(std::move(insert));
}

runtime::Task<Result<void>> DeleteSshKey(std::shared_ptr<database::AppDatabase> db, int64_t id) {
  auto remove = [id](SQLite::Database& c) {
    SQLite::Statement q(c, "DELETE FROM common_ssh_keys WHERE id = ?");
    q.bind(1, static_cast<int64_t>(id));
    q.exec();
  };
  co_return co_await db->Run(std::move(remove));
}

}  // namespace corvane::server_page
