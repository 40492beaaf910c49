/*
 * Salvages a damaged SQLite database into a fresh copy or, failing that, clears its path so that a
 * new one can be created there. Recovery keeps a fixed order: copy what can be read, move the
 * damaged files away, rename the copy into place, check it again. The background check and the
 * marker functions pass a finding from one run to the next through a file on disk, so the
 * functions share no state in memory. The coroutine at the end does the blocking part on the pool
 * and then opens the result.
 */
#include "ui/utils/db_recovery/db_recovery.h"

#include "common/clock/clock.h"
#include "ui/utils/log.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane::db_recovery {

namespace fs = std::filesystem;

namespace {

// Appended to a database path to name the files that belong together. Moving, deleting and pruning
// all walk this list, so a suffix added here takes effect in all three.
constexpr std::string_view kSideSuffixes[] = {"", "-wal", "-shm", "-journal"};
constexpr std::string_view kDamagedPrefix = "kivo_db_damaged_";
constexpr std::string_view kDamagedSuffix = ".sqlite";
constexpr size_t kDamagedKept = 3;

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             quarl::clock::WallNow().time_since_epoch())
      .count();
}

// Looks at the path itself, not at what a link points to, so a dangling symbolic link counts as
// existing.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Deletes files this code made itself (a salvage copy put in place), never the user's originals.
void DeleteDatabaseFiles(const std::string& db_path) {
  for (std::string_view suffix : kSideSuffixes) {
    const std::string file = db_path + std::string(suffix);
    std::error_code ec;
    if (!Exists(file)) continue;
    // `fs::remove` returns false both for a file that is already gone and for a failure; `ec`
    // tells them apart.
    if (!fs::remove(file, ec) && ec) {
      utils::Logger().E("Failed to delete " + file, ec.message());
    }
  }
}

// Moves `from` to `to`, copying when they are on different file systems.
std::error_code Move(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return ec;
  if (ec != std::errc::cross_device_link) return ec;
  ec.clear();
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    // A copy cut short must not pass for a kept file. The source still exists, because it is
    // removed only after a complete copy.
    RemoveQuietly(to);
    return ec;
  }
  fs::remove(from, ec);
  return ec;
}

// The sets of damaged files kept in `damaged_dir`: time and base name, oldest first.
std::vector<std::pair<int64_t, std::string>> DamagedSets(const std::string& damaged_dir) {
  std::vector<std::pair<int64_t, std::string>> sets;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(damaged_dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Side files end in "-wal" and the like and fail the suffix test, so a set is listed once, by
    // its main file. The prefix has no dot and the suffix starts with one, so they cannot overlap
    // and the length computed below cannot underflow.
    if (name.rfind(kDamagedPrefix, 0) != 0 || !name.ends_with(kDamagedSuffix)) continue;
    const std::string digits = name.substr(
        kDamagedPrefix.size(), name.size() - kDamagedPrefix.size() - kDamagedSuffix.size());
    // Eighteen digits always fit in an int64_t, whose maximum has nineteen, so `std::stoll` cannot
    // throw. "kivo_db_damaged_.sqlite" leaves no digits and is skipped.
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
      continue;
    }
    sets.emplace_back(std::stoll(digits), name);
  }
  // Sorts by the number first, so 999 comes before 1000, which a sort by name would reverse.
  std::sort(sets.begin(), sets.end());
  return sets;
}

// Keeps the newest sets of damaged files, by the time in their names.
void PruneDamaged(const std::string& damaged_dir) {
  const std::vector<std::pair<int64_t, std::string>> sets = DamagedSets(damaged_dir);
  if (sets.size() <= kDamagedKept) return;
  // With five sets and three kept, i takes 0 and 1, the two oldest. Adding to i instead of
  // subtracting from the size avoids unsigned wraparound.
  for (size_t i = 0; i + kDamagedKept < sets.size(); ++i) {
    for (std::string_view suffix : kSideSuffixes) {
      RemoveQuietly(damaged_dir + "/" + sets[i].second + std::string(suffix));
    }
  }
}

// A bare file name has no parent and gives ".", so appending "/damaged" yields a relative path and
// not one at the root.
std::string FolderOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// None for the single row "ok"; otherwise the rows, one a line.
std::optional<std::string> CheckRows(SQLite::Database& db) {
  SQLite::Statement check(db, "PRAGMA quick_check");
  std::vector<std::string> rows;
  while (check.executeStep()) {
    rows.push_back(check.getColumn(0).isNull() ? std::string() : check.getColumn(0).getString());
  }
  // Anything else counts as a problem, even no rows at all, which returns an empty string and not
  // none. Callers must test the optional, not the text.
  if (rows.size() == 1 && rows[0] == "ok") return std::nullopt;
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += "\n";
    out += rows[i];
  }
  return out;
}

}  // namespace

