#pragma once

// The database step of Corvane's start: the UI database opened on its path and probed with
// "SELECT 1", so that creating or upgrading the file happens before any screen reads it. A file the
// last run's background check marked damaged is recovered first; a file whose opening meets damage
// goes to recovery; any other failure leaves the start without a database and with the text the
// first dialog shows. Each failure is logged.
//
//   InitDatabaseOutcome out = co_await InitDatabase(loop, pool, paths, WithUpgradeSteps());
//   auto provider = MakeDatabaseProvider(loop, std::move(out));
//   std::optional<std::string> damage = co_await CheckDatabaseInBackground(pool,
//   paths.getDbPath());

#include "ui/data/database/app_database.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/task.h"
#include "ui/utils/paths.h"

#include <memory>
#include <optional>
#include <string>

namespace corvane {

struct InitDatabaseOutcome {
  // None when the file could neither be opened nor recovered.
  std::shared_ptr<database::AppDatabase> database;
  // What recovery tells the user about a damaged file it salvaged or replaced.
  std::optional<std::string> recovery_notice;
  // "Failed to initialize database: " and the cause, when there is no database.
  std::optional<std::string> startup_error;
};

// Loop thread. The folders are made on `pool`; recovery runs there too.
runtime::Task<InitDatabaseOutcome> InitDatabase(runtime::Loop& loop, runtime::BlockingPool& pool,
                                                utils::Paths paths,
                                                database::OpenOptions options = {});

// The provider over the opened database, or, when there is none, over a private temporary
// database that SQLite discards when it closes, so that the screens still have one to read.
std::unique_ptr<database_provider::DatabaseProvider> MakeDatabaseProvider(
    runtime::Loop& loop, InitDatabaseOutcome& outcome);

// "PRAGMA quick_check" of the opened file on `pool`, through a read-only connection of its own. On
// damage: logs "Database integrity check failed: " and the first problem, writes the marker that
// makes the next start recover the file, and returns the text for the fatal dialog ("The database
// is damaged and will be repaired at the next start. ..." and the problem). None for a healthy
// file.
runtime::Task<std::optional<std::string>> CheckDatabaseInBackground(
    runtime::BlockingPool& pool, std::string db_path,
    std::shared_ptr<database::OpenCanceller> canceller = nullptr);

// The dialog's text for damage the background check found.
std::string DamageFoundNotice(const std::string& problem);

}  // namespace corvane
