/*
 * Brings the stored nodes of subscriptions in line with what their providers serve.
 * `UpdateSubscription` marks the attempt, downloads and decodes the link in `Fetch`, and hands the
 * nodes to `StoreNodes`, which rewrites the rows in one transaction. The free
 * `UpdateSubscriptions` does this for all stored subscriptions at once and merges the outcomes
 * under a lock. `SubscriptionManager` repeats it on a timer planned from the oldest `last_update`;
 * its mutex guards the flags, interval, timer and running count, and `Close` cancels the shared
 * context before it waits for running updates.
 */
#include "app/subscription/subscription.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <limits>
#include <unordered_map>

#include "app/util/decode/decode.h"
#include "app/util/sub/sub.h"
#include "app/util/sub/url.h"
#include "common/clock/timer.h"
#include "common/log/log.h"
#include "common/rand/rand.h"
#include "common/strings/strings.h"
#include "common/task/task.h"

namespace quarl::subscription {
namespace asio = boost::asio;
using kivo::outbound::OutboundHandlerConfig;

const Error& ErrNoNodes() {
  // Never freed: a task ending during the process's exit may still compare against it.
  static const Error* e = new Error(errors::New("subscription has no nodes"));
  return *e;
}

const Error& ErrBadInterval() {
  static const Error* e = new Error(errors::New("update interval must be positive"));
  return *e;
}

// Sets the query's "flag" to the given value, replacing one that is already there, so flagging
// twice gives the same link. A link that does not parse comes back unchanged with `*parsed` false;
// `parsed` may be null.
std::string FlagLink(std::string_view link, std::string_view flag, bool* parsed) {
  auto u = sub::url::Parse(link);
  if (parsed) *parsed = u.has_value();
  if (!u) return std::string(link);
  sub::url::Values q = u->Query();
  q.Set("flag", std::string(flag));
  u->raw_query = q.Encode();
  u->force_query = false;
  return u->String();
}

std::string RedactLink(std::string_view link) {
  auto u = sub::url::Parse(link);
  if (!u) return "***";
  sub::url::Values q = u->Query();
  // Remembered before the user fields are cleared, so that the result can still show that the link
  // carried credentials.
  const bool had_user = u->has_user;
  u->has_user = false;
  u->has_password = false;
  u->username.clear();
  u->password.clear();
  std::string query;
  for (const auto& [k, v] : q.Pairs()) {
    if (!query.empty()) query += '&';
    // The name is escaped again because `Pairs` gives it decoded; a name containing '&' or '='
    // would otherwise read as a further parameter.
    query += sub::url::QueryEscape(k);
    query += "=***";
  }
  u->raw_query.clear();
  u->force_query = false;
  // The fragment is set aside so that `String` ends where the query belongs; the hidden query and
  // then the fragment are appended by hand.
  std::string fragment = u->fragment;
  u->fragment.clear();
  std::string out = u->String();
  if (had_user) {
    size_t at = out.find("//");
    if (at != std::string::npos) out.insert(at + 2, "***@");
  }
  if (!query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + sub::url::Escape(fragment, sub::url::Encoding::kFragment);
  return out;
}

namespace {

// The download's fault with the link it quotes shown redacted.
Error DownloadError(const Error& err, std::string_view link) {
  // `link` has to be the exact text that was requested, because `HideInError` replaces only
  // literal copies of it. That is why callers pass the flagged link, not the stored one.
  return errors::Wrap("failed to download subscription: {}",
                      downloader::HideInError(err, link, RedactLink(link)));
}

// A download that counts: a 2xx answer. A provider's error page is a failed download.
asio::awaitable<Result<downloader::Response>> Get(const Context& ctx,
                                                  const downloader::InterfacePtr& d,
                                                  std::string url, downloader::Headers headers) {
  auto r = co_await d->Download(ctx, std::move(url), std::move(headers));
  if (!r) co_return Err(r.error());
  // The downloader reports any completed answer as a success, so without this check an error page
  // would go on to the decoder as if it were a node list.
  if (!r->Ok()) {
    co_return Err(errors::New(fmt::format("bad status: {} {}", r->status, r->reason)));
  }
  co_return r;
}

// Makes up to three requests: one with the first user agent, one with the fallback agent if the
// first answer gives no nodes, and one only for a description. The result may still hold no nodes
// when the second answer decodes to an empty list, so callers must check `Configs`.
asio::awaitable<Result<FetchSubscriptionResult>> Fetch(Context ctx, std::string link,
                                                       downloader::InterfacePtr d,
                                                       std::map<std::string, std::string> extra,
                                                       size_t max_nodes) {
  bool parsed = false;
  const std::string flagged = FlagLink(link, kFlag, &parsed);
  const downloader::Headers first_agent = {{"User-Agent", kUserAgent}};
  const downloader::Headers second_agent = {{"User-Agent", kFallbackUserAgent}};
  const downloader::Headers none;
  auto resp = co_await Get(ctx, d, flagged, first_agent);
  if (!resp) co_return Err(DownloadError(resp.error(), flagged));
  auto decoded = util::Decode(resp->body, extra, max_nodes);
  // Some answers decode without error but hold no nodes; they are retried like those that fail to
  // decode.
  if (!decoded || decoded->Configs.empty()) {
    if (!decoded) {
      log::Debug("failed to decode subscription with user agent d2ave-core",
                 log::Err(decoded.error()));
    }
    // Replaces `resp` as well as `decoded`, so the usage header read below belongs to the same
    // answer as the nodes.
    resp = co_await Get(ctx, d, flagged, second_agent);
    if (!resp) co_return Err(DownloadError(resp.error(), flagged));
    decoded = util::Decode(resp->body, extra, max_nodes);
    if (!decoded) {
      co_return Err(errors::Wrap("failed to decode subscription: {}", decoded.error()));
    }
  }
  FetchSubscriptionResult out;
  out.Configs = std::move(decoded->Configs);
  out.FailedNodes = std::move(decoded->FailedNodes);
  // The server's header bytes go into a text field that must be UTF-8 to be stored or sent; a
  // usage line is worth keeping even when a byte of it is not, as the body's lines are.
  out.Description = strings::ToValidUtf8(resp->Header(kUserInfoHeader));
  // The header comes first, then the description found in the body, and only when both are empty
  // the extra request.
  if (out.Description.empty()) out.Description = decoded->Description;
  // An unparsed link cannot take another flag, so a further request would only repeat the same
  // URL.
  if (out.Description.empty() && parsed) {
    std::string description_link = FlagLink(link, kDescriptionFlag);
    auto third = co_await Get(ctx, d, description_link, none);
    // The nodes are already in hand, so a failure here is logged and the result is returned with
    // an empty description.
    if (!third) {
      log::Error("failed to download subscription with shadowrocket",
                 log::Err(downloader::HideInError(third.error(), description_link,
                                                  RedactLink(description_link))));
    } else if (auto more = util::Decode(third->body, extra, max_nodes)) {
      out.Description = std::move(more->Description);
    }
  }
  co_return out;
}

// The part of a stored node that says it is the same server as a decoded one.
std::string MatchKey(const OutboundHandlerConfig& o) {
  // Each part is written with its length in front, so that different splits cannot give the same
  // key: tag "ab" with address "c" starts "2:ab1:c", while "a" with "bc" starts "1:a2:bc". Of the
  // protocol only the type is included, so a node whose protocol settings alone have changed, such
  // as its password, still matches its stored row.
  std::string key;
  auto add = [&key](std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  add(o.tag());
  add(o.address());
  add(std::to_string(o.port()));
  add(sub::PortRangesToString(o.ports()));
  add(o.protocol().type_url());
  return key;
}

Error Exception(const std::exception& e) { return errors::New(e.what()); }

}  // namespace

asio::awaitable<Result<FetchSubscriptionResult>> FetchSubscription(
    Context ctx, std::string link, downloader::InterfacePtr d,
    std::map<std::string, std::string> extra, size_t max_nodes) {
  co_return co_await Fetch(std::move(ctx), std::move(link), std::move(d), std::move(extra),
                           max_nodes);
}

int64_t DrawFirstId(size_t count) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();  // 2^63 - 1, never reached
  // The count is capped at half the range so that `kMax - n` stays positive. For 3 nodes R is at
  // most 2^63 - 5, and the last id is then at most 2^63 - 3.
  const int64_t n = static_cast<int64_t>(std::min<size_t>(count, static_cast<size_t>(kMax / 2)));
  // Ids R .. R + n - 1 with R + n - 1 < kMax: R in [0, kMax - n).
  return rand::Intn(kMax - n);
}

// Must run inside a transaction that the caller rolls back on error, because it returns at the
// first failure with its earlier writes in place. It reads the stored rows, updates those that
// match a decoded node, inserts the rest from `first_id` upward, and deletes the stored rows that
// nothing matched.
Error RewriteNodes(SQLite::Database& conn, int64_t sub_id,
                   const std::vector<OutboundHandlerConfig>& configs,
                   const std::string& description, int64_t now, int64_t first_id) {
  try {
    // The user may have deleted the subscription while the download was running; inserting its
    // nodes then would leave them without an owner.
    SQLite::Statement read_sub(conn, "SELECT id FROM subscriptions WHERE id = ? LIMIT 1");
    read_sub.bind(1, sub_id);
    if (!read_sub.executeStep()) {
      return errors::Wrap("subscription {} no longer exists: {}", sub_id,
                          quarlsqlite::ErrRecordNotFound());
    }
  } catch (const std::exception& e) {
    return errors::Wrap("subscription {} no longer exists: {}", sub_id, Exception(e));
  }

  struct Existing {
    int64_t id;
    std::optional<OutboundHandlerConfig> outbound;  // none: a chain or no configuration
    // Set once a decoded node has been written to this row; rows where it is still false at the
    // end are deleted.
    bool kept = false;
  };
  std::vector<Existing> existing;
  // The first stored row of each server, in the order the rows were read.
  std::unordered_map<std::string, size_t> first_of;
  try {
    SQLite::Statement q(conn, "SELECT id, config FROM outbound_handlers WHERE sub_id = ?");
    q.bind(1, sub_id);
    while (q.executeStep()) {
      Existing e{q.getColumn(0).getInt64(), std::nullopt};
      kivo::outbound::HandlerConfig hc;
      // A row that does not parse, or has no outbound, is still listed but gets no key, so it
      // cannot match and is deleted at the end.
      if (hc.ParseFromString(q.getColumn(1).getString()) && hc.has_outbound()) {
        e.outbound = std::move(*hc.mutable_outbound());
        // `existing.size()` is the index this row is about to get. `emplace` leaves an earlier
        // entry alone, so of rows 10 and 12 holding the same server, 10 is the one updated and 12
        // is removed. Indexes are stored because the vector moves its elements as it grows.
        first_of.emplace(MatchKey(*e.outbound), existing.size());
      }
      existing.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    return errors::Wrap("failed to load existing handlers: {}", Exception(e));
  }

  int64_t next_id = first_id;
  SQLite::Statement set_config(conn, "UPDATE outbound_handlers SET config = ? WHERE id = ?");
  SQLite::Statement insert(
      conn,
      "INSERT INTO outbound_handlers (id, selected, country_code, ok, speed, speed_test_time, "
      "ping, ping_test_time, sub_id, config, sni, server_ip, support6, support6_test_time) "
      "VALUES (?, 0, '', 0, 0, 0, 0, 0, ?, ?, '', '', 0, 0)");
  for (const OutboundHandlerConfig& decoded : configs) {
    OutboundHandlerConfig c = decoded;
    auto it = first_of.find(MatchKey(c));
    // The pointer stays valid because `existing` no longer grows from here on.
    Existing* match = it == first_of.end() ? nullptr : &existing[it->second];
    if (match) {
      // The user's choices for the node survive the provider's rewrite.
      c.set_enable_mux(match->outbound->enable_mux());
      c.set_uot(match->outbound->uot());
      c.set_domain_strategy(match->outbound->domain_strategy());
    }
    kivo::outbound::HandlerConfig hc;
    *hc.mutable_outbound() = std::move(c);
    std::string blob;
    if (!hc.SerializeToString(&blob)) {
      log::Error("failed to marshal config");
      continue;
    }
    if (match) {
      log::Debug("replace existing handler's config",
                 log::F("existing_handler", match->outbound->tag()));
      // Only the config is written: the row keeps its id, and with it the selection, test results
      // and whatever refers to that id.
      try {
        set_config.reset();
        set_config.bind(1, blob.data(), static_cast<int>(blob.size()));
        set_config.bind(2, match->id);
        set_config.exec();
      } catch (const std::exception& e) {
        return errors::Wrap("failed to update handler {}: {}", match->id, Exception(e));
      }
      // Several decoded nodes may share a key; they then write to the same row in turn, and the
      // last one stays.
      match->kept = true;
      continue;
    }
    try {
      insert.reset();
      insert.bind(1, next_id);
      insert.bind(2, sub_id);
      insert.bind(3, blob.data(), static_cast<int>(blob.size()));
      insert.exec();
    } catch (const std::exception& e) {
      return errors::Wrap("failed to create handler: {}", Exception(e));
    }
    // Ids are consecutive and used up only by successful inserts. New nodes are not added to
    // `first_of`, so two new nodes with equal keys get a row each.
    ++next_id;
  }

  try {
    // Deleting comes last, when all decoded nodes have had their chance to claim a row.
    SQLite::Statement del(conn, "DELETE FROM outbound_handlers WHERE id = ?");
    for (const Existing& e : existing) {
      if (e.kept) continue;
      try {
        del.reset();
        del.bind(1, e.id);
        del.exec();
      } catch (const std::exception& ex) {
        return errors::Wrap("failed to delete handler {}: {}", e.id, Exception(ex));
      }
    }
  } catch (const std::exception& e) {
    return errors::Wrap("failed to delete handler: {}", Exception(e));
  }

  try {
    SQLite::Statement up(
        conn, "UPDATE subscriptions SET last_success_update = ?, description = ? WHERE id = ?");
    // The success time and description change in the same transaction as the nodes, so a rolled
    // back rewrite leaves the old ones too.
    up.bind(1, now);
    up.bind(2, description);
    up.bind(3, sub_id);
    up.exec();
  } catch (const std::exception& e) {
    return errors::Wrap("failed to update subscription: {}", Exception(e));
  }
  return {};
}

Error StoreNodes(SQLite::Database& conn, int64_t sub_id, const FetchSubscriptionResult& fetched,
                 int64_t now) {
  // Checked before the transaction begins: with an empty list the rewrite would match nothing and
  // delete all the subscription's nodes.
  if (fetched.Configs.empty()) return ErrNoNodes();
  const int64_t first_id = DrawFirstId(fetched.Configs.size());
  // IMMEDIATE takes the write lock first (waiting out the busy timeout), so the reads of the
  // rewrite see what it replaces.
  conn.exec("BEGIN IMMEDIATE");
  Error err = RewriteNodes(conn, sub_id, fetched.Configs, fetched.Description, now, first_id);
  if (err) {
    conn.exec("ROLLBACK");
    return err;
  }
  conn.exec("COMMIT");
  return {};
}

asio::awaitable<Result<UpdateOutcome>> UpdateSubscription(quarlsqlite::Subscription sub,
                                                          std::shared_ptr<quarlsqlite::Database> db,
                                                          downloader::InterfacePtr d,
                                                          size_t max_nodes, Context ctx) {
  // The redacted link is made once, and the log lines below use it in place of `sub.Link`.
  const std::string shown = RedactLink(sub.Link);
  auto fields = [&] {
    return std::make_tuple(log::F("id", sub.ID), log::F("name", sub.Name), log::F("link", shown));
  };
  std::apply([](const auto&... f) { log::Debug("start", f...); }, fields());

  // Taken once, so after a successful update `last_update` and `last_success_update` hold the same
  // time, that of the start.
  const int64_t now = clock::UnixMillis();
  const int64_t id = sub.ID;
  // The attempt is marked before the download, so a provider that fails is next due a full
  // interval later instead of at every check. The lambda holds its own reference to the database,
  // as it runs on the blocking pool.
  auto mark = [db, id, now]() -> Result<int> {
    int changed = 0;
    Error err = db->Run([&](SQLite::Database& conn) -> Error {
      SQLite::Statement up(conn, "UPDATE subscriptions SET last_update = ? WHERE id = ?");
      up.bind(1, now);
      up.bind(2, id);
      // `exec` returns the number of changed rows; 0 means that the subscription was deleted after
      // the list was read.
      changed = up.exec();
      return {};
    });
    if (err) return Err(err);
    return changed;
  };
  Result<int> marked = co_await task::RunBlocking(mark);
  if (!marked) {
    co_return Err(
        errors::Wrap("failed to mark last_update for subscription {}: {}", id, marked.error()));
  }
  if (*marked == 0) {
    std::apply(
        [](const auto&... f) {
          log::Debug("subscription no longer exists, skipping update", f...);
        },
        fields());
    co_return Err(errors::New(fmt::format("subscription {} no longer exists", id)));
  }

  // Stored extra parameters that cannot be read count as none, and the update goes on.
  std::map<std::string, std::string> extra =
      sub::ShareLinkQueryExtraFromStored(sub.ShareLinkQueryExtra)
          .value_or(std::map<std::string, std::string>{});
  auto fetched = co_await Fetch(ctx, sub.Link, d, std::move(extra), max_nodes);
  if (!fetched) co_return Err(fetched.error());
  // An empty answer must not cost the user the nodes they have.
  if (fetched->Configs.empty()) co_return Err(ErrNoNodes());
  // `fetched` is captured by reference, which holds because this coroutine stays suspended, with
  // its frame alive, until `store` has returned.
  auto store = [db, id, now, &fetched]() -> Error {
    return db->Run(
        [&](SQLite::Database& conn) -> Error { return StoreNodes(conn, id, *fetched, now); });
  };
  if (Error err = co_await task::RunBlocking(store)) {
    std::apply(
        [&err](const auto&... f) {
          log::Error("update subscription transaction failed", log::Err(err), f...);
        },
        fields());
    co_return Err(err);
  }
  std::apply([](const auto&... f) { log::Debug("done", f...); }, fields());
  UpdateOutcome out;
  // Counts decoded nodes, which can be more than the rows stored when several share a key.
  out.Nodes = static_cast<int64_t>(fetched->Configs.size());
  out.FailedNodes = std::move(fetched->FailedNodes);
  co_return out;
}

namespace {

std::vector<quarlsqlite::Subscription> AllSubscriptions(quarlsqlite::Database& db) {
  std::vector<quarlsqlite::Subscription> subs;
  Error err = db.Run([&](SQLite::Database& conn) -> Error {
    SQLite::Statement q(
        conn, std::string("SELECT ") + quarlsqlite::kSubscriptionColumns + " FROM subscriptions");
    while (q.executeStep()) subs.push_back(quarlsqlite::ReadSubscription(q));
    return {};
  });
  // A read that fails midway gives no subscriptions rather than some of them; the update then
  // reports zero successes and failures.
  if (err) subs.clear();
  return subs;
}

}  // namespace

asio::awaitable<UpdateSubscriptionResult> UpdateSubscriptions(
    std::shared_ptr<quarlsqlite::Database> db, downloader::InterfacePtr d, size_t max_nodes,
    Context ctx) {
  log::Debug("update subscriptions");
  auto read = [db] { return AllSubscriptions(*db); };
  std::vector<quarlsqlite::Subscription> subs = co_await task::RunBlocking(read);

  // Held by shared_ptr by each update's coroutine; the mutex lets updates that finish at the same
  // time on different threads add their counts.
  struct Shared {
    std::mutex mu;
    UpdateSubscriptionResult result;
  };
  auto shared = std::make_shared<Shared>();
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  // With `asio::deferred` the coroutines do not start when they are made here; the parallel group
  // below launches them together.
  std::vector<Op> ops;
  for (auto& s : subs) {
    // The lambda captures nothing and takes everything as parameters, because parameters are
    // copied into the coroutine's frame, while captures would be gone with the lambda at the end
    // of this loop pass.
    auto one = [](std::shared_ptr<Shared> shared, std::shared_ptr<quarlsqlite::Database> db,
                  downloader::InterfacePtr d, quarlsqlite::Subscription s, size_t max_nodes,
                  Context ctx) -> asio::awaitable<void> {
      auto r = co_await UpdateSubscription(s, db, d, max_nodes, ctx);
      if (!r) {
        log::Error("update subscription failed", log::Err(r.error()), log::F("id", s.ID),
                   log::F("name", s.Name), log::F("link", RedactLink(s.Link)));
      }
      // Locked only after the last co_await, so the mutex is not held across a suspension.
      std::lock_guard lock(shared->mu);
      UpdateSubscriptionResult& res = shared->result;
      if (!r) {
        res.FailedSub++;
        res.ErrorReasons[s.Name] = r.error().Message();
      } else {
        res.SuccessSub++;
        res.SuccessNodes += r->Nodes;
        for (auto& f : r->FailedNodes) res.FailedNodes.push_back(std::move(f));
      }
    };
    ops.push_back(
        asio::co_spawn(ex, one(shared, db, d, std::move(s), max_nodes, ctx), asio::deferred));
  }
  // Without subscriptions there is nothing to launch, and the result is returned with its initial
  // values.
  if (!ops.empty()) {
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    // `wait_for_all` lets each update run to its end; one that fails does not cancel the others.
    auto [order, errs] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    for (const auto& e : errs) {
      // Ordinary failures are already in the result; an entry here is an exception that escaped a
      // coroutine.
      if (e) log::Error("update subscription task failed");
    }
  }
  std::lock_guard lock(shared->mu);
  co_return std::move(shared->result);
}

// ---- SubscriptionManager ----

SubscriptionManager::SubscriptionManager(asio::any_io_executor ex,
                                         std::shared_ptr<quarlsqlite::Database> db,
                                         downloader::InterfacePtr d, clock::Duration interval,
                                         bool auto_update)
    : ex_(std::move(ex)),
      db_(std::move(db)),
      downloader_(std::move(d)),
      auto_update_(auto_update),
      interval_(interval) {
  // This one context is passed to all the manager's updates, so a single `cancel_` in `Close`
  // reaches each of them.
  std::tie(ctx_, cancel_) = context::WithCancel(context::Background());
}

SubscriptionManager::~SubscriptionManager() = default;

bool SubscriptionManager::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

clock::Duration SubscriptionManager::Interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

void SubscriptionManager::SetOnUpdatedCallback(std::function<void()> cb) {
  std::lock_guard lock(mu_);
  on_updated_ = std::move(cb);
}

// Does nothing when automatic updates are off or checks already run. `running_` must be set before
// `PeriodicUpdate`, which gives up when it is false, and the lock is released first because that
// method takes `mu_` itself.
Error SubscriptionManager::Start() {
  {
    std::lock_guard lock(mu_);
    if (!auto_update_ || running_) return {};
    log::Debug("subscription manager start");
    running_ = true;
  }
  PeriodicUpdate();
  return {};
}

// The order matters: checks are stopped so that no new timer is armed, the context is cancelled so
// that running downloads end early, and only then does it wait. The wait blocks the calling thread
// for at most `kCloseBound`; updates still running after that are logged, not treated as an error.
Error SubscriptionManager::Close() {
  StopChecks();
  cancel_();
  std::unique_lock lock(mu_);
  if (!ended_.wait_for(lock, kCloseBound, [this] { return in_flight_ == 0; })) {
    log::Warn("subscription updates still running after close", log::F("updates", in_flight_));
  }
  return {};
}

// Stops future checks but leaves running updates alone, which is why `SetAutoUpdate(false)` can
// use it too. Clearing `running_` under the lock also turns away a check already on its way; the
// timer is cancelled after the lock is released.
void SubscriptionManager::StopChecks() {
  std::unique_ptr<clock::Timer> timer;
  {
    std::lock_guard lock(mu_);
    log::Debug("subscription manager close");
    timer = std::move(timer_);
    running_ = false;
  }
  if (timer) timer->cancel();
}

Error SubscriptionManager::SetInterval(clock::Duration interval) {
  // Rejected before anything is stored, so the previous interval stays in force.
  if (interval <= clock::Duration::zero()) return ErrBadInterval();
  bool running;
  {
    std::lock_guard lock(mu_);
    interval_ = interval;
    running = running_;
  }
  log::Debug(
      "update interval",
      log::F(
          "interval",
          fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(interval).count())));
  // Plans again from the last update, not from now: if that was 3 hours ago and the interval drops
  // from 24 to 2 hours, an update starts at once. The new timer replaces the old one in `Arm`.
  if (running) PeriodicUpdate();
  return {};
}

void SubscriptionManager::SetAutoUpdate(bool on) {
  bool running;
  {
    std::lock_guard lock(mu_);
    auto_update_ = on;
    running = running_;
  }
  // `Start` checks both flags again under the lock, so a change made in between is respected.
  if (on && !running) Start();
  if (!on && running) StopChecks();
}

// Gives the oldest `last_update` among the subscriptions, so with 5000 and 9000 stored the answer
// is 5000 and the most overdue one sets the pace. No rows, or a failed read, give the clock's
// epoch, which `PeriodicUpdate` sees as long overdue.
std::chrono::system_clock::time_point SubscriptionManager::GetLastUpdate() {
  int64_t ms = 0;
  bool found = false;
  Error err = db_->Run([&](SQLite::Database& conn) -> Error {
    SQLite::Statement q(conn,
                        "SELECT last_update FROM subscriptions ORDER BY last_update ASC, id ASC "
                        "LIMIT 1");
    if (q.executeStep()) {
      ms = q.getColumn(0).getInt64();
      found = true;
    }
    return {};
  });
  if (err) {
    log::Error("failed to get last update", log::Err(err));
    return {};
  }
  if (!found) return {};
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

void SubscriptionManager::SetMaxNodes(size_t n) {
  std::lock_guard lock(mu_);
  max_nodes_ = n;
}

asio::awaitable<UpdateSubscriptionResult> SubscriptionManager::UpdateSubscriptions() {
  size_t max_nodes;
  {
    std::lock_guard lock(mu_);
    // After Close nothing starts: the core may be on its way out.
    if (ctx_.Err()) co_return UpdateSubscriptionResult{};
    max_nodes = max_nodes_;
    // Counted under the same lock as the context check. `Close` cancels before it takes `mu_`, so
    // a run either sees the cancelled context or is already counted when `Close` looks.
    ++in_flight_;
  }
  // Lowers the count on each way out, exceptions included. It notifies while holding `mu_`, so a
  // waiting `Close` cannot go on before the notification is done.
  struct Ended {
    SubscriptionManager* m;
    ~Ended() {
      std::lock_guard lock(m->mu_);
      if (--m->in_flight_ == 0) m->ended_.notify_all();
    }
  };
  Ended ended{this};
  auto result = co_await subscription::UpdateSubscriptions(db_, downloader_, max_nodes, ctx_);
  // The callback is copied under the lock and called without it, so it may call the manager's own
  // methods. It runs whether or not updates failed, and while this run still counts as in flight.
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    cb = on_updated_;
  }
  if (cb) cb();
  co_return result;
}

// Decides between updating now and waiting, then arms the next check. With an interval of 1 hour
// and the oldest update at 10:00, a check at 10:20 waits 40 minutes, while one at 11:05 starts an
// update and comes back in an hour.
void SubscriptionManager::PeriodicUpdate() {
  int64_t count = 0;
  db_->Run([&](SQLite::Database& conn) -> Error {
    // The table may not exist yet in a new database; the count then stays 0.
    if (!conn.tableExists("subscriptions")) return {};
    count = conn.execAndGet("SELECT count(*) FROM subscriptions").getInt64();
    return {};
  });
  const auto now = clock::WallNow();
  // With no subscriptions there is nothing overdue, so the first check falls a full interval from
  // now.
  const auto base = count != 0 ? GetLastUpdate() : now;
  clock::Duration interval;
  {
    std::lock_guard lock(mu_);
    // The database reads above ran without the lock, and the checks may have been stopped
    // meanwhile.
    if (!running_) return;
    interval = interval_;
  }
  // Without a positive interval every check would fall due at once, without end.
  if (interval <= clock::Duration::zero()) {
    log::Error("periodic update", log::Err(ErrBadInterval()));
    return;
  }
  const auto due = base + interval;
  clock::Duration next;
  // A check that comes up to `kDueMargin` early counts as due, which spares a second, very short
  // wait.
  if (due > now + kDueMargin) {
    next = std::chrono::duration_cast<clock::Duration>(due - now);
  } else {
    // A pending update holds only a weak reference and does nothing if the manager is gone; once
    // begun, it keeps the manager alive to its end.
    std::weak_ptr<SubscriptionManager> weak = weak_from_this();
    auto update = [weak]() -> asio::awaitable<void> {
      if (auto self = weak.lock()) co_await self->UpdateSubscriptions();
    };
    task::Spawn(ex_, std::move(update), "periodic subscription update");
    // The next check is timed from now, without waiting for the update just spawned to finish.
    next = interval;
  }
  log::Debug("periodic update",
             log::F("next_update",
                    fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                            (now + next).time_since_epoch())
                                            .count())));
  Arm(next);
}

