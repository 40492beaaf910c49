#include "ui/data/database/values.h"

#include "common/clock/clock.h"
#include "ui/data/database/app_database.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <memory>

namespace corvane::database {

namespace {

std::string QuoteColumn(std::string_view column) { return fmt::format("\"{}\"", column); }

void Bind(SQLite::Statement& s, int index, const SqlValue& value) {
  if (std::holds_alternative<Null>(value)) {
    s.bind(index);
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    s.bind(index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    s.bind(index, *d);
  } else if (const auto* t = std::get_if<std::string>(&value)) {
    s.bind(index, *t);
  } else {
    const std::string& bytes = std::get<Blob>(value).bytes;
    s.bind(index, bytes.data(), static_cast<int>(bytes.size()));
  }
}

std::string Show(const SqlValue& value) {
  if (std::holds_alternative<Null>(value)) return "null";
  if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return fmt::format("{}", *d);
  if (const auto* t = std::get_if<std::string>(&value)) return *t;
  return fmt::format("<{} bytes>", std::get<Blob>(value).bytes.size());
}

// Every column of the set must be a column of the table (or rowid where it has one).
quarl::Error CheckColumns(const Table& table, const ValueSet& values) {
  for (const auto& [column, value] : values.Values()) {
    if (column == "rowid" ? table.has_rowid : table.FindColumn(column) != nullptr) continue;
    return quarl::errors::New(fmt::format("{} has no column {}", table.name, column));
  }
  return {};
}

quarl::Error CheckIntegrity(const Table& table, const ValueSet& values, bool insert) {
  if (quarl::Error err = CheckColumns(table, values)) return err;
  std::vector<IntegrityFailure> failures = ValidateIntegrity(table, values, insert);
  if (failures.empty()) return {};
  std::string text =
      "Sorry, " + CompanionText(table, values) + " cannot be used for that because: \n";
  for (const IntegrityFailure& f : failures) text += fmt::format("• {}: {}\n", f.field, f.message);
  return quarl::errors::New(std::move(text));
}

quarl::Result<int> Run(SQLite::Statement& s) {
  try {
    return s.exec();
  } catch (const SQLite::Exception& e) {
    return quarl::Err(SqliteError(e));
  }
}

std::string Where(const Table& table, const ValueSet& key, std::string* error) {
  if (key.Empty()) {
    *error = "a write by key needs a key";
    return {};
  }
  std::string where;
  for (const auto& [column, value] : key.Values()) {
    if (!where.empty()) where += " AND ";
    where += (column == "rowid" ? std::string("rowid") : QuoteColumn(column)) + " = ?";
  }
  (void)table;
  return where;
}

}  // namespace

ValueSet& ValueSet::Set(std::string column, SqlValue value) {
  for (auto& [name, v] : values_) {
    if (name == column) {
      v = std::move(value);
      return *this;
    }
  }
  values_.emplace_back(std::move(column), std::move(value));
  return *this;
}

const SqlValue* ValueSet::Find(std::string_view column) const {
  for (const auto& [name, v] : values_) {
    if (name == column) return &v;
  }
  return nullptr;
}

std::string CompanionText(const Table& table, const ValueSet& values) {
  std::string name(table.class_name);
  name.resize(name.size() - std::string_view("Table").size());
  std::string out = name + "Companion(";
  bool first = true;
  auto add = [&](std::string_view field, const SqlValue* value) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", field, value ? "Value(" + Show(*value) + ")" : "absent");
  };
  for (const Column& c : table.columns) add(c.field, values.Find(c.name));
  if (table.has_rowid) add("rowid", values.Find("rowid"));
  return out + ")";
}

std::vector<IntegrityFailure> ValidateIntegrity(const Table& table, const ValueSet& values,
                                                bool insert) {
  std::vector<IntegrityFailure> failures;
  for (const Column& c : table.columns) {
    if (!c.converter.empty()) continue;
    const SqlValue* value = values.Find(c.name);
    if (value && std::holds_alternative<Null>(*value) && !c.nullable) {
      failures.push_back({c.field, kNotNullable});
    } else if (!value && insert && c.required) {
      failures.push_back({c.field, kRequired});
    }
  }
  return failures;
}

namespace {

// The INSERT statement of `values` with its arguments, columns in the table's order, rowid last.
quarl::Result<std::string> InsertSql(const Table& table, const ValueSet& values, InsertMode mode,
                                     std::vector<std::pair<std::string, SqlValue>>* ordered) {
  if (quarl::Error err = CheckIntegrity(table, values, true)) return quarl::Err(err);
  for (const Column& col : table.columns) {
    if (const SqlValue* v = values.Find(col.name)) {
      ordered->emplace_back(col.name, *v);
      continue;
    }
    switch (col.client_default) {
      case ClientDefault::kNow:
        ordered->emplace_back(col.name, FormatLocalDateTime(quarl::clock::WallNow()));
        break;
      case ClientDefault::kEmptyText:
        ordered->emplace_back(col.name, std::string());
        break;
      case ClientDefault::kFalse:
        ordered->emplace_back(col.name, int64_t{0});
        break;
      case ClientDefault::kNone:
        break;
    }
  }
  if (const SqlValue* rowid = values.Find("rowid")) ordered->emplace_back("rowid", *rowid);

  std::string sql = mode == InsertMode::kInsertOrIgnore    ? "INSERT OR IGNORE INTO "
                    : mode == InsertMode::kInsertOrReplace ? "INSERT OR REPLACE INTO "
                                                           : "INSERT INTO ";
  sql += QuoteColumn(table.name);
  if (ordered->empty()) {
    sql += " DEFAULT VALUES";
  } else {
    std::string names;
    std::string marks;
    for (const auto& [column, value] : *ordered) {
      if (!names.empty()) {
        names += ", ";
        marks += ", ";
      }
      names += column == "rowid" ? column : QuoteColumn(column);
      marks += "?";
    }
    sql += " (" + names + ") VALUES (" + marks + ")";
  }
  if (mode == InsertMode::kUpdateOnNameConflict) {
    const Column* name = table.FindColumn("name");
    if (!name || ordered->empty()) {
      return quarl::Err(
          quarl::errors::New(fmt::format("Cannot update {} on a name conflict", table.name)));
    }
    std::string set;
    for (const auto& [column, value] : *ordered) {
      if (column == "name" || column == "rowid") continue;
      if (!set.empty()) set += ", ";
      set += QuoteColumn(column) + " = excluded." + QuoteColumn(column);
    }
    // A row that only names itself is already what is stored.
    sql += set.empty() ? " ON CONFLICT(\"name\") DO NOTHING"
                       : " ON CONFLICT(\"name\") DO UPDATE SET " + set;
  }
  return sql;
}

quarl::Result<int> StepReturning(SQLite::Statement& s, const ReturnedRow& on_row) {
  int rows = 0;
  while (s.executeStep()) {
    ++rows;
    if (quarl::Error err = on_row(s)) {
      // Let the statement finish so that the write is complete before the failure is reported.
      while (s.executeStep()) {
      }
      return quarl::Err(err);
    }
  }
  return rows;
}

}  // namespace

quarl::Result<int64_t> Insert(SQLite::Database& c, const Table& table, ValueSet values,
                              InsertMode mode) {
  std::vector<std::pair<std::string, SqlValue>> ordered;
  auto sql = InsertSql(table, values, mode, &ordered);
  if (!sql) return quarl::Err(sql.error());
  try {
    SQLite::Statement s(c, *sql);
    for (size_t i = 0; i < ordered.size(); ++i) Bind(s, static_cast<int>(i + 1), ordered[i].second);
    if (s.exec() == 0) return 0;
    return c.getLastInsertRowid();
  } catch (const SQLite::Exception& e) {
    return quarl::Err(SqliteError(e));
  }
}

quarl::Result<int> InsertReturning(SQLite::Database& c, const Table& table, ValueSet values,
                                   InsertMode mode, const ReturnedRow& on_row) {
  std::vector<std::pair<std::string, SqlValue>> ordered;
  auto sql = InsertSql(table, values, mode, &ordered);
  if (!sql) return quarl::Err(sql.error());
  try {
    SQLite::Statement s(c, *sql + " RETURNING *");
    for (size_t i = 0; i < ordered.size(); ++i) Bind(s, static_cast<int>(i + 1), ordered[i].second);
    return StepReturning(s, on_row);
  } catch (const SQLite::Exception& e) {
    return quarl::Err(SqliteError(e));
  }
}

quarl::Result<int> InsertAllReturning(SQLite::Database& c, const Table& table,
                                      std::vector<ValueSet> rows, InsertMode mode,
                                      const ReturnedRow& on_row) {
  int returned = 0;
  std::string prepared;
  std::unique_ptr<SQLite::Statement> s;
  try {
    for (ValueSet& values : rows) {
      std::vector<std::pair<std::string, SqlValue>> ordered;
      auto sql = InsertSql(table, values, mode, &ordered);
      if (!sql) return quarl::Err(sql.error());
      *sql += " RETURNING *";
      if (s == nullptr || *sql != prepared) {
        s = std::make_unique<SQLite::Statement>(c, *sql);
        prepared = std::move(*sql);
      } else {
        s->reset();
        s->clearBindings();
      }
      for (size_t i = 0; i < ordered.size(); ++i) {
        Bind(*s, static_cast<int>(i + 1), ordered[i].second);
      }
      auto n = StepReturning(*s, on_row);
      if (!n) return n;
      returned += *n;
    }
  } catch (const SQLite::Exception& e) {
    return quarl::Err(SqliteError(e));
  }
  return returned;
}

quarl::Result<int> Update(SQLite::Database& c, const Table& table, const ValueSet& values,
                          const ValueSet& key) {
  if (quarl::Error err = CheckIntegrity(table, values, false)) return quarl::Err(err);
  if (quarl::Error err = CheckColumns(table, key)) return quarl::Err(err);
  if (values.Empty()) return 0;
  std::string error;
  const std::string where = Where(table, key, &error);
  if (!error.empty()) return quarl::Err(quarl::errors::New(error));
  std::string set;
  for (const auto& [column, value] : values.Values()) {
    if (!set.empty()) set += ", ";
    set += (column == "rowid" ? column : QuoteColumn(column)) + " = ?";
  }
  try {
    SQLite::Statement s(c, "UPDATE " + QuoteColumn(table.name) + " SET " + set + " WHERE " + where);
    int i = 1;
    for (const auto& [column, value] : values.Values()) Bind(s, i++, value);
    for (const auto& [column, value] : key.Values()) Bind(s, i++, value);
    return Run(s);
  } catch (const SQLite::Exception& e) {
    return quarl::Err(SqliteError(e));
  }
}

quarl::Result<int> UpdateReturning(SQLite::Database& c, const Table& table, const ValueSet& values,
                                   const ValueSet& key, const ReturnedRow& on_row) {
  if (quarl::Error err = CheckIntegrity(table, values, false)) return quarl::Err(err);
  if (quarl::Error err = CheckColumns(table, key)) return quarl::Err(err);
  if (values.Empty()) return quarl::Err(quarl::errors::New("No column to update"));
  std::string error;
  const std::string where = Where(table, key, &error);
  if (!error.empty()) return quarl::Err(quarl::errors::New(error));
  std::string set;
  for (const auto& [column, value] : values.Values()) {
    if (!set.empty()) set += ", ";
    set += (column == "rowid" ? column : QuoteColumn(column)) + " = ?";
  }
  try {
    SQLite::Statement s(c, "UPDATE " + QuoteColumn(table.name) + " SET " + set + " WHERE " + where +
                               " RETURNING *");
    int i = 1;
    for (const auto& [column, value] : values.Values()) Bind(s, i++, value);
    for (const auto& [column, value] : key.Values()) Bind(s, i++, value);
    return StepReturning(s, on_row);
  } catch (const SQLite::Exception& e) {
    return quarl::Err(SqliteError(e));
  }
}

quarl::Result<int> Delete(SQLite::Database& c, const Table& table, const ValueSet& key) {
  if (quarl::Error err = CheckColumns(table, key)) return quarl::Err(err);
  std::string error;
  const std::string where = Where(table, key, &error);
  if (!error.empty()) return quarl::Err(quarl::errors::New(error));
  try {
    SQLite::Statement s(c, "DELETE FROM " + QuoteColumn(table.name) + " WHERE " + where);
    int i = 1;
    for (const auto& [column, value] : key.Values()) Bind(s, i++, value);
    return Run(s);
  } catch (const SQLite::Exception& e) {
    return quarl::Err(SqliteError(e));
  }
}

void BindValue(SQLite::Statement& s, int index, const SqlValue& value) { Bind(s, index, value); }

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

}  // namespace corvane::database
