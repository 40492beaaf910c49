#pragma once

// Recovery of a UI database that cannot be opened because its file is damaged, or that the
// background check of the last run found damaged. What SQLite can still read is salvaged into a
// fresh copy ("VACUUM INTO" a "kivo_db_recover_<microseconds>.db" in the database's own folder, so
// that putting it in place is a rename); a copy that passes "PRAGMA quick_check" takes the damaged
// file's place (`kVacuumSalvaged`); otherwise an empty database follows (`kWiped`). Either way the
// damaged files are never deleted: they move into the folder "damaged" beside the database (mode
// 0700; cache cleaners leave it alone) as "kivo_db_damaged_<microseconds>.sqlite" and its "-wal",
// "-shm", "-journal", mode 0600, of which the three newest sets are kept. The user learns the
// outcome from `message`, whose last line names that folder.
//
// The background check: after a good opening, "PRAGMA quick_check" runs on a read-only connection
// of its own; damage it finds is marked by a file "db_needs_recovery" (0600) beside the database,
// and the next start recovers the file before it opens it.
//
// Everything but `RecoverAndOpenDatabase` blocks on files and SQLite: run it on a blocking
// thread, while no connection of this process has the database open (the check excepted).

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
using database::LooksLikeCorruptDbError;

// The folder the damaged files of `db_path` are kept in: "damaged" beside it.
std::string DamagedDir(const std::string& db_path);
// The marker of damage found by the background check: "db_needs_recovery" beside the database.
std::string RecoveryMarkerPath(const std::string& db_path);
// Writes the marker (mode 0600) with the problem found.
quarl::Error WriteRecoveryMarker(const std::string& db_path, const std::string& problem);
// The problem the marker names, when there is one.
std::optional<std::string> ReadRecoveryMarker(const std::string& db_path);
void RemoveRecoveryMarker(const std::string& db_path);

// "PRAGMA quick_check" through a read-only connection of its own, which may run beside the
// application's connection. None when the file is healthy; otherwise its findings, one a line.
// Waits for the core's locks as the application's connection does. An error that means no damage
// (a lock, a missing file) and a check `canceller` ended are no finding.
std::optional<std::string> BackgroundQuickCheck(const std::string& path,
                                                database::OpenCanceller* canceller = nullptr);

// None when the file passes "PRAGMA quick_check"; otherwise its findings (or why it could not be
// checked), one a line.
std::optional<std::string> QuickCheckSqliteFile(const std::string& path);

// A healthy salvage copy of the database in its own folder, or none.
std::optional<std::string> TryVacuumRecover(const std::string& db_path);

// Moves the database file and its side files that exist into `DamagedDir`, then drops the oldest
// sets beyond three. Never fails: what cannot be moved is logged and left.
void SetAsideCorruptDatabaseFiles(const std::string& db_path);

// Salvages or sets aside the damaged database; the result says which. Fails only when a salvage
// copy cannot be put in place.
quarl::Result<DbRecoveryResult> RecoverCorruptDatabase(const std::string& error_text,
                                                       const std::string& db_path);

// `RecoverCorruptDatabase` on `pool`, then a new database over the path with `options`, probed
// with "SELECT 1" (for a wiped file that makes the tables and built-in rows; a salvaged copy of an
// older file goes through the upgrade of `options`).
runtime::Task<quarl::Result<OpenedRecovery>> RecoverAndOpenDatabase(
    runtime::Loop& loop, runtime::BlockingPool& pool, std::string error_text, std::string db_path,
    database::OpenOptions options = {});

}  // namespace corvane::db_recovery