std::string_view ToString(DbRecoveryKind kind) {
  switch (kind) {
    case DbRecoveryKind::kVacuumSalvaged:
      return "DbRecoveryKind.vacuumSalvaged";
    case DbRecoveryKind::kWiped:
      return "DbRecoveryKind.wiped";
  }
  return "DbRecoveryKind.wiped";
}

std::string DamagedDir(const std::string& db_path) { return FolderOf(db_path) + "/damaged"; }

std::string RecoveryMarkerPath(const std::string& db_path) {
  return FolderOf(db_path) + "/db_needs_recovery";
}

quarl::Error WriteRecoveryMarker(const std::string& db_path, const std::string& problem) {
  const std::string path = RecoveryMarkerPath(db_path);
  // O_NOFOLLOW makes the opening fail if a symbolic link sits at the marker's path. The mode given
  // here applies to a newly created file alone; the `fchmod` after it also covers a marker left
  // from before.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return quarl::errors::New(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
  }
  ::fchmod(fd, 0600);
  quarl::Error err;
  size_t done = 0;
  while (done < problem.size()) {
    // A write may take just part of the text: if 60 of 100 bytes go through, the next round sends
    // the other 40. An interrupted call is repeated without moving `done`.
    const ssize_t n = ::write(fd, problem.data() + done, problem.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = quarl::errors::New(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Closing can report a write error of its own, but an earlier error is kept as the more telling
  // one.
  if (::close(fd) != 0 && !err) {
    err = quarl::errors::New(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
  }
  return err;
}

std::optional<std::string> ReadRecoveryMarker(const std::string& db_path) {
  const std::string path = RecoveryMarkerPath(db_path);
  if (!Exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string problem = text.str();
  // The marker's existence is the signal, not its text: one that is empty or cannot be read still
  // asks for recovery.
  if (problem.empty()) problem = "the integrity check of the last run found damage";
  return problem;
}

void RemoveRecoveryMarker(const std::string& db_path) {
  std::error_code ec;
  fs::remove(RecoveryMarkerPath(db_path), ec);
  if (ec) utils::Logger().E("Failed to delete " + RecoveryMarkerPath(db_path), ec.message());
}

std::optional<std::string> BackgroundQuickCheck(const std::string& path,
                                                database::OpenCanceller* canceller) {
  try {
    SQLite::Database db(path, SQLite::OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
    if (canceller) canceller->Add(db.getHandle());
    std::optional<std::string> found;
    std::string failed;
    // The inner try catches a failed check so that the handle is taken off the canceller before
    // `db` closes it. The text is thrown again below and sorted by the outer handler.
    try {
      db.exec("PRAGMA busy_timeout = 10000");
      found = CheckRows(db);
    } catch (const std::exception& e) {
      failed = e.what();
    }
    if (canceller) canceller->Remove(db.getHandle());
    // Asked before the failure is looked at, since a cancelled check may have ended with an error
    // that says nothing about the file.
    if (canceller && canceller->Cancelled()) return std::nullopt;
    if (!failed.empty()) throw std::runtime_error(failed);
    return found;
  } catch (const std::exception& e) {
    // Only what means damage counts: a lock or a file that went away is no finding.
    if (database::LooksLikeCorruptDbError(e.what())) return std::string(e.what());
    utils::Logger().W(std::string("The database integrity check did not run: ") + e.what());
    return std::nullopt;
  }
}

std::optional<std::string> QuickCheckSqliteFile(const std::string& path) {
  try {
    // Opened without the create flag, so an absent file throws and is reported as a finding.
    // Unlike the background check, any exception counts here.
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
    return CheckRows(db);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> TryVacuumRecover(const std::string& db_path) {
  if (!Exists(db_path)) return std::nullopt;
  const std::string salvage =
      fmt::format("{}/kivo_db_recover_{}.db", FolderOf(db_path), NowMicros());
  try {
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
    // Writes the live content into a new file and leaves out free pages, so damage confined to the
    // free list is lost on the way. Binding the path keeps quotes in a folder name from breaking
    // the statement. The connection closes with this block, before the caller moves the files.
    SQLite::Statement vacuum(db, "VACUUM INTO ?");
    vacuum.bind(1, salvage);
    vacuum.exec();
  } catch (const std::exception& e) {
    utils::Logger().E("VACUUM INTO recovery failed", e.what());
    if (Exists(salvage)) RemoveQuietly(salvage);
    return std::nullopt;
  }
  if (!Exists(salvage)) return std::nullopt;
  std::error_code ec;
  fs::permissions(salvage, fs::perms::owner_read | fs::perms::owner_write, ec);
  // A copy that was written without an error can still fail the check; it is then discarded, and
  // the caller sees the same none as for a failed copy.
  if (auto problems = QuickCheckSqliteFile(salvage)) {
    utils::Logger().E("VACUUM INTO produced unhealthy DB, discarding: " + *problems);
    RemoveQuietly(salvage);
    return std::nullopt;
  }
  utils::Logger().I("VACUUM INTO recovery wrote " + salvage);
  return salvage;
}

void SetAsideCorruptDatabaseFiles(const std::string& db_path) {
  const std::string damaged_dir = DamagedDir(db_path);
  std::error_code ec;
  if (::mkdir(damaged_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    utils::Logger().E("Failed to create " + damaged_dir, std::strerror(errno));
  }
  fs::permissions(damaged_dir, fs::perms::owner_all, ec);
  // Named by the time, always after the sets already kept, so the newest set has the largest name.
  int64_t stamp = NowMicros();
  // If the clock stepped back, the stamp goes past the newest kept set: with 1000 kept and a clock
  // at 900 it becomes 1001. Otherwise pruning could drop the set just moved.
  for (const auto& [kept, name] : DamagedSets(damaged_dir)) stamp = std::max(stamp, kept + 1);
  const std::string base = fmt::format("{}{}{}", kDamagedPrefix, stamp, kDamagedSuffix);
  // The side files have to leave too: SQLite finds them by name, and an old "-wal" or "-journal"
  // would be taken as belonging to the next database at this path.
  for (std::string_view suffix : kSideSuffixes) {
    const std::string file = db_path + std::string(suffix);
    if (!Exists(file)) continue;
    const std::string kept = damaged_dir + "/" + base + std::string(suffix);
    utils::Logger().I("Moving corrupt database file: " + file + " to " + kept);
    if (std::error_code err = Move(file, kept)) {
      utils::Logger().E("Failed to move " + file, err.message());
      continue;
    }
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
  PruneDamaged(damaged_dir);
}

quarl::Result<DbRecoveryResult> RecoverCorruptDatabase(const std::string& error_text,
                                                       const std::string& db_path) {
  utils::Logger().I("Attempting database recovery for " + db_path);
  const std::string kept_in = "The damaged files are kept in " + DamagedDir(db_path);
  if (std::optional<std::string> salvage = TryVacuumRecover(db_path)) {
    // Comes after the salvage, which reads the files in place, and before the rename, which would
    // overwrite the damaged file.
    SetAsideCorruptDatabaseFiles(db_path);
    std::error_code ec;
    fs::rename(*salvage, db_path, ec);
    if (ec) {
      RemoveQuietly(*salvage);
      return quarl::Err(quarl::errors::New(
          fmt::format("cannot put the repaired database in place: {}", ec.message())));
    }
    fs::permissions(db_path, fs::perms::owner_read | fs::perms::owner_write, ec);
    RemoveQuietly(*salvage);
    std::optional<std::string> problems = QuickCheckSqliteFile(db_path);
    if (!problems) {
      return DbRecoveryResult{
          DbRecoveryKind::kVacuumSalvaged, db_path,
          "Database was corrupted and has been repaired. Some recent changes may be missing.\n" +
              error_text + "\n" + kept_in};
    }
    utils::Logger().E("Recovered DB still fails quick_check:\n" + *problems);
    // The copy was ours; the damaged original is already kept aside.
    DeleteDatabaseFiles(db_path);
  }
  utils::Logger().I("Falling back to recreate empty database");
  // If the salvage branch has already cleared the path, this finds nothing to move.
  SetAsideCorruptDatabaseFiles(db_path);
  return DbRecoveryResult{
      DbRecoveryKind::kWiped, db_path,
      "Database was corrupted and could not be fully repaired. Your local data has been reset.\n" +
          error_text + "\n" + kept_in};
}

runtime::Task<quarl::Result<OpenedRecovery>> RecoverAndOpenDatabase(runtime::Loop& loop,
                                                                    runtime::BlockingPool& pool,
                                                                    std::string error_text,
                                                                    std::string db_path,
                                                                    database::OpenOptions options) {
  // Copies both strings, because the lambda runs on a pool thread. The loop and the pool are held
  // by reference and must outlive the task.
  auto recover = [error_text, db_path] { return RecoverCorruptDatabase(error_text, db_path); };
  quarl::Result<DbRecoveryResult> result = co_await pool.Run(recover);
  if (!result) co_return quarl::Err(result.error());
  auto db = std::make_unique<database::AppDatabase>(loop, result->db_path, std::move(options));
  // An opening error arrives as the result of this first query, so the database is handed out only
  // after the query has succeeded.
  auto probe = [](SQLite::Database& c) { return c.execAndGet("SELECT 1").getInt(); };
  quarl::Result<int> opened = co_await db->Run(probe);
  if (!opened) co_return quarl::Err(opened.error());
  OpenedRecovery out;
  out.database = std::move(db);
  out.result = std::move(*result);
  co_return out;
}

}  // namespace corvane::db_recovery
