#pragma once

// The user's node rows as selectors read them: one row of `outbound_handlers` per node, from the
// handler store (the file shared with the user interface, or the database service) or the
// in-memory store.
//
// A row's `Config` holds the node's stored HandlerConfig, which may carry passwords: it is never
// logged; logs name a node by its id.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/quarlsqlite/records.h"
#include "common/errors/errors.h"

namespace quarl::dbfilter {

// The rows are the handler store's records.
using quarlsqlite::kPingMaxAge;
using quarlsqlite::kSpeedMaxAge;
using quarlsqlite::kSupport6MaxAge;
using OutboundHandler = quarlsqlite::OutboundHandler;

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

}  // namespace quarl::dbfilter
