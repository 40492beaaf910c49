#pragma once

// The handler store as the core sees it: the node rows of the user interface's database, read
// from the shared file (quarlsqlite::Database) or through the database service (quarlsqlite::Db).
// Calls block on the file or the service: callers on the I/O threads run them on the blocking
// pool. Implementations are safe to call from many threads at once.

#include <cstdint>

#include "app/quarlsqlite/records.h"
#include "app/router/selector/dbfilter/db.h"
#include "common/errors/errors.h"

namespace quarl::client {

class Db : public dbfilter::Db {
 public:
  // Reads the row `id` (a missing row is the store's not-found error), then sets the named
  // columns of it. Writes nothing when the row is missing.
  virtual Error UpdateHandler(int64_t id, const quarlsqlite::ColumnValues& values) = 0;
};

}  // namespace quarl::client
