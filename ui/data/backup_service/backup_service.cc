/*
 * Saves the program's SQLite database to a file the user picks and restores it from one. A save
 * vacuums the live database into a temporary copy, then copies that to the target. A restore works
 * on a temporary copy of the chosen file: Swap checks and vacuums it, stops the core, replaces the
 * live content and gives the provider a newly opened database, after which a clean-up is posted to
 * the loop. File work runs on the pool and work on the live connection goes through the database's
 * own Run, while the flags that listeners watch change in the coroutines around them.
 */
#include "ui/data/backup_service/backup_service.h"

#include "common/clock/clock.h"
#include "ui/utils/log.h"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <time.h>

#include <filesystem>
#include <system_error>

namespace corvane::backup_service {

namespace fs = std::filesystem;
using quarl::errors::New;

namespace {

Error FsError(std::string_view what, const std::string& path, const std::error_code& ec) {
  return New(fmt::format("{} {}: {}", what, path, ec.message()));
}

// Best effort: a missing file is no error, and a failed removal is not reported.
void RemoveIfExists(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The table every database of this program has, whatever its version.
constexpr char kNodeTable[] = "outbound_handlers";

}  // namespace

// The fraction has three digits, or six when there are microseconds below the millisecond: 123000
// gives ".123", 123456 gives ".123456" and 5 gives ".000005". Zero padding keeps names of the same
// fraction length in time order when sorted as text.
std::string LocalBackupFileName(std::chrono::local_time<std::chrono::microseconds> t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> time{t - day};
  const auto micros = time.subseconds().count();
  std::string fraction = fmt::format("{:03}", micros / 1000);
  if (micros % 1000 != 0) fraction += fmt::format("{:03}", micros % 1000);
  return fmt::format("kivo_backup_{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{}.db",
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), time.hours().count(), time.minutes().count(),
                     time.seconds().count(), fraction);
}

std::string LocalBackupFileNameNow() {
  using namespace std::chrono;
  // The microseconds are kept apart from `secs`, which holds whole seconds and serves only to look
  // up the zone offset.
  const auto now = floor<microseconds>(quarl::clock::WallNow());
  const time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(now));
  struct tm local {};
  localtime_r(&secs, &local);
  // Adding the offset turns UTC into wall time: with tm_gmtoff at 3600, 10:00 UTC is named 11-00.
  const local_time<microseconds> t{now.time_since_epoch() + seconds(local.tm_gmtoff)};
  return LocalBackupFileName(t);
}

Result<void> VacuumInto(SQLite::Database& c, const std::string& dest) {
  // VACUUM INTO refuses a destination that already has content, so a file left by an earlier run
  // has to go first. The removal in the catch keeps a half-written file from being taken for a
  // finished one.
  RemoveIfExists(dest);
  try {
    SQLite::Statement vacuum(c, "VACUUM INTO ?");
    vacuum.bind(1, dest);
    vacuum.exec();
  } catch (const SQLite::Exception& e) {
    RemoveIfExists(dest);
    return quarl::Err(database::SqliteError(e));
  }
  return {};
}

Result<void> VacuumBackupFile(const std::string& path, const std::string& dest) {
  try {
    // Opened without the create flag, so a missing path fails instead of becoming a new empty
    // database. The file is opened for writing, which is why Swap passes its temporary copy and
    // not the user's backup.
    SQLite::Database c(path, SQLite::OPEN_READWRITE);
    SQLite::Statement has_nodes(c,
                                "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?");
    has_nodes.bind(1, kNodeTable);
    // Reading the schema is what fails for bytes that are not a database.
    if (!has_nodes.executeStep() || has_nodes.getColumn(0).getInt() != 1) {
      return quarl::Err(New("The file is not a Kivo database backup"));
    }
    // The count query has returned its row but is still active, and SQLite will not vacuum while
    // another statement on the connection is in progress.
    has_nodes.reset();
    return VacuumInto(c, dest);
  } catch (const SQLite::Exception& e) {
    RemoveIfExists(dest);
    return quarl::Err(database::SqliteError(e));
  }
}

