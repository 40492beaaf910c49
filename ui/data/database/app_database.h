#pragma once

// The UI database: one SQLite connection on a thread of its own (a `JobThread`), made when the
// `AppDatabase` is made and opened by the first job that thread runs. Every later job waits behind
// the opening and fails with its error when the opening failed.
//
//   auto count = [](SQLite::Database& c) { return c.execAndGet("SELECT 1").getInt(); };
//   Result<int> one = co_await db.Run(count);            // inside a runtime::Task
//   auto add = [](SQLite::Database& c) { c.exec("INSERT ..."); };
//   Result<void> done = co_await db.Transaction(add);     // BEGIN IMMEDIATE ... COMMIT
//
// Jobs run one at a time in the order they were given. A transaction is one job whose body runs
// synchronously between "BEGIN IMMEDIATE" and "COMMIT" (a throw or a failed `Result` rolls it
// back), so nothing of another job lands inside it. A body must not begin or end transactions of
// its own.
//
// Watched reads. `Watch` runs a read at once and again after every committed job that changed a
// table the read names, or a table the update rules reach from one (a deleted subscription also
// changes its nodes). The changes are what SQLite reports for this connection: writes of other
// connections (the core's) wake nothing here. The rows go to the loop, where the handle's owner
// gets them until it drops the handle.
//
// Opening (in this order): the file is created with mode 0600 when missing, and the modes of an
// existing file and its side files are narrowed to their owner's bits (never widened: a file the
// user made read-only stays so); it is opened without following a symbolic link. The busy time-out
// of 10 s is the connection's first statement, so even the version read waits out a lock of the
// core's. A file SQLite could open only for reading fails ("The database file is read-only: ").
// A file of version 0, or of version 15 that lacks one of the 21 tables, gets the tables ("CREATE
// TABLE IF NOT EXISTS", three attempts); a file of another version goes through the upgrade steps;
// then the write-ahead log, the three built-in rows (five attempts), foreign keys on, the twelve
// stale-update triggers dropped and made again, and only then version 15 stored. So version 15
// always means tables, built-in rows and triggers: a failure of any of these steps fails the
// opening and leaves `user_version` as it was, and so does an error of any statement of the
// opening that means a damaged file (`LooksLikeCorruptDbError`), which start-up hands to recovery.
//
// Destroying the `AppDatabase` (loop thread) runs the jobs already given, then closes the
// connection. Their completions are posted to the loop, which must outlive it.

#include "common/errors/errors.h"
#include "ui/data/database/schema.h"
#include "ui/data/database/sync_port.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/loop.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;

namespace corvane::database {

using quarl::Error;
using quarl::Result;

// A change of one table: a kind, or none when a notice does not say.
struct TableUpdate {
  std::string table;
  std::optional<UpdateKind> kind;
  auto operator<=>(const TableUpdate&) const = default;
};

// The given updates and every update the rules reach from them.
std::set<TableUpdate> ApplyUpdateRules(const std::vector<TableUpdate>& given);

// SQLite's failure as an error value: its text, then the name of its primary result code and its
// extended code ("UNIQUE constraint failed: t.x (SQLITE_CONSTRAINT, code 2067)").
Error SqliteError(const SQLite::Exception& e);
Error SqliteError(int extended_code, std::string_view message);
// "SQLITE_BUSY" for 5 or 517, ...; "SQLITE_UNKNOWN" past the list.
std::string_view SqliteCodeName(int code);

// The built-in rows every opening makes sure of.
inline constexpr std::string_view kDefaultGroup = "default";
inline constexpr std::string_view kProxySelector = "代理";
inline constexpr std::string_view kFallbackDomainSet = "Fallback";

// The date-time text of the database for a point in time, in the local zone:
// "2026-12-18T09:07:31.123 +08:00" (microseconds follow the milliseconds when not zero).
std::string FormatLocalDateTime(std::chrono::system_clock::time_point t);

// Whether an error's text means a damaged database file: it names "malformed", "corrupt",
// "SqliteException(11)", "SQLITE_CORRUPT" or "SQLITE_NOTADB" (case-sensitive). A missing table
// is not damage.
bool LooksLikeCorruptDbError(std::string_view error_text);

// Ends the waits of openings that the application no longer wants (its window closed while the
// core held the file's lock): after `Cancel`, every busy wait of a connection given this object
// gives up at once, the statement it runs is interrupted, and the opening fails. Any thread.
class OpenCanceller {
 public:
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }
  // The database thread, around the life of one connection.
  void Add(sqlite3* handle);
  void Remove(sqlite3* handle);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::vector<sqlite3*> handles_;  // guarded by mu_
};

