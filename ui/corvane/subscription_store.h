#pragma once

// The subscription updater's store over the UI database: subscriptions and their nodes through the
// node repository, each merge one transaction, and the writes of a run over all subscriptions one
// transaction a batch. Loop thread only.

#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/ui_common/auto_subscription_updater.h"

#include <map>
#include <string>

namespace corvane {

// A subscription's stored extra link query: a JSON object (values as text) or a URL query string
// (a leading "?" allowed); empty gives none. A query whose escapes do not read fails: the
// subscription is then not fetched without the pairs the user asked for.
quarl::Result<std::map<std::string, std::string>> ShareLinkQueryExtraFromStored(
    const std::string& stored);

class DbSubscriptionStore final : public ui_common::SubscriptionStore {
 public:
  DbSubscriptionStore(database_provider::DatabaseProvider& provider,
                      outbound_repo::OutboundRepo& repo, common::SnowflakeId& ids)
      : provider_(provider), repo_(repo), ids_(ids) {}

  runtime::Task<quarl::Result<std::vector<ui_common::SubscriptionInfo>>> getAllSubs() override;
  runtime::Task<quarl::Result<std::optional<ui_common::SubscriptionInfo>>> getSubById(
      int64_t id) override;
  runtime::Task<quarl::Result<void>> setLastUpdate(int64_t id, int64_t unix_ms) override;
  runtime::Task<quarl::Result<std::vector<database::OutboundHandler>>> nodesOf(
      int64_t sub_id) override;
  // One read for all of them.
  runtime::Task<quarl::Result<std::map<int64_t, std::vector<database::OutboundHandler>>>>
  nodesOfSubs(std::vector<int64_t> sub_ids) override;
  runtime::Task<quarl::Result<std::vector<database::OutboundHandler>>> usableNodes() override;
  runtime::Task<quarl::Result<void>> applyMerge(int64_t sub_id, ui_common::MergePlan plan,
                                                std::string description,
                                                int64_t success_unix_ms) override;
  quarl::Result<int64_t> newId() override { return ids_.generate(); }
  // One transaction for all of them; each subscription's writes behind a savepoint of their own,
  // so that one that fails is undone alone.
  runtime::Task<quarl::Result<std::vector<quarl::Error>>> applyWrites(
      std::vector<ui_common::SubscriptionWrite> writes) override;

 private:
  database_provider::DatabaseProvider& provider_;
  outbound_repo::OutboundRepo& repo_;
  common::SnowflakeId& ids_;
};

}  // namespace corvane
