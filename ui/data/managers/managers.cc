#include "ui/data/managers/managers.h"

#include "ui/data/database/values.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <stdexcept>

namespace corvane::managers {

namespace {

std::string Quote(std::string_view name) { return database::QuoteIdentifier(name); }

const database::Table& TableNamed(std::string_view name) {
  const database::Table* t = database::TableByName(name);
  if (!t) throw std::invalid_argument(fmt::format("unknown table {}", name));
  return *t;
}

const database::Column& ColumnNamed(const database::Table& t, std::string_view name) {
  for (const database::Column& c : t.columns) {
    if (c.name == name || c.field == name) return c;
  }
  throw std::invalid_argument(fmt::format("{} has no column {}", t.name, name));
}

struct Reference {
  std::string_view table;
  std::string_view column;
};

std::optional<Reference> ReferenceOf(const database::Column& c) {
  constexpr std::string_view kRef = "REFERENCES ";
  const size_t at = c.constraints.find(kRef);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = c.constraints.substr(at + kRef.size());
  const size_t open = rest.find('(');
  const size_t close = rest.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  std::string_view table = rest.substr(0, open);
  while (!table.empty() && table.back() == ' ') table.remove_suffix(1);
  return Reference{table, rest.substr(open + 1, close - open - 1)};
}

void Bind(SQLite::Statement& st, int index, const SqlValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, database::Null>) {
          st.bind(index);
        } else if constexpr (std::is_same_v<T, database::Blob>) {
          st.bind(index, x.bytes.data(), static_cast<int>(x.bytes.size()));
        } else {
          st.bind(index, x);
        }
      },
      v);
}

SqlValue Read(const SQLite::Column& c) {
  switch (c.getType()) {
    case SQLITE_INTEGER:
      return c.getInt64();
    case SQLITE_FLOAT:
      return c.getDouble();
    case SQLITE_TEXT:
      return c.getString();
    case SQLITE_BLOB:
      return database::Blob{std::string(static_cast<const char*>(c.getBlob()), c.getBytes())};
    default:
      return database::Null{};
  }
}

Condition Compare(const std::string& column, std::string_view op, SqlValue v) {
  Condition c{fmt::format("{} {} ?", column, op), {}};
  c.args.push_back(std::move(v));
  return c;
}

}  // namespace

bool TableObject::Aliasable(std::string_view table) {
  for (std::string_view t :
       {"outbound_handlers", "outbound_handler_groups", "subscriptions", "atomic_domain_sets",
        "app_sets", "atomic_ip_sets", "handler_selectors"}) {
    if (t == table) return true;
  }
  return false;
}

Result<TableObject> TableObject::Aliased(const database::Table& table, std::string alias) {
  if (!Aliasable(table.name)) {
    return quarl::Err(quarl::errors::New(fmt::format("{} cannot be aliased", table.name)));
  }
  TableObject t(table);
  t.alias_ = std::move(alias);
  return t;
}

