/*
 * Stores default data in the UI database and looks it up again by name. Each public method moves
 * its arguments into a closure, hands that to `db_` and awaits the result, so the SQL itself sits
 * in plain functions over a `SQLite::Database`. A template spans many rows and goes through
 * `Transaction`, so it is stored whole or not at all; lookups and single inserts go through `Run`.
 * Inserts of sets and DNS servers ignore names that exist, which lets the same template be stored
 * repeatedly without touching the user's edits.
 */
#include "ui/data/default_data/app_database_default_data.h"

#include "ui/data/database/row_codec.h"
#include "ui/data/database/values.h"

#include <SQLiteCpp/Statement.h>

namespace corvane::default_data {

using database::InsertCompanion;
using database::InsertMode;
using quarl::Error;
using quarl::Result;
using runtime::Task;

namespace {

// SQL cannot bind a table name as a parameter, so `setExists` joins this text into its query. Only
// these fixed strings ever get there.
const char* TableName(SetTable table) {
  switch (table) {
    case SetTable::atomicDomainSets:
      return "atomic_domain_sets";
    case SetTable::atomicIpSets:
      return "atomic_ip_sets";
    case SetTable::appSets:
      return "app_sets";
  }
  return "atomic_domain_sets";
}

// INSERT OR IGNORE of a set that has only its name.
Result<int64_t> InsertNamedSet(SQLite::Database& c, SetTable table, const std::string& name) {
  switch (table) {
    case SetTable::atomicDomainSets: {
      database::AtomicDomainSetsCompanion s;
      s.name = name;
      return InsertCompanion(c, s, InsertMode::kInsertOrIgnore);
    }
    case SetTable::atomicIpSets: {
      database::AtomicIpSetsCompanion s;
      s.name = name;
      return InsertCompanion(c, s, InsertMode::kInsertOrIgnore);
    }
    // Leaves the switch for the insert below it, so that every path through the function returns a
    // value.
    case SetTable::appSets:
      break;
  }
  database::AppSetsCompanion s;
  s.name = name;
  return InsertCompanion(c, s, InsertMode::kInsertOrIgnore);
}

// Stops at the first row that fails and returns its error. Success gives 0, not a row id: callers
// test only for failure. A row whose name is already taken is skipped and counts as success.
template <class Row>
Result<int64_t> InsertRows(SQLite::Database& c, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // Null columns absent, so they take their defaults; updated_at (which a row's companion
    // carries even when null) absent too, so the insert stamps it with the current time.
    auto companion = row.toCompanion(true);
    companion.updatedAt = decltype(companion.updatedAt)();
    auto r = InsertCompanion(c, companion, InsertMode::kInsertOrIgnore);
    if (!r) return r;
  }
  return 0;
}

// Must run inside a transaction: a failure returns at once and relies on the rollback to remove
// the rows written before it. With `setsOnly` the mode and its DNS servers are left out, while the
// sets are still written.
Result<int64_t> StoreTemplate(SQLite::Database& c, const RouteModeTemplate& t, bool setsOnly,
                              const CustomSetNames& names) {
  if (!setsOnly) {
    database::CustomRouteModesCompanion mode;
    mode.name = t.name;
    mode.routerConfig = t.routerConfig;
    mode.dnsRules = t.dnsRules;
    mode.internalDnsServers = t.internalDnsServers;
    // Replacing deletes the old mode of this name and inserts a new one, so the mode's id changes
    // even when its content does not.
    auto r = InsertCompanion(c, mode, InsertMode::kInsertOrReplace);
    if (!r) return r;
    for (const auto& config : t.dnsServers) {
      database::DnsServersCompanion server;
      server.name = config.name();
      server.dnsServer = std::optional<kivo::dns::DnsServerConfig>(config);
      server.concurrentDnsServer = std::nullopt;
      server.serialDnsServer = std::nullopt;
      // Ignore, unlike the mode above: a server of this name that the user has edited keeps its id
      // and its configuration.
      auto s = InsertCompanion(c, server, InsertMode::kInsertOrIgnore);
      if (!s) return s;
    }
  }
  if (auto r = InsertRows(c, t.atomicDomainSets); !r) return r;
  if (auto r = InsertRows(c, t.atomicIpSets); !r) return r;
  if (auto r = InsertRows(c, t.greatDomainSets); !r) return r;
  if (auto r = InsertRows(c, t.greatIpSets); !r) return r;
  // Pointers into `names` avoid copying the strings; `names` outlives this array. The custom IP
  // sets are not listed here: `EnsureCustomSets` in default_data.cc looks after those.
  const std::pair<SetTable, const std::string*> custom[] = {
      {SetTable::atomicDomainSets, &names.customDirect},
      {SetTable::atomicDomainSets, &names.customProxy},
      {SetTable::appSets, &names.directApps},
      {SetTable::appSets, &names.proxyApps}};
  for (const auto& [table, name] : custom) {
    auto r = InsertNamedSet(c, table, *name);
    if (!r) return r;
  }
  return 0;
}

}  // namespace

Task<Error> AppDatabaseDefaultData::insertRouteModeTemplate(RouteModeTemplate t, bool setsOnly,
                                                            CustomSetNames names) {
  auto store = [t = std::move(t), setsOnly, names = std::move(names)](SQLite::Database& c) {
    return StoreTemplate(c, t, setsOnly, names);
  };
  Result<int64_t> done = co_await db_.Transaction(std::move(store));
  co_return quarl::ErrorOf(done);
}

// Returns every match instead of the first, so the caller can tell none, one and several apart. No
// match is an empty vector, not an error.
Task<Result<std::vector<database::CustomRouteMode>>> AppDatabaseDefaultData::routeModesNamed(
    std::string name) {
  auto read = [name = std::move(name)](
                  SQLite::Database& c) -> Result<std::vector<database::CustomRouteMode>> {
    SQLite::Statement q(c, "SELECT * FROM custom_route_modes WHERE name = ?");
    q.bind(1, name);
    std::vector<database::CustomRouteMode> rows;
    while (q.executeStep()) {
      auto row = database::CustomRouteMode::map(q);
      // One row that cannot be decoded fails the whole read, so a caller never gets a partial
      // list.
      if (!row) return quarl::Err(row.error());
      rows.push_back(std::move(*row));
    }
    return rows;
  };
  Result<std::vector<database::CustomRouteMode>> rows = co_await db_.Run(std::move(read));
  co_return rows;
}

// `executeStep` is true when there is a row to read, which is the whole answer. The name is bound,
// so quotes in it need no escaping.
Task<Result<bool>> AppDatabaseDefaultData::setExists(SetTable table, std::string name) {
  auto read = [table, name = std::move(name)](SQLite::Database& c) {
    SQLite::Statement q(
        c, std::string("SELECT 1 FROM ") + TableName(table) + " WHERE name = ? LIMIT 1");
    q.bind(1, name);
    return q.executeStep();
  };
  Result<bool> exists = co_await db_.Run(std::move(read));
  co_return exists;
}

// A set that appeared since the caller's `setExists` is ignored by the insert and reported as
// success.
Task<Error> AppDatabaseDefaultData::insertSet(SetTable table, std::string name) {
  auto insert = [table, name = std::move(name)](SQLite::Database& c) {
    return InsertNamedSet(c, table, name);
  };
  Result<int64_t> done = co_await db_.Run(std::move(insert));
  co_return quarl::ErrorOf(done);
}

}  // namespace corvane::default_data
