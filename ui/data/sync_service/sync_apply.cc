/*
 * Applies received sync operations to the local SQLite database over a connection the caller
 * passes in. Rows arrive as JSON, go through the reader of their table into column values, and are
 * then inserted or written over the row with the same key. Rows of servers and shared keys come in
 * typed and have functions of their own. A received SQL statement is first compiled under an
 * authorizer that holds it to one kind of write on one synced table, and only then compiled again
 * and run. The code here begins no transaction itself.
 */
#include "ui/data/sync_service/sync_apply.h"

#include "ui/data/database/app_database.h"
#include "ui/data/database/outbound_handler.h"
#include "ui/data/database/row_codec.h"
#include "ui/data/database/synced.h"
#include "ui/data/sync_pb/sql_argument.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstring>
#include <type_traits>
#include <variant>

namespace corvane::sync_service {

namespace db = corvane::database;

namespace {

Error ApplyFail(std::string text) { return quarl::errors::New(std::move(text)); }

Result<nlohmann::ordered_json> ParseObject(const std::string& text) {
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  // A text that is not JSON and one that is, say, an array end in the same error. The readers get
  // objects only.
  if (j.is_discarded() || !j.is_object()) {
    return quarl::Err(ApplyFail("The row is not a JSON object"));
  }
  return j;
}

template <class Row>
Result<db::ValueSet> RowValues(const nlohmann::ordered_json& j) {
  auto row = Row::fromJson(j);
  if (!row) return quarl::Err(row.error());
  return db::detail::RowColumns(*row, true);
}

// Hands on at most the id, the config and the update time; whatever else the node's JSON holds
// does not reach the database from here.
Result<db::ValueSet> NodeValues(const nlohmann::ordered_json& j) {
  auto node = db::OutboundHandler::fromJson(j);
  if (!node) return quarl::Err(node.error());
  db::OutboundHandlersCompanion c;
  c.id = node->id;
  c.config = node->config;
  if (node->updatedAt) c.updatedAt = node->updatedAt;
  return c.toColumns();
}

using Reader = Result<db::ValueSet> (*)(const nlohmann::ordered_json&);

Reader ReaderFor(std::string_view table) {
  struct Entry {
    std::string_view table;
    Reader read;
  };
  // A table without an entry can't take JSON rows. `ssh_servers` and `common_ssh_keys` have none,
  // so GetInsertable refuses them and their rows go through InsertServerOn and its neighbours. A
  // new synced table needs a line here.
  static constexpr Entry kReaders[] = {
      {"outbound_handlers", &NodeValues},
      {"subscriptions", &RowValues<db::Subscription>},
      {"outbound_handler_groups", &RowValues<db::OutboundHandlerGroup>},
      {"outbound_handler_group_relations", &RowValues<db::OutboundHandlerGroupRelation>},
      {"great_ip_sets", &RowValues<db::GreatIpSet>},
      {"atomic_ip_sets", &RowValues<db::AtomicIpSet>},
      {"app_sets", &RowValues<db::AppSet>},
      {"dns_servers", &RowValues<db::DnsServer>},
      {"dns_records", &RowValues<db::DnsRecord>},
      {"handler_selectors", &RowValues<db::HandlerSelector>},
      {"geo_domains", &RowValues<db::GeoDomain>},
      {"cidrs", &RowValues<db::Cidr>},
      {"apps", &RowValues<db::App>},
      {"custom_route_modes", &RowValues<db::CustomRouteMode>},
      {"atomic_domain_sets", &RowValues<db::AtomicDomainSet>},
      {"great_domain_sets", &RowValues<db::GreatDomainSet>},
      {"selector_handler_relations", &RowValues<db::SelectorHandlerRelation>},
      {"selector_handler_group_relations", &RowValues<db::SelectorHandlerGroupRelation>},
      {"selector_subscription_relations", &RowValues<db::SelectorSubscriptionRelation>},
  };
  for (const Entry& e : kReaders) {
    if (e.table == table) return e.read;
  }
  return nullptr;
}

// Callers go on with the schema's own table object, so the SQL they build takes its names from
// there and not from the received text.
Result<const db::Table*> LookUp(std::string_view name) {
  const db::Table* table = db::TableByName(name);
  if (!table) return quarl::Err(ApplyFail(std::string(kNoSuchTable) + std::string(name)));
  return table;
}

template <class Row>
Result<Row> DeleteOneReturning(SQLite::Database& c, int64_t id) {
  try {
    // RETURNING gives back the row as it was, which could no longer be read once it is deleted.
    SQLite::Statement s(c, "DELETE FROM " + db::QuoteIdentifier(Row::table().name) +
                               " WHERE \"id\" = ? RETURNING *");
    s.bind(1, static_cast<int64_t>(id));
    std::vector<Row> rows;
    while (s.executeStep()) {
      auto row = Row::map(s);
      if (!row) return quarl::Err(row.error());
      rows.push_back(std::move(*row));
    }
    // An id that matches no row ends here, with the count 0 in the message.
    if (rows.size() != 1) {
      return quarl::Err(ApplyFail(std::string(kNotOneDeleted) + std::to_string(rows.size())));
    }
    return std::move(rows[0]);
  } catch (const SQLite::Exception& e) {
    return quarl::Err(db::SqliteError(e));
  }
}

// --- Received statements ---

struct Check {
  int kind = 0;  // the action a typed statement must be; 0: any of the three
  const TableFilter* synced = nullptr;
  // The table and action of the first write that was let through, empty until then. Each later
  // write must match both.
  std::string table;
  int action = 0;
  std::string denied;  // why the first refusal happened (no statement text)
};

bool Writable(const Check& check, std::string_view table) {
  // Servers and keys travel with their credential records only.
  if (table == "ssh_servers" || table == "common_ssh_keys") return false;
  // A table the schema doesn't know is refused here. Authorize relies on this: once a name is in
  // `check->table`, TableByName finds it, so the results below are used without a null check.
  return db::TableByName(table) != nullptr && (*check.synced)(table);
}

int Deny(Check* check, std::string why) {
  // Only the first reason is kept, as that is the one reported.
  if (check->denied.empty()) check->denied = std::move(why);
  return SQLITE_DENY;
}

// SQLite calls this while it compiles a statement, once for each thing the statement would do. For
// "UPDATE apps SET name = ? WHERE id = ?" it asks about an update of `name` in `apps` and a read
// of `id` in `apps`. Whatever has no case of its own is refused, so a new kind of access must be
// added on purpose.
int Authorize(void* data, int action, const char* a1, const char* a2, const char* a3,
              const char* inner) {
  auto* check = static_cast<Check*>(data);
  // Code of the schema's own triggers; the statement text itself never has an inner context.
  if (inner != nullptr) return SQLITE_OK;
  // For writes and reads the third text is the name of the database: "main", "temp" or that of an
  // attached one.
  const std::string_view db_name = a3 ? a3 : "";
  switch (action) {
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE: {
      const std::string_view table = a1 ? a1 : "";
      // CUSTOM and BATCH statements have the kind 0 and skip this test, but they too must keep to
      // the action of their first write.
      if (check->kind != 0 && action != check->kind) {
        return Deny(check, "the statement's kind differs from its type");
      }
      if (db_name != "main") return Deny(check, "it writes outside the database");
      if (check->table.empty()) {
        if (!Writable(*check, table)) return Deny(check, "it writes a table that is not synced");
        check->table = table;
        check->action = action;
      } else if (table != check->table || action != check->action) {
        // An INSERT with ON CONFLICT DO UPDATE ends here: it asks for an insert and then for an
        // update, which is a second action.
        return Deny(check, "it writes more than one table or kind");
      }
      // Updates are asked about column by column, with the column's name in `a2`. A name that is
      // not in the schema's table, such as ROWID, is refused.
      if (action == SQLITE_UPDATE) {
        const db::Table* t = db::TableByName(table);
        if (!a2 || !t->FindColumn(a2)) return Deny(check, "it names a column of no table");
      }
      return SQLITE_OK;
    }
    case SQLITE_READ: {
      const std::string_view table = a1 ? a1 : "";
      // Only the table being written may be read, as a WHERE clause does.
      if (db_name != "main" || check->table.empty() || table != check->table) {
        return Deny(check, "it reads another table");
      }
      const db::Table* t = db::TableByName(table);
      // SQLite passes an empty column name when a statement refers to a table without taking a
      // value from it, so that is let through.
      if (a2 && *a2 && !t->FindColumn(a2)) return Deny(check, "it names a column of no table");
      return SQLITE_OK;
    }
    case SQLITE_SELECT:
      // Subqueries and INSERT ... SELECT come here as well.
      return Deny(check, "it holds a query");
    case SQLITE_FUNCTION:
      return Deny(check, "it calls a function");
    default:
      return Deny(check, "it does more than write rows");
  }
}

// Used for the text after the first statement, where even an allowed kind of write must not
// compile.
int DenyAll(void*, int, const char*, const char*, const char*, const char*) { return SQLITE_DENY; }

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Foreign keys off for the check (their code would read other tables), back on whatever happens.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(sqlite3* h) : h_(h) {
    sqlite3_exec(h_, "PRAGMA foreign_keys = OFF", nullptr, nullptr, nullptr);
  }
  ~ForeignKeysOff() { sqlite3_exec(h_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr); }

