/*
 * Opens the UI's SQLite database and runs it on a thread of its own. AppDatabase posts the work,
 * and the engine behind it owns the connection. The opening, posted first, makes the file, brings
 * the schema to the current version, adds the built-in rows and triggers and writes the version
 * number last. SQLite's hooks then gather the changed tables: pending until the transaction
 * commits, dropped when it rolls back. A delivery widens the committed changes by the update rules
 * and runs the watches that read one of those tables again. If the opening fails, the connection
 * is dropped and its error is kept for the watches.
 */
#include "ui/data/database/app_database.h"

#include "common/clock/clock.h"
#include "kivo/router/selector.pb.h"
#include "ui/utils/log.h"

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

namespace corvane::database {

namespace {

// A missing kind stands for any kind: no kind agrees with a delete, but an insert does not agree
// with a delete.
bool KindsAgree(std::optional<UpdateKind> a, std::optional<UpdateKind> b) {
  return !a || !b || *a == *b;
}

// Paths that name no file of ours: SQLite's private temporary and in-memory databases.
bool IsFilePath(const std::string& path) {
  // The search at position 0 tests the beginning alone, so "/tmp/file:x" still counts as a file.
  // An empty path is SQLite's temporary database.
  return !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
}

// RAISE(IGNORE) skips the row without an error, so a writer with an older time sees success and no
// change. julianday compares moments and not text, so times with different zone offsets order
// rightly. Equal times pass, and so does an update where either time is NULL or unreadable.
std::string TriggerSql(std::string_view table) {
  return fmt::format(
      "CREATE TRIGGER IF NOT EXISTS prevent_stale_update_{0} BEFORE UPDATE ON {0} FOR EACH ROW "
      "WHEN NEW.updated_at IS NOT NULL AND OLD.updated_at IS NOT NULL AND "
      "julianday(OLD.updated_at) > julianday(NEW.updated_at) BEGIN SELECT RAISE(IGNORE); END;",
      table);
}

std::string ProxySelectorConfig() {
  kivo::router::SelectorConfig config;
  config.set_strategy(kivo::router::SelectorConfig::LEAST_PING);
  config.set_balance_strategy(kivo::router::SelectorConfig::MEMORY);
  config.mutable_filter()->set_all(true);
  return config.SerializeAsString();
}

// The error carries only text. A busy error matches by SQLite's own message or by the code name
// SqliteError adds.
bool LooksLocked(const Error& err) {
  const std::string& text = err.Message();
  return text.find("database is locked") != std::string::npos ||
         text.find("SQLITE_BUSY") != std::string::npos;
}

// Runs one statement whose failure is reported; the caller decides whether it ends the opening.
Error ExecReported(SQLite::Database& c, const std::string& sql, std::string_view context) {
  try {
    c.exec(sql);
    return {};
  } catch (const SQLite::Exception& e) {
    Error err = SqliteError(e);
    utils::ReportError(context, err);
    return err;
  }
}

// The empty suffix is the database file itself.
constexpr std::string_view kSideSuffixes[] = {"", "-wal", "-shm", "-journal"};

// Takes away what others may do with the database files; what the owner may do stays as it is.
void NarrowModes(const std::string& path) {
  for (std::string_view suffix : kSideSuffixes) {
    const std::string file = path + std::string(suffix);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link is skipped and the mode of its target stays
    // as it was.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 077) == 0) continue;
    // For example 0644 becomes 0600 and 0755 becomes 0700, while 0400 stays. A failure is only
    // logged and does not stop the opening.
    if (::chmod(file.c_str(), st.st_mode & 0700) != 0) {
      utils::Logger().W(
          fmt::format("cannot narrow the mode of {}: {}", file, std::strerror(errno)));
    }
  }
}

}  // namespace

// Follows the rules until nothing new turns up: if a change in A notifies B and one in B notifies
// C, a change in A gives all three. The kind passed on is the rule's own, so a delete in one table
// may count as an update in another.
std::set<TableUpdate> ApplyUpdateRules(const std::vector<TableUpdate>& given) {
  std::set<TableUpdate> result;
  std::vector<TableUpdate> work = given;
  while (!work.empty()) {
    TableUpdate entry = std::move(work.back());
    work.pop_back();
    result.insert(entry);
    for (const UpdateRule& rule : UpdateRules()) {
      if (rule.table != entry.table || !KindsAgree(entry.kind, rule.kind)) continue;
      TableUpdate also{std::string(rule.notifies), rule.as};
      // What is already in the result is not queued again, which ends the loop when rules notify
      // each other in a circle.
      if (!result.contains(also)) work.push_back(std::move(also));
    }
  }
  return result;
}

// Works on text, so the wording SqliteError produces matters: "file is not a database
// (SQLITE_NOTADB, code 26)" matches through the name alone. The search is case-sensitive.
bool LooksLikeCorruptDbError(std::string_view error_text) {
  for (std::string_view mark :
       {"malformed", "corrupt", "SqliteException(11)", "SQLITE_CORRUPT", "SQLITE_NOTADB"}) {
    if (error_text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

void OpenCanceller::Cancel() {
  // The flag is set before the lock is taken, and Add stores the handle before it reads the flag.
  // Whichever side gets the lock first, a handle being added is either found in the list here or
  // interrupted by Add.
  cancelled_.store(true);
  std::lock_guard lock(mu_);
  for (sqlite3* handle : handles_) sqlite3_interrupt(handle);
}

void OpenCanceller::Add(sqlite3* handle) {
  std::lock_guard lock(mu_);
  handles_.push_back(handle);
  if (cancelled_.load()) sqlite3_interrupt(handle);
}

// Once this returns, Cancel no longer touches the handle. It must therefore come before the
// connection closes, as interrupting a closed one is not allowed.
void OpenCanceller::Remove(sqlite3* handle) {
  std::lock_guard lock(mu_);
  std::erase(handles_, handle);
}

std::string_view SqliteCodeName(int code) {
  // The position in the list is the code, so the order must not change.
  static constexpr std::string_view kNames[] = {
      "SQLITE_OK",       "SQLITE_ERROR",     "SQLITE_INTERNAL", "SQLITE_PERM",
      "SQLITE_ABORT",    "SQLITE_BUSY",      "SQLITE_LOCKED",   "SQLITE_NOMEM",
      "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR",    "SQLITE_CORRUPT",
      "SQLITE_NOTFOUND", "SQLITE_FULL",      "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",
      "SQLITE_EMPTY",    "SQLITE_SCHEMA",    "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
      "SQLITE_MISMATCH", "SQLITE_MISUSE",    "SQLITE_NOLFS",    "SQLITE_AUTH",
      "SQLITE_FORMAT",   "SQLITE_RANGE",     "SQLITE_NOTADB"};
  // The low byte of an extended code is its primary code: 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  // Codes beyond the list, such as 100, get the unknown name.
  const int primary = code & 0xff;
  if (primary < 0 || primary >= static_cast<int>(std::size(kNames))) return "SQLITE_UNKNOWN";
  return kNames[primary];
}

// Gives for example "database is locked (SQLITE_BUSY, code 5)". The checks for locks and damage
// search this text, so a change of format has to keep the message and the name.
Error SqliteError(int extended_code, std::string_view message) {
  return quarl::errors::New(
      fmt::format("{} ({}, code {})", message, SqliteCodeName(extended_code), extended_code));
}

// SQLiteCpp uses a negative code where it has none from SQLite. The extended code is preferred,
// then the plain one, and without either the message stands alone.
Error SqliteError(const SQLite::Exception& e) {
  int code = e.getExtendedErrorCode();
  if (code < 0) code = e.getErrorCode();
  if (code < 0) return quarl::errors::New(e.what());
  return SqliteError(code, e.what());
}

std::string FormatLocalDateTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto micros_total = duration_cast<microseconds>(t.time_since_epoch()).count();
  int64_t secs = micros_total / 1000000;
  int64_t micros = micros_total % 1000000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest: -1 us gives 0 s and
  // -1, which becomes -1 s and 999999 us.
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros / 1000);
  // 7040 us prints as ".007" and then "040", while 789000 us stays ".789".
  if (micros % 1000 != 0) out += fmt::format("{:03}", micros % 1000);
  const long offset = tm.tm_gmtoff;
  const long abs_minutes = (offset < 0 ? -offset : offset) / 60;
  // The sign is written apart from the hours, so that an offset of -1800 s comes out as "-00:30"
  // and does not lose it.
  out += fmt::format(" {}{:02}:{:02}", offset < 0 ? '-' : '+', abs_minutes / 60, abs_minutes % 60);
  return out;
}

namespace detail {

// Touches no file; that waits for Open, which runs on the database's thread.
Engine::Engine(std::string path, OpenOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

Engine::~Engine() = default;

// A wait function in the options replaces the sleeping and gets the whole time at once.
void Engine::Wait(std::chrono::milliseconds d) {
  if (d.count() <= 0 || Cancelled()) return;
  if (options_.wait) {
    options_.wait(d);
    return;
  }
  // In steps, so that a shutdown is not kept waiting.
  const auto until = std::chrono::steady_clock::now() + d;
  while (!Cancelled() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
  }
}

// Every failure leaves db_ null and its reason in open_error_, which is how later work on this
// thread learns of it.
void Engine::Open() {
  auto fail_early = [this](Error err) {
    open_error_ = std::move(err);
    utils::Logger().E("Error creating database", open_error_.Message());
    utils::ReportError("Error creating database", open_error_);
  };
  // The file is made here, not by SQLite, so that it starts private; SQLite gives its side files
  // the mode of the database file.
  if (IsFilePath(path_)) {
    // O_EXCL makes this call create a file or do nothing: one already there gives EEXIST, the
    // normal case from the second start on. Other errors, such as a missing folder, end the
    // opening.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return fail_early(
          quarl::errors::New(fmt::format("cannot create {}: {}", path_, std::strerror(errno))));
    }
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is refused as well as a folder, even when
    // it leads to a regular file.
    if (::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return fail_early(quarl::errors::New("The database path is not a file: " + path_));
    }
    NarrowModes(path_);
  }
  int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE;
  // SQLite looks the path up afresh, so it has to be told separately not to follow a link.
  if (IsFilePath(path_)) flags |= SQLITE_OPEN_NOFOLLOW;
  try {
    db_ = std::make_unique<SQLite::Database>(path_, flags);
  } catch (const SQLite::Exception& e) {
    return fail_early(SqliteError(e));
  }
  // From here until Remove, a shutdown can interrupt a long statement of the migration.
  if (options_.canceller) options_.canceller->Add(db_->getHandle());
  Error err = Migrate();
  // Only the opening is cut short: an interrupt left pending on an open connection would stop
  // the checkpoint of its close.
  if (options_.canceller) options_.canceller->Remove(db_->getHandle());
  // Set on failure too. From now on a shutdown no longer cuts short the wait for a lock in OnBusy.
  opened_ = true;
  if (err) {
    open_error_ = std::move(err);
    db_.reset();
    return;
  }
  // Nobody watches yet; what the opening wrote is no news.
  pending_.clear();
  committed_.clear();
}

// The order matters: waiting for locks comes before the first read, tables before the built-in
// rows, and the version number last. An opening that ends early thus leaves the old number, and
// the next one goes through the same steps.
Error Engine::Migrate() {
  sqlite3* handle = db_->getHandle();
  // Before anything else reads the file: a lock of the core's is waited out from the first read.
  try {
    db_->exec(fmt::format("PRAGMA busy_timeout = {}", options_.busy_timeout.count()));
  } catch (const SQLite::Exception& e) {
    utils::ReportError("beforeOpen busy_timeout", SqliteError(e));
  }
  // The same wait, which also ends when the application shuts down.
  sqlite3_busy_handler(handle, &Engine::OnBusy, this);
  // SQLite opens a write-protected file read-only without an error even when asked for read and
  // write, so the opening alone does not show it.
  if (sqlite3_db_readonly(handle, "main") == 1) {
    return quarl::errors::New("The database file is read-only: " + path_);
  }
  // The hooks get a bare pointer to the engine. That holds because the engine owns the connection,
  // which cannot outlive it.
  sqlite3_update_hook(handle, &Engine::OnUpdate, this);
  sqlite3_commit_hook(handle, &Engine::OnCommit, this);
  sqlite3_rollback_hook(handle, &Engine::OnRollback, this);

  // A step whose error means a damaged file ends the opening at once: recovery takes it from there.
  auto damaged = [](const Error& err) { return LooksLikeCorruptDbError(err.Message()); };

  int version = 0;
  // Up to five reads with 200 ms between them, so 800 ms of pauses on top of the busy time-out of
  // each. Errors other than a lock return at once.
  for (int attempt = 1;; ++attempt) {
    try {
      version = db_->execAndGet("PRAGMA user_version").getInt();
      break;
    } catch (const SQLite::Exception& e) {
      Error err = SqliteError(e);
      // A lock that outlasts the busy time-out is waited for again, as the built-in rows are.
      if (attempt == 5 || !LooksLocked(err) || Cancelled()) return err;
      utils::Logger().D("Database locked, waiting 200ms before retry");
      Wait(std::chrono::milliseconds(200));
    }
  }

  // A new file has version 0, but so has one whose first opening stopped before the last step, so
  // creation can also meet tables that exist.
  bool create = version == 0;
  if (version == kSchemaVersion) {
    Result<int> present = TablesPresent();
    if (!present) return present.error();
    create = *present < static_cast<int>(AllTables().size());
  }
  if (create) {
    if (version != 0) utils::Logger().W("Database lacks tables, creating them again");
    Error err;
    // The second try follows at once and the third after 100 ms. Damage or a shutdown ends the
    // tries early.
    for (int attempt = 0; attempt < 3; ++attempt) {
      err = CreateTables();
      if (!err) break;
      utils::Logger().E("onCreate createAll", err.Message());
      if (damaged(err) || Cancelled()) break;
      if (attempt == 2) utils::ReportError("onCreate createAll", err);
      Wait(std::chrono::milliseconds(attempt * 100));
    }
    if (err) return err;
  } else if (version != kSchemaVersion) {
    utils::Logger().D(fmt::format("onUpgrade from {} to {}", version, kSchemaVersion));
    Error err;
    try {
      // SQLite ignores this setting inside a transaction, so it comes before BEGIN. It is switched
      // on again further down.
      db_->exec("PRAGMA foreign_keys = OFF");
      // A file from a newer version is refused too, and keeps its contents.
      if (version > kSchemaVersion || !options_.upgrade) {
        err = quarl::errors::New(
            fmt::format("no upgrade from version {} to {}", version, kSchemaVersion));
      } else {
        db_->exec("BEGIN IMMEDIATE");
        err = options_.upgrade(*db_, version);
        if (err) {
          Rollback();
        } else {
          Commit();
        }
      }
    } catch (const SQLite::Exception& e) {
      // When BEGIN itself failed there is no transaction, and Rollback does nothing.
      Rollback();
      err = SqliteError(e);
    }
    if (err) {
      utils::ReportError(fmt::format("onUpgrade: {} -> {}", version, kSchemaVersion), err);
      return err;
    }
  }

  // Before every opening. The write-ahead log needs its side files: a folder where they cannot be
  // made fails here, with SQLite's text, rather than at the first write of the session.
  try {
    db_->exec("PRAGMA journal_mode = WAL");
  } catch (const SQLite::Exception& e) {
    Error err = SqliteError(e);
    utils::ReportError("beforeOpen journal_mode setup", err);
    return err;
  }
  Error defaults;
  // Only a lock is worth a pause; other errors are tried again straight away. The rows are
  // inserted only where missing, so repeating a half-done try does no harm.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    defaults = InsertDefaults();
    if (!defaults) break;
    utils::Logger().E(fmt::format("Error inserting default (attempt {}/5)", attempt),
                      defaults.Message());
    if (damaged(defaults) || Cancelled()) return defaults;
    if (attempt == 5) {
      utils::ReportError("insertDefault", defaults);
    } else if (LooksLocked(defaults)) {
      utils::Logger().D("Database locked, waiting 200ms before retry");
      Wait(std::chrono::milliseconds(200));
    }
  }
  // Without the built-in rows the file is not version 15: the next opening tries again.
  if (defaults) return defaults;
  // The setting belongs to the connection and not to the file, so each opening needs it. A failure
  // is reported, but only damage ends the opening.
  if (Error err = ExecReported(*db_, "PRAGMA foreign_keys = ON", "beforeOpen enable foreign keys");
      err && damaged(err)) {
    return err;
  }
  if (Error err = RecreateTriggers()) return err;
  if (version != kSchemaVersion) {
    try {
      db_->exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
    } catch (const SQLite::Exception& e) {
      return SqliteError(e);
    }
  }
  return {};
}

// Counts only the tables this program knows, so others in the file do not make up for a missing
// one.
Result<int> Engine::TablesPresent() {
  try {
    int present = 0;
    SQLite::Statement q(*db_,
                        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
    for (const Table& table : AllTables()) {
      // SQLite refuses new bindings while a statement is still in the middle of its rows.
      q.reset();
      q.bind(1, std::string(table.name));
      if (q.executeStep() && q.getColumn(0).getInt() > 0) ++present;
    }
    return present;
  } catch (const SQLite::Exception& e) {
    return quarl::Err(SqliteError(e));
  }
}

// Returning 1 makes SQLite try the lock again, and 0 gives up with SQLITE_BUSY. The count starts
// at 0 for each new wait, which is when the clock starts. The listed steps add up to 228 ms, then
// it sleeps 100 ms at a time. Time is checked before the sleep, so the wait can run over by one
// step.
int Engine::OnBusy(void* self, int count) {
  auto* engine = static_cast<Engine*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) engine->busy_since_ = now;
  if ((!engine->opened_ && engine->Cancelled()) ||
      now - engine->busy_since_ >= engine->options_.busy_timeout)
    return 0;
  // Short steps first, as SQLite's own wait: most locks are held for a moment only.
  static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50};
  const int step = count < static_cast<int>(std::size(kSteps)) ? kSteps[count] : 100;
  std::this_thread::sleep_for(std::chrono::milliseconds(step));
  return 1;
}