// Lists SQLite files directly inside `support_dir` that do not belong to the database in use. With
// `/d/a.sqlite` in use, `/d/a.sqlite-wal` is kept, `/d/old.sqlite-shm` is listed and `/d/x.db` is
// ignored. A folder that cannot be read gives an empty list.
std::vector<std::string> StraySqliteFiles(const std::string& support_dir,
                                          const std::string& db_path) {
  std::vector<std::string> out;
  std::error_code ec;
  // Both sides are normalized as text, so `/d/./a.sqlite` still matches `/d/a.sqlite`. Without
  // that, the live database could end up in a list that CleanUp deletes.
  const fs::path own = fs::path(db_path).lexically_normal();
  const std::set<fs::path> keep = {own, fs::path(own.string() + "-wal"),
                                   fs::path(own.string() + "-shm")};
  for (fs::directory_iterator it(support_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path().lexically_normal();
    const std::string name = p.string();
    const bool sqlite =
        name.ends_with(".sqlite") || name.ends_with(".sqlite-wal") || name.ends_with(".sqlite-shm");
    if (sqlite && !keep.contains(p)) out.push_back(name);
  }
  return out;
}

BackupService::BackupService(runtime::Loop& loop, BackupPorts ports)
    : Notifier(loop), ports_(std::move(ports)) {}

// The flag is set before the listeners run, so they read the new value.
void BackupService::SetBackingUp(bool v) {
  backing_up_ = v;
  NotifyListeners();
}

void BackupService::SetRestoring(bool v) {
  restoring_ = v;
  NotifyListeners();
}

runtime::Task<Result<void>> BackupService::saveLocalBackup(std::string target) {
  SetBackingUp(true);
  const std::string copy = ports_.paths.dbVacuumDest();
  // Holding the shared pointer keeps this database alive across the await, even if the provider is
  // given another one meanwhile.
  std::shared_ptr<database::AppDatabase> db = ports_.provider->database();
  auto vacuum = [copy](SQLite::Database& c) -> Result<void> {
    std::error_code ec;
    // The error code is not read here: if the folder could not be made, the vacuum fails and
    // reports it.
    fs::create_directories(fs::path(copy).parent_path(), ec);
    return VacuumInto(c, copy);
  };
  Result<void> out = co_await db->Run(std::move(vacuum));
  if (out) {
    auto place = [copy, target]() -> Result<void> {
      std::error_code ec;
      const fs::path parent = fs::path(target).parent_path();
      // A bare file name such as `a.db` has an empty parent, and there is no folder to create.
      if (!parent.empty()) fs::create_directories(parent, ec);
      if (ec) return quarl::Err(FsError("cannot create", parent.string(), ec));
      fs::copy_file(copy, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return quarl::Err(FsError("cannot write", target, ec));
      // Node settings hold passwords and keys: the backup is the user's alone.
      fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, ec);
      return {};
    };
    out = co_await ports_.pool->Run(std::move(place));
  }
  if (!out) utils::Logger().E("Failed to save local backup", out.error().Message());
  auto remove_copy = [copy] { RemoveIfExists(copy); };
  // Reached after success and failure alike, so the temporary copy does not stay behind. The flag
  // drops only after this.
  co_await ports_.pool->Run(std::move(remove_copy));
  SetBackingUp(false);
  co_return out;
}

runtime::Task<Result<void>> BackupService::restoreFromLocalBackup(std::string path) {
  SetRestoring(true);
  const utils::Paths paths = ports_.paths;
  auto copy_in = [path, paths]() -> Result<std::string> {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
      return quarl::Err(New("Backup file not found: " + path));
    }
    // Two names made in one microsecond are the same; the reset hands over a file named so.
    std::string temp = paths.tempFilePath();
    // The name with `.db` added must be free as well, because Swap writes the vacuumed file there.
    // If the first name is taken, the next tries end in `-1`, `-2` and so on.
    for (int n = 1; temp == path || fs::exists(temp) || fs::exists(temp + ".db"); ++n) {
      temp = paths.tempFilePath() + "-" + std::to_string(n);
    }
    fs::create_directories(fs::path(temp).parent_path(), ec);
    fs::copy_file(path, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) return quarl::Err(FsError("cannot copy", path, ec));
    return temp;
  };
  Result<std::string> temp = co_await ports_.pool->Run(std::move(copy_in));
  Result<void> out;
  if (temp) {
    out = co_await Swap(*temp);
  } else {
    out = quarl::Err(temp.error());
  }
  SetRestoring(false);
  // Both names are handed over even when Swap failed early; CleanUp passes over a file that does
  // not exist.
  if (temp) ScheduleCleanUp({*temp, *temp + ".db"});
  co_return out;
}

