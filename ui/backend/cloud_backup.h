#pragma once

// The cloud half of the backup: one object per user in the bucket "backup", in a folder named by
// the user's identifier. An upload is a vacuumed copy of the live database, encrypted with the
// backup password when one is set; older objects go after a successful upload. A restore
// downloads the newest object, decrypts it when a password is set, and replaces the live database
// through the local restore, which first proves the file opens as one of our databases, so a wrong
// password or damaged object leaves the database in use untouched. Nobody signed in: nothing is
// asked of the backend. Loop thread.

#include "ui/backend/backend_client.h"
#include "ui/data/backup_service/backup_service.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/runtime/holders.h"

#include <functional>
#include <optional>
#include <string>

namespace corvane::backend {

inline constexpr std::string_view kBackupBucket = "backup";
inline constexpr std::string_view kNoBackupFound = "No backup found";
inline constexpr std::string_view kDecryptFailed =
    "Failed to decrypt backup. Please check your password.";

struct CloudBackupPorts {
  BackendClient* client = nullptr;
  backup_service::BackupService* backups = nullptr;
  ssh_server::SecureStorage* storage = nullptr;
  runtime::BlockingPool* pool = nullptr;
  runtime::StateHolder<sync_service::AuthState>* auth = nullptr;
  // Where the copies are made (the cache folder).
  std::string work_dir;
  // The object's name for now: the local time in ISO 8601 + ".db".
  std::function<std::string()> object_name;
  sync_service::SyncLog log;
};

// "2026-12-29T21:04:05.123.db" for the local time of `t` (microseconds too when not zero).
std::string CloudObjectName(std::chrono::system_clock::time_point t);

class CloudBackup {
 public:
  CloudBackup(runtime::Loop& loop, CloudBackupPorts ports);

  // The new object's name; none when nobody is signed in.
  runtime::Task<Result<std::optional<std::string>>> uploadBackup();
  runtime::Task<Result<std::optional<std::string>>> getLatestBackup();
  runtime::Task<Error> restoreBackup();
  runtime::Task<Error> deleteBackup();

 private:
  std::string UserId() const;
  runtime::Task<std::optional<std::string>> BackupPassword();
  runtime::Task<void> RemoveOlder(std::string user, std::string keep);
  void Log(utils::Level level, std::string message, std::string error = {}) const;

  runtime::Loop& loop_;
  CloudBackupPorts ports_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::backend
