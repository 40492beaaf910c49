#pragma once

// Subscription updates while the core is off (a running core updates them itself): one timer
// fires when the oldest subscription is due; each run downloads and decodes every subscription
// through the application API, merges the nodes so that nodes the user already has keep their id,
// selection, test results and the user's mux, UDP-over-TCP and domain-strategy choices, deletes
// the nodes that left, and reports the four counts. A subscription whose download fails or that
// decodes to no node keeps its stored nodes. The same object runs the updates the user asks for.
//
// A run over all subscriptions stores its results a batch at a time (up to 100 subscriptions, or
// what a second of downloads gave), one transaction each, so that the lists showing them refresh
// once a batch; a single update stores as it goes.
//
// Loop thread only. Listeners are told after every finished update.

#include "common/errors/errors.h"
#include "kivo/api/api.pb.h"
#include "ui/common/notices.h"
#include "ui/data/database/outbound_handler.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/quarl_api/api_client_port.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/subject.h"
#include "ui/runtime/task.h"
#include "ui/tm/tm.h"

#include <sigc++/connection.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ui_common {

struct SubscriptionInfo {
  int64_t id = 0;
  std::string name;
  std::string link;
  std::map<std::string, std::string> share_link_query_extra;
  int64_t last_update = 0;  // Unix milliseconds
  // Set when the stored extra link query does not read: the update fails with it and the stored
  // nodes and text stay as they are.
  std::optional<quarl::Error> share_link_query_extra_error;
};

// What a merge does to one subscription's nodes.
struct MergePlan {
  std::vector<database::OutboundHandler> inserts;   // new rows, ids given
  std::vector<database::OutboundHandler> replaces;  // same id, new configuration
  std::vector<int64_t> removes;
};

// What a run over all subscriptions stores for one of them: when its download started and, when
// the download gave nodes, the merge with the subscription's new description and success time.
struct SubscriptionWrite {
  struct Merge {
    MergePlan plan;
    std::string description;
    int64_t success_unix_ms = 0;
  };
  int64_t sub_id = 0;
  int64_t last_update = 0;  // Unix milliseconds
  std::optional<Merge> merge;
};

// The subscriptions and their nodes as the updater reaches them.
class SubscriptionStore {
 public:
  virtual ~SubscriptionStore() = default;
  virtual runtime::Task<quarl::Result<std::vector<SubscriptionInfo>>> getAllSubs() = 0;
  virtual runtime::Task<quarl::Result<std::optional<SubscriptionInfo>>> getSubById(int64_t id) = 0;
  virtual runtime::Task<quarl::Result<void>> setLastUpdate(int64_t id, int64_t unix_ms) = 0;
  virtual runtime::Task<quarl::Result<std::vector<database::OutboundHandler>>> nodesOf(
      int64_t sub_id) = 0;
  // The nodes of each of `sub_ids` (an id without nodes may be missing). This form reads them one
  // subscription at a time.
  virtual runtime::Task<quarl::Result<std::map<int64_t, std::vector<database::OutboundHandler>>>>
  nodesOfSubs(std::vector<int64_t> sub_ids);
  // Nodes whose last test did not fail.
  virtual runtime::Task<quarl::Result<std::vector<database::OutboundHandler>>> usableNodes() = 0;
  // The plan, the description and `last_success_update`, in one transaction.
  virtual runtime::Task<quarl::Result<void>> applyMerge(int64_t sub_id, MergePlan plan,
                                                        std::string description,
                                                        int64_t success_unix_ms) = 0;
  // A fresh node id, another at each call.
  virtual quarl::Result<int64_t> newId() = 0;
  // The writes of several subscriptions, stored together; for each, in its place, the error that
  // kept it from being stored (none when it was). A merge that fails leaves that subscription's
  // nodes as they were and still stores its `last_update`. A failure of the whole call stored
  // nothing. This form stores them one by one.
  virtual runtime::Task<quarl::Result<std::vector<quarl::Error>>> applyWrites(
      std::vector<SubscriptionWrite> writes);
};

