#pragma once

// The rows of the user's servers and shared SSH keys, and what cloud sync is told about them.
// Servers and shared keys are not synced as row writes: their secrets travel with them, so sync
// takes the row together with the credential record (`ServerSyncPort`).

#include "common/errors/errors.h"
#include "ui/data/database/app_database.h"
#include "ui/data/database/records.h"
#include "ui/data/ssh_server/ssh_server_secure_storage.h"
#include "ui/runtime/task.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::server_page {

using quarl::Error;
using quarl::Result;

// Cloud sync's side of server and shared-key changes; calls must not block.
class ServerSyncPort {
 public:
  virtual ~ServerSyncPort() = default;
  virtual void addServerOperation(const database::SshServer& row,
                                  const ssh_server::SshServerSecureStorage& record,
                                  const std::string& storage_key) = 0;
  virtual void updateServerOperation(const database::SshServer& row,
                                     const ssh_server::SshServerSecureStorage& record,
                                     const std::string& storage_key) = 0;
  virtual void addCommonSshKeyOperation(const database::CommonSshKey& row,
                                        const std::string& storage_key,
                                        const ssh_server::CommonSshKeySecureStorage& record) = 0;
  virtual void removeCommonSshKeyOperation(const database::CommonSshKey& row) = 0;
};

// SQLite's extended code of a unique-constraint violation.
inline constexpr int kUniqueConstraint = 2067;
bool IsUniqueViolation(const Error& e);

[[nodiscard]] database::WatchHandle WatchServers(
    database::AppDatabase& db, std::function<void(Result<std::vector<database::SshServer>>)> on);
[[nodiscard]] database::WatchHandle WatchSshKeys(
    database::AppDatabase& db, std::function<void(Result<std::vector<database::CommonSshKey>>)> on);

runtime::Task<Result<std::vector<database::CommonSshKey>>> ReadSshKeys(
    std::shared_ptr<database::AppDatabase> db);
// Whether a server row uses `storage_key`.
runtime::Task<Result<bool>> StorageKeyInUse(std::shared_ptr<database::AppDatabase> db,
                                            std::string storage_key);
runtime::Task<Result<database::SshServer>> InsertServer(std::shared_ptr<database::AppDatabase> db,
                                                        database::SshServer row);
// Name, address and auth method of the row `row.id`, stamped now.
runtime::Task<Result<database::SshServer>> UpdateServer(std::shared_ptr<database::AppDatabase> db,
                                                        database::SshServer row);
runtime::Task<Result<void>> SetServerCountry(std::shared_ptr<database::AppDatabase> db, int64_t id,
                                             std::optional<std::string> country);
runtime::Task<Result<void>> DeleteServer(std::shared_ptr<database::AppDatabase> db, int64_t id);
runtime::Task<Result<database::CommonSshKey>> InsertSshKey(
    std::shared_ptr<database::AppDatabase> db, database::CommonSshKey row);
runtime::Task<Result<void>> DeleteSshKey(std::shared_ptr<database::AppDatabase> db, int64_t id);

}  // namespace corvane::server_page