struct OpenOptions {
  // The steps from an older version to 15, run inside one transaction with foreign keys off; none
  // refuses every older file.
  std::function<Error(SQLite::Database& c, int from_version)> upgrade;
  // How the database thread waits between attempts (100 ms steps while creating tables, 200 ms
  // after "database is locked"); none sleeps.
  std::function<void(std::chrono::milliseconds)> wait;
  // How long a statement waits for another connection's lock before "database is locked".
  std::chrono::milliseconds busy_timeout{10000};
  // Shared by the openings that one shutdown ends; none: they are never cut short.
  std::shared_ptr<OpenCanceller> canceller;
};

namespace detail {

class WatchStateBase {
 public:
  virtual ~WatchStateBase() = default;
  std::atomic<bool> cancelled{false};
};

template <class T>
class WatchState final : public WatchStateBase {
 public:
  std::function<void(Result<T>)> deliver;  // loop thread only
};

// What lives on the database thread: the connection, the watches and the changes of the running
// job. Only jobs of the database's thread touch it.
class Engine {
 public:
  Engine(std::string path, OpenOptions options);
  ~Engine();

  void Open();
  bool IsOpen() const { return db_ != nullptr; }

  template <class T, class Fn>
  Result<T> Execute(Fn& fn, bool transaction);

  void AddWatch(std::shared_ptr<WatchStateBase> state, std::set<std::string> tables,
                std::function<void(SQLite::Database*, const Error&)> run);
  void Notify(const std::vector<TableUpdate>& updates);

 private:
  struct WatchEntry {
    std::shared_ptr<WatchStateBase> state;
    std::set<std::string> tables;
    std::function<void(SQLite::Database*, const Error&)> run;
  };

  Error Begin();
  void Commit();
  void Rollback() noexcept;
  // Runs the watches that the committed changes reach.
  void Deliver();
  Error CreateTables();
  Error InsertDefaults();
  Error RecreateTriggers();
  // The steps of `Open` once the connection exists; an error fails the opening.
  Error Migrate();
  // How many of the 21 tables the file has.
  Result<int> TablesPresent();
  void Wait(std::chrono::milliseconds d);
  bool Cancelled() const { return options_.canceller && options_.canceller->Cancelled(); }

  static int OnBusy(void* self, int count);

  static void OnUpdate(void* self, int op, const char* db, const char* table, long long rowid);
  static int OnCommit(void* self);
  static void OnRollback(void* self);

  std::string path_;
  OpenOptions options_;
  std::unique_ptr<SQLite::Database> db_;
  Error open_error_;
  std::chrono::steady_clock::time_point busy_since_{};
  bool opened_ = false;                 // the opening has ended
  std::vector<TableUpdate> pending_;    // changed in the open transaction
  std::vector<TableUpdate> committed_;  // changed and committed, not yet delivered
  std::vector<WatchEntry> watches_;
};

template <class>
inline constexpr bool kIsResult = false;
template <class U>
inline constexpr bool kIsResult<Result<U>> = true;

template <class T, class Fn>
Result<T> Engine::Execute(Fn& fn, bool transaction) {
  if (!db_) return quarl::Err(open_error_);
  if (transaction) {
    if (Error err = Begin()) return quarl::Err(err);
  }
  Result<T> out = quarl::Err(Error());
  try {
    if constexpr (std::is_void_v<T>) {
      fn(*db_);
      out = {};
    } else {
      out = fn(*db_);
    }
    if (transaction) Commit();
  } catch (const SQLite::Exception& e) {
    if (transaction) Rollback();
    out = quarl::Err(SqliteError(e));
  } catch (const std::exception& e) {
    if (transaction) Rollback();
    out = quarl::Err(quarl::errors::New(e.what()));
  } catch (...) {
    // A body's own failure on its way to the caller.
    if (transaction) Rollback();
    Deliver();
    throw;
  }
  Deliver();
  return out;
}

// A job's value: a body that returns Result<U> gives Result<U>; any other value T gives Result<T>.
template <class R>
struct JobValue {
  using type = R;
};
template <class U>
struct JobValue<Result<U>> {
  using type = U;
};

}  // namespace detail