Error Engine::CreateTables() {
  // One transaction with the triggers: one write of the file instead of 33, and never half a
  // schema.
  if (Error err = Begin()) return err;
  try {
    for (const Table& table : AllTables()) db_->exec(std::string(table.create_sql));
    for (const Table& table : AllTables()) {
      if (table.has_updated_at) db_->exec(TriggerSql(table.name));
    }
    // Inside the try because a commit can fail too; the transaction is then rolled back and the
    // lock released.
    Commit();
    return {};
  } catch (const SQLite::Exception& e) {
    Rollback();
    return SqliteError(e);
  }
}

Error Engine::RecreateTriggers() {
  // Made again at every opening, so a file whose triggers an older build wrote gets these; in one
  // transaction, so the core's connection never meets a table without its trigger.
  if (Error err = Begin()) return err;
  try {
    for (const Table& table : AllTables()) {
      if (!table.has_updated_at) continue;
      // Without the drop, IF NOT EXISTS would keep a trigger with the old text.
      db_->exec(fmt::format("DROP TRIGGER IF EXISTS prevent_stale_update_{}", table.name));
      db_->exec(TriggerSql(table.name));
    }
    Commit();
    return {};
  } catch (const SQLite::Exception& e) {
    Rollback();
    return SqliteError(e);
  }
}

