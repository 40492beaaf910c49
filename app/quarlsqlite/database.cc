#include "app/quarlsqlite/database.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <charconv>
#include <exception>

#include "common/log/log.h"
#include "kivo/common/geo/geo.pb.h"

namespace quarl::quarlsqlite {

namespace {

// Connections kept open between operations; more are opened while many run at once.
constexpr size_t kMaxIdleConnections = 4;

Error FromException(const std::exception& e) { return errors::New(e.what()); }

std::vector<OutboundHandler> ReadAll(SQLite::Statement& q) {
  std::vector<OutboundHandler> rows;
  while (q.executeStep()) rows.push_back(ReadHandler(q));
  return rows;
}

// The columns `UpdateHandler` may set and whether each holds a double. Column names go into the
// statement's text, so only these are accepted.
struct UpdatableColumn {
  const char* name;
  bool real;
};
constexpr UpdatableColumn kUpdatable[] = {
    {"ok", false},
    {"ping", false},
    {"speed", true},
    {"support6", false},
    {"ping_test_time", false},
    {"speed_test_time", false},
    {"support6_test_time", false},
};

const UpdatableColumn* FindUpdatable(const std::string& name) {
  for (const auto& c : kUpdatable) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

std::unique_ptr<SQLite::Database> Connect(const std::string& path) {
  // Never created, and no symbolic link followed at the last component: the core may run as root
  // and must not leave a file where a wrong path points.
  auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                                               kBusyTimeoutMs);
  db->exec("PRAGMA foreign_keys = ON");
  return db;
}

}  // namespace

const Error& ErrRecordNotFound() {
  static const Error e = errors::New("record not found");
  return e;
}

OutboundHandler ReadHandler(SQLite::Statement& q) {
  OutboundHandler h;
  h.ID = q.getColumn(0).getInt64();
  h.Selected = q.getColumn(1).getInt() != 0;
  h.CountryCode = q.getColumn(2).getString();
  h.Ok = q.getColumn(3).getInt64();
  h.Speed = q.getColumn(4).getDouble();
  h.SpeedTestTime = q.getColumn(5).getInt64();
  h.Ping = q.getColumn(6).getInt64();
  h.PingTestTime = q.getColumn(7).getInt64();
  if (!q.getColumn(8).isNull()) h.SubId = q.getColumn(8).getInt64();
  h.Config = q.getColumn(9).getString();  // blobs come back whole, NUL bytes included
  h.Sni = q.getColumn(10).getString();
  h.ServerIp = q.getColumn(11).getString();
  h.Support6 = q.getColumn(12).getInt64();
  h.Support6TestTime = q.getColumn(13).getInt64();
  return h;
}

Subscription ReadSubscription(SQLite::Statement& q) {
  Subscription s;
  s.ID = q.getColumn(0).getInt64();
  s.Name = q.getColumn(1).getString();
  s.Link = q.getColumn(2).getString();
  s.RemainingData = q.getColumn(3).getDouble();
  s.EndTime = q.getColumn(4).getInt64();
  s.Website = q.getColumn(5).getString();
  s.LastUpdate = q.getColumn(6).getInt64();
  s.LastSuccessUpdate = q.getColumn(7).getInt64();
  s.Description = q.getColumn(8).getString();
  s.ShareLinkQueryExtra = q.getColumn(9).getString();
  return s;
}

struct Database::Pool {
  std::string path;
  std::mutex mu;
  bool closed = false;
  std::vector<std::unique_ptr<SQLite::Database>> idle;

