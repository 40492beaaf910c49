#pragma once

// Writes of user data that other devices repeat. Each operation writes rows of one table by its key
// and, once the write has committed and cloud sync is on, hands the same change to the database's
// `SyncService` as one `SqlOperation`; a write that fails hands over nothing.
//
//   Result<AtomicDomainSet> set = co_await synced::insertReturning<AtomicDomainSet>(db, companion);
//   Result<void> gone = co_await synced::deleteById(db, OutboundHandler::table(), {5, 7});
//
// The `...On` forms run inside a job of the caller (on the database thread) and queue their
// operations in a `SyncQueue`; `synced::Job` runs such a body and hands the queue over after it
// committed. A transaction that fails drops its whole queue, so sync never repeats a write that was
// rolled back here.
//
// Updates stamp `updated_at` with the current local time (outbound_handlers excepted: a node's
// stamp is the caller's) and must change exactly one row: no row for the key, or a row the
// stale-update trigger skipped because its stored stamp is later, fails the update.

#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "ui/data/database/app_database.h"
#include "ui/data/database/records.h"
#include "ui/data/database/row_codec.h"
#include "ui/data/database/sync_port.h"
#include "ui/data/database/values.h"
#include "ui/runtime/task.h"

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::router {
class SelectorConfig;
}  // namespace kivo::router

