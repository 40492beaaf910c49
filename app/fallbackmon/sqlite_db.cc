/*
 * Stores learnt domains as rows through one SQLite connection: Open makes it, the constructor
 * takes it over, and AddGeoDomain encodes the rule first and then inserts it under mu_. Exceptions
 * from SQLite become Error values here.
 */
#include "app/fallbackmon/sqlite_db.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <exception>

#include "kivo/common/geo/geo.pb.h"

namespace quarl::fallbackmon {

Result<std::shared_ptr<SqliteDb>> SqliteDb::Open(const std::string& path) {
  try {
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                 5000);
    // The setting belongs to the connection, not to the file, so it is made at each opening.
    db->exec("PRAGMA foreign_keys = ON");
    return std::make_shared<SqliteDb>(std::move(db));
  } catch (const std::exception& e) {
    return Err(errors::Wrap("failed to connect database: {}", e.what()));
  }
}

SqliteDb::SqliteDb(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}

SqliteDb::~SqliteDb() = default;

Error SqliteDb::AddGeoDomain(const std::string& domain, const std::string& domain_set_name) {
  kivo::common::geo::Domain rule;
  rule.set_type(kivo::common::geo::Domain::RootDomain);
  rule.set_value(domain);
  std::string blob;
  if (!rule.SerializeToString(&blob)) return errors::New("failed to encode domain");
  std::lock_guard lock(mu_);
  try {
    SQLite::Statement insert(*db_,
                             "INSERT INTO geo_domains (geo_domain, domain_set_name) VALUES (?, ?)");
    // Bound by pointer and length as a blob, because the encoded rule may hold zero bytes.
    insert.bind(1, blob.data(), static_cast<int>(blob.size()));
    insert.bind(2, domain_set_name);
    insert.exec();
    return {};
  } catch (const std::exception& e) {
    return errors::New(e.what());
  }
}

}  // namespace quarl::fallbackmon
