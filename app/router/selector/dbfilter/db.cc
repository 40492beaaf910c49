#include "app/router/selector/dbfilter/db.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <exception>
#include <mutex>

#include "common/log/log.h"
#include "kivo/outbound/outbound.pb.h"

namespace quarl::dbfilter {

// ---- OutboundHandler ----

std::string OutboundHandler::GetTag() const {
  kivo::outbound::HandlerConfig c;
  if (!c.ParseFromString(Config)) return {};
  if (c.has_outbound()) return c.outbound().tag();
  if (c.has_chain()) return c.chain().tag();
  return {};
}

std::unique_ptr<kivo::outbound::HandlerConfig> OutboundHandler::ToConfig() const {
  auto c = std::make_unique<kivo::outbound::HandlerConfig>();
  if (!c->ParseFromString(Config)) return nullptr;
  if (c->has_outbound()) {
    c->mutable_outbound()->set_tag(std::to_string(ID));
  } else if (c->has_chain()) {
    c->mutable_chain()->set_tag(std::to_string(ID));
  }
  return c;
}

// ---- SqliteDb ----

namespace {

constexpr const char* kColumns =
    "outbound_handlers.id, outbound_handlers.selected, outbound_handlers.country_code, "
    "outbound_handlers.ok, outbound_handlers.speed, outbound_handlers.speed_test_time, "
    "outbound_handlers.ping, outbound_handlers.ping_test_time, outbound_handlers.sub_id, "
    "outbound_handlers.config, outbound_handlers.sni, outbound_handlers.server_ip, "
    "outbound_handlers.support6, outbound_handlers.support6_test_time";

// Columns the user interface leaves empty may be NULL: they read as zero or empty text.
OutboundHandler ReadRow(SQLite::Statement& q) {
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

std::vector<OutboundHandler> ReadAll(SQLite::Statement& q) {
  std::vector<OutboundHandler> rows;
  while (q.executeStep()) rows.push_back(ReadRow(q));
  return rows;
}

}  // namespace

struct SqliteDb::Impl {
  std::mutex mu;  // one connection: one statement at a time
  std::unique_ptr<SQLite::Database> db;
};

SqliteDb::SqliteDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteDb::~SqliteDb() = default;

Result<std::shared_ptr<SqliteDb>> SqliteDb::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  try {
    impl->db = std::make_unique<SQLite::Database>(
        path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
    impl->db->exec("PRAGMA foreign_keys = ON");
  } catch (const std::exception& e) {
    return Err(errors::Wrap("failed to connect database: {}", e.what()));
  }
  try {
    impl->db->exec("PRAGMA journal_mode = WAL");
  } catch (const std::exception& e) {
    log::Warn("failed to enable WAL journal mode", log::F("error", e.what()));
  }
  return std::shared_ptr<SqliteDb>(new SqliteDb(std::move(impl)));
}

Result<std::vector<OutboundHandler>> SqliteDb::GetAllHandlers() {
  std::lock_guard lock(impl_->mu);
  try {
    SQLite::Statement q(*impl_->db, std::string("SELECT ") + kColumns + " FROM outbound_handlers");
    return ReadAll(q);
  } catch (const std::exception& e) {
    return Err(errors::New(e.what()));
  }
}

Result<std::vector<OutboundHandler>> SqliteDb::GetBatchedHandlers(int64_t size, int64_t offset) {
  std::lock_guard lock(impl_->mu);
  try {
    SQLite::Statement q(*impl_->db, std::string("SELECT ") + kColumns +
                                        " FROM outbound_handlers ORDER BY id ASC LIMIT ? OFFSET ?");
    q.bind(1, size);
    q.bind(2, offset);
    return ReadAll(q);
  } catch (const std::exception& e) {
    return Err(errors::Wrap("get batched handlers: {}", errors::New(e.what())));
  }
}

std::optional<OutboundHandler> SqliteDb::GetHandler(int64_t id) {
  std::lock_guard lock(impl_->mu);
  try {
    SQLite::Statement q(*impl_->db, std::string("SELECT ") + kColumns +
                                        " FROM outbound_handlers WHERE id = ? ORDER BY id LIMIT 1");
    q.bind(1, id);
    if (q.executeStep()) return ReadRow(q);
    log::Error("GetHandler", log::F("error", "record not found"), log::F("id", id));
  } catch (const std::exception& e) {
    log::Error("GetHandler", log::F("error", e.what()), log::F("id", id));
  }
  return std::nullopt;
}

Result<std::vector<OutboundHandler>> SqliteDb::GetHandlersByGroup(const std::string& group) {
  std::lock_guard lock(impl_->mu);
  try {
    SQLite::Statement q(
        *impl_->db, std::string("SELECT ") + kColumns +
                        " FROM outbound_handlers JOIN outbound_handler_group_relations ON "
                        "outbound_handlers.id = outbound_handler_group_relations.handler_id WHERE "
                        "outbound_handler_group_relations.group_name = ?");
    q.bind(1, group);
    return ReadAll(q);
  } catch (const std::exception& e) {
    return Err(errors::Wrap("get handlers by group: {}", errors::New(e.what())));
  }
}

}  // namespace quarl::dbfilter
