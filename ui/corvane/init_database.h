#pragma once

// The database step of Corvane's start: the UI database opened on its path and probed with
// "SELECT 1", so that creating or upgrading the file happens before any screen reads it. A damaged
// file goes to recovery; any other failure leaves the start without a database and with the text
// the first dialog shows.
//
//   InitDatabaseOutcome out = co_await InitDatabase(loop, pool, paths, WithUpgradeSteps());
//   auto provider = MakeDatabaseProvider(loop, std::move(out));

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

}  // namespace corvane