namespace corvane::database::synced {

using quarl::Error;
using quarl::Result;

using SyncQueue = std::vector<SqlOperation>;

inline constexpr std::string_view kNoIdColumn = "Must be a table with an id column";
inline constexpr std::string_view kIdNotInteger = "Column `id` is not an integer";
inline constexpr std::string_view kNoNameColumn = "Must be a table with an name column";
inline constexpr std::string_view kNameNotText = "Column `name` is not a string";
inline constexpr std::string_view kNotOneRow = "Expected exactly one updated row, got {}";

// The argument errors of the key checks; none when `table` may be written by that key.
Error CheckIdKey(const Table& table);
Error CheckNameKey(const Table& table);

// Hands `queue` to the database's sync service when one is set and enabled (loop thread).
void HandOver(AppDatabase& db, SyncQueue queue);

// The current local time as the database stamps it.
DateTime Now();

namespace detail {

template <class Row>
ReturnedRow Collect(std::vector<Row>* out) {
  return [out](SQLite::Statement& s) -> Error {
    auto row = Row::map(s);
    if (!row) return row.error();
    out->push_back(std::move(*row));
    return {};
  };
}

template <class Row>
std::string JsonText(const Row& row) {
  return row.toJson().dump();
}

template <class C>
void Stamp(C& companion) {
  if constexpr (requires { companion.updatedAt; }) {
    companion.updatedAt = std::optional<DateTime>(Now());
  }
}

template <class Row, class C>
Result<Row> UpdateOne(SQLite::Database& c, SyncQueue& q, const C& companion, const ValueSet& key) {
  auto values = companion.toColumns();
  if (!values) return quarl::Err(values.error());
  std::vector<Row> rows;
  auto n = UpdateReturning(c, Row::table(), *values, key, Collect(&rows));
  if (!n) return quarl::Err(n.error());
  if (rows.size() != 1) {
    return quarl::Err(quarl::errors::New(fmt::format(fmt::runtime(kNotOneRow), rows.size())));
  }
  q.push_back({std::string(Row::table().name), SqlType::kUpdate, {JsonText(rows[0])}, {}, {}});
  return std::move(rows[0]);
}

}  // namespace detail

// --- On the database thread, inside a job ---

// The rows `sql` reads with `args` bound in order, each mapped to a `Row`.
template <class Row>
Result<std::vector<Row>> selectRows(SQLite::Database& c, const std::string& sql,
                                    const std::vector<SqlValue>& args = {}) {
  try {
    SQLite::Statement s(c, sql);
    for (size_t i = 0; i < args.size(); ++i) BindValue(s, static_cast<int>(i + 1), args[i]);
    std::vector<Row> rows;
    ReturnedRow collect = detail::Collect(&rows);
    while (s.executeStep()) {
      if (Error err = collect(s)) return quarl::Err(err);
    }
    return rows;
  } catch (const SQLite::Exception& e) {
    return quarl::Err(SqliteError(e));
  }
}

template <class Row, class C>
Result<Row> insertReturningOn(SQLite::Database& c, SyncQueue& q, const C& companion,
                              InsertMode mode = InsertMode::kInsert) {
  auto values = companion.toColumns();
  if (!values) return quarl::Err(values.error());
  std::vector<Row> rows;
  auto n = InsertReturning(c, Row::table(), std::move(*values), mode, detail::Collect(&rows));
  if (!n) return quarl::Err(n.error());
  if (rows.empty()) return quarl::Err(quarl::errors::New("The insert stored no row"));
  q.push_back(
      {std::string(Row::table().name), SqlType::kInsert, {detail::JsonText(rows[0])}, {}, {}});
  return std::move(rows[0]);
}

// Plain inserts in list order, queued as one INSERT; the caller's transaction makes them all or
// nothing.
template <class Row, class C>
Result<std::vector<Row>> insertAllOn(SQLite::Database& c, SyncQueue& q,
                                     const std::vector<C>& companions) {
  std::vector<Row> rows;
  std::vector<ValueSet> all;
  all.reserve(companions.size());
  for (const C& companion : companions) {
    auto values = companion.toColumns();
    if (!values) return quarl::Err(values.error());
    all.push_back(std::move(*values));
  }
  rows.reserve(all.size());
  // One statement for the rows that name the same columns, not one prepared per row.
  auto n = InsertAllReturning(c, Row::table(), std::move(all), InsertMode::kInsert,
                              detail::Collect(&rows));
  if (!n) return quarl::Err(n.error());
  // An empty list wrote nothing for other devices to repeat.
  if (rows.empty()) return rows;
  SqlOperation op{std::string(Row::table().name), SqlType::kInsert, {}, {}, {}};
  for (const Row& row : rows) op.rows.push_back(detail::JsonText(row));
  q.push_back(std::move(op));
  return rows;
}

template <class Row, class C>
Result<Row> updateByIdOn(SQLite::Database& c, SyncQueue& q, int64_t id, C companion) {
  const Table& table = Row::table();
  if (Error err = CheckIdKey(table)) return quarl::Err(err);
  if (table.name != "outbound_handlers") detail::Stamp(companion);
  return detail::UpdateOne<Row>(c, q, companion, ValueSet{{"id", id}});
}

template <class Row, class C>
Result<Row> updateNameOn(SQLite::Database& c, SyncQueue& q, const std::string& name, C companion) {
  if (Error err = CheckNameKey(Row::table())) return quarl::Err(err);
  detail::Stamp(companion);
  return detail::UpdateOne<Row>(c, q, companion, ValueSet{{"name", name}});
}

// One DELETE per id, in order. Stopping at a failure, it queues the ids deleted before it (so other
// devices delete what this one did) and fails.
Result<void> deleteByIdOn(SQLite::Database& c, SyncQueue& q, const Table& table,
                          const std::vector<int64_t>& ids);
Result<void> deleteByNameOn(SQLite::Database& c, SyncQueue& q, const Table& table,
                            const std::string& name);

// --- On the loop thread ---

// Runs `body(c, queue)` as one job (a transaction when asked) and hands the queue over once the job
// has ended: always after a plain job (its statements committed one by one), only after a commit
// for a transaction.
template <class T, class Body>
runtime::Task<Result<T>> Job(std::shared_ptr<AppDatabase> db, Body body, bool transaction) {
  auto queue = std::make_shared<SyncQueue>();
  auto job = [queue, body = std::move(body)](SQLite::Database& c) mutable -> Result<T> {
    return body(c, *queue);
  };
  Result<T> out = quarl::Err(Error());
  if (transaction) {
    out = co_await db->Transaction(std::move(job));
  } else {
    out = co_await db->Run(std::move(job));
  }
  if (out || !transaction) HandOver(*db, std::move(*queue));
  co_return out;
}

template <class Row, class C>
runtime::Task<Result<Row>> insertReturning(std::shared_ptr<AppDatabase> db, C companion,
                                           InsertMode mode = InsertMode::kInsert) {
  auto body = [companion = std::move(companion), mode](SQLite::Database& c, SyncQueue& q) {
    return insertReturningOn<Row>(c, q, companion, mode);
  };
  return Job<Row>(std::move(db), std::move(body), false);
}

template <class Row, class C>
runtime::Task<Result<void>> transactionInsert(std::shared_ptr<AppDatabase> db,
                                              std::vector<C> companions) {
  auto body = [companions = std::move(companions)](SQLite::Database& c,
                                                   SyncQueue& q) -> Result<void> {
    auto rows = insertAllOn<Row>(c, q, companions);
    if (!rows) return quarl::Err(rows.error());
    return {};
  };
  return Job<void>(std::move(db), std::move(body), true);
}

template <class Row, class C>
runtime::Task<Result<Row>> updateById(std::shared_ptr<AppDatabase> db, int64_t id, C companion) {
  auto body = [id, companion = std::move(companion)](SQLite::Database& c, SyncQueue& q) {
    return updateByIdOn<Row>(c, q, id, companion);
  };
  return Job<Row>(std::move(db), std::move(body), false);
}

template <class Row, class C>
runtime::Task<Result<Row>> updateName(std::shared_ptr<AppDatabase> db, std::string name,
                                      C companion) {
  auto body = [name = std::move(name), companion = std::move(companion)](SQLite::Database& c,
                                                                         SyncQueue& q) {
    return updateNameOn<Row>(c, q, name, companion);
  };
  return Job<Row>(std::move(db), std::move(body), false);
}

runtime::Task<Result<void>> deleteById(std::shared_ptr<AppDatabase> db, const Table& table,
                                       std::vector<int64_t> ids);
runtime::Task<Result<void>> deleteByName(std::shared_ptr<AppDatabase> db, const Table& table,
                                         std::string name);

// --- Selector configuration ---

// The configuration a caller receives for a selector row: a copy of the stored one whose tag is the
// row's name and whose filter is rebuilt: only `all` when the stored filter has it, otherwise the
// stored prefixes, sub-strings and country codes with the handler ids, group tags and subscription
// ids of the three relation tables. On the database thread.
Result<kivo::router::SelectorConfig> selectorToConfigOn(SQLite::Database& c,
                                                        const HandlerSelector& row);
// The same from the loop, each relation table read by its own job.
runtime::Task<Result<kivo::router::SelectorConfig>> selectorToConfig(
    std::shared_ptr<AppDatabase> db, HandlerSelector row);
// None when no selector has that name.
runtime::Task<Result<std::optional<kivo::router::SelectorConfig>>> getSelectorConfig(
    std::shared_ptr<AppDatabase> db, std::string name);

}  // namespace corvane::database::synced
