#pragma once

// The selectors' candidates from the user's node rows: `dbFilter` selects rows by a
// SelectorConfig.Filter and makes each a `dbHandler`, which carries the row's recent test results
// and builds its outbound only when asked. With land handlers every candidate is a chain that
// leaves through them. `HandlerStore` holds the node rows given by the configuration and the
// control service, and answers land-handler lookups the database cannot.
//
//   auto land = ResolveLandHandlers(db, selector.land_handlers(), store);
//   auto filter = std::make_shared<dbFilter>(db, selector.filter(), *land, factory);
//   auto candidates = co_await filter->GetHandlers(ctx);
//
// Threads: a filter serves its selector's tasks while the control service swaps its filter
// configuration; each selection reads one configuration from start to end. Database reads run on
// the blocking pool. `HandlerStore` has one read-write lock and never fails.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/router/selector/candidate.h"
#include "app/router/selector/dbfilter/db.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "i/outbound_manager.h"
#include "kivo/outbound/outbound.pb.h"
#include "kivo/router/selector.pb.h"

namespace quarl::dbfilter {

using FilterConfig = kivo::router::SelectorConfig_Filter;
using GroupLists = std::map<int64_t, std::vector<std::string>>;

class HandlerStore;

// "cannot get handlers": three selections in a row failed.
const Error& ErrCannotGetHandlers();
// "handler not found": the candidate's row is gone.
const Error& ErrHandlerNotFound();

// The rows of `ids` in their order, each from `db` when it has it, else from `store`; either may
// be null. "land handler not found: <id>" when neither has one.
Result<std::vector<OutboundHandler>> ResolveLandHandlers(const DbPtr& db,
                                                         const std::vector<int64_t>& ids,
                                                         const HandlerStore* store);

class HandlerStore final : public Db {
 public:
  Result<std::vector<OutboundHandler>> GetAllHandlers() override;
  Result<std::vector<OutboundHandler>> GetBatchedHandlers(int64_t size, int64_t offset) override;
  std::optional<OutboundHandler> GetHandler(int64_t id) override;
  Result<std::vector<OutboundHandler>> GetHandlersByGroup(const std::string& group) override;
  std::optional<OutboundHandler> Find(int64_t id) const;

  // Stores the rows by id; a row's group list is replaced only when `groups` has one for it.
  void Set(const std::vector<OutboundHandler>& rows, const GroupLists& groups);
  void Remove(const std::vector<int64_t>& ids);
  // Both tables become exactly the given rows and group lists.
  void Replace(const std::vector<OutboundHandler>& rows, const GroupLists& groups);
  void SetFromProtos(const google::protobuf::RepeatedPtrField<kivo::outbound::OutboundHandler>& hs);
  void ReplaceFromProtos(
      const google::protobuf::RepeatedPtrField<kivo::outbound::OutboundHandler>& hs);
  // Tags that read as decimal ids are removed; the others are skipped.
  void RemoveTags(const std::vector<std::string>& tags);

 private:
  using Rows = std::map<int64_t, OutboundHandler>;
  // Where the last batch ended: a paged scan asks for the batch after it, which then starts there
  // instead of walking the map from its first row, so that reading n rows in pages is linear in n
  // rather than quadratic. Any change of the rows makes it stale.
  struct Cursor {
    uint64_t version = 0;
    int64_t offset = 0;
    Rows::const_iterator it;
  };

  mutable std::shared_mutex mu_;
  Rows handlers_;
  GroupLists groups_;
  uint64_t version_ = 0;  // under mu_, bumped by every change of handlers_
  // Readers share mu_, so the cursor they all move has a lock of its own.
  std::mutex cursor_mu_;
  std::optional<Cursor> cursor_;
};

// Records without an id are skipped; `name` is not kept.
std::pair<std::vector<OutboundHandler>, GroupLists> fromProtos(
    const google::protobuf::RepeatedPtrField<kivo::outbound::OutboundHandler>& hs);

// One candidate: a node row, possibly leaving through land handlers. Named by its id, followed by
// "-" and the id of each land handler: the tag of the outbound it builds.
class dbHandler final : public selector::StatsOutHandler {  // NOLINT(readability-identifier-naming)
 public:
  dbHandler(int64_t id, DbPtr db, std::shared_ptr<const std::vector<OutboundHandler>> land,
            std::shared_ptr<i::HandlerFactory> create_handler);

  // Reads the row again and builds a new outbound from it (and the land handlers): a row deleted
  // since the selection gives ErrHandlerNotFound(). Blocks on the database.
  Result<i::OutboundPtr> GetHandler() override;
  const std::string& Name() const override { return name_; }
  bool IsChain() const { return !land_->empty(); }
  int64_t ID() const { return id_; }

 private:
  int64_t id_;
  DbPtr db_;
  std::shared_ptr<const std::vector<OutboundHandler>> land_;
  std::shared_ptr<i::HandlerFactory> create_handler_;
  std::string name_;
};

class dbFilter final : public selector::Filter,  // NOLINT(readability-identifier-naming)
                       public selector::FilterUpdate {
 public:
  dbFilter(DbPtr db, const FilterConfig& filter_config, std::vector<OutboundHandler> land_handlers,
           std::shared_ptr<i::HandlerFactory> create_handler);

  // The rows the filter selects now, as candidates. A failing database is asked three times,
  // 100 ms apart, before ErrCannotGetHandlers().
  boost::asio::awaitable<Result<std::vector<selector::OutHandlerPtr>>> GetHandlers(
      Context ctx) override;
  void UpdateFilterConfig(const FilterConfig& config) override;

  // One selection against `config` (blocking). Rows by id.
  Result<std::map<int64_t, OutboundHandler>> getHandlers(const FilterConfig& config) const {
    return SelectRows(*db_, config);
  }
  static Result<std::map<int64_t, OutboundHandler>> SelectRows(Db& db, const FilterConfig& config);

 private:
  boost::asio::awaitable<Result<std::map<int64_t, OutboundHandler>>> getHandlersRetry(
      Context ctx) const;

  DbPtr db_;
  std::atomic<std::shared_ptr<const FilterConfig>> filter_config_;
  std::shared_ptr<const std::vector<OutboundHandler>> land_handlers_;
  std::shared_ptr<i::HandlerFactory> create_handler_;
};

}  // namespace quarl::dbfilter