// OR IGNORE leaves a row that is already there untouched, with whatever was changed in it since.
// Each insert commits by itself.
Error Engine::InsertDefaults() {
  const std::string now = FormatLocalDateTime(quarl::clock::WallNow());
  try {
    SQLite::Statement group(*db_,
                            "INSERT OR IGNORE INTO outbound_handler_groups (updated_at, name) "
                            "VALUES (?, ?)");
    group.bind(1, now);
    group.bind(2, std::string(kDefaultGroup));
    group.exec();

    const std::string config = ProxySelectorConfig();
    SQLite::Statement selector(*db_,
                               "INSERT OR IGNORE INTO handler_selectors (updated_at, name, config) "
                               "VALUES (?, ?, ?)");
    selector.bind(1, now);
    selector.bind(2, std::string(kProxySelector));
    // Bound with its length as a blob, since serialized bytes may contain zeros that would end a C
    // string.
    selector.bind(3, config.data(), static_cast<int>(config.size()));
    selector.exec();

    SQLite::Statement fallback(*db_,
                               "INSERT OR IGNORE INTO atomic_domain_sets (updated_at, name) "
                               "VALUES (?, ?)");
    fallback.bind(1, now);
    fallback.bind(2, std::string(kFallbackDomainSet));
    fallback.exec();
    return {};
  } catch (const SQLite::Exception& e) {
    return SqliteError(e);
  }
}