void SubscriptionManager::Arm(clock::Duration after) {
  {
    // After Close the loop may be on its way out: no timer is made on it.
    std::lock_guard lock(mu_);
    if (!running_) return;
  }
  auto timer = std::make_unique<clock::Timer>(ex_);
  timer->expires_after(after);
  // Kept as the timer's identity: the handler compares it with `timer_` to learn whether it has
  // been replaced.
  clock::Timer* t = timer.get();
  std::unique_ptr<clock::Timer> old;
  {
    std::lock_guard lock(mu_);
    // Asked again because the checks may have been stopped while the timer was being made.
    if (!running_) return;
    old = std::move(timer_);
    timer_ = std::move(timer);
    std::weak_ptr<SubscriptionManager> weak = weak_from_this();
    // The wait begins under the same lock that publishes the timer. `StopChecks` therefore cannot
    // take and cancel it before the wait exists, when the cancel would have no effect.
    t->async_wait([weak, t](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mu_);
        // A check after Close, or of a timer replaced since, does nothing.
        if (!self->running_ || self->timer_.get() != t) return;
      }
      // The check reads the database: off the timer's thread.
      asio::post(task::BlockingOf(self->ex_), [weak] {
        // Locked anew because the manager may have been destroyed between the timer firing and
        // this task running.
        if (auto self = weak.lock()) self->PeriodicUpdate();
      });
    });
  }
  // Cancelled only after the new timer is in place and the lock released; if the old handler still
  // runs, it finds another timer in `timer_` and returns.
  if (old) old->cancel();
}

}  // namespace quarl::subscription
