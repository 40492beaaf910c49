#pragma once

// Table managers: read queries over one table of the UI database, narrowed by conditions on the
// table's columns and on the columns of the tables they reference. A manager is a small value:
// narrowing gives a new manager and leaves the old one as it was. Reads run as one transaction on
// the database's connection.
//
//   auto sets = AppDatabaseManager(db).cidrs().filter([&](FilterComposer& f) {
//     return f.ref("ipSetName").column("name").equals(std::string("lan"));
//   });
//   Result<std::vector<Row>> rows = co_await sets.get();
//
// A reference term joins an aliased copy of the referenced table, named after the referencing
// table, the column, the referenced table and its column
// ("cidrs__ip_set_name__atomic_ip_sets__name"), with a left outer join whose columns stay out of
// the result.
//
// Rows come back as their column values by SQL name, in the table's column order.
//
// Values are bound as parameters; table and column names come from the schema only.

#include "common/errors/errors.h"
#include "ui/data/database/app_database.h"
#include "ui/data/database/schema.h"
#include "ui/data/database/values.h"
#include "ui/runtime/task.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::managers {

using database::SqlValue;
using quarl::Error;
using quarl::Result;
using Row = database::ValueSet;

// One table under its SQL name or an alias.
class TableObject {
 public:
  explicit TableObject(const database::Table& table) : table_(&table) {}
  // Only the tables that others reference can stand under an alias.
  static Result<TableObject> Aliased(const database::Table& table, std::string alias);
  static bool Aliasable(std::string_view table);

  const database::Table& table() const { return *table_; }
  std::string_view sqlName() const { return table_->name; }
  std::string_view aliasedName() const { return alias_ ? std::string_view(*alias_) : sqlName(); }

  bool operator==(const TableObject& o) const {
    return table_ == o.table_ && aliasedName() == o.aliasedName();
  }
  size_t hash() const;

 private:
  const database::Table* table_;
  std::optional<std::string> alias_;
};

struct TableObjectHash {
  size_t operator()(const TableObject& t) const { return t.hash(); }
};

// A condition in SQL with its bound values, in order.
struct Condition {
  std::string sql;
  std::vector<SqlValue> args;
};
Condition operator&&(Condition a, Condition b);
Condition operator||(Condition a, Condition b);
Condition operator!(Condition a);

// A left outer join of an aliased table.
struct Join {
  TableObject table;
  std::string on;
  bool operator==(const Join& o) const { return table == o.table && on == o.on; }
};

class ColumnFilter {
 public:
  ColumnFilter(std::string qualified) : qualified_(std::move(qualified)) {}
  Condition equals(SqlValue v) const;
  Condition isNull() const;
  Condition isNotNull() const;
  Condition isIn(std::vector<SqlValue> values) const;
  Condition isBiggerThan(SqlValue v) const;
  Condition isSmallerThan(SqlValue v) const;

 private:
  std::string qualified_;  // "alias"."column"
};

class FilterComposer {
 public:
  FilterComposer(TableObject table, std::shared_ptr<std::vector<Join>> joins)
      : table_(std::move(table)), joins_(std::move(joins)) {}
  const TableObject& table() const { return table_; }
  // A plain column by SQL name or field name; an unknown name is a programming error.
  ColumnFilter column(std::string_view name) const;
  // The referenced table's composer over its alias, by the reference's name ("ipSetName") or the
  // referencing column's SQL name; records the join.
  FilterComposer ref(std::string_view reference) const;

 private:
  TableObject table_;
  std::shared_ptr<std::vector<Join>> joins_;
};

class TableManager {
 public:
  TableManager(std::shared_ptr<database::AppDatabase> db, TableObject table)
      : db_(std::move(db)), table_(std::move(table)) {}

  const TableObject& table() const { return table_; }
  // The condition built by `build` joined to this manager's with AND.
  TableManager filter(const std::function<Condition(FilterComposer&)>& build) const;
  // The select `get` runs, and its bound values.
  std::string SelectSql(bool distinct) const;
  const std::vector<SqlValue>& Args() const;

  runtime::Task<Result<std::vector<Row>>> get(bool distinct = false) const;
  // The only matching row; fails with none or several.
  runtime::Task<Result<Row>> getSingle() const;
  // The only matching row or none; fails with several.
  runtime::Task<Result<std::optional<Row>>> getSingleOrNull() const;

 private:
  std::shared_ptr<database::AppDatabase> db_;
  TableObject table_;
  std::optional<Condition> where_;
  std::vector<Join> joins_;
};

// The hub over one open database.
class AppDatabaseManager {
 public:
  explicit AppDatabaseManager(std::shared_ptr<database::AppDatabase> db) : db_(std::move(db)) {}

  TableManager outboundHandlers() const { return Of("outbound_handlers"); }
  TableManager customRouteModes() const { return Of("custom_route_modes"); }
  TableManager dnsServers() const { return Of("dns_servers"); }
  TableManager atomicIpSets() const { return Of("atomic_ip_sets"); }
  TableManager appSets() const { return Of("app_sets"); }
  TableManager atomicDomainSets() const { return Of("atomic_domain_sets"); }
  TableManager handlerSelectors() const { return Of("handler_selectors"); }
  TableManager greatIpSets() const { return Of("great_ip_sets"); }
  TableManager greatDomainSets() const { return Of("great_domain_sets"); }
  TableManager geoDomains() const { return Of("geo_domains"); }
  TableManager cidrs() const { return Of("cidrs"); }

 private:
  TableManager Of(std::string_view table) const;
  std::shared_ptr<database::AppDatabase> db_;
};

// A new hub over `db` (the database's `managers`); the screens take the one the provider holds.
inline AppDatabaseManager managers(std::shared_ptr<database::AppDatabase> db) {
  return AppDatabaseManager(std::move(db));
}

// A `handler_selectors` row just read, from which the managers of its relation rows are made.
class HandlerSelectorsTableReferences {
 public:
  HandlerSelectorsTableReferences(std::shared_ptr<database::AppDatabase> db, Row row)
      : db_(std::move(db)), row_(std::move(row)) {}
  const Row& row() const { return row_; }
  TableManager selectorHandlerRelationsRefs() const;
  TableManager selectorHandlerGroupRelationsRefs() const;
  TableManager selectorSubscriptionRelationsRefs() const;

 private:
  TableManager Narrowed(std::string_view relation) const;
  std::shared_ptr<database::AppDatabase> db_;
  Row row_;
};

}  // namespace corvane::managers