// The order protects the live data: the backup is proved and vacuumed first, so a bad file returns
// its error before the core is stopped or the database touched. A failed stop also returns before
// anything is replaced.
runtime::Task<Result<void>> BackupService::Swap(std::string temp) {
  const std::string clean = temp + ".db";
  auto prove = [temp, clean] { return VacuumBackupFile(temp, clean); };
  Result<void> proved = co_await ports_.pool->Run(std::move(prove));
  if (!proved) co_return proved;

  if (ports_.stop_core) {
    Result<void> stopped = co_await ports_.stop_core();
    if (!stopped) co_return stopped;
  }

  const std::string db_path = ports_.paths.getDbPath();
  std::shared_ptr<database::AppDatabase> current = ports_.provider->database();
  Result<void> copied;
  // When our own connection has the file open, the content goes in through that connection with
  // SQLite's backup API. Copying over the file underneath it would leave its cache and write-ahead
  // log at odds with the new pages.
  if (current && current->Path() == db_path) {
    auto replace = [clean](SQLite::Database& c) -> Result<void> {
      try {
        SQLite::Database source(clean, SQLite::OPEN_READONLY);
        // The destination comes first and the source second; swapping them would aim the copy at
        // the backup file.
        SQLite::Backup backup(c, "main", source, "main");
        // -1 asks for all remaining pages in a single step.
        backup.executeStep(-1);
      } catch (const SQLite::Exception& e) {
        return quarl::Err(database::SqliteError(e));
      }
      return {};
    };
    copied = co_await current->Run(std::move(replace));
  } else {
    // No connection of ours holds the file (it could not be opened at start): a plain copy, with
    // the side files of the old one gone so SQLite cannot replay them onto the new one.
    auto replace = [clean, db_path]() -> Result<void> {
      std::error_code ec;
      fs::create_directories(fs::path(db_path).parent_path(), ec);
      RemoveIfExists(db_path + "-wal");
      RemoveIfExists(db_path + "-shm");
      fs::copy_file(clean, db_path, fs::copy_options::overwrite_existing, ec);
      if (ec) return quarl::Err(FsError("cannot write", db_path, ec));
      return {};
    };
    copied = co_await ports_.pool->Run(std::move(replace));
  }
  if (!copied) co_return copied;
  // Reached only once the copy reported no error; until then the provider keeps the database it
  // had.
  std::shared_ptr<database::AppDatabase> next = ports_.open_database(db_path);
  ports_.provider->SetDatabase(std::move(next));
  co_return Result<void>{};
}

void BackupService::ScheduleCleanUp(std::vector<std::string> temporary) {
  // A later turn of the loop: the caller has its result before any file goes.
  runtime::OwnerRef owner = Owner();
  GetLoop().Post([this, owner, temporary = std::move(temporary)]() mutable {
    // The service may be gone by the time this turn runs, so the owner is checked before `this` is
    // used.
    if (owner.expired()) return;
    runtime::Spawn(GetLoop(), owner, CleanUp(std::move(temporary)), "backup clean-up");
  });
}

runtime::Task<void> BackupService::CleanUp(std::vector<std::string> temporary) {
  const std::string support = ports_.paths.resourceDir();
  const std::string db_path = ports_.paths.getDbPath();
  // Captures copies of the paths and no `this`, since it runs on the pool while the members belong
  // to the loop.
  auto clean = [support, db_path, temporary]() {
    std::vector<std::string> files = temporary;
    for (std::string& f : StraySqliteFiles(support, db_path)) files.push_back(std::move(f));
    std::vector<std::string> deleted;
    for (const std::string& f : files) {
      std::error_code ec;
      // A missing file returns false with no error code, so it is neither listed as deleted nor
      // logged. One failed removal does not stop the rest.
      if (fs::remove(f, ec)) {
        deleted.push_back(f);
      } else if (ec) {
        utils::Logger().E("Failed to delete file", f + ": " + ec.message());
      }
    }
    return deleted;
  };
  last_cleaned_ = co_await ports_.pool->Run(std::move(clean));
  // Counted after the list is stored, so whoever sees the count rise finds the matching list.
  ++clean_ups_;
}

}  // namespace corvane::backup_service