 private:
  sqlite3* h_;
};

Error Refused(std::string why) { return ApplyFail(std::string(kStatementRefused) + why); }

// CUSTOM and BATCH give 0, which the authorizer takes as any of the three kinds.
int KindOf(kivo::SQLType type) {
  switch (type) {
    case kivo::INSERT:
      return SQLITE_INSERT;
    case kivo::UPDATE:
      return SQLITE_UPDATE;
    case kivo::DELETE:
      return SQLITE_DELETE;
    default:
      return 0;
  }
}

Error CheckStatement(sqlite3* h, const std::string& text, kivo::SQLType type,
                     const TableFilter& synced) {
  // This must come before KindOf, which would turn an unknown type into 0 and so let any of the
  // three kinds through.
  if (type != kivo::INSERT && type != kivo::UPDATE && type != kivo::DELETE &&
      type != kivo::CUSTOM && type != kivo::BATCH) {
    return Refused("its type is unknown");
  }
  ForeignKeysOff fk(h);
  Check check;
  check.kind = KindOf(type);
  check.synced = &synced;
  sqlite3_set_authorizer(h, &Authorize, &check);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // Preparing only compiles, so nothing is changed yet. `tail` is left just behind the first
  // statement.
  int rc = sqlite3_prepare_v2(h, text.c_str(), static_cast<int>(text.size()), &raw, &tail);
  Stmt first(raw);
  if (rc == SQLITE_OK && first) {
    // Whatever follows must hold no statement: anything it would prepare is refused.
    sqlite3_set_authorizer(h, &DenyAll, nullptr);
    // Spaces, comments and lone semicolons compile to no statement without an error and are passed
    // over. In "DELETE FROM apps WHERE id = 1; DELETE FROM apps" the rest is a statement, which
    // DenyAll makes fail.
    const char* end = text.c_str() + text.size();
    while (tail && tail < end) {
      sqlite3_stmt* next_raw = nullptr;
      const char* next_tail = nullptr;
      int next_rc = sqlite3_prepare_v2(h, tail, static_cast<int>(end - tail), &next_raw, &next_tail);
      Stmt next(next_raw);
      if (next_rc != SQLITE_OK || next) {
        sqlite3_set_authorizer(h, nullptr, nullptr);
        return Refused("it holds more than one statement");
      }
      // Without progress the loop would not end.
      if (next_tail == tail) break;
      tail = next_tail;
    }
  }
  sqlite3_set_authorizer(h, nullptr, nullptr);
  // `denied` is empty if SQLite itself rejected the text, for example for its syntax; the general
  // reason is given then.
  if (rc != SQLITE_OK) {
    return Refused(check.denied.empty() ? std::string("it is not a statement this database takes") : check.denied);
  }
  if (!first) return Refused("it holds no statement");
  // Catches a statement that compiled without asking for a write to a table.
  if (check.table.empty() || sqlite3_stmt_readonly(first.get())) {
    return Refused("it writes no rows");
  }
  return {};
}

Error Bind(sqlite3_stmt* s, int index, const sync_pb::SqlValue& v) {
  int rc = std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, sync_pb::SqlNull>) {
          return sqlite3_bind_null(s, index);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // SQLITE_TRANSIENT makes SQLite copy the bytes. It has to, as the caller passes a
          // temporary value that is gone before the statement runs.
          return sqlite3_bind_text64(s, index, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if constexpr (std::is_same_v<T, sync_pb::SqlBytes>) {
          // An empty blob stays a blob of length 0: SQLite would bind NULL for a null pointer, but
          // the data pointer of a std::string is not null.
          return sqlite3_bind_blob64(s, index, x.data.data(), x.data.size(), SQLITE_TRANSIENT);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(s, index, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return sqlite3_bind_int(s, index, x ? 1 : 0);
        } else {
          // Only the two integer widths are left for this branch; SQLite stores both the same way.
          return sqlite3_bind_int64(s, index, static_cast<sqlite3_int64>(x));
        }
      },
      v);
  if (rc != SQLITE_OK) return db::SqliteError(rc, "the argument could not be bound");
  return {};
}

}  // namespace