  Result<std::unique_ptr<SQLite::Database>> Take() {
    {
      std::lock_guard lock(mu);
      if (closed) return Err(errors::New("database is closed"));
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    try {
      return Connect(path);
    } catch (const std::exception& e) {
      return Err(FromException(e));
    }
  }

  void Give(std::unique_ptr<SQLite::Database> c) {
    std::unique_lock lock(mu);
    if (closed || idle.size() >= kMaxIdleConnections) {
      lock.unlock();
      return;  // `c` closes here, outside the lock
    }
    idle.push_back(std::move(c));
  }
};

Database::Database(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
Database::~Database() = default;

Error Database::Run(const std::function<Error(SQLite::Database&)>& fn) {
  auto conn = pool_->Take();
  if (!conn) return conn.error();
  Error err;
  bool reusable = true;
  try {
    err = fn(**conn);
  } catch (const std::exception& e) {
    err = FromException(e);
  }
  // A connection left inside a transaction by its user would hold the write lock for whoever
  // takes it next; it is closed instead, which rolls the transaction back.
  if (!sqlite3_get_autocommit((*conn)->getHandle())) reusable = false;
  if (reusable) pool_->Give(std::move(*conn));
  return err;
}

Result<std::shared_ptr<Database>> OpenSharedFile(const std::string& path) {
  auto pool = std::make_unique<Database::Pool>();
  pool->path = path;
  std::unique_ptr<SQLite::Database> first;
  try {
    first = Connect(path);
    // Opening is lazy in SQLite: one read proves the file is a database.
    first->execAndGet("SELECT count(*) FROM sqlite_master");
  } catch (const std::exception& e) {
    return Err(errors::Wrap("failed to connect database: {}", FromException(e)));
  }
  try {
    first->exec("PRAGMA journal_mode = WAL");
  } catch (const std::exception& e) {
    log::Warn("failed to enable WAL journal mode", log::F("error", e.what()));
  }
  pool->idle.push_back(std::move(first));
  return std::shared_ptr<Database>(new Database(std::move(pool)));
}

std::optional<OutboundHandler> Database::GetHandler(int64_t id) {
  std::optional<OutboundHandler> row;
  Error err = Run([&](SQLite::Database& db) -> Error {
    SQLite::Statement q(db, std::string("SELECT ") + kHandlerColumns +
                                " FROM outbound_handlers WHERE id = ? ORDER BY id LIMIT 1");
    q.bind(1, id);
    if (!q.executeStep()) return ErrRecordNotFound();
    row = ReadHandler(q);
    return {};
  });
  if (err) log::Error("GetHandler", log::Err(err), log::F("id", id));
  return row;
}

std::optional<OutboundHandler> Database::GetHandlerByTag(const std::string& tag) {
  int64_t id = 0;
  const char* end = tag.data() + tag.size();
  auto [p, ec] = std::from_chars(tag.data(), end, id);
  if (tag.empty() || ec != std::errc() || p != end) return std::nullopt;
  return GetHandler(id);
}

Result<std::vector<OutboundHandler>> Database::GetAllHandlers() {
  std::vector<OutboundHandler> rows;
  Error err = Run([&](SQLite::Database& db) -> Error {
    SQLite::Statement q(db, std::string("SELECT ") + kHandlerColumns + " FROM outbound_handlers");
    rows = ReadAll(q);
    return {};
  });
  if (err) return Err(err);
  return rows;
}

Result<std::vector<OutboundHandler>> Database::GetHandlersByGroup(const std::string& group) {
  std::vector<OutboundHandler> rows;
  Error err = Run([&](SQLite::Database& db) -> Error {
    SQLite::Statement q(db,
                        std::string("SELECT ") + kHandlerColumns +
                            " FROM outbound_handlers JOIN outbound_handler_group_relations ON "
                            "outbound_handlers.id = outbound_handler_group_relations.handler_id "
                            "WHERE outbound_handler_group_relations.group_name = ?");
    q.bind(1, group);
    rows = ReadAll(q);
    return {};
  });
  if (err) return Err(errors::Wrap("get handlers by group: {}", err));
  return rows;
}

Result<std::vector<OutboundHandler>> Database::GetBatchedHandlers(int64_t size, int64_t offset) {
  std::vector<OutboundHandler> rows;
  Error err = Run([&](SQLite::Database& db) -> Error {
    SQLite::Statement q(db, std::string("SELECT ") + kHandlerColumns +
                                " FROM outbound_handlers ORDER BY id ASC LIMIT ? OFFSET ?");
    q.bind(1, size);
    q.bind(2, offset);
    rows = ReadAll(q);
    return {};
  });
  if (err) return Err(errors::Wrap("get batched handlers: {}", err));
  return rows;
}

OutboundHandler Database::GetHighestSpeedHandler() {
  OutboundHandler row;
  Run([&](SQLite::Database& db) -> Error {
    SQLite::Statement q(db, std::string("SELECT ") + kHandlerColumns +
                                " FROM outbound_handlers ORDER BY speed DESC, id ASC LIMIT 1");
    if (q.executeStep()) row = ReadHandler(q);
    return {};
  });
  return row;
}

Error Database::UpdateHandler(int64_t id, const ColumnValues& values) {
  for (const auto& [name, value] : values) {
    if (!FindUpdatable(name)) return errors::New(fmt::format("unknown column: {}", name));
  }
  return Run([&](SQLite::Database& db) -> Error {
    // The write lock is taken first, waiting for whoever holds it up to the busy time-out. Taken
    // by the UPDATE under the open read of the check instead, SQLite does not wait: the update
    // failed at once with "database is locked" when another connection held the lock, even for
    // a moment, as happened beside many readers.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement read(db, "SELECT id FROM outbound_handlers WHERE id = ? ORDER BY id LIMIT 1");
    read.bind(1, id);
    if (!read.executeStep()) return ErrRecordNotFound();
    if (values.empty()) return {};
    std::string sql = "UPDATE outbound_handlers SET ";
    bool first = true;
    for (const auto& [name, value] : values) {
      if (!first) sql += ", ";
      first = false;
      sql += name;
      sql += " = ?";
    }
    sql += " WHERE id = ?";
    SQLite::Statement update(db, sql);
    int i = 1;
    for (const auto& [name, value] : values) {
      const UpdatableColumn* c = FindUpdatable(name);
      if (c->real) {
        update.bind(i++, std::holds_alternative<double>(value)
                             ? std::get<double>(value)
                             : static_cast<double>(std::get<int64_t>(value)));
      } else if (std::holds_alternative<int64_t>(value)) {
        update.bind(i++, std::get<int64_t>(value));
      } else {
        return errors::New(fmt::format("column {} takes an integer", name));
      }
    }
    update.bind(i, id);
    update.exec();
    tx.commit();
    return {};
  });
}

Error Database::AddGeoDomain(const std::string& domain, const std::string& domain_set_name) {
  kivo::common::geo::Domain rule;
  rule.set_type(kivo::common::geo::Domain::RootDomain);
  rule.set_value(domain);
  std::string blob;
  if (!rule.SerializeToString(&blob)) return errors::New("failed to encode domain");
  return Run([&](SQLite::Database& db) -> Error {
    SQLite::Statement insert(db,
                             "INSERT INTO geo_domains (geo_domain, domain_set_name) VALUES (?, ?)");
    insert.bind(1, blob.data(), static_cast<int>(blob.size()));
    insert.bind(2, domain_set_name);
    insert.exec();
    return {};
  });
}

Error Database::Close() {
  std::vector<std::unique_ptr<SQLite::Database>> idle;
  {
    std::lock_guard lock(pool_->mu);
    pool_->closed = true;
    idle.swap(pool_->idle);
  }
  return {};  // the connections close as `idle` goes
}

}  // namespace quarl::quarlsqlite
