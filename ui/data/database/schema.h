#pragma once

// The UI database's tables as data: names, columns in declaration order, keys and the table SQL,
// all generated at build time from schema.txt, and the update rules derived from the cascading
// foreign keys found there. Everything here is constant for the life of the process and may be
// read from any thread.

#include <optional>
#include <span>
#include <string_view>

namespace corvane::database {

// How a value is stored (the SQL type follows from it; a boolean also gets its CHECK).
enum class Kind { kInteger, kReal, kText, kBool, kDateTime, kBlob };

// A default the program computes when an insert leaves the column out; never part of the SQL.
enum class ClientDefault { kNone, kNow, kEmptyText, kFalse };

struct Column {
  std::string_view name;   // SQL name
  std::string_view field;  // lower camel case of the name
  Kind kind;
  bool nullable;
  bool required;                 // must be given on insert
  std::string_view sql_default;  // the literal after DEFAULT; empty: none
  ClientDefault client_default;
  std::string_view constraints;  // column constraint text, as written in the SQL; empty: none
  std::string_view converter;    // empty: a plain value
};

struct Table {
  std::string_view name;        // SQL name
  std::string_view accessor;    // lower camel case of the name
  std::string_view class_name;  // upper camel case of the name followed by "Table"
  std::span<const Column> columns;
  std::span<const std::string_view> primary_key;
  std::span<const std::span<const std::string_view>> unique_keys;  // table-level UNIQUE clauses
  bool has_updated_at;  // begins with the shared `updated_at` column
  bool has_rowid;       // keyed by something other than one INTEGER column: the companion has rowid
  std::string_view create_sql;  // CREATE TABLE IF NOT EXISTS ...;

  const Column* FindColumn(std::string_view column) const;
};

enum class UpdateKind { kInsert, kUpdate, kDelete };

// A write on `table` of kind `kind` also changes rows of `notifies` (of kind `as`) through a
// cascading foreign key.
struct UpdateRule {
  std::string_view table;
  UpdateKind kind;
  std::string_view notifies;
  UpdateKind as;
};

// The 21 tables in creation order.
std::span<const Table> AllTables();
// The table whose SQL name is exactly `name` (byte-wise), or none.
const Table* TableByName(std::string_view name);
// One rule per cascading action: referencing tables in table order, their columns in declaration
// order, the delete action before the update action.
std::span<const UpdateRule> UpdateRules();

// The schema version these tables make.
inline constexpr int kSchemaVersion = 15;

}  // namespace corvane::database