// IMMEDIATE takes the write lock at the start, so waiting for another connection happens here and
// not halfway through the work. Failure is returned, whereas Commit throws, so callers keep Commit
// inside their try.
Error Engine::Begin() {
  try {
    db_->exec("BEGIN IMMEDIATE");
    return {};
  } catch (const SQLite::Exception& e) {
    return SqliteError(e);
  }
}

void Engine::Commit() { db_->exec("COMMIT"); }

void Engine::Rollback() noexcept {
  // SQLite ends the transaction itself after some errors, such as a full disk, and a ROLLBACK
  // would then fail. Autocommit being on means none is open.
  if (!db_ || sqlite3_get_autocommit(db_->getHandle())) return;
  try {
    db_->exec("ROLLBACK");
  } catch (const SQLite::Exception& e) {
    utils::Logger().E("rollback failed", e.what());
  }
}

// Runs the query once right away, so a watcher has a first result without waiting for a change.
// After a failed opening it gets a null database and the error, and is not kept, as no change can
// follow.
void Engine::AddWatch(std::shared_ptr<WatchStateBase> state, std::set<std::string> tables,
                      std::function<void(SQLite::Database*, const Error&)> run) {
  run(db_.get(), open_error_);
  if (!db_) return;
  watches_.push_back(WatchEntry{std::move(state), std::move(tables), std::move(run)});
}

