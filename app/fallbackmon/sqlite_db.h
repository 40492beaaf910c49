#pragma once

// The monitor's store over the handler store's SQLite file: each learnt domain becomes one
// `geo_domains` row (an encoded RootDomain rule and the set's name).

#include <memory>
#include <mutex>
#include <string>

#include "app/fallbackmon/fallbackmon.h"
#include "common/errors/errors.h"

namespace SQLite {
class Database;
}

namespace quarl::fallbackmon {

class SqliteDb final : public Db {
 public:
  // Opens (creating when absent) the file; foreign keys on, 5 s busy timeout.
  static Result<std::shared_ptr<SqliteDb>> Open(const std::string& path);
  explicit SqliteDb(std::unique_ptr<SQLite::Database> db);
  ~SqliteDb() override;

  Error AddGeoDomain(const std::string& domain, const std::string& domain_set_name) override;

 private:
  std::mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
};

}  // namespace quarl::fallbackmon