size_t TableObject::hash() const {
  const size_t a = std::hash<std::string_view>()(aliasedName());
  const size_t b = std::hash<std::string_view>()(sqlName());
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

Condition operator&&(Condition a, Condition b) {
  Condition c{"(" + a.sql + ") AND (" + b.sql + ")", std::move(a.args)};
  for (SqlValue& v : b.args) c.args.push_back(std::move(v));
  return c;
}

Condition operator||(Condition a, Condition b) {
  Condition c{"(" + a.sql + ") OR (" + b.sql + ")", std::move(a.args)};
  for (SqlValue& v : b.args) c.args.push_back(std::move(v));
  return c;
}

Condition operator!(Condition a) { return Condition{"NOT (" + a.sql + ")", std::move(a.args)}; }

Condition ColumnFilter::equals(SqlValue v) const { return Compare(qualified_, "=", std::move(v)); }
Condition ColumnFilter::isNull() const { return Condition{qualified_ + " IS NULL", {}}; }
Condition ColumnFilter::isNotNull() const { return Condition{qualified_ + " IS NOT NULL", {}}; }
Condition ColumnFilter::isBiggerThan(SqlValue v) const {
  return Compare(qualified_, ">", std::move(v));
}
Condition ColumnFilter::isSmallerThan(SqlValue v) const {
  return Compare(qualified_, "<", std::move(v));
}
Condition ColumnFilter::isIn(std::vector<SqlValue> values) const {
  if (values.empty()) return Condition{"0", {}};
  std::string marks;
  for (size_t i = 0; i < values.size(); ++i) marks += i == 0 ? "?" : ", ?";
  return Condition{fmt::format("{} IN ({})", qualified_, marks), std::move(values)};
}

ColumnFilter FilterComposer::column(std::string_view name) const {
  const database::Column& c = ColumnNamed(table_.table(), name);
  return ColumnFilter(Quote(table_.aliasedName()) + "." + Quote(c.name));
}

FilterComposer FilterComposer::ref(std::string_view reference) const {
  const database::Column& c = ColumnNamed(table_.table(), reference);
  const std::optional<Reference> target = ReferenceOf(c);
  if (!target) {
    throw std::invalid_argument(fmt::format("{}.{} references nothing", table_.sqlName(), c.name));
  }
  const database::Table& referenced = TableNamed(target->table);
  const std::string alias =
      fmt::format("{}__{}__{}__{}", table_.aliasedName(), c.name, referenced.name, target->column);
  Result<TableObject> aliased = TableObject::Aliased(referenced, alias);
  if (!aliased) throw std::invalid_argument(aliased.error().Message());
  Join join{*aliased, fmt::format("{}.{} = {}.{}", Quote(table_.aliasedName()), Quote(c.name),
                                  Quote(alias), Quote(target->column))};
  if (std::find(joins_->begin(), joins_->end(), join) == joins_->end()) {
    joins_->push_back(std::move(join));
  }
  return FilterComposer(std::move(*aliased), joins_);
}

TableManager TableManager::filter(const std::function<Condition(FilterComposer&)>& build) const {
  auto joins = std::make_shared<std::vector<Join>>();
  FilterComposer composer(table_, joins);
  Condition added = build(composer);
  TableManager out = *this;
  out.where_ = where_ ? std::optional(*where_ && std::move(added)) : std::optional(added);
  for (Join& j : *joins) {
    if (std::find(out.joins_.begin(), out.joins_.end(), j) == out.joins_.end()) {
      out.joins_.push_back(std::move(j));
    }
  }
  return out;
}

std::string TableManager::SelectSql(bool distinct) const {
  std::string sql = distinct ? "SELECT DISTINCT " : "SELECT ";
  bool first = true;
  for (const database::Column& c : table_.table().columns) {
    if (!first) sql += ", ";
    first = false;
    sql += Quote(table_.aliasedName()) + "." + Quote(c.name);
  }
  sql += " FROM " + Quote(table_.sqlName());
  if (table_.aliasedName() != table_.sqlName()) sql += " " + Quote(table_.aliasedName());
  for (const Join& j : joins_) {
    sql += fmt::format(" LEFT OUTER JOIN {} {} ON {}", Quote(j.table.sqlName()),
                       Quote(j.table.aliasedName()), j.on);
  }
  if (where_) sql += " WHERE " + where_->sql;
  return sql;
}

const std::vector<SqlValue>& TableManager::Args() const {
  static const std::vector<SqlValue> kNone;
  return where_ ? where_->args : kNone;
}

runtime::Task<Result<std::vector<Row>>> TableManager::get(bool distinct) const {
  const std::string sql = SelectSql(distinct);
  const std::vector<SqlValue> args = Args();
  const database::Table* table = &table_.table();
  auto read = [sql, args, table](SQLite::Database& c) {
    SQLite::Statement st(c, sql);
    for (size_t i = 0; i < args.size(); ++i) Bind(st, static_cast<int>(i + 1), args[i]);
    std::vector<Row> rows;
    while (st.executeStep()) {
      Row row;
      for (size_t i = 0; i < table->columns.size(); ++i) {
        row.Set(std::string(table->columns[i].name), Read(st.getColumn(static_cast<int>(i))));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  };
  Result<std::vector<Row>> rows = co_await db_->Transaction(std::move(read));
  co_return rows;
}

runtime::Task<Result<Row>> TableManager::getSingle() const {
  Result<std::optional<Row>> row = co_await getSingleOrNull();
  if (!row) co_return quarl::Err(row.error());
  if (!*row) co_return quarl::Err(quarl::errors::New("No element"));
  co_return std::move(**row);
}

runtime::Task<Result<std::optional<Row>>> TableManager::getSingleOrNull() const {
  Result<std::vector<Row>> rows = co_await get(true);
  if (!rows) co_return quarl::Err(rows.error());
  if (rows->size() > 1) co_return quarl::Err(quarl::errors::New("Too many elements"));
  if (rows->empty()) co_return std::optional<Row>();
  co_return std::optional<Row>(std::move(rows->front()));
}

TableManager AppDatabaseManager::Of(std::string_view table) const {
  return TableManager(db_, TableObject(TableNamed(table)));
}

TableManager HandlerSelectorsTableReferences::Narrowed(std::string_view relation) const {
  const SqlValue* name = row_.Find("name");
  SqlValue key = name ? *name : SqlValue(database::Null{});
  return TableManager(db_, TableObject(TableNamed(relation))).filter([&](FilterComposer& f) {
    return f.ref("selectorName").column("name").equals(key);
  });
}

TableManager HandlerSelectorsTableReferences::selectorHandlerRelationsRefs() const {
  return Narrowed("selector_handler_relations");
}
TableManager HandlerSelectorsTableReferences::selectorHandlerGroupRelationsRefs() const {
  return Narrowed("selector_handler_group_relations");
}
TableManager HandlerSelectorsTableReferences::selectorSubscriptionRelationsRefs() const {
  return Narrowed("selector_subscription_relations");
}

}  // namespace corvane::managers
