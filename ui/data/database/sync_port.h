#pragma once

// What the synced row operations hand to cloud sync: one operation per committed write, in commit
// order. The sync service (which owns the wire messages, the batching and the upload) implements
// `SyncService`; the database holds it weakly, so a service that holds the database in turn makes
// no cycle.

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::database {

enum class SqlType { kInsert, kUpdate, kDelete };

// A write another device is to repeat. Exactly one of `rows`, `ids` and `names` is filled: the JSON
// text of each written row (INSERT, UPDATE), or the keys of deleted rows (DELETE).
struct SqlOperation {
  std::string table;
  SqlType type = SqlType::kInsert;
  std::vector<std::string> rows;
  std::vector<int64_t> ids;
  std::vector<std::string> names;

  bool operator==(const SqlOperation&) const = default;
};

class SyncService {
 public:
  virtual ~SyncService() = default;
  // Signed in and at least one sync group chosen. Loop thread.
  virtual bool enabled() const = 0;
  // Takes one committed write; must not block (the service batches and uploads later). Loop thread.
  virtual void sqlOperation(SqlOperation op) = 0;
};

}  // namespace corvane::database
