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
  if (!*sub) co_return std::optional<SubscriptionInfo>();
  co_return std::optional<SubscriptionInfo>(Info(**sub));
}

Task<Result<void>> DbSubscriptionStore::setLastUpdate(int64_t id, int64_t unix_ms) {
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

Task<Result<std::vector<database::OutboundHandler>>> DbSubscriptionStore::usableNodes() {
  outbound_repo::HandlerFilter f;
  f.usable = true;
  co_return co_await repo_.getHandlers(f);
}

Task<Result<void>> DbSubscriptionStore::applyMerge(int64_t sub_id, ui_common::MergePlan plan,
                                                   std::string description,
                                                   int64_t success_unix_ms) {
  // The companions are made here, on the loop: a configuration whose server name cannot be read
  // fails the merge before the transaction.
  std::vector<database::OutboundHandlersCompanion> inserts, replaces;
  for (const auto& n : plan.inserts) {
    auto c = n.toCompanion();
    if (!c) co_return quarl::Err(c.error());
    inserts.push_back(std::move(*c));
  }
  for (const auto& n : plan.replaces) {
    auto c = n.toCompanion();
    if (!c) co_return quarl::Err(c.error());
    c->updatedAt = std::optional<database::DateTime>(synced::Now());
    replaces.push_back(std::move(*c));
  }
  database::SubscriptionsCompanion sub;
  sub.description = description;
  sub.lastSuccessUpdate = success_unix_ms;
  auto body = [inserts = std::move(inserts), replaces = std::move(replaces),
               removes = std::move(plan.removes), sub,
               sub_id](SQLite::Database& c, synced::SyncQueue& q) -> Result<bool> {
    for (const auto& n : inserts) {
      auto r = synced::insertReturningOn<database::OutboundHandler>(c, q, n);
      if (!r) return quarl::Err(r.error());
    }
    for (const auto& n : replaces) {
      auto r = synced::updateByIdOn<database::OutboundHandler>(c, q, n.id.value(), n);
      if (!r) return quarl::Err(r.error());
    }
    if (!removes.empty()) {
      auto r = synced::deleteByIdOn(c, q, database::OutboundHandler::table(), removes);
      if (!r) return quarl::Err(r.error());
    }
    auto s = synced::updateByIdOn<database::Subscription>(c, q, sub_id, sub);
    if (!s) return quarl::Err(s.error());
    return true;
  };
  auto done = co_await synced::Job<bool>(provider_.database(), std::move(body), true);
  if (!done) co_return quarl::Err(done.error());
  co_return Result<void>();
}

}  // namespace corvane
