/*
 * Deletes rows by id or by name, and rebuilds selector configurations from a stored row and its
 * relation tables. The two loop-thread deletes wrap their `...On` forms in a plain job: the form
 * checks the key column, runs its statements and queues a `SqlOperation`, and once the job has
 * ended `HandOver` passes the queue to the sync service. The selector functions only read, so they
 * use no queue. SQLite exceptions from the reads here become error results, which callers test
 * instead of catching.
 */
#include "ui/data/database/synced.h"

#include "kivo/router/selector.pb.h"

#include <SQLiteCpp/Exception.h>

namespace corvane::database::synced {

namespace {

Error ArgumentError(std::string_view text) {
  return quarl::errors::New(fmt::format("Invalid argument(s): {}", text));
}

// The relation rows of one selector, in the order the database gives them.
template <class T>
Result<std::vector<T>> ReadRelation(SQLite::Database& c, std::string_view table,
                                    std::string_view column, const std::string& selector) {
  try {
    // Identifiers cannot be bound as parameters, so the table and column are quoted into the text;
    // the selector name is bound.
    SQLite::Statement s(c, fmt::format("SELECT {} FROM {} WHERE \"selector_name\" = ?",
                                       QuoteIdentifier(column), QuoteIdentifier(table)));
    s.bind(1, selector);
    std::vector<T> out;
    while (s.executeStep()) {
      // Strings are read as text and any other `T` as a 64-bit integer, so a new element type
      // needs its own branch.
      if constexpr (std::is_same_v<T, std::string>) {
        out.push_back(s.getColumn(0).getString());
      } else {
        out.push_back(s.getColumn(0).getInt64());
      }
    }
    return out;
  } catch (const SQLite::Exception& e) {
    return quarl::Err(SqliteError(e));
  }
}

// What the three relation tables hold for one selector, gathered in full before `Rebuild` copies
// it.
struct Relations {
  std::vector<int64_t> handler_ids;
  std::vector<std::string> group_tags;
  std::vector<int64_t> sub_ids;
};

// Starts from an empty filter instead of editing the stored one, so a field that is not copied
// here is dropped: with 99 as the stored handler id and relation rows 11 and 12, the result holds
// 11 and 12 alone. Pass null `relations` only when the stored filter has `all`; otherwise the
// result lacks its handler ids, group tags and subscription ids.
kivo::router::SelectorConfig Rebuild(const HandlerSelector& row, const Relations* relations) {
  kivo::router::SelectorConfig out = row.config;
  out.set_tag(row.name);
  const auto& stored = row.config.filter();
  kivo::router::SelectorConfig::Filter filter;
  if (stored.all()) {
    filter.set_all(true);
  } else {
    *filter.mutable_prefixes() = stored.prefixes();
    *filter.mutable_sub_strings() = stored.sub_strings();
    *filter.mutable_country_codes() = stored.country_codes();
    if (relations) {
      for (int64_t id : relations->handler_ids) filter.add_handler_ids(id);
      for (const auto& g : relations->group_tags) filter.add_group_tags(g);
      for (int64_t id : relations->sub_ids) filter.add_sub_ids(id);
    }
  }
  *out.mutable_filter() = std::move(filter);
  return out;
}

}  // namespace

// Looks at the presence and kind of the column, not at whether it is the primary key. An empty
// error means the check passed.
Error CheckIdKey(const Table& table) {
  const Column* id = table.FindColumn("id");
  if (!id) return ArgumentError(kNoIdColumn);
  if (id->kind != Kind::kInteger) return ArgumentError(kIdNotInteger);
  return {};
}

Error CheckNameKey(const Table& table) {
  const Column* name = table.FindColumn("name");
  if (!name) return ArgumentError(kNoNameColumn);
  if (name->kind != Kind::kText) return ArgumentError(kNameNotText);
  return {};
}

void HandOver(AppDatabase& db, SyncQueue queue) {
  if (queue.empty()) return;
  // Whether sync is on is decided here, after the write; operations that find it off are dropped,
  // not kept for later.
  auto service = db.EnabledSyncService();
  if (!service) return;
  for (SqlOperation& op : queue) service->sqlOperation(std::move(op));
}

// The false flag marks the time as local, not UTC.
DateTime Now() { return DateTime{quarl::clock::WallNow(), false}; }

Result<void> deleteByIdOn(SQLite::Database& c, SyncQueue& q, const Table& table,
                          const std::vector<int64_t>& ids) {
  if (Error err = CheckIdKey(table)) return quarl::Err(err);
  SqlOperation op{std::string(table.name), SqlType::kDelete, {}, {}, {}};
  for (int64_t id : ids) {
    auto n = Delete(c, table, ValueSet{{"id", id}});
    if (!n) {
      // The earlier ids are already deleted, and outside a transaction they stay so. If 7 fails in
      // {5, 7, 9}, the operation carries 5, and 9 is never tried.
      if (!op.ids.empty()) q.push_back(std::move(op));
      return quarl::Err(n.error());
    }
    // The row count in `n` is not consulted, so an id that matched nothing is queued as well.
    op.ids.push_back(id);
  }
  if (!op.ids.empty()) q.push_back(std::move(op));
  return {};
}

Result<void> deleteByNameOn(SQLite::Database& c, SyncQueue& q, const Table& table,
                            const std::string& name) {
  if (Error err = CheckNameKey(table)) return quarl::Err(err);
  auto n = Delete(c, table, ValueSet{{"name", name}});
  if (!n) return quarl::Err(n.error());
  // Queued even when no row had the name, since only an error stops the function before this
  // point.
  q.push_back({std::string(table.name), SqlType::kDelete, {}, {}, {name}});
  return {};
}

runtime::Task<Result<void>> deleteById(std::shared_ptr<AppDatabase> db, const Table& table,
                                       std::vector<int64_t> ids) {
  // The job keeps a pointer, so `table` must outlive the task; the generated tables live as long
  // as the process.
  const Table* t = &table;
  auto body = [t, ids = std::move(ids)](SQLite::Database& c, SyncQueue& q) {
    return deleteByIdOn(c, q, *t, ids);
  };
  // Without a transaction each delete commits by itself, and `Job` hands the queue over even after
  // a failure, which is what lets a partial delete reach sync.
  return Job<void>(std::move(db), std::move(body), false);
}

runtime::Task<Result<void>> deleteByName(std::shared_ptr<AppDatabase> db, const Table& table,
                                         std::string name) {
  const Table* t = &table;
  auto body = [t, name = std::move(name)](SQLite::Database& c, SyncQueue& q) {
    return deleteByNameOn(c, q, *t, name);
  };
  return Job<void>(std::move(db), std::move(body), false);
}

Result<kivo::router::SelectorConfig> selectorToConfigOn(SQLite::Database& c,
                                                        const HandlerSelector& row) {
  // The relations play no part in an `all` filter, so no table is read.
  if (row.config.filter().all()) return Rebuild(row, nullptr);
  Relations r;
  auto handlers = ReadRelation<int64_t>(c, "selector_handler_relations", "handler_id", row.name);
  if (!handlers) return quarl::Err(handlers.error());
  auto groups =
      ReadRelation<std::string>(c, "selector_handler_group_relations", "group_name", row.name);
  if (!groups) return quarl::Err(groups.error());
  auto subs =
      ReadRelation<int64_t>(c, "selector_subscription_relations", "subscription_id", row.name);
  if (!subs) return quarl::Err(subs.error());
  r.handler_ids = std::move(*handlers);
  r.group_tags = std::move(*groups);
  r.sub_ids = std::move(*subs);
  return Rebuild(row, &r);
}

runtime::Task<Result<kivo::router::SelectorConfig>> selectorToConfig(
    std::shared_ptr<AppDatabase> db, HandlerSelector row) {
  if (row.config.filter().all()) co_return Rebuild(row, nullptr);
  // Each reader captures its own copy of the name because it runs later, on the database thread.
  const std::string name = row.name;
  auto read_handlers = [name](SQLite::Database& c) {
    return ReadRelation<int64_t>(c, "selector_handler_relations", "handler_id", name);
  };
  auto read_groups = [name](SQLite::Database& c) {
    return ReadRelation<std::string>(c, "selector_handler_group_relations", "group_name", name);
  };
  auto read_subs = [name](SQLite::Database& c) {
    return ReadRelation<int64_t>(c, "selector_subscription_relations", "subscription_id", name);
  };
  Result<std::vector<int64_t>> handlers = co_await db->Run(std::move(read_handlers));
  if (!handlers) co_return quarl::Err(handlers.error());
  Result<std::vector<std::string>> groups = co_await db->Run(std::move(read_groups));
  if (!groups) co_return quarl::Err(groups.error());
  Result<std::vector<int64_t>> subs = co_await db->Run(std::move(read_subs));
  if (!subs) co_return quarl::Err(subs.error());
  Relations r{std::move(*handlers), std::move(*groups), std::move(*subs)};
  co_return Rebuild(row, &r);
}

runtime::Task<Result<std::optional<kivo::router::SelectorConfig>>> getSelectorConfig(
    std::shared_ptr<AppDatabase> db, std::string name) {
  // The nested result keeps two outcomes apart: an error when the read or the mapping failed, an
  // empty optional when no row has the name.
  auto read = [name](SQLite::Database& c) -> Result<std::optional<HandlerSelector>> {
    try {
      SQLite::Statement s(c, "SELECT * FROM \"handler_selectors\" WHERE \"name\" = ?");
      s.bind(1, name);
      if (!s.executeStep()) return std::optional<HandlerSelector>();
      auto row = HandlerSelector::map(s);
      if (!row) return quarl::Err(row.error());
      return std::optional<HandlerSelector>(std::move(*row));
    } catch (const SQLite::Exception& e) {
      return quarl::Err(SqliteError(e));
    }
  };
  Result<std::optional<HandlerSelector>> row = co_await db->Run(std::move(read));
  if (!row) co_return quarl::Err(row.error());
  if (!*row) co_return std::optional<kivo::router::SelectorConfig>();
  // The first star opens the result and the second the optional; both were checked just above.
  Result<kivo::router::SelectorConfig> config = co_await selectorToConfig(db, std::move(**row));
  if (!config) co_return quarl::Err(config.error());
  co_return std::optional<kivo::router::SelectorConfig>(std::move(*config));
}

}  // namespace corvane::database::synced
