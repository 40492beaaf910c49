/*
 * Turns the generated schema tables into SQL text for the upgrade steps. A snapshot looks a table
 * up in its version's data, resolves the column indices into pointers to the shared pool, and
 * caches the result; the table object then writes CREATE and ADD COLUMN statements from those
 * definitions.
 */
#include "ui/data/database_steps/snapshots.h"

namespace corvane::database_steps {

SnapshotTable::SnapshotTable(std::string_view name, std::vector<const ColumnDef*> columns,
                             std::span<const std::string_view> constraints)
    : name_(name), columns_(std::move(columns)), constraints_(constraints) {}

const ColumnDef* SnapshotTable::Column(std::string_view name) const {
  for (const ColumnDef* c : columns_) {
    if (c->name == name) return c;
  }
  return nullptr;
}

std::string SnapshotTable::CreateSql(std::string_view as) const {
  std::string sql = "CREATE TABLE IF NOT EXISTS \"";
  sql += as.empty() ? name_ : as;
  sql += "\" (";
  bool first = true;
  for (const ColumnDef* c : columns_) {
    if (!first) sql += ", ";
    first = false;
    sql += c->sql;
  }
  // Constraints follow the columns, each with a leading comma: columns "a INTEGER" and "b TEXT"
  // with "UNIQUE (b)" give (a INTEGER, b TEXT, UNIQUE (b)).
  for (std::string_view k : constraints_) {
    sql += ", ";
    sql += k;
  }
  sql += ");";
  return sql;
}

std::string SnapshotTable::AddColumnSql(std::string_view column) const {
  const ColumnDef* c = Column(column);
  if (!c) return {};
  std::string sql = "ALTER TABLE \"";
  sql += name_;
  sql += "\" ADD COLUMN ";
  sql += c->sql;
  sql += ";";
  return sql;
}

const SnapshotTable* Snapshot::Table(std::string_view name) {
  if (auto it = built_.find(name); it != built_.end()) return it->second.get();
  for (const detail::TableData& t : detail::VersionTables(version_)) {
    if (t.name != name) continue;
    std::vector<const ColumnDef*> columns;
    columns.reserve(t.columns.size());
    for (uint16_t i : t.columns) columns.push_back(&detail::ColumnPool()[i]);
    auto table = std::make_unique<SnapshotTable>(t.name, std::move(columns), t.constraints);
    // Taken before the move below empties `table`. The object stays at its address while the map
    // grows, so callers may keep the pointer as long as the snapshot lives.
    const SnapshotTable* out = table.get();
    built_.emplace(std::string(name), std::move(table));
    return out;
  }
  return nullptr;
}

std::vector<std::string_view> Snapshot::TableNames() const {
  std::vector<std::string_view> names;
  for (const detail::TableData& t : detail::VersionTables(version_)) names.push_back(t.name);
  return names;
}

}  // namespace corvane::database_steps
