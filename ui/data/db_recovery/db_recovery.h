#pragma once

// Recovery of a UI database that cannot be opened because its file is damaged. What SQLite can
// still read is salvaged into a fresh copy ("VACUUM INTO"); a copy that passes "PRAGMA
// quick_check" takes the damaged file's place (`kVacuumSalvaged`); otherwise an empty database
// follows (`kWiped`). Either way the damaged files are never deleted: they move into the cache
// folder as "kivo_db_damaged_<microseconds>.sqlite" (and its "-wal", "-shm", "-journal"), mode
// 0600, of which the three newest sets are kept. The user learns the outcome from `message`.
//
// Everything but `RecoverAndOpenDatabase` blocks on files and SQLite: run it on a blocking
// thread, while no connection of this process has the database open.

#include "common/errors/errors.h"
#include "ui/data/database/app_database.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/task.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::db_recovery {

enum class DbRecoveryKind { kVacuumSalvaged, kWiped };
// "DbRecoveryKind.vacuumSalvaged", "DbRecoveryKind.wiped".
std::string_view ToString(DbRecoveryKind kind);

struct DbRecoveryResult {
  DbRecoveryKind kind = DbRecoveryKind::kWiped;
  std::string db_path;  // the database to open next: always the path that was given
  std::string message;  // for the user
};

struct OpenedRecovery {
  std::unique_ptr<database::AppDatabase> database;
  DbRecoveryResult result;
};

// Whether an opening error means a damaged file.
bool LooksLikeCorruptDbError(std::string_view error_text);

// None when the file passes "PRAGMA quick_check"; otherwise its findings (or why it could not be
// checked), one a line.
std::optional<std::string> QuickCheckSqliteFile(const std::string& path);

// A healthy salvage copy of the database in `temp_dir`, or none.
std::optional<std::string> TryVacuumRecover(const std::string& db_path,
                                            const std::string& temp_dir);

// Moves the database file and its side files that exist into `cache_dir`, then drops the oldest
// sets beyond three. Never fails: what cannot be moved is logged and left.
void SetAsideCorruptDatabaseFiles(const std::string& db_path, const std::string& cache_dir);

// Salvages or sets aside the damaged database; the result says which. `temp_dir` is the cache
// folder: salvage copies are made there and the damaged files are kept there. Fails only when a
// salvage copy cannot be put in place.
quarl::Result<DbRecoveryResult> RecoverCorruptDatabase(const std::string& temp_dir,
                                                       const std::string& error_text,
                                                       const std::string& db_path);

// `RecoverCorruptDatabase` on `pool`, then a new database over the path with `options`, probed
// with "SELECT 1" (for a wiped file that makes the tables and built-in rows; a salvaged copy of an
// older file goes through the upgrade of `options`).
runtime::Task<quarl::Result<OpenedRecovery>> RecoverAndOpenDatabase(
    runtime::Loop& loop, runtime::BlockingPool& pool, std::string temp_dir, std::string error_text,
    std::string db_path, database::OpenOptions options = {});

}  // namespace corvane::db_recovery
