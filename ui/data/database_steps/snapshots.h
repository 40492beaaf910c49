#pragma once

// The frozen tables of every schema version from 2 to 15, as the upgrade steps build them. A step
// creates, extends or rebuilds a table exactly as it was at the version it leads to, never as the
// current tables are, so each version's tables are kept here, generated at build time from the
// current tables and their history (schema_history.txt).
//
// Column definitions are shared: each distinct definition (meaning and written form) exists once
// and serves every table of every version that has it. Versions 2 to 8 write a boolean's check as
// CHECK ("c" IN (0, 1)), versions 9 to 15 as CHECK (c IN (0, 1)); the two mean the same.
//
// A `Snapshot` belongs to one step: it builds a table's definition when the step first asks for it
// and keeps it for the rest of the step. Not thread-safe; the generated data is constant.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::database_steps {

struct ColumnDef {
  std::string_view name;
  std::string_view type;  // INTEGER, TEXT, REAL or BLOB
  bool nullable;
  std::string_view sql_default;  // the literal after DEFAULT; empty: none
  std::string_view constraint;   // further column constraint; empty: none
  bool boolean;                  // carries the 0-or-1 check
  bool literal;                  // written in the form of versions 9 to 15
  std::string_view sql;          // the whole definition: name, type and constraints
};

namespace detail {
struct TableData {
  std::string_view name;
  std::span<const uint16_t> columns;  // indices into ColumnPool()
  std::span<const std::string_view> constraints;
};
std::span<const ColumnDef> ColumnPool();
// The tables of a version in snapshot order; empty outside 2..15.
std::span<const TableData> VersionTables(int version);
}  // namespace detail

class SnapshotTable {
 public:
  SnapshotTable(std::string_view name, std::vector<const ColumnDef*> columns,
                std::span<const std::string_view> constraints);

  std::string_view name() const { return name_; }
  const std::vector<const ColumnDef*>& columns() const { return columns_; }
  std::span<const std::string_view> constraints() const { return constraints_; }
  // The definition of one column by SQL name, or none.
  const ColumnDef* Column(std::string_view name) const;
  // CREATE TABLE IF NOT EXISTS under the table's name, or `as` when given (a rebuild's copy).
  std::string CreateSql(std::string_view as = {}) const;
  // ALTER TABLE ... ADD COLUMN with this version's definition; empty for an unknown column.
  std::string AddColumnSql(std::string_view column) const;

 private:
  std::string_view name_;
  std::vector<const ColumnDef*> columns_;
  std::span<const std::string_view> constraints_;
};

class Snapshot {
 public:
  // `version` from 2 to 15; any other gives a snapshot without tables.
  explicit Snapshot(int version) : version_(version) {}

  int version() const { return version_; }
  // The table's definition at this version, built on first use; none when the version lacks it.
  const SnapshotTable* Table(std::string_view name);
  // The version's table names in snapshot order.
  std::vector<std::string_view> TableNames() const;
  // How many table definitions have been built so far.
  size_t BuiltTables() const { return built_.size(); }

 private:
  int version_;
  std::map<std::string, std::unique_ptr<SnapshotTable>, std::less<>> built_;
};

// Every distinct column definition of all snapshots.
inline std::span<const ColumnDef> AllColumnDefs() { return detail::ColumnPool(); }

inline constexpr int kFirstSnapshot = 2;
inline constexpr int kLastSnapshot = 15;

}  // namespace corvane::database_steps
