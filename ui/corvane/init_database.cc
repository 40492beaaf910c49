/*
 * Opens the UI database at start, repairs it when it is damaged, and looks for damage later in the
 * background. InitDatabase makes the folders, recovers a marked file, then opens and probes it,
 * and turns to recovery if the error text reads like corruption. The check and the next start are
 * linked by a marker beside the database path: CheckDatabaseInBackground writes it and
 * RecoverMarked consumes it. File work is handed to the blocking pool, so the loop keeps running.
 */
#include "ui/corvane/init_database.h"

#include "ui/utils/db_recovery/db_recovery.h"
#include "ui/utils/log.h"

#include <SQLiteCpp/Database.h>

#include <utility>

namespace corvane {

namespace {

// The folders the database and its recovery write into.
quarl::Error MakeFolders(const utils::Paths& paths) {
  // An Error tests true when it holds a failure, so the cache folder is not tried once the
  // resource folder has failed.
  if (quarl::Error err = utils::MakeDirs(paths.resourceDir())) return err;
  return utils::MakeDirs(paths.getCacheDir());
}

// The recovery that the last run's background check asked for, before anything opens the file.
// Returns the notice for the user; none when nothing was marked.
std::optional<std::string> RecoverMarked(const std::string& path) {
  std::optional<std::string> problem = db_recovery::ReadRecoveryMarker(path);
  if (!problem) return std::nullopt;
  quarl::Result<db_recovery::DbRecoveryResult> r =
      db_recovery::RecoverCorruptDatabase(*problem, path);
  if (!r) {
    // The marker stays: the next start tries again.
    utils::Logger().E("Error recovering database", r.error().Message());
    utils::ReportError("recover database", r.error());
    // No notice, and no failure either: InitDatabase goes on to open the file as it is.
    return std::nullopt;
  }
  // Removed after a successful recovery; left in place, it would make the next start recover a
  // good file again.
  db_recovery::RemoveRecoveryMarker(path);
  const bool salvaged = r->kind == db_recovery::DbRecoveryKind::kVacuumSalvaged;
  utils::ReportError(salvaged ? "database vacuum recovery succeeded" : "database wipe recovery",
                     *problem);
  return r->message;
}

}  // namespace

std::string DamageFoundNotice(const std::string& problem) {
  return "The database is damaged and will be repaired at the next start. Some recent changes may "
         "be lost.\n" +
         problem;
}

runtime::Task<std::optional<std::string>> CheckDatabaseInBackground(
    runtime::BlockingPool& pool, std::string db_path,
    std::shared_ptr<database::OpenCanceller> canceller) {
  auto check = [db_path, canceller]() -> std::optional<std::string> {
    // The captured shared pointer keeps the canceller alive while the check runs; it may be null,
    // which is the default.
    std::optional<std::string> problem =
        db_recovery::BackgroundQuickCheck(db_path, canceller.get());
    if (!problem) return std::nullopt;
    // The first line alone goes to the log: "a\nb" gives "a". Without a newline, find returns npos
    // and substr takes the whole text.
    const std::string first = problem->substr(0, problem->find('\n'));
    utils::Logger().E("Database integrity check failed: " + first);
    utils::ReportError("database integrity check", *problem);
    if (quarl::Error err = db_recovery::WriteRecoveryMarker(db_path, *problem)) {
      // A marker that cannot be written is logged, and the problem is still returned to the
      // caller.
      utils::Logger().E("Error marking the database for recovery", err.Message());
    }
    return problem;
  };
  std::optional<std::string> problem = co_await pool.Run(check);
  if (!problem) co_return std::nullopt;
  co_return DamageFoundNotice(*problem);
}

runtime::Task<InitDatabaseOutcome> InitDatabase(runtime::Loop& loop, runtime::BlockingPool& pool,
                                                utils::Paths paths, database::OpenOptions options) {
  InitDatabaseOutcome out;
  const std::string path = paths.getDbPath();
  auto make_folders = [paths] { return MakeFolders(paths); };
  quarl::Error folders = co_await pool.Run(make_folders);
  // Carries the error of whichever step failed, folders or opening, to the shared handling below.
  // A folder failure skips both the marked recovery and the opening.
  quarl::Error failed = folders;
  if (!failed) {
    auto recover_marked = [path] { return RecoverMarked(path); };
    out.recovery_notice = co_await pool.Run(recover_marked);
    auto db = std::make_shared<database::AppDatabase>(loop, path, options);
    auto probe = [](SQLite::Database& c) { return c.execAndGet("SELECT 1").getInt(); };
    quarl::Result<int> opened = co_await db->Run(probe);
    if (opened) {
      out.database = std::move(db);
      co_return out;
    }
    failed = opened.error();
    // The failed database is closed before recovery touches its files.
    db.reset();
  }
  const std::string text = failed.Message();
  utils::Logger().E("Error initializing database", text);
  utils::ReportError("init database", text);

  if (db_recovery::LooksLikeCorruptDbError(text)) {
    quarl::Result<db_recovery::OpenedRecovery> recovered =
        co_await db_recovery::RecoverAndOpenDatabase(loop, pool, text, path, options);
    if (recovered) {
      const bool salvaged = recovered->result.kind == db_recovery::DbRecoveryKind::kVacuumSalvaged;
      utils::ReportError(salvaged ? "database vacuum recovery succeeded" : "database wipe recovery",
                         text);
      // Replaces a notice that the marked recovery may have left earlier in this same start.
      out.recovery_notice = recovered->result.message;
      out.database = std::shared_ptr<database::AppDatabase>(std::move(recovered->database));
      co_return out;
    }
    utils::Logger().E("Error recovering database", recovered.error().Message());
    utils::ReportError("recover database", recovered.error());
  }
  // The text is that of the first failure, even when a recovery was tried and failed too; the
  // recovery's own error goes to the log.
  out.startup_error = "Failed to initialize database: " + text;
  co_return out;
}

std::unique_ptr<database_provider::DatabaseProvider> MakeDatabaseProvider(
    runtime::Loop& loop, InitDatabaseOutcome& outcome) {
  // Moves the database out, so `outcome.database` is empty afterwards, while the notice and the
  // startup error stay readable.
  std::shared_ptr<database::AppDatabase> db = std::move(outcome.database);
  if (!db) db = std::make_shared<database::AppDatabase>(loop, std::string());
  return std::make_unique<database_provider::DatabaseProvider>(loop, std::move(db));
}

}  // namespace corvane