Result<db::ValueSet> GetInsertable(std::string_view table, const std::string& row_text) {
  Reader read = ReaderFor(table);
  if (!read) return quarl::Err(ApplyFail(std::string(kInvalidTable) + std::string(table)));
  auto j = ParseObject(row_text);
  if (!j) return quarl::Err(j.error());
  return read(*j);
}

// True for an INSERT or UPDATE with any number of rows but one, zero included. A single row is one
// statement, which SQLite applies whole or not at all.
bool NeedsTransaction(const kivo::SqlOperation& op) {
  return (op.type() == kivo::INSERT || op.type() == kivo::UPDATE) && op.rows_size() != 1;
}

// Writes a full row over the one with the same key. With the key `id`, a column `name` and a
// column `flag` whose default is 0, the values id 4 and name "g" give SET name = ?, flag = 0 WHERE
// id = ?. A missing column that has no default keeps what it holds. If no row has the key, nothing
// changes and the call still succeeds.
Result<void> ReplaceRowOn(SQLite::Database& c, const db::Table& table,
                          const db::ValueSet& values) {
  std::string set;
  std::string where;
  std::vector<const db::SqlValue*> set_values;
  std::vector<const db::SqlValue*> key_values;
  for (std::string_view key : table.primary_key) {
    const db::SqlValue* v = values.Find(key);
    // Each key column needs a value: with one left out, the WHERE clause could match more rows
    // than the one meant.
    if (!v) return quarl::Err(ApplyFail("The row has no value for its key " + std::string(key)));
    where += (where.empty() ? "" : " AND ") + db::QuoteIdentifier(key) + " = ?";
    key_values.push_back(v);
  }
  for (const db::Column& column : table.columns) {
    bool is_key = false;
    for (std::string_view key : table.primary_key) is_key = is_key || key == column.name;
    if (is_key) continue;
    const db::SqlValue* v = values.Find(column.name);
    if (v) {
      set += (set.empty() ? "" : ", ") + db::QuoteIdentifier(column.name) + " = ?";
      set_values.push_back(v);
    } else if (!column.sql_default.empty()) {
      // The schema's own literal, never outside text.
      set += (set.empty() ? "" : ", ") + db::QuoteIdentifier(column.name) + " = " +
             std::string(column.sql_default);
    }
  }
  // A table with nothing but key columns has nothing to overwrite, and an UPDATE with an empty SET
  // would not compile.
  if (set.empty()) return {};
  try {
    SQLite::Statement s(c, "UPDATE " + db::QuoteIdentifier(table.name) + " SET " + set +
                               " WHERE " + where);
    // Placeholders are numbered from 1 in the order they stand in the text, so the SET values must
    // be bound before the key values.
    int index = 1;
    for (const db::SqlValue* v : set_values) db::BindValue(s, index++, *v);
    for (const db::SqlValue* v : key_values) db::BindValue(s, index++, *v);
    s.exec();
    return {};
  } catch (const SQLite::Exception& e) {
    return quarl::Err(db::SqliteError(e));
  }
}

