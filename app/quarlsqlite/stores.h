#pragma once

// The handler store as its consumers see it: the node rows of the user interface's database, read
// from the shared file (Database) or through the database service (remote::Db). The interfaces
// live beside the records they hand out, so that the store depends on nothing that uses it; the
// consumers name them by their own aliases (dbfilter::Db, client::Db, fallbackmon::Db).
//
// Calls block on the file or the service: callers on the I/O threads run them on the blocking
// pool. Implementations are safe to call from many threads at once.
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

namespace quarl::quarlsqlite {

// A source of rows, as selectors read them: one row of `outbound_handlers` per node.
class HandlerRows {
 public:
  virtual ~HandlerRows() = default;
  virtual Result<std::vector<OutboundHandler>> GetAllHandlers() = 0;
  // At most `size` rows in ascending id order after skipping `offset`.
  virtual Result<std::vector<OutboundHandler>> GetBatchedHandlers(int64_t size, int64_t offset) = 0;
  virtual std::optional<OutboundHandler> GetHandler(int64_t id) = 0;
  virtual Result<std::vector<OutboundHandler>> GetHandlersByGroup(const std::string& group) = 0;
};

// The rows as the core's client writes them back.
class HandlerStore : public HandlerRows {
 public:
  // Reads the row `id` (a missing row is the store's not-found error), then sets the named
  // columns of it. Writes nothing when the row is missing.
  virtual Error UpdateHandler(int64_t id, const ColumnValues& values) = 0;
};

// The store's side of the fallback monitor.
class GeoDomainStore {
 public:
  virtual ~GeoDomainStore() = default;
  // Adds `domain` (and its subdomains) to the domain set `domain_set_name`.
  virtual Error AddGeoDomain(const std::string& domain, const std::string& domain_set_name) = 0;
};

}  // namespace quarl::quarlsqlite
