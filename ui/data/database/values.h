#pragma once

// Writes of whole value sets, checked against the schema: a `ValueSet` holds the columns a write
// gives (a companion's column values), and `Insert`, `Update` and `Delete` turn it into one
// statement with bound parameters. Column names come from the schema only, never from the values,
// so no outside text reaches the SQL. All of it runs inside a database job.
//
// Before anything reaches SQLite a write passes the integrity check: a null in a column that is not
// nullable, or (on insert) a required column left out, refuses the write with an invalid-data error
// listing each failing column. Converter columns are not checked here; SQLite's constraints refuse
// what they must. An insert fills the columns it leaves out that have a client default (the current
// local time for `updated_at`, the empty text, false).

#include "common/errors/errors.h"
#include "ui/data/database/schema.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::database {

struct Null {
  bool operator==(const Null&) const = default;
};
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};
// A value as SQLite stores it: NULL, integer (booleans as 0 and 1), real, text or bytes.
using SqlValue = std::variant<Null, int64_t, double, std::string, Blob>;

class ValueSet {
 public:
  ValueSet() = default;
  ValueSet(std::initializer_list<std::pair<std::string, SqlValue>> values) {
    for (const auto& [column, value] : values) Set(column, value);
  }
  // Sets (or replaces) the value of `column`; "rowid" names SQLite's row id.
  ValueSet& Set(std::string column, SqlValue value);
  const SqlValue* Find(std::string_view column) const;
  bool Empty() const { return values_.empty(); }
  const std::vector<std::pair<std::string, SqlValue>>& Values() const { return values_; }

 private:
  std::vector<std::pair<std::string, SqlValue>> values_;
};

// Binds `value` to the statement's parameter `index` (from 1).
void BindValue(SQLite::Statement& s, int index, const SqlValue& value);

// The companion's text form of a value set: "SubscriptionsCompanion(updatedAt: absent, id:
// Value(1), ...)" over every column of the table (and rowid where the table has one).
std::string CompanionText(const Table& table, const ValueSet& values);

// `name` as an SQL identifier in double quotes, inner quotes doubled, so that no table or column
// name changes what a statement does.
std::string QuoteIdentifier(std::string_view name);

struct IntegrityFailure {
  std::string_view field;
  std::string_view message;
};
inline constexpr std::string_view kNotNullable =
    "This column is not nullable and doesn't have a default value. Null fields thus can't be "
    "inserted.";
inline constexpr std::string_view kRequired = "This value was required, but isn't present";

// The failing columns in declaration order; empty when the value set may be written.
std::vector<IntegrityFailure> ValidateIntegrity(const Table& table, const ValueSet& values,
                                                bool insert);

// kUpdateOnNameConflict: "INSERT ... ON CONFLICT(name) DO UPDATE SET" the given columns, so that a
// row of the same name is changed in place (its members, which cascade on delete, stay).
enum class InsertMode { kInsert, kInsertOrIgnore, kInsertOrReplace, kUpdateOnNameConflict };

// Reads one row a RETURNING statement gave back.
using ReturnedRow = std::function<quarl::Error(SQLite::Statement& row)>;

// Inserts one row; the row id of the row written (0 when an ignored insert wrote none).
quarl::Result<int64_t> Insert(SQLite::Database& c, const Table& table, ValueSet values,
                              InsertMode mode = InsertMode::kInsert);
// The same statement with "RETURNING *": each stored row goes to `on_row` (none when an ignored
// insert, or an update a trigger skipped, wrote nothing); the number of rows returned.
quarl::Result<int> InsertReturning(SQLite::Database& c, const Table& table, ValueSet values,
                                   InsertMode mode, const ReturnedRow& on_row);
// The same for many rows in the caller's transaction, in order; a statement is prepared once for
// rows that give the same SQL. Stops at the first failure. The number of rows returned.
quarl::Result<int> InsertAllReturning(SQLite::Database& c, const Table& table,
                                      std::vector<ValueSet> rows, InsertMode mode,
                                      const ReturnedRow& on_row);
// Updates the rows whose `key` columns equal its values; the number of rows changed. A value set
// without columns changes nothing.
quarl::Result<int> Update(SQLite::Database& c, const Table& table, const ValueSet& values,
                          const ValueSet& key);
// The same with "RETURNING *"; the number of rows returned (a row a trigger skipped is not).
quarl::Result<int> UpdateReturning(SQLite::Database& c, const Table& table, const ValueSet& values,
                                   const ValueSet& key, const ReturnedRow& on_row);
// Deletes the rows whose `key` columns equal its values; the number of rows deleted.
quarl::Result<int> Delete(SQLite::Database& c, const Table& table, const ValueSet& key);

}  // namespace corvane::database