// The owner of one watched read. Dropping it (loop thread) stops the deliveries at once.
class WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::shared_ptr<detail::WatchStateBase> state) : state_(std::move(state)) {}
  WatchHandle(WatchHandle&&) noexcept = default;
  WatchHandle& operator=(WatchHandle&& o) noexcept {
    if (this != &o) {
      Cancel();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~WatchHandle() { Cancel(); }
  void Cancel() {
    if (state_) state_->cancelled = true;
    state_.reset();
  }

 private:
  std::shared_ptr<detail::WatchStateBase> state_;
};

class AppDatabase {
 public:
  // Loop thread. The opening starts now, on the database's thread.
  AppDatabase(runtime::Loop& loop, std::string path, OpenOptions options = {});
  ~AppDatabase();
  AppDatabase(const AppDatabase&) = delete;
  AppDatabase& operator=(const AppDatabase&) = delete;

  const std::string& Path() const { return path_; }
  runtime::Loop& loop() const { return loop_; }

  // The cloud sync that committed user writes are handed to (loop thread); held weakly.
  void SetSyncService(std::weak_ptr<SyncService> service) { sync_service_ = std::move(service); }
  // The service when one is set and it is enabled; none otherwise.
  std::shared_ptr<SyncService> EnabledSyncService() const {
    auto s = sync_service_.lock();
    if (s && !s->enabled()) s.reset();
    return s;
  }

  // Inside a Task: `co_await db.Run(fn)`, `fn(SQLite::Database&)` on the database thread. A body
  // returning Result<U> gives Result<U> (its error as it is); any other gives Result<value>.
  template <class Fn>
  auto Run(Fn fn) {
    return Submit(std::move(fn), false);
  }
  // The same between "BEGIN IMMEDIATE" and "COMMIT"; a throw or an error Result rolls back.
  template <class Fn>
  auto Transaction(Fn fn) {
    return Submit(std::move(fn), true);
  }

  // Loop thread. Runs `read` on the database thread now and after each committed change that
  // reaches `tables`; `on_rows` gets each outcome on the loop until the handle is dropped.
  template <class T>
  [[nodiscard]] WatchHandle Watch(std::vector<std::string> tables,
                                  std::function<T(SQLite::Database&)> read,
                                  std::function<void(Result<T>)> on_rows) {
    auto state = std::make_shared<detail::WatchState<T>>();
    state->deliver = std::move(on_rows);
    runtime::Loop* loop = &loop_;
    std::weak_ptr<detail::WatchState<T>> weak = state;
    // `c` is none when the opening failed with `open_error`.
    auto run = [loop, weak, read = std::move(read)](SQLite::Database* c, const Error& open_error) {
      auto s = weak.lock();
      if (!s || s->cancelled) return;
      Result<T> rows = quarl::Err(open_error);
      try {
        if (c) rows = read(*c);
      } catch (const SQLite::Exception& e) {
        rows = quarl::Err(SqliteError(e));
      } catch (const std::exception& e) {
        rows = quarl::Err(quarl::errors::New(e.what()));
      }
      loop->Post([s, rows = std::move(rows)]() mutable {
        if (!s->cancelled && s->deliver) s->deliver(std::move(rows));
      });
    };
    std::set<std::string> names(tables.begin(), tables.end());
    thread_.Post([engine = engine_, state, names = std::move(names), run = std::move(run)] {
      engine->AddWatch(state, names, run);
    });
    return WatchHandle(std::move(state));
  }

  // Loop thread. Tells the watches that these tables changed (widened by the update rules), for
  // changes this connection did not make itself.
  void NotifyUpdates(std::vector<TableUpdate> updates);

 private:
  template <class Fn>
  auto Submit(Fn fn, bool transaction) {
    using R = std::invoke_result_t<Fn&, SQLite::Database&>;
    using T = typename detail::JobValue<R>::type;
    auto job = [engine = engine_, fn = std::move(fn), transaction]() mutable -> Result<T> {
      if constexpr (detail::kIsResult<R>) {
        auto unwrap = [&fn](SQLite::Database& c) -> T {
          R r = fn(c);
          if (!r) throw FailedBody(r.error());
          if constexpr (!std::is_void_v<T>) return std::move(*r);
        };
        try {
          return engine->template Execute<T>(unwrap, transaction);
        } catch (const FailedBody& f) {
          return quarl::Err(f.error);
        }
      } else {
        return engine->template Execute<T>(fn, transaction);
      }
    };
    return thread_.Run(std::move(job));
  }

  // Carries a body's error Result through the rollback.
  struct FailedBody {
    Error error;
  };

  runtime::Loop& loop_;
  std::string path_;
  std::weak_ptr<SyncService> sync_service_;
  std::shared_ptr<detail::Engine> engine_;
  runtime::JobThread thread_;  // last: joined first, so every job ends before the engine goes
};

}  // namespace corvane::database
