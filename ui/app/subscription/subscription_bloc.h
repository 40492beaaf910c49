#pragma once

// The user's subscriptions as the screens change them: adding one (a row, then at once its first
// download), edits, and the updates of one or all of them. The state says what is being updated,
// so that tiles show progress and update buttons stay disabled meanwhile. One instance lives for
// the whole run. Loop thread only.
//
// Handlers do not wait for each other: several single updates, a run over all subscriptions and
// an add may be in progress together. Each change of `updatingSubs` starts from the state current
// at that moment, so overlapping runs keep each other's ids (of two runs for one id, the first to
// finish unmarks it).

#include "common/errors/errors.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/task.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace corvane::ui_common {
class AutoSubscriptionUpdater;
}
namespace corvane::common {
class SnowflakeId;
}

namespace corvane::subscription {

struct SubscriptionState {
  bool updatingAll = false;
  std::set<int64_t> updatingSubs;

  SubscriptionState copyWith(std::optional<bool> all, std::optional<std::set<int64_t>> subs) const {
    return {all.value_or(updatingAll), subs ? std::move(*subs) : updatingSubs};
  }
  bool operator==(const SubscriptionState&) const = default;
};

struct AddSubscriptionEvent {
  std::string name;
  std::string link;
  std::string shareLinkQueryExtra;
};
// Absent values stay as stored.
struct SubscriptionEditedEvent {
  int64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> link;
  std::optional<std::string> shareLinkQueryExtra;
};
struct UpdateSubscriptionsButtonClickedEvent {};
struct UpdateSubscriptionEvent {
  database::Subscription subscription;  // only the id is read
};

// The downloads the bloc starts; the real one is the subscription updater, which reports each
// outcome to the user itself.
class SubscriptionUpdaterPort {
 public:
  virtual ~SubscriptionUpdaterPort() = default;
  virtual runtime::Task<quarl::Result<void>> updateSub(int64_t id) = 0;
  virtual runtime::Task<quarl::Result<void>> updateAllSubs() = 0;
};

// The updater as the bloc reaches it. The updater reports a failed download in its snack bar and
// does not fail the call for it; only a failure to run the update at all is passed on.
class AutoUpdaterPort final : public SubscriptionUpdaterPort {
 public:
  explicit AutoUpdaterPort(ui_common::AutoSubscriptionUpdater& updater) : updater_(updater) {}
  runtime::Task<quarl::Result<void>> updateSub(int64_t id) override;
  runtime::Task<quarl::Result<void>> updateAllSubs() override;

 private:
  ui_common::AutoSubscriptionUpdater& updater_;
};

struct SubscriptionBlocDeps {
  outbound_repo::OutboundRepo& repo;
  SubscriptionUpdaterPort& updates;
  common::SnowflakeId& ids;
  // Shows a message in the root snack-bar area.
  std::function<void(std::string)> snack;
};

inline constexpr std::string_view kDuplicateLinkText =
    "Failed to add subscription, there is an existing subscription with the same link";

class SubscriptionBloc
    : public runtime::Bloc<SubscriptionState, AddSubscriptionEvent, SubscriptionEditedEvent,
                           UpdateSubscriptionsButtonClickedEvent, UpdateSubscriptionEvent> {
 public:
  SubscriptionBloc(runtime::Loop& loop, SubscriptionBlocDeps deps);

 private:
  runtime::Task<void> addSubscription(AddSubscriptionEvent e, Emitter emit);
  runtime::Task<void> subEdited(SubscriptionEditedEvent e, Emitter emit);
  runtime::Task<void> updateAllSubs(Emitter emit);
  runtime::Task<void> updateSub(int64_t id, Emitter emit);
  // Downloads `id` with the id marked as updating meanwhile.
  runtime::Task<quarl::Result<void>> markedUpdate(int64_t id, Emitter emit);

  SubscriptionBlocDeps d_;
};

// The SQLite extended result code carried by a database error ("… (SQLITE_CONSTRAINT, code
// 2067)"), none for an error of another kind.
std::optional<int> SqliteExtendedCode(const quarl::Error& error);

}  // namespace corvane::subscription