// Equal for nodes equal in tag, address, ports, transport and protocol.
std::string OutboundFingerprint(const kivo::outbound::OutboundHandlerConfig& config);
// The node most likely to work, among nodes whose last test did not fail.
std::optional<database::OutboundHandler> MostLikelyUsable(
    std::vector<database::OutboundHandler> candidates);
// New rows take their ids from `new_id`; fails with its error.
quarl::Result<MergePlan> PlanMerge(
    const std::vector<database::OutboundHandler>& current,
    const std::vector<kivo::outbound::OutboundHandlerConfig>& decoded,
    const std::function<quarl::Result<int64_t>()>& new_id, int64_t sub_id);
// The handler the core downloads through first: direct, domain strategy Speed.
kivo::outbound::HandlerConfig DirectHandler();

class AutoSubscriptionUpdater : public runtime::Notifier {
 public:
  AutoSubscriptionUpdater(runtime::Loop& loop, quarl_api::ApiClientPort& api,
                          SubscriptionStore& store, pref_helper::PreferenceStore& prefs,
                          common::RootNotices* notices,
                          runtime::Subject<tm::TmStatusChange>* status_stream);
  ~AutoSubscriptionUpdater() override;

  // Makes the timer follow `autoUpdate` and the core's status.
  runtime::Task<void> reset();
  runtime::Task<void> onIntervalChange();
  runtime::Task<void> updateAllSubs();
  runtime::Task<quarl::Result<kivo::api::UpdateSubscriptionResponse>> updateSub(int64_t id);

  bool HasTimer() const { return timer_.has_value(); }
  // The report of the last finished update ("Failure detail" reads it).
  const std::optional<kivo::api::UpdateSubscriptionResponse>& LastResult() const {
    return last_result_;
  }

 private:
  runtime::Task<void> ScheduleUpdate();
  runtime::Task<quarl::Result<kivo::api::UpdateSubscriptionResponse>> UpdateSubs(
      std::optional<int64_t> only);
  runtime::Task<kivo::api::UpdateSubscriptionResponse> UpdateSingleSub(
      SubscriptionInfo sub, std::vector<kivo::outbound::HandlerConfig> via);
  // A subscription's download, or why it gave no nodes.
  struct Fetched {
    std::string failure;  // empty on success
    std::string description;
    std::vector<kivo::outbound::OutboundHandlerConfig> decoded;
    kivo::api::UpdateSubscriptionResponse outcome;  // once the merge is stored
  };
  runtime::Task<Fetched> Fetch(const SubscriptionInfo& sub,
                               std::vector<kivo::outbound::HandlerConfig> via);
  // The merge of the decoded nodes with the subscription's stored ones, read now.
  runtime::Task<quarl::Result<MergePlan>> Plan(
      int64_t sub_id, const std::vector<kivo::outbound::OutboundHandlerConfig>& decoded);
  // One subscription of a run over all of them: downloaded, its writes not yet planned or stored.
  struct Prepared {
    int64_t id = 0;
    std::string name;
    int64_t started = 0;  // Unix milliseconds
    Fetched fetched;
  };
  // Plans the merges of `batch` (reading the nodes only now, so that test results stored during
  // the downloads are not written back over), stores the writes together, adds each
  // subscription's outcome to `result` and empties `batch`.
  runtime::Task<void> StoreBatch(std::vector<Prepared>& batch,
                                 kivo::api::UpdateSubscriptionResponse& result);
  void Report(const kivo::api::UpdateSubscriptionResponse& result);
  int64_t IntervalMinutes() const;
  bool AutoUpdate() const;
  void SpawnUpdateAll();

  quarl_api::ApiClientPort& api_;
  SubscriptionStore& store_;
  pref_helper::PreferenceStore& prefs_;
  common::RootNotices* notices_;
  tm::TmStatus status_ = tm::TmStatus::disconnected;
  std::optional<runtime::Timer> timer_;
  std::optional<kivo::api::UpdateSubscriptionResponse> last_result_;
  sigc::connection status_conn_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::ui_common
