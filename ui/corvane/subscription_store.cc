/*
 * Reads here pass through the node repository and reshape rows into the updater's types; an error
 * from below is handed on as the result. Writes have two stages: merge plans first become
 * companion rows on the loop, then a job on the database gets the connection together with the
 * queue of sync operations. A single merge and a batch share the same row-writing step. The batch
 * wraps that step in savepoints, so that one subscription's failure leaves the others' statements
 * and queued operations in place.
 */
#include "ui/corvane/subscription_store.h"

#include "ui/data/database/synced.h"

#include "ui/app/subscription/share_link_query_extra.h"

#include <utility>

namespace corvane {

using quarl::Result;
using runtime::Task;
using ui_common::SubscriptionInfo;
namespace synced = database::synced;

namespace {

// A stored query that does not read does not fail the row. With "a=%zz" the id, name, link and
// time are still filled and the error travels in its own field, so one bad subscription cannot
// hide the others from getAllSubs.
SubscriptionInfo Info(const database::Subscription& s) {
  SubscriptionInfo info{s.id, s.name, s.link, {}, s.lastUpdate};
  if (auto extra = ShareLinkQueryExtraFromStored(s.shareLinkQueryExtra)) {
    info.share_link_query_extra = std::move(*extra);
  } else {
    info.share_link_query_extra_error = extra.error();
  }
  return info;
}

}  // namespace

Result<std::map<std::string, std::string>> ShareLinkQueryExtraFromStored(
    const std::string& stored) {
  return subscription::shareLinkQueryExtraFromStored(stored);
}

Task<Result<std::vector<SubscriptionInfo>>> DbSubscriptionStore::getAllSubs() {
  auto subs = co_await repo_.getAllSubs();
  if (!subs) co_return quarl::Err(subs.error());
  std::vector<SubscriptionInfo> out;
  for (const auto& s : *subs) out.push_back(Info(s));
  co_return out;
}

Task<Result<std::optional<SubscriptionInfo>>> DbSubscriptionStore::getSubById(int64_t id) {
  auto sub = co_await repo_.getSubById(id);
  if (!sub) co_return quarl::Err(sub.error());
  // A missing row is a success holding an empty optional; an error means that the read itself
  // failed. Callers must check both layers.
  if (!*sub) co_return std::optional<SubscriptionInfo>();
  co_return std::optional<SubscriptionInfo>(Info(**sub));
}

Task<Result<void>> DbSubscriptionStore::setLastUpdate(int64_t id, int64_t unix_ms) {
  // Only the column set here is written: the description and the last success stay as stored.
  database::SubscriptionsCompanion c;
  c.lastUpdate = unix_ms;
  auto r = co_await synced::updateById<database::Subscription>(provider_.database(), id, c);
  if (!r) co_return quarl::Err(r.error());
  co_return Result<void>();
}

Task<Result<std::vector<database::OutboundHandler>>> DbSubscriptionStore::nodesOf(int64_t sub_id) {
  outbound_repo::HandlerFilter f;
  f.subId = sub_id;
  co_return co_await repo_.getHandlers(f);
}

Task<Result<std::map<int64_t, std::vector<database::OutboundHandler>>>>
DbSubscriptionStore::nodesOfSubs(std::vector<int64_t> sub_ids) {
  std::map<int64_t, std::vector<database::OutboundHandler>> out;
  // An empty request is answered with an empty map, without a database round trip.
  if (sub_ids.empty()) co_return out;
  std::string sql = "SELECT * FROM \"outbound_handlers\" WHERE \"sub_id\" IN (";
  std::vector<database::SqlValue> args;
  for (int64_t id : sub_ids) {
    // The arguments double as the first-item test, so placeholders and values stay in step: three
    // ids give "?, ?, ?" and three bound values.
    sql += args.empty() ? "?" : ", ?";
    args.push_back(id);
  }
  // In id order, as one subscription's nodes are read.
  sql += ") ORDER BY \"id\" ASC";
  auto read = [sql = std::move(sql), args = std::move(args)](SQLite::Database& c) {
    return synced::selectRows<database::OutboundHandler>(c, sql, args);
  };
  auto rows = co_await provider_.database()->Run(std::move(read));
  if (!rows) co_return quarl::Err(rows.error());
  for (auto& n : *rows) {
    // A subscription without nodes gets no key, so callers must take a missing key as an empty
    // list. The key is read before the node is moved into its vector.
    if (n.subId) out[*n.subId].push_back(std::move(n));
  }
  co_return out;
}

Task<Result<std::vector<database::OutboundHandler>>> DbSubscriptionStore::usableNodes() {
  outbound_repo::HandlerFilter f;
  f.usable = true;
  co_return co_await repo_.getHandlers(f);
}

namespace {

// A merge's rows as the database writes them.
struct MergeRows {
  std::vector<database::OutboundHandlersCompanion> inserts, replaces;
  std::vector<int64_t> removes;
  database::SubscriptionsCompanion sub;
};

// The companions are made on the loop: a configuration whose server name cannot be read fails the
// merge before any transaction.
Result<MergeRows> ToRows(ui_common::MergePlan plan, std::string description,
                         int64_t success_unix_ms) {
  MergeRows rows;
  for (const auto& n : plan.inserts) {
    auto c = n.toCompanion();
    if (!c) return quarl::Err(c.error());
    rows.inserts.push_back(std::move(*c));
  }
  for (const auto& n : plan.replaces) {
    auto c = n.toCompanion();
    if (!c) return quarl::Err(c.error());
    // Replaced rows are stamped with the time of the change; inserts take what toCompanion gives.
    c->updatedAt = std::optional<database::DateTime>(synced::Now());
    rows.replaces.push_back(std::move(*c));
  }
  rows.removes = std::move(plan.removes);
  rows.sub.description = std::move(description);
  rows.sub.lastSuccessUpdate = success_unix_ms;
  return rows;
}

// Stops at the first error and leaves its earlier statements standing, so it must run inside
// something that can undo them: the job's transaction for applyMerge, a savepoint for applyWrites.
// The subscription row comes last, after its nodes.
Result<void> WriteMerge(SQLite::Database& c, synced::SyncQueue& q, int64_t sub_id,
                        const MergeRows& rows) {
  for (const auto& n : rows.inserts) {
    auto r = synced::insertReturningOn<database::OutboundHandler>(c, q, n);
    if (!r) return quarl::Err(r.error());
  }
  for (const auto& n : rows.replaces) {
    auto r = synced::updateByIdOn<database::OutboundHandler>(c, q, n.id.value(), n);
    if (!r) return quarl::Err(r.error());
  }
  if (!rows.removes.empty()) {
    auto r = synced::deleteByIdOn(c, q, database::OutboundHandler::table(), rows.removes);
    if (!r) return quarl::Err(r.error());
  }
  auto s = synced::updateByIdOn<database::Subscription>(c, q, sub_id, rows.sub);
  if (!s) return quarl::Err(s.error());
  return Result<void>();
}

// Runs `write` behind a savepoint: its failure (an error or a statement's exception) undoes its
// own statements and its queued sync operations, and comes back as the error.
template <class Fn>
quarl::Error Undoable(SQLite::Database& c, synced::SyncQueue& q, Fn&& write) {
  // The queue mirrors the statements, so it has to be cut back with them. If it holds 4 operations
  // and a failing write adds 3, it returns to 4 and sync never sees the undone ones.
  const size_t queued = q.size();
  c.exec("SAVEPOINT sub_write");
  quarl::Error error;
  try {
    Result<void> r = write();
    if (!r) error = r.error();
  } catch (const SQLite::Exception& e) {
    error = database::SqliteError(e);
  }
  if (error) {
    // When SQLite has already ended the transaction itself these throw, failing the whole batch.
    c.exec("ROLLBACK TO sub_write");
    q.resize(queued);
  }
  // Needed on both paths: ROLLBACK TO undoes the statements but leaves the savepoint open.
  // Releasing it also lets the next entry reuse the name.
  c.exec("RELEASE sub_write");
  return error;
}

}  // namespace

Task<Result<void>> DbSubscriptionStore::applyMerge(int64_t sub_id, ui_common::MergePlan plan,
                                                   std::string description,
                                                   int64_t success_unix_ms) {
  auto rows = ToRows(std::move(plan), std::move(description), success_unix_ms);
  if (!rows) co_return quarl::Err(rows.error());
  auto body = [rows = std::move(*rows), sub_id](SQLite::Database& c,
                                                synced::SyncQueue& q) -> Result<bool> {
    auto r = WriteMerge(c, q, sub_id, rows);
    if (!r) return quarl::Err(r.error());
    // The value carries nothing; the caller looks only at whether there was an error.
    return true;
  };
  auto done = co_await synced::Job<bool>(provider_.database(), std::move(body), true);
  if (!done) co_return quarl::Err(done.error());
  co_return Result<void>();
}

Task<Result<std::vector<quarl::Error>>> DbSubscriptionStore::applyWrites(
    std::vector<ui_common::SubscriptionWrite> writes) {
  struct Entry {
    int64_t sub_id = 0;
    database::SubscriptionsCompanion moved;
    std::optional<MergeRows> merge;
  };
  // Entries, early errors and the returned errors share the index of `writes`, and an empty error
  // means success. The outer Result fails when the batch as a whole does.
  std::vector<Entry> entries(writes.size());
  std::vector<quarl::Error> early(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    auto& w = writes[i];
    entries[i].sub_id = w.sub_id;
    entries[i].moved.lastUpdate = w.last_update;
    if (!w.merge) continue;
    auto rows =
        ToRows(std::move(w.merge->plan), std::move(w.merge->description), w.merge->success_unix_ms);
    if (rows) {
      entries[i].merge = std::move(*rows);
    } else {
      early[i] = rows.error();  // the nodes stay; last_update still moves
    }
  }
  auto body = [entries = std::move(entries), early = std::move(early)](
                  SQLite::Database& c, synced::SyncQueue& q) -> Result<std::vector<quarl::Error>> {
    std::vector<quarl::Error> errors = early;
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      // A merge stores the run's time with its own row update; only when there is none, or it
      // fails and is undone, does the time go alone.
      if (e.merge) {
        // The entry is const inside the closure, so the time is added to a copy. One update then
        // carries description, success time and run time, which makes one sync operation instead
        // of two.
        MergeRows rows = *e.merge;
        rows.sub.lastUpdate = e.moved.lastUpdate;
        errors[i] = Undoable(c, q, [&] { return WriteMerge(c, q, e.sub_id, rows); });
        if (!errors[i]) continue;
      }
      quarl::Error moved = Undoable(c, q, [&]() -> Result<void> {
        auto r = synced::updateByIdOn<database::Subscription>(c, q, e.sub_id, e.moved);
        if (!r) return quarl::Err(r.error());
        return Result<void>();
      });
      // A merge's error survives a successful write of the time, so the caller still sees the
      // refusal; it is replaced only when that write fails too.
      if (moved) errors[i] = moved;
    }
    return errors;
  };
  co_return co_await synced::Job<std::vector<quarl::Error>>(provider_.database(), std::move(body),
                                                            true);
}

}  // namespace corvane
