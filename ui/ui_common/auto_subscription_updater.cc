/*
 * Downloads subscriptions and turns their nodes into row changes: `UpdateSubs` picks the handlers
 * to download through, `Fetch` asks the API for the nodes, `PlanMerge` matches them to stored rows
 * by fingerprint, and the store applies the plan. A run over all subscriptions passes through
 * `StoreBatch`, a single one through `UpdateSingleSub`. `timer_` is both the pending run and the
 * sign that scheduling is on, so emptying it while `ScheduleUpdate` reads the database cancels
 * that schedule. Members can change at a `co_await`, so what was checked before one must be
 * checked again after it.
 */
#include "ui/ui_common/auto_subscription_updater.h"

#include "common/clock/clock.h"
#include "kivo/proxy/freedom/freedom.pb.h"
#include "ui/utils/log.h"
#include "ui/utils/paths.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

namespace corvane::ui_common {

using database::OutboundHandler;
using kivo::api::UpdateSubscriptionResponse;
using kivo::outbound::OutboundHandlerConfig;
using quarl::Result;
using runtime::Task;

namespace {

utils::LoggerWrapper& Log() { return utils::Logger(); }

// Whichever limit is reached first closes a batch. Both are looked at only after a download has
// ended, so one slow download can hold a batch open for longer than the time given here.
constexpr size_t kWriteBatchSize = 100;
constexpr runtime::Duration kWriteBatchTime = std::chrono::seconds(1);

// Deterministic bytes of a message (map order fixed), so equal messages give equal text.
std::string Canonical(const google::protobuf::MessageLite& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  // The string stream grows `out` ahead of the data. Trim gives the unused tail back before `out`
  // is returned, instead of leaving that to destructors that run after the return value is formed.
  coded.Trim();
  return out;
}

// Ranges win over the single port, which is read only when there are none. Port 443 gives "443",
// the ranges 443-443 and 1000-2000 give "443,1000-2000", and neither gives an empty text. The
// order of the ranges counts.
std::string PortText(const OutboundHandlerConfig& c) {
  if (c.ports_size() == 0) return c.port() != 0 ? std::to_string(c.port()) : "";
  std::string out;
  for (const auto& r : c.ports()) {
    if (!out.empty()) out += ",";
    out += r.from() == r.to() ? std::to_string(r.from())
                              : std::to_string(r.from()) + "-" + std::to_string(r.to());
  }
  return out;
}

// The length keeps neighbouring values apart: "ab" then "c" becomes "2:ab1:c", while "a" then "bc"
// becomes "1:a2:bc". Plain joining would give both the same text and so the same fingerprint.
std::string LengthPrefixed(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

}  // namespace

// Mux, UDP-over-TCP and domain strategy are left out on purpose of the match: `PlanMerge` carries
// them over from the stored node, and if they were hashed, a user's change to one would make the
// provider's node look new. An unset transport or protocol adds "0:", the same as one that is set
// but serializes to nothing.
std::string OutboundFingerprint(const OutboundHandlerConfig& config) {
  std::string material =
      LengthPrefixed(config.tag()) + LengthPrefixed(config.address()) +
      LengthPrefixed(PortText(config)) +
      LengthPrefixed(config.has_transport() ? Canonical(config.transport()) : std::string()) +
      LengthPrefixed(config.has_protocol() ? Canonical(config.protocol()) : std::string());
  return utils::Sha256Hex(material);
}

std::optional<OutboundHandler> MostLikelyUsable(std::vector<OutboundHandler> candidates) {
  if (candidates.empty()) return std::nullopt;
  // Compares by test result, then by the time of the ping test, then by ping and last by speed; a
  // later criterion counts only when the earlier ones tie.
  auto better = [](const OutboundHandler& a, const OutboundHandler& b) {
    const bool a_ok = a.ok >= 1, b_ok = b.ok >= 1;
    if (a_ok != b_ok) return a_ok;
    if (a.pingTestTime != b.pingTestTime) return a.pingTestTime > b.pingTestTime;
    // A ping of zero or less counts as not measured. With equal test times, 100 beats 300, 700
    // beats 0, and two unmeasured pings leave the choice to the speed.
    if (a.ping > 0 && b.ping > 0) {
      if (a.ping != b.ping) return a.ping < b.ping;
    } else if (a.ping > 0 || b.ping > 0) {
      return a.ping > 0;
    }
    if (a.speed != b.speed) return a.speed > b.speed;
    return false;
  };
  // The sort is stable, so of fully equal candidates the one given first wins.
  std::stable_sort(candidates.begin(), candidates.end(), better);
  return candidates.front();
}

// Builds the plan without writing anything. With A, B and C stored and A, a changed B and D
// decoded, A goes to `replaces`, the changed B and D to `inserts`, and the ids of the old B and C
// to `removes`.
Result<MergePlan> PlanMerge(const std::vector<OutboundHandler>& current,
                            const std::vector<OutboundHandlerConfig>& decoded,
                            const std::function<Result<int64_t>()>& new_id, int64_t sub_id) {
  // The pointers refer into `current`, which must stay unchanged while the map is in use. If two
  // stored rows share a fingerprint, the later one takes the entry and the earlier one ends up in
  // `removes`.
  std::unordered_map<std::string, const OutboundHandler*> by_print;
  for (const auto& node : current) {
    // A row without an outbound gets no fingerprint, so nothing can match it and it is removed.
    if (node.config.has_outbound()) by_print[OutboundFingerprint(node.config.outbound())] = &node;
  }
  MergePlan plan;
  std::set<int64_t> kept;
  for (const auto& config : decoded) {
    const std::string print = OutboundFingerprint(config);
    Log().D("key: " + print + ", config: " + config.tag());
    OutboundHandlerConfig copy = config;
    auto found = by_print.find(print);
    // The map holds stored nodes only, so two decoded nodes with the same new fingerprint become
    // two rows.
    if (found == by_print.end()) {
      OutboundHandler row;
      auto id = new_id();
      // The whole plan is dropped here, so a subscription is never merged with only a part of its
      // nodes.
      if (!id) return quarl::Err(id.error());
      row.id = *id;
      *row.config.mutable_outbound() = std::move(copy);
      row.subId = sub_id;
      kept.insert(row.id);
      plan.inserts.push_back(std::move(row));
      continue;
    }
    const OutboundHandler& old = *found->second;
    const OutboundHandlerConfig& before = old.config.outbound();
    Log().D("replace handler " + before.tag() + " with " + config.tag());
    // The user's own choices on this node survive the provider's refresh.
    copy.set_enable_mux(before.enable_mux());
    if (before.has_mux_config()) {
      *copy.mutable_mux_config() = before.mux_config();
    } else {
      // Without this a mux configuration sent by the provider would appear on a node whose stored
      // form has none.
      copy.clear_mux_config();
    }
    copy.set_uot(before.uot());
    copy.set_domain_strategy(before.domain_strategy());
    // Starting from the old row keeps the id, selection and test results. Its configuration is
    // then emptied, so that nothing of the old one is left beside the new outbound.
    OutboundHandler row = old;
    row.config.Clear();
    *row.config.mutable_outbound() = std::move(copy);
    row.serverIp.clear();
    // Two decoded nodes with one fingerprint replace the same row once each; the row stays.
    kept.insert(row.id);
    plan.replaces.push_back(std::move(row));
  }
  // `current` holds one subscription's rows, so rows of others are out of reach. An empty
  // `decoded` would remove every row here, which is why `Fetch` turns a download without nodes
  // into a failure first.
  for (const auto& node : current) {
    if (!kept.count(node.id)) plan.removes.push_back(node.id);
  }
  return plan;
}

kivo::outbound::HandlerConfig DirectHandler() {
  kivo::outbound::HandlerConfig h;
  OutboundHandlerConfig* o = h.mutable_outbound();
  o->set_tag("direct");
  o->mutable_protocol()->PackFrom(kivo::proxy::freedom::FreedomConfig());
  o->set_domain_strategy(kivo::outbound::Speed);
  // Calling the mutable accessors is enough to mark the transport and its socket as present, with
  // default values.
  o->mutable_transport()->mutable_socket();
  return h;
}

AutoSubscriptionUpdater::AutoSubscriptionUpdater(
    runtime::Loop& loop, quarl_api::ApiClientPort& api, SubscriptionStore& store,
    pref_helper::PreferenceStore& prefs, common::RootNotices* notices,
    runtime::Subject<tm::TmStatusChange>* status_stream)
    : Notifier(loop), api_(api), store_(store), prefs_(prefs), notices_(notices) {
  if (status_stream != nullptr) {
    status_conn_ = status_stream->Listen([this](const tm::TmStatusChange& change) {
      // The first status is compared with the initial `disconnected`. A stream that starts with
      // that value is ignored here, and the reset spawned at the end of the constructor starts the
      // timer.
      if (change.status == status_) return;
      status_ = change.status;
      if (status_ == tm::TmStatus::disconnected || status_ == tm::TmStatus::connected) {
        runtime::Spawn(GetLoop(), lifetime_.Ref(), reset(), "subscription updater reset");
      }
    });
  }
  runtime::Spawn(GetLoop(), lifetime_.Ref(), reset(), "subscription updater reset");
}

// The listener holds `this`, and a sigc connection does not disconnect by itself when destroyed.
AutoSubscriptionUpdater::~AutoSubscriptionUpdater() { status_conn_.disconnect(); }

// In minutes, 300 when nothing is stored. The floor of 1 turns a stored 0 or negative number into
// a period a repeating timer can use.
int64_t AutoSubscriptionUpdater::IntervalMinutes() const {
  int64_t v = prefs_.getInt("updateInterval").value_or(300);
  return v < 1 ? 1 : v;
}

bool AutoSubscriptionUpdater::AutoUpdate() const {
  return prefs_.getBool("autoUpdate").value_or(true);
}

Task<void> AutoSubscriptionUpdater::reset() {
  if (AutoUpdate() && status_ == tm::TmStatus::disconnected) {
    // A timer that runs already keeps running: the updates go on as scheduled.
    if (!timer_) co_await ScheduleUpdate();
    co_return;
  }
  timer_.reset();
}

// The new interval counts from the oldest update, not from the change: if that update was 100
// minutes ago and the interval goes from 300 to 120, the next run comes in 20 minutes. Without a
// timer there is nothing to move, and the next schedule reads the new value.
Task<void> AutoSubscriptionUpdater::onIntervalChange() {
  if (!timer_) co_return;
  timer_.reset();
  co_await ScheduleUpdate();
}

void AutoSubscriptionUpdater::SpawnUpdateAll() {
  runtime::OwnerRef owner = lifetime_.Ref();
  // Started on a later turn: the run replaces the timer whose function calls this.
  GetLoop().Post([this, owner] {
    // The updater may be destroyed between the post and this turn, so the owner is checked before
    // `this` is used.
    if (owner.expired()) return;
    runtime::Spawn(GetLoop(), owner, updateAllSubs(), "update subscriptions");
  });
}

Task<void> AutoSubscriptionUpdater::ScheduleUpdate() {
  // A placeholder keeps a second schedule from starting while this one reads the database.
  timer_.emplace();
  const int64_t now = quarl::clock::UnixMillis();
  int64_t last = now;
  auto subs = co_await store_.getAllSubs();
  if (subs && !subs->empty()) {
    // One timer serves all subscriptions, so the one updated longest ago decides. With none, or
    // when the read fails, `last` stays at now and the run comes a full interval later.
    last = std::min_element(subs->begin(), subs->end(), [](const auto& a, const auto& b) {
             return a.last_update < b.last_update;
           })->last_update;
  }
  if (!timer_) co_return;  // reset or stopped meanwhile
  // With an interval of 300 minutes, a last update 200 minutes ago gives a delay of 100 minutes,
  // and one 301 minutes ago is past due and gives 0.
  const int64_t due = last + IntervalMinutes() * 60 * 1000;
  const int64_t delay_ms = due < now ? 0 : due - now;
  Log().D("next update in " + std::to_string(delay_ms / 60000) + " minutes");
  timer_ = GetLoop().After(std::chrono::milliseconds(delay_ms), [this] { SpawnUpdateAll(); });
}

Task<void> AutoSubscriptionUpdater::updateAllSubs() {
  Log().D("update subscriptions");
  auto r = co_await UpdateSubs(std::nullopt);
  // A failed run is only logged, and the next one is set up all the same, a full interval after
  // the end of this one.
  if (!r) Log().D("update subscirptions failed", r.error().Message());
  Log().D("next update in " + std::to_string(IntervalMinutes()) + " minutes");
  timer_ = GetLoop().Every(std::chrono::minutes(IntervalMinutes()), [this] { SpawnUpdateAll(); });
}

Task<Result<UpdateSubscriptionResponse>> AutoSubscriptionUpdater::updateSub(int64_t id) {
  co_return co_await UpdateSubs(id);
}

// Returns an error only when the store cannot be read; a subscription that fails is counted in the
// response instead. Such an early return shows no notice and leaves `last_result_` as it was.
Task<Result<UpdateSubscriptionResponse>> AutoSubscriptionUpdater::UpdateSubs(
    std::optional<int64_t> only) {
  std::vector<kivo::outbound::HandlerConfig> via{DirectHandler()};
  auto usable = co_await store_.usableNodes();
  if (!usable) co_return quarl::Err(usable.error());
  if (auto best = MostLikelyUsable(std::move(*usable))) {
    kivo::outbound::HandlerConfig c = best->config;
    // The row id replaces the provider's tag. Being a number, it cannot equal "direct", the tag of
    // the other handler.
    if (c.has_outbound()) c.mutable_outbound()->set_tag(std::to_string(best->id));
    via.push_back(std::move(c));
  }
  UpdateSubscriptionResponse result;
  if (!only) {
    auto subs = co_await store_.getAllSubs();
    if (!subs) co_return quarl::Err(subs.error());
    // The writes of a run over all subscriptions are stored a batch at a time: one commit (and
    // one refresh of every list that shows subscriptions or nodes) per batch rather than two per
    // subscription. A batch closes at a size, and after a time so that slow downloads still show
    // their results as they come.
    std::vector<Prepared> batch;
    runtime::TimePoint opened{};
    for (auto& sub : *subs) {
      if (batch.empty()) opened = GetLoop().Now();
      // The time is taken before the download and later serves as both `last_update` and the
      // success time.
      Prepared p{sub.id, sub.name, quarl::clock::UnixMillis(), {}};
      p.fetched = co_await Fetch(sub, via);
      batch.push_back(std::move(p));
      if (batch.size() >= kWriteBatchSize || GetLoop().Now() - opened >= kWriteBatchTime) {
        co_await StoreBatch(batch, result);
      }
    }
    if (!batch.empty()) co_await StoreBatch(batch, result);
  } else {
    auto sub = co_await store_.getSubById(*only);
    if (!sub) co_return quarl::Err(sub.error());
    // The read worked but found no row. There is no name to report, so the id is the key of the
    // reason.
    if (!*sub) {
      result.set_fail(1);
      (*result.mutable_error_reasons())[std::to_string(*only)] = "subscription not found";
    } else {
      result = co_await UpdateSingleSub(std::move(**sub), via);
    }
  }
  Report(result);
  // Stored before the listeners are told, so that one that reads `LastResult` gets this run's
  // report.
  last_result_ = result;
  NotifyListeners();
  co_return result;
}

// Leaves the store alone. `sub` is a reference used across a suspension, so the caller has to keep
// it alive until the task is done.
Task<AutoSubscriptionUpdater::Fetched> AutoSubscriptionUpdater::Fetch(
    const SubscriptionInfo& sub, std::vector<kivo::outbound::HandlerConfig> via) {
  Fetched out;
  if (sub.share_link_query_extra_error) {
    out.failure = "invalid extra link query: " + sub.share_link_query_extra_error->Message();
    co_return out;
  }
  kivo::api::FetchSubscriptionContentRequest request;
  request.set_link(sub.link);
  for (auto& h : via) *request.add_handlers() = std::move(h);
  for (const auto& [k, v] : sub.share_link_query_extra) {
    (*request.mutable_share_link_query_extra())[k] = v;
  }
  auto fetched = co_await api_.fetchSubscriptionContent(std::move(request));
  if (!fetched) {
    out.failure = fetched.error().Message();
    co_return out;
  }
  // A body that decodes to no node is no node list (an error page, an expired plan): the stored
  // nodes stay.
  if (fetched->handlers_size() == 0) {
    out.failure = "no node in the subscription";
    co_return out;
  }
  out.decoded.assign(fetched->handlers().begin(), fetched->handlers().end());
  out.description = fetched->description();
  // Filled in before anything is stored; if the merge fails later, callers report `Failed` in its
  // place. The node count is of all decoded nodes, including those already stored.
  out.outcome.set_success(1);
  out.outcome.set_success_nodes(fetched->handlers_size());
  for (const auto& f : fetched->failed_nodes()) out.outcome.add_failed_nodes(f);
  co_return out;
}

Task<Result<MergePlan>> AutoSubscriptionUpdater::Plan(
    int64_t sub_id, const std::vector<OutboundHandlerConfig>& decoded) {
  auto current = co_await store_.nodesOf(sub_id);
  if (!current) co_return quarl::Err(current.error());
  auto new_id = [this] { return store_.newId(); };
  co_return PlanMerge(*current, decoded, new_id, sub_id);
}

namespace {

UpdateSubscriptionResponse Failed(const std::string& name, const std::string& why) {
  UpdateSubscriptionResponse failed;
  failed.set_fail(1);
  (*failed.mutable_error_reasons())[name] = why;
  return failed;
}

// Counts add up, while reasons are keyed by name: two failed subscriptions of one name count as
// two failures but leave the later reason.
void AddOutcome(UpdateSubscriptionResponse& result, UpdateSubscriptionResponse one) {
  result.set_success(result.success() + one.success());
  result.set_fail(result.fail() + one.fail());
  result.set_success_nodes(result.success_nodes() + one.success_nodes());
  for (auto& f : *one.mutable_failed_nodes()) result.add_failed_nodes(std::move(f));
  for (auto& [k, v] : one.error_reasons()) (*result.mutable_error_reasons())[k] = v;
}

}  // namespace

Task<UpdateSubscriptionResponse> AutoSubscriptionUpdater::UpdateSingleSub(
    SubscriptionInfo sub, std::vector<kivo::outbound::HandlerConfig> via) {
  const int64_t now = quarl::clock::UnixMillis();
  // Stored before the download, so that a failed attempt counts too. Otherwise a dead link would
  // keep its old time and be due again at once on every schedule.
  auto moved = co_await store_.setLastUpdate(sub.id, now);
  if (!moved) co_return Failed(sub.name, moved.error().Message());
  Fetched got = co_await Fetch(sub, std::move(via));
  if (!got.failure.empty()) co_return Failed(sub.name, got.failure);
  auto plan = co_await Plan(sub.id, got.decoded);
  if (!plan) co_return Failed(sub.name, plan.error().Message());
  auto merged =
      co_await store_.applyMerge(sub.id, std::move(*plan), std::move(got.description), now);
  if (!merged) co_return Failed(sub.name, merged.error().Message());
  co_return std::move(got.outcome);
}

Task<void> AutoSubscriptionUpdater::StoreBatch(std::vector<Prepared>& batch,
                                               UpdateSubscriptionResponse& result) {
  // `writes` and `batch` run in parallel, and `applyWrites` answers by the same index, so every
  // subscription needs its entry even when its download failed.
  std::vector<SubscriptionWrite> writes(batch.size());
  std::vector<int64_t> fetched_ids;
  for (const Prepared& p : batch) {
    if (p.fetched.failure.empty()) fetched_ids.push_back(p.id);
  }
  std::map<int64_t, std::vector<OutboundHandler>> nodes;
  std::string unread;  // why the nodes could not be read
  if (!fetched_ids.empty()) {
    auto read = co_await store_.nodesOfSubs(std::move(fetched_ids));
    if (read) {
      nodes = std::move(*read);
    } else {
      unread = read.error().Message();
    }
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    Prepared& p = batch[i];
    SubscriptionWrite& w = writes[i];
    w.sub_id = p.id;
    w.last_update = p.started;
    // Leaving `merge` unset stores `last_update` alone and does not touch the nodes.
    if (!p.fetched.failure.empty()) continue;
    if (!unread.empty()) {
      p.fetched.failure = unread;
      continue;
    }
    auto new_id = [this] { return store_.newId(); };
    // An id missing from `nodes` gets an empty list here, so all its decoded nodes are inserted.
    auto plan = PlanMerge(nodes[p.id], p.fetched.decoded, new_id, p.id);
    if (!plan) {
      p.fetched.failure = plan.error().Message();
      continue;
    }
    w.merge = SubscriptionWrite::Merge{std::move(*plan), std::move(p.fetched.description),
                                       p.started};
  }
  auto stored = co_await store_.applyWrites(std::move(writes));
  for (size_t i = 0; i < batch.size(); ++i) {
    Prepared& p = batch[i];
    if (!p.fetched.failure.empty()) {
      AddOutcome(result, Failed(p.name, p.fetched.failure));
      continue;
    }
    quarl::Error error;
    // A failure of the whole call is charged to each subscription that had got this far; those
    // that failed earlier keep their own reason.
    if (!stored) {
      error = stored.error();
    } else if (i < stored->size()) {
      error = (*stored)[i];
    }
    AddOutcome(result, error ? Failed(p.name, error.Message()) : std::move(p.fetched.outcome));
  }
  batch.clear();
}

// The first read that fails ends the call, and the lists read before it are dropped.
Task<Result<std::map<int64_t, std::vector<OutboundHandler>>>> SubscriptionStore::nodesOfSubs(
    std::vector<int64_t> sub_ids) {
  std::map<int64_t, std::vector<OutboundHandler>> out;
  for (int64_t id : sub_ids) {
    auto nodes = co_await nodesOf(id);
    if (!nodes) co_return quarl::Err(nodes.error());
    out[id] = std::move(*nodes);
  }
  co_return out;
}

Task<Result<std::vector<quarl::Error>>> SubscriptionStore::applyWrites(
    std::vector<SubscriptionWrite> writes) {
  std::vector<quarl::Error> errors(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    SubscriptionWrite& w = writes[i];
    auto moved = co_await setLastUpdate(w.sub_id, w.last_update);
    if (!moved) {
      errors[i] = moved.error();
      // Without its `last_update` stored, the merge is not tried either; the loop goes on with the
      // next subscription.
      continue;
    }
    if (!w.merge) continue;
    auto merged = co_await applyMerge(w.sub_id, std::move(w.merge->plan),
                                      std::move(w.merge->description), w.merge->success_unix_ms);
    if (!merged) errors[i] = merged.error();
  }
  co_return errors;
}

void AutoSubscriptionUpdater::Report(const UpdateSubscriptionResponse& r) {
  if (notices_ == nullptr) return;
  // Falls back to English while no localization is available.
  const l10n::AppLocalizations& l10n = notices_->rootLocalizations() != nullptr
                                           ? *notices_->rootLocalizations()
                                           : l10n::AppLocalizations::Of(l10n::Language::en);
  std::string text =
      l10n.updateSubResult(r.success(), r.fail(), r.success_nodes(), r.failed_nodes_size());
  const bool failures = r.failed_nodes_size() > 0 || !r.error_reasons().empty();
  // With failures the bar stays until the user dismisses it; its "Failure detail" reads
  // `LastResult`.
  std::optional<runtime::Duration> duration;
  if (failures) duration = common::kUntilDismissed;
  notices_->snack(text, duration);
}

}  // namespace corvane::ui_common
