#pragma once

// The core's handle on the user interface's SQLite database file, shared with the user interface
// while both run. The user interface owns the file and its schema: the core never creates the
// file, a table or an index, and never migrates.
//
//   auto db = quarlsqlite::OpenSharedFile(path);   // "failed to connect database: ..."
//   auto rows = (*db)->GetBatchedHandlers(100, 0);
//
// Threads: every operation blocks on the file and is safe from many threads at once. The handle
// holds a pool of connections, each with foreign keys on and a busy timeout of 5 s, and takes one
// per operation; SQLite serialises writers across the core and the user interface, and readers
// never wait for a writer (write-ahead log). Nothing is cached; there is no lock besides the
// pool's. Only `Run` lets a caller group statements (a transaction) on one connection.
//
// Errors: reads and writes return SQLite's error text unchanged, except where an operation names
// its own wrapping below. A busy file fails after the busy timeout with SQLite's busy error.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/quarlsqlite/records.h"
#include "app/quarlsqlite/stores.h"
#include "common/errors/errors.h"
#include "common/lifecycle.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace quarl::quarlsqlite {

// How long a statement waits for a lock another connection holds.
inline constexpr int kBusyTimeoutMs = 5000;

// "record not found": `UpdateHandler` of a missing row.
const Error& ErrRecordNotFound();

class Database final : public HandlerStore, public GeoDomainStore, public common::Closable {
 public:
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Logs a failure, a missing row included, at ERROR ("GetHandler", with the id) and gives none.
  std::optional<OutboundHandler> GetHandler(int64_t id) override;
  // None, without logging, when `tag` is not a decimal integer.
  std::optional<OutboundHandler> GetHandlerByTag(const std::string& tag);
  Result<std::vector<OutboundHandler>> GetAllHandlers() override;
  // "get handlers by group: %w"; a node comes once per matching relation row.
  Result<std::vector<OutboundHandler>> GetHandlersByGroup(const std::string& group) override;
  // "get batched handlers: %w"; ascending ids.
  Result<std::vector<OutboundHandler>> GetBatchedHandlers(int64_t size, int64_t offset) override;
  // The fastest node (ties by ascending id); an all-zero row when there is none or the read fails.
  OutboundHandler GetHighestSpeedHandler();
  // Column names other than the node's test results are refused ("unknown column: ..."): the
  // core writes nothing else through it.
  Error UpdateHandler(int64_t id, const ColumnValues& values) override;
  Error AddGeoDomain(const std::string& domain, const std::string& domain_set_name) override;
  // Closes the pool; later operations fail with "database is closed".
  Error Close() override;

  // Runs `fn` on one connection of the pool, which no other operation uses meanwhile. What `fn`
  // throws (SQLiteCpp reports errors by exception) becomes the returned error.
  Error Run(const std::function<Error(SQLite::Database&)>& fn);

  struct Pool;

 private:
  friend Result<std::shared_ptr<Database>> OpenSharedFile(const std::string& path);
  explicit Database(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

// Opens the existing file at `path` for reading and writing. It is never created, and a symbolic
// link at its last component is refused, so a wrong path (the core may run as root) leaves no file
// behind. One round trip checks the file; failures are "failed to connect database: %w". When the
// write-ahead log cannot be switched on, "failed to enable WAL journal mode" is logged at WARN and
// the store works all the same.
Result<std::shared_ptr<Database>> OpenSharedFile(const std::string& path);

// The mapped columns, in the order the readers below expect them.
inline constexpr const char* kHandlerColumns =
    "outbound_handlers.id, outbound_handlers.selected, outbound_handlers.country_code, "
    "outbound_handlers.ok, outbound_handlers.speed, outbound_handlers.speed_test_time, "
    "outbound_handlers.ping, outbound_handlers.ping_test_time, outbound_handlers.sub_id, "
    "outbound_handlers.config, outbound_handlers.sni, outbound_handlers.server_ip, "
    "outbound_handlers.support6, outbound_handlers.support6_test_time";
inline constexpr const char* kSubscriptionColumns =
    "id, name, link, remaining_data, end_time, website, last_update, last_success_update, "
    "description, share_link_query_extra";

// The record of the current row of a statement that selected the columns above. Columns the user
// interface leaves NULL read as zero or empty text.
OutboundHandler ReadHandler(SQLite::Statement& q);
Subscription ReadSubscription(SQLite::Statement& q);

}  // namespace quarl::quarlsqlite
