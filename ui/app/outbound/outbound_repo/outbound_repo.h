#pragma once

// The one gateway to the user's nodes, node groups and subscriptions. Every operation takes the
// provider's current database when it runs (a restore or a recovery replaces it); a watch stays on
// the database it was made on.
//
// Writes other devices must repeat go through the synced row operations (they reach cloud sync once
// committed); node test results, the selection flag and group pinning stay on this device.
//
// Besides the provider the repository keeps one thing: the display-name cache of the connection log
// (500 entries, the earliest inserted dropped first, its own lock, never invalidated).

#include "common/errors/errors.h"
#include "ui/app/outbound/outbound_repo/node_group.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/outbound_handler.h"
#include "ui/data/database/records.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/task.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::outbound_repo {

using database::OutboundHandler;
using database::OutboundHandlerGroup;
using database::OutboundHandlerGroupRelation;
using database::Subscription;
using quarl::Error;
using quarl::Result;
template <class T>
using Task = runtime::Task<T>;

// Insertion-ordered, bounded, thread-safe map of log identifiers to display names.
class NameCache {
 public:
  explicit NameCache(size_t capacity = 500) : capacity_(capacity) {}
  std::optional<std::string> Get(const std::string& key) const;
  // A key already present keeps its place; a new key past the capacity drops the earliest one.
  void Put(const std::string& key, std::string value);
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> values_;
  std::deque<std::string> order_;
};

// Filters of the node lists; each given one narrows the list.
struct HandlerFilter {
  std::optional<int64_t> subId;
  std::optional<bool> usable;  // given (either value): the nodes whose last test did not fail
  std::optional<int64_t> ok;
  std::optional<bool> selected;
  std::optional<std::string> country;
  bool orderBySpeed1MBDesc = false;  // wins over orderByPingAsc
  bool orderByPingAsc = false;       // leaves out nodes without a measured ping
  std::optional<int64_t> limit;
};

// The values `updateHandler` may set; the unset ones stay as stored.
struct HandlerUpdate {
  std::optional<std::string> country;
  std::optional<int64_t> ok;
  std::optional<int64_t> ping;
  std::optional<int64_t> pingTestTime;
  std::optional<bool> selected;
  std::optional<std::string> serverIp;
  std::optional<double> speed;
  std::optional<int64_t> speedTestTime;
};

struct SubscriptionUpdate {
  std::optional<std::string> link;
  std::optional<std::string> name;
  std::optional<bool> placeOnTop;
  std::optional<std::string> shareLinkQueryExtra;
};

template <class T>
using Listener = std::function<void(Result<T>)>;

class OutboundRepo {
 public:
  // `ids` makes the ids of new nodes (loop thread).
  OutboundRepo(database_provider::DatabaseProvider& provider, common::SnowflakeId& ids)
      : provider_(provider), ids_(ids) {}

  // Nodes, reading.
  Task<Result<std::optional<OutboundHandler>>> getHandlerById(int64_t id);
  Task<Result<std::vector<OutboundHandler>>> getHandlersByIds(std::vector<int64_t> ids);
  Task<Result<std::vector<OutboundHandler>>> getAllHandlers();
  // subId, usable, ok, selected, country and orderBySpeed1MBDesc; no limit, no ping order.
  Task<Result<std::vector<OutboundHandler>>> getHandlers(HandlerFilter filter);
  // limit, orderByPingAsc, orderBySpeed1MBDesc, selected and usable; the others are ignored.
  [[nodiscard]] database::WatchHandle getHandlersStream(
      HandlerFilter filter, Listener<std::vector<OutboundHandler>> listener);
  Task<Result<std::vector<OutboundHandler>>> getHandlersByGroup(std::string group);
  Task<Result<std::vector<OutboundHandler>>> getHandlersByNodeGroup(NodeGroup group);
  Task<Result<std::vector<std::string>>> getAllCountryCodes();
  // The log's display name of a handler identifier; the identifier itself when none is found.
  Task<std::string> getHandlerName(std::string id);

  // Nodes, writing.
  Task<Result<std::optional<OutboundHandler>>> updateHandler(int64_t id, HandlerUpdate update);
  // Each entry as `updateHandler` writes it, all in one transaction (one commit for a batch of
  // test results, where one each made the database the slowest part of a long test); nothing is
  // read back. An entry of an id no longer stored changes nothing.
  Task<Result<void>> updateHandlers(std::vector<std::pair<int64_t, HandlerUpdate>> updates);
  Task<Result<void>> updateHandlerFields(std::vector<int64_t> ids, std::optional<int64_t> ok,
                                         std::optional<int64_t> ping, std::optional<double> speed);
  // Entries in the order given.
  Task<Result<void>> updateHandlersTx(
      std::vector<std::pair<int64_t, database::OutboundHandlersCompanion>> changes);
  Task<Result<void>> replaceHandler(OutboundHandler node);
  Task<Result<std::vector<OutboundHandler>>> insertHandlersWithGroup(
      std::vector<kivo::outbound::HandlerConfig> configs, std::string groupName = "default");
  Task<Result<void>> removeHandlersByIds(std::vector<int64_t> ids);

  // Groups.
  Task<Result<std::vector<OutboundHandlerGroup>>> getGroups();
  [[nodiscard]] database::WatchHandle getStreamOfGroups(
      Listener<std::vector<OutboundHandlerGroup>> listener);
  Task<Result<void>> addHandlerGroup(std::string name);
  Task<Result<OutboundHandlerGroup>> updateOutboundHandlerGroup(std::string name, bool placeOnTop);
  Task<Result<void>> removeHandlerGroup(std::string name);
  Task<Result<void>> addHandlerToGroup(std::string group, std::vector<int64_t> ids);
  Task<Result<std::vector<std::string>>> getGroupNamesForHandler(int64_t id);

  // Subscriptions.
  Task<Result<std::optional<Subscription>>> getSubById(int64_t id);
  Task<Result<std::vector<Subscription>>> getAllSubs();
  Task<Result<std::vector<Subscription>>> getSubsByName(std::string name);
  [[nodiscard]] database::WatchHandle getStreamOfSubs(
      std::optional<int64_t> limit, Listener<std::vector<MySubscription>> listener);
  Task<Result<Subscription>> insertSubscription(database::SubscriptionsCompanion companion);
  Task<Result<Subscription>> updateSubscription(int64_t id, SubscriptionUpdate update);
  Task<Result<void>> removeSubscription(int64_t id);

  const NameCache& nameCache() const { return names_; }

 private:
  std::shared_ptr<database::AppDatabase> db() const { return provider_.database(); }

  database_provider::DatabaseProvider& provider_;
  common::SnowflakeId& ids_;
  NameCache names_;
};

}  // namespace corvane::outbound_repo
