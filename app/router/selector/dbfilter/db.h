#pragma once

// The user's node rows as selectors read them: one row of `outbound_handlers` per node, and the
// sources of rows (the SQLite file shared with the user interface, and the in-memory store).
//
// A row's `Config` holds the node's stored HandlerConfig, which may carry passwords: it is never
// logged; logs name a node by its id.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/errors.h"

namespace kivo::outbound {
class HandlerConfig;
}  // namespace kivo::outbound

namespace quarl::dbfilter {

// Test results older than these are not known any more (a difference of exactly the limit is
// still fresh; a time of 0, never tested, is stale; a time in the future is fresh).
inline constexpr int64_t kPingMaxAge = 600;
inline constexpr int64_t kSpeedMaxAge = 600;
inline constexpr int64_t kSupport6MaxAge = 86400;

struct OutboundHandler {
  int64_t ID = 0;
  bool Selected = false;
  std::string CountryCode;
  int64_t Ok = 0;
  double Speed = 0;           // Mbit/s
  int64_t SpeedTestTime = 0;  // Unix seconds
  int64_t Ping = 0;           // ms
  int64_t PingTestTime = 0;
  std::optional<int64_t> SubId;
  std::string Config;  // an encoded HandlerConfig
  std::string Sni;
  std::string ServerIp;
  int64_t Support6 = 0;
  int64_t Support6TestTime = 0;

  // `now` is Unix seconds.
  bool IsSpeedDataOld(int64_t now) const { return now - SpeedTestTime > kSpeedMaxAge; }
  bool IsPingDataOld(int64_t now) const { return now - PingTestTime > kPingMaxAge; }
  bool IsSupport6DataOld(int64_t now) const { return now - Support6TestTime > kSupport6MaxAge; }
  // The tag stored in the configuration (the node's display name): the outbound's or the chain's;
  // empty when the configuration does not decode or holds neither.
  std::string GetTag() const;
  // The decoded configuration with its outbound's or chain's tag set to the decimal id; none when
  // it does not decode. The row keeps its stored tag.
  std::unique_ptr<kivo::outbound::HandlerConfig> ToConfig() const;
};

// A source of rows. Calls may block (a database file): callers on the I/O threads run them on the
// blocking pool. Implementations are safe to call from many threads.
class Db {
 public:
  virtual ~Db() = default;
  virtual Result<std::vector<OutboundHandler>> GetAllHandlers() = 0;
  // At most `size` rows in ascending id order after skipping `offset`.
  virtual Result<std::vector<OutboundHandler>> GetBatchedHandlers(int64_t size, int64_t offset) = 0;
  virtual std::optional<OutboundHandler> GetHandler(int64_t id) = 0;
  virtual Result<std::vector<OutboundHandler>> GetHandlersByGroup(const std::string& group) = 0;
};
using DbPtr = std::shared_ptr<Db>;

// The rows of `outbound_handlers` in a SQLite file, with the group relation
// `outbound_handler_group_relations` (handler_id, group_name). Every call reads the file; nothing
// is cached. Statements take their values through bound parameters only.
class SqliteDb final : public Db {
 public:
  // Opens (creating when absent) the file; foreign keys on, 5 s busy timeout, WAL when possible.
  static Result<std::shared_ptr<SqliteDb>> Open(const std::string& path);
  ~SqliteDb() override;

  Result<std::vector<OutboundHandler>> GetAllHandlers() override;
  Result<std::vector<OutboundHandler>> GetBatchedHandlers(int64_t size, int64_t offset) override;
  // A failure, a missing row included, is logged (with the id) and gives none.
  std::optional<OutboundHandler> GetHandler(int64_t id) override;
  Result<std::vector<OutboundHandler>> GetHandlersByGroup(const std::string& group) override;

  struct Impl;

 private:
  explicit SqliteDb(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarl::dbfilter