Result<void> ApplyRowsOn(SQLite::Database& c, const kivo::SqlOperation& op) {
  auto table = LookUp(op.table());
  if (!table) return quarl::Err(table.error());
  // An operation sent without a type reads as INSERT, the default of the field. The first row or
  // id that fails ends the call; those before it are already written, and only a transaction of
  // the caller's can take them back.
  switch (op.type()) {
    case kivo::INSERT:
      for (const std::string& row : op.rows()) {
        auto values = GetInsertable(op.table(), row);
        if (!values) return quarl::Err(values.error());
        auto n = db::Insert(c, **table, std::move(*values), db::InsertMode::kInsert);
        if (!n) return quarl::Err(n.error());
      }
      return {};
    case kivo::UPDATE:
      for (const std::string& row : op.rows()) {
        auto values = GetInsertable(op.table(), row);
        if (!values) return quarl::Err(values.error());
        auto done = ReplaceRowOn(c, **table, *values);
        if (!done) return done;
      }
      return {};
    case kivo::DELETE:
      // The key is checked only when there are ids, so a table keyed by name can still take an
      // operation that has names alone. An operation may carry both; the ids go first.
      if (op.ids_size() > 0) {
        if (Error err = db::synced::CheckIdKey(**table)) return quarl::Err(err);
      }
      for (int64_t id : op.ids()) {
        auto n = db::Delete(c, **table, db::ValueSet{{"id", id}});
        if (!n) return quarl::Err(n.error());
      }
      if (op.names_size() > 0) {
        if (Error err = db::synced::CheckNameKey(**table)) return quarl::Err(err);
      }
      for (const std::string& name : op.names()) {
        auto n = db::Delete(c, **table, db::ValueSet{{"name", name}});
        if (!n) return quarl::Err(n.error());
      }
      return {};
    default:
      // CUSTOM and BATCH end here, as they are types for whole statements.
      return quarl::Err(ApplyFail(std::string(kInvalidSqlType) + kivo::SQLType_Name(op.type())));
  }
}