// Takes changes the hooks did not see and delivers them together with any still waiting.
void Engine::Notify(const std::vector<TableUpdate>& updates) {
  committed_.insert(committed_.end(), updates.begin(), updates.end());
  Deliver();
}

void Engine::Deliver() {
  if (committed_.empty() || !db_) return;
  const std::set<TableUpdate> reached = ApplyUpdateRules(committed_);
  committed_.clear();
  std::set<std::string> tables;
  for (const TableUpdate& u : reached) tables.insert(u.table);
  // Cancelled watches are removed only here, so one may stay in the list until the next change.
  std::erase_if(watches_, [](const WatchEntry& w) { return w.state->cancelled.load(); });
  for (WatchEntry& w : watches_) {
    for (const std::string& t : w.tables) {
      if (tables.contains(t)) {
        w.run(db_.get(), open_error_);
        // One run per delivery is enough, however many of the watch's tables changed.
        break;
      }
    }
  }
}

// SQLite calls this in the middle of a statement and forbids using the connection here, so the
// change is only noted. Inserting 10,000 rows into one table leaves a single entry.
void Engine::OnUpdate(void* self, int op, const char* /*db*/, const char* table,
                      long long /*rowid*/) {
  auto* engine = static_cast<Engine*>(self);
  UpdateKind kind = UpdateKind::kUpdate;
  if (op == SQLITE_INSERT) kind = UpdateKind::kInsert;
  if (op == SQLITE_DELETE) kind = UpdateKind::kDelete;
  TableUpdate update{table, kind};
  // A statement that writes many rows reports each; keep one entry per table and kind.
  for (const TableUpdate& u : engine->pending_) {
    if (u == update) return;
  }
  engine->pending_.push_back(std::move(update));
}

