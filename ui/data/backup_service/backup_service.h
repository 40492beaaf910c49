#pragma once

// The local half of the backup: a plain SQLite copy of the whole UI database written to a file the
// user picks, and the live database replaced by such a file. Both copies go through SQLite
// ("VACUUM INTO"), so a backup holds every committed change and no write-ahead log, and a restore
// proves the chosen file is a readable Kivo database before anything in use changes.
//
// The swap that a restore (and the reset to the clean database) ends in:
//   1. the chosen bytes, copied to a temporary file, are vacuumed into "<temp>.db" by a connection
//      of their own, on the blocking pool; a file that is not a database, or not one of ours,
//      fails here and the running database and core are untouched;
//   2. the core is stopped (after a connecting one settles) and not started again;
//   3. the copy's pages replace the live file's through SQLite's backup of the current
//      connection, so the file keeps its place and no connection still holding the old database
//      object ever reads a half-copied file;
//   4. a new database object over the same path is handed to the provider, whose listeners remake
//      what reads it.
// Afterwards, on a later turn of the loop, the temporary files and every stray "*.sqlite",
// "*.sqlite-wal" and "*.sqlite-shm" of the support folder are deleted, except the database's own.
//
// Loop thread only; the service does not refuse a second operation while one runs (the screen
// shows progress instead of its buttons while a flag is set).

#include "common/errors/errors.h"
#include "ui/data/database/app_database.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"
#include "ui/utils/paths.h"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace corvane::backup_service {

using quarl::Error;
using quarl::Result;

// "kivo_backup_" + the local date and time in ISO 8601 (milliseconds; microseconds too when not
// zero) with every ":" as "-", + ".db": "kivo_backup_2024-05-01T12-34-56.789.db".
std::string LocalBackupFileName(std::chrono::local_time<std::chrono::microseconds> local_time);

// The text of `LocalBackupFileName` for the time zone in force.
std::string LocalBackupFileNameNow();

struct BackupPorts {
  runtime::BlockingPool* pool = nullptr;
  database_provider::DatabaseProvider* provider = nullptr;
  utils::Paths paths;
  // Waits while the core is connecting or preparing, then stops it when it is connected.
  std::function<runtime::Task<Result<void>>()> stop_core;
  // A new database object over `path`, with the upgrade steps and the sync service start-up
  // gives it.
  std::function<std::shared_ptr<database::AppDatabase>(const std::string& path)> open_database;
};

class BackupService : public runtime::Notifier {
 public:
  BackupService(runtime::Loop& loop, BackupPorts ports);

  bool backingUp() const { return backing_up_; }
  bool restoring() const { return restoring_; }

  // Writes the backup to `target` (its folders are made; a file there is replaced). Logs "Failed
  // to save local backup" and returns the error on failure.
  runtime::Task<Result<void>> saveLocalBackup(std::string target);

  // Replaces the live database by the database file at `path`, which is only read.
  runtime::Task<Result<void>> restoreFromLocalBackup(std::string path);

  // The files the last restore's clean-up deleted (for tests and the log).
  const std::vector<std::string>& LastCleanedUp() const { return last_cleaned_; }
  int CleanUps() const { return clean_ups_; }

 private:
  runtime::Task<Result<void>> Swap(std::string temp);
  void SetBackingUp(bool v);
  void SetRestoring(bool v);
  void ScheduleCleanUp(std::vector<std::string> temporary);
  runtime::Task<void> CleanUp(std::vector<std::string> temporary);

  BackupPorts ports_;
  bool backing_up_ = false;
  bool restoring_ = false;
  std::vector<std::string> last_cleaned_;
  int clean_ups_ = 0;
};

// "VACUUM INTO ?" through `c` into `dest`, deleting a file already there first.
Result<void> VacuumInto(SQLite::Database& c, const std::string& dest);

// Checks that `path` is a readable database of this program and vacuums it into `dest` through a
// connection of its own. Blocking.
Result<void> VacuumBackupFile(const std::string& path, const std::string& dest);

// The support folder's "*.sqlite", "*.sqlite-wal" and "*.sqlite-shm" entries other than `db_path`
// and its "-wal" and "-shm". Blocking.
std::vector<std::string> StraySqliteFiles(const std::string& support_dir,
                                          const std::string& db_path);

}  // namespace corvane::backup_service