Result<void> InsertServerOn(SQLite::Database& c, const db::SshServer& row) {
  auto values = row.toColumns(false);
  if (!values) return quarl::Err(values.error());
  auto n = db::Insert(c, db::SshServer::table(), std::move(*values), db::InsertMode::kInsert);
  if (!n) return quarl::Err(n.error());
  return {};
}

Result<void> ReplaceServerOn(SQLite::Database& c, const db::SshServer& row) {
  auto values = row.toColumns(false);
  if (!values) return quarl::Err(values.error());
  // Follows the rules of ReplaceRowOn, so a server that is not in the table is not added.
  return ReplaceRowOn(c, db::SshServer::table(), *values);
}

// The returned row still has the storage key, by which the credential record can be found.
Result<db::SshServer> DeleteServerOn(SQLite::Database& c, int64_t id) {
  return DeleteOneReturning<db::SshServer>(c, id);
}

Result<void> InsertCommonKeyOn(SQLite::Database& c, const db::CommonSshKey& row) {
  auto values = row.toColumns(false);
  if (!values) return quarl::Err(values.error());
  auto n = db::Insert(c, db::CommonSshKey::table(), std::move(*values), db::InsertMode::kInsert);
  if (!n) return quarl::Err(n.error());
  return {};
}

Result<db::CommonSshKey> DeleteCommonKeyOn(SQLite::Database& c, int64_t id) {
  return DeleteOneReturning<db::CommonSshKey>(c, id);
}

Result<void> RunReceivedStatementOn(SQLite::Database& c, const kivo::SqlQuery& query,
                                    const TableFilter& synced) {
  sqlite3* h = c.getHandle();
  // Autocommit is off exactly while a transaction is open. In one, the check could not switch
  // foreign keys off.
  if (!sqlite3_get_autocommit(h)) return quarl::Err(Refused("a transaction is open"));
  const std::string& text = query.statement();
  if (Error err = CheckStatement(h, text, query.type(), synced)) return quarl::Err(err);
  sqlite3_stmt* raw = nullptr;
  // Compiled anew because foreign keys were off during the check; this time they are on, so the
  // statement also does the work they call for. No authorizer is set any more, so the text must be
  // the very one that was checked.
  int rc = sqlite3_prepare_v2(h, text.c_str(), static_cast<int>(text.size()), &raw, nullptr);
  Stmt s(raw);
  if (rc != SQLITE_OK || !s) return quarl::Err(db::SqliteError(rc, sqlite3_errmsg(h)));
  // A BATCH statement runs without its arguments. For the others, parameters left over when there
  // are fewer arguments stay NULL, SQLite's value for an unbound one.
  if (query.type() != kivo::BATCH) {
    if (query.arguments_size() > sqlite3_bind_parameter_count(s.get())) {
      return quarl::Err(ApplyFail("The statement takes fewer arguments than it was given"));
    }
    int index = 1;
    for (const kivo::SqlArgument& argument : query.arguments()) {
      if (Error err = Bind(s.get(), index++, sync_pb::toObject(argument))) return quarl::Err(err);
    }
  }
  // Steps until the statement is done and drops any rows it gives back.
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    return quarl::Err(db::SqliteError(sqlite3_extended_errcode(h), sqlite3_errmsg(h)));
  }
  return {};
}

}  // namespace corvane::sync_service
