#pragma once

// Subscriptions: a provider's URL serving the user's node list. This package downloads and
// decodes a subscription and rewrites its node rows in the shared database file so that nodes
// which survive an update keep their row, id, test results and the user's choices (mux, UDP over
// TCP, domain strategy); `SubscriptionManager` runs the updates periodically inside a core.
//
// A body comes from a server the user does not control, so nothing it sends costs the user nodes:
// only a 2xx answer counts, and an update whose body decodes to no node fails ("subscription has
// no nodes") and leaves the stored nodes, `last_success_update` and `description` as they were;
// `last_update` alone records the attempt.
//
// Links may carry a token: log lines show them through `RedactLink`.
//
// Threads: the functions block on the database through the store's pool and await the
// downloader; they may run from many tasks at once (SQLite serialises their transactions). The
// manager's lock guards its settings and timer only; updates run without it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/quarlsqlite/database.h"
#include "app/quarlsqlite/records.h"
#include "app/subscription/downloader/downloader.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "kivo/outbound/outbound.pb.h"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace quarl::clock {
class Timer;
}  // namespace quarl::clock

namespace quarl::subscription {

inline constexpr const char* kUserAgent = "d2ave-core";
inline constexpr const char* kFallbackUserAgent = "shadowrocket";
inline constexpr const char* kFlag = "kivo";
inline constexpr const char* kDescriptionFlag = "shadowrocket";
inline constexpr const char* kUserInfoHeader = "subscription-userinfo";
// The most nodes one update decodes and stores by default: the user interface's supported list
// size. A body with more entries fails the update and the stored nodes stay.
inline constexpr size_t kDefaultMaxNodes = 10000;
// A check that falls due within this margin runs the update now.
inline constexpr std::chrono::milliseconds kDueMargin{100};
// How long Close waits for cancelled updates to end.
inline constexpr std::chrono::seconds kCloseBound{5};

// "subscription has no nodes".
const Error& ErrNoNodes();

// "update interval must be positive": an interval of zero or less, which would make every check
// fall due at once. The manager keeps the interval it had and runs no check with such a one.
const Error& ErrBadInterval();

// The link with its query parameter "flag" set to `flag` (earlier values replaced) and the query
// re-encoded as a form, keys sorted; the link unchanged when it does not parse as a URL.
// `parsed` (when given) tells which.
std::string FlagLink(std::string_view link, std::string_view flag, bool* parsed = nullptr);

// The link for a log line: user information and every query value as "***".
std::string RedactLink(std::string_view link);

struct FetchSubscriptionResult {
  std::vector<kivo::outbound::OutboundHandlerConfig> Configs;
  std::vector<std::string> FailedNodes;
  std::string Description;
};

// Downloads (with the user-agent fallback) and decodes the link, and finds the description;
// nothing is stored. A result without nodes after the fallback is returned as it is.
boost::asio::awaitable<Result<FetchSubscriptionResult>> FetchSubscription(
    Context ctx, std::string link, downloader::InterfacePtr d,
    std::map<std::string, std::string> extra, size_t max_nodes = kDefaultMaxNodes);

struct UpdateOutcome {
  int64_t Nodes = 0;  // configurations decoded (stored or not)
  std::vector<std::string> FailedNodes;
};

// One subscription: marks `last_update`, fetches, and rewrites its nodes in one transaction.
boost::asio::awaitable<Result<UpdateOutcome>> UpdateSubscription(
    quarlsqlite::Subscription sub, std::shared_ptr<quarlsqlite::Database> db,
    downloader::InterfacePtr d, size_t max_nodes = kDefaultMaxNodes,
    Context ctx = context::Background());

// The rewrite of one subscription's nodes on `conn`, inside a transaction the caller holds. `now`
// is Unix milliseconds; `first_id` is the id of the first new row (the next ones follow it).
Error RewriteNodes(SQLite::Database& conn, int64_t sub_id,
                   const std::vector<kivo::outbound::OutboundHandlerConfig>& configs,
                   const std::string& description, int64_t now, int64_t first_id);

// Stores a fetched result as the subscription's nodes in one transaction on `conn` (the rewrite
// above, new ids drawn by DrawFirstId): ErrNoNodes() without a configuration, and nothing changes
// when it fails. SQLiteCpp's exceptions pass through (Database::Run turns them into errors).
Error StoreNodes(SQLite::Database& conn, int64_t sub_id, const FetchSubscriptionResult& fetched,
                 int64_t now);

// The id of the first new row for `count` new rows: uniform, so that the last id stays below
// 2^63 - 1.
int64_t DrawFirstId(size_t count);

struct UpdateSubscriptionResult {
  int64_t SuccessSub = 0;
  int64_t SuccessNodes = 0;
  int64_t FailedSub = 0;
  std::vector<std::string> FailedNodes;
  std::map<std::string, std::string> ErrorReasons;  // subscription name -> error text
};

// Every subscription at once, one task each; never fails as a whole.
boost::asio::awaitable<UpdateSubscriptionResult> UpdateSubscriptions(
    std::shared_ptr<quarlsqlite::Database> db, downloader::InterfacePtr d,
    size_t max_nodes = kDefaultMaxNodes, Context ctx = context::Background());

// Runs UpdateSubscriptions when the least recently attempted subscription is an interval old.
class SubscriptionManager : public std::enable_shared_from_this<SubscriptionManager> {
 public:
  SubscriptionManager(boost::asio::any_io_executor ex, std::shared_ptr<quarlsqlite::Database> db,
                      downloader::InterfacePtr d, clock::Duration interval, bool auto_update);
  ~SubscriptionManager();
  SubscriptionManager(const SubscriptionManager&) = delete;
  SubscriptionManager& operator=(const SubscriptionManager&) = delete;

  Error Start();
  // Stops the checks, cancels the updates in flight and returns once they have ended (within
  // kCloseBound: a Close on the manager's own loop cannot wait for them), so that nothing of the
  // manager runs after its core is closed.
  Error Close();
  // An interval of zero or less is refused and the old one stays.
  Error SetInterval(clock::Duration interval);
  void SetAutoUpdate(bool on);
  // The most nodes an update stores (kDefaultMaxNodes until set).
  void SetMaxNodes(size_t n);
  // Run after every periodic update, whatever its outcome. Set before Start.
  void SetOnUpdatedCallback(std::function<void()> cb);

  // The oldest `last_update`, or the zero time when there is none or it cannot be read.
  std::chrono::system_clock::time_point GetLastUpdate();
  // UpdateSubscriptions with the manager's store and downloader, then the callback.
  boost::asio::awaitable<UpdateSubscriptionResult> UpdateSubscriptions();

  bool Running() const;
  clock::Duration Interval() const;

 private:
  // The check: starts an update when one is due and arms the timer for the next check. Blocks
  // on the database; call without the lock.
  void PeriodicUpdate();
  void Arm(clock::Duration after);
  // Stops the checks; updates in flight go on.
  void StopChecks();

  boost::asio::any_io_executor ex_;
  std::shared_ptr<quarlsqlite::Database> db_;
  downloader::InterfacePtr downloader_;
  std::function<void()> on_updated_;
  // Every update of the manager runs under it; Close cancels it.
  Context ctx_;
  context::CancelFunc cancel_;

  mutable std::mutex mu_;
  bool running_ = false;
  bool auto_update_ = false;
  size_t max_nodes_ = kDefaultMaxNodes;
  clock::Duration interval_;
  std::unique_ptr<clock::Timer> timer_;
  int in_flight_ = 0;
  std::condition_variable ended_;
};

}  // namespace quarl::subscription