// The connection may not be used here either, so the watches wait for Deliver. Returning 0 lets
// the commit go on; any other value would turn it into a rollback.
int Engine::OnCommit(void* self) {
  auto* engine = static_cast<Engine*>(self);
  engine->committed_.insert(engine->committed_.end(), engine->pending_.begin(),
                            engine->pending_.end());
  engine->pending_.clear();
  return 0;
}

void Engine::OnRollback(void* self) { static_cast<Engine*>(self)->pending_.clear(); }

}  // namespace detail

// Returns before the file is open. Later jobs queue behind the opening, and an error in it shows
// up there and not here.
AppDatabase::AppDatabase(runtime::Loop& loop, std::string path, OpenOptions options)
    : loop_(loop),
      path_(std::move(path)),
      engine_(std::make_shared<detail::Engine>(path_, std::move(options))),
      thread_("db") {
  thread_.Post([engine = engine_] { engine->Open(); });
}

AppDatabase::~AppDatabase() {
  // The connection closes on its own thread, after the jobs already given.
  thread_.Post([engine = std::move(engine_)]() mutable { engine.reset(); });
}

// The hooks see only this connection's writes, so changes made through another one have to be
// announced here. The watches run on the database's thread, not the caller's.
void AppDatabase::NotifyUpdates(std::vector<TableUpdate> updates) {
  thread_.Post([engine = engine_, updates = std::move(updates)] { engine->Notify(updates); });
}

}  // namespace corvane::database
