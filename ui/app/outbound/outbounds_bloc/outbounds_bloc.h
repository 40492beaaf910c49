#pragma once

// The node list: the nodes of the chosen group as the node page shows them (filtered, sorted, with
// the marks of running tests and of the node in use), the groups on offer, the sort, the country
// filter, multi-select and the view. One instance lives for the whole run; screens send it events
// and never write nodes themselves.
//
// Every handler works on the state current when it changes something, so concurrent tests,
// reloads and edits never drop each other's results.

#include "common/errors/errors.h"
#include "kivo/grpcservice/grpcservice.pb.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/app/outbound/outbounds_bloc/node_core.h"
#include "ui/data/outbound_types/outbound_types.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/quarl_api/api_client_port.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/holders.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace corvane::outbounds_bloc {

using database::OutboundHandler;
using outbound::Col;
using outbound_repo::NodeGroup;
using SortCol = std::pair<Col, int>;

// "Default", "Free" and "All" for the built-in names; any other name as it is.
std::string groupNametoLocalizedName(const std::string& name);
// The group's name as the preference "nodeGroup" stores it ("All" for all nodes).
std::string NodeGroupName(const NodeGroup& group);

struct OutboundState {
  std::optional<NodeGroup> selected;
  std::vector<NodeGroup> gs;
  std::vector<OutboundHandler> handlers;
  int64_t using4 = 0;
  bool testingArea = false;
  std::optional<SortCol> sortCol;
  std::optional<std::string> countryFilter;
  bool multiSelect = false;
  outbound::OutboundTableSmallScreenPreference smallScreenPreference;
  outbound::OutboundViewMode viewMode = outbound::OutboundViewMode::list;

  // Producers for the three fields that may become none.
  template <class T>
  using Producer = std::function<T()>;
  struct Changes {
    Producer<std::optional<NodeGroup>> selected;
    std::optional<std::vector<NodeGroup>> gs;
    std::optional<std::vector<OutboundHandler>> handlers;
    std::optional<int64_t> using4;
    std::optional<bool> testingArea;
    Producer<std::optional<SortCol>> sortCol;
    Producer<std::optional<std::string>> countryFilter;
    std::optional<bool> multiSelect;
    std::optional<outbound::OutboundTableSmallScreenPreference> smallScreenPreference;
    std::optional<outbound::OutboundViewMode> viewMode;
  };
  OutboundState copyWith(Changes c) const;
};

// Sorts a copy of `rows`; none keeps the order, then moves the node in use to the front when
// `moveToFront` is not 0.
std::vector<OutboundHandler> sortHandlers(std::vector<OutboundHandler> rows,
                                          const std::optional<SortCol>& sort,
                                          int64_t moveToFront = 0);

// Where a node is measured in latency mode `Rtt`; none when it cannot be told.
struct RttTarget {
  std::string address;
  uint32_t port = 0;
};
std::optional<RttTarget> RttTargetOf(const OutboundHandler& node);

// Megabits per second of a download rate in bytes per second.
double SpeedMbps(int64_t down);

// The bytes a speed test downloads, limited to 1,000..100,000,000 (100,000 below the floor).
int64_t SpeedTestBytes(int64_t stored);

// Events.
struct InitialEvent {};
struct SelectedGroupChangeEvent {
  std::optional<NodeGroup> group;
};
struct SelectGroupContainingHandlerEvent {
  int64_t id = 0;
};
struct OutboundModeSwitchEvent {};
struct SortHandlersEvent {
  std::optional<SortCol> sort;
};
struct FilterCountryEvent {
  std::optional<std::string> code;
};
struct ToggleViewModeEvent {};
struct SmallScreenPreferenceEvent {
  std::optional<bool> showProtocol, showOk, showLatency, showSpeed, showActive;
};
struct MultiSelectEvent {
  bool on = false;
};
struct MultiSelectToggleEvent {
  int64_t id = 0;
};
struct MultiSelectSelectAllEvent {};
struct MultiSelectVerticalDragUpdateEvent {
  int64_t id = 0;
  double dy = 0;  // pointer offset below the row's top
};
struct StatusTestEvent {
  std::optional<std::vector<OutboundHandler>> rows;
};
struct SpeedTestEvent {
  std::optional<std::vector<OutboundHandler>> rows;
};
struct PopulateCountryEvent {};
struct HandlersDeleteEvent {
  std::vector<int64_t> ids;
};
struct DeleteUnusableEvent {};
struct SwitchHandlerEvent {
  OutboundHandler node;
  bool select = false;
  std::function<void()> done;
};
struct ManuualSingleSelectionEvent {};
struct HandlerUpdatedEvent {
  int64_t id = 0;
};
struct AddHandlersEvent {
  std::vector<kivo::outbound::HandlerConfig> configs;
  std::string group = "default";
  bool replace = false;
};

struct AddHandlerEvent {
  kivo::outbound::HandlerConfig config;
};
struct HandlersCopyEvent {
  OutboundHandler node;
};
struct AddGroupEvent {
  std::string name;
};
struct DeleteGroupEvent {
  database::OutboundHandlerGroup group;
};
struct DeleteGroupAndNodesEvent {
  NodeGroup group;
};
struct AddSelectedHandlersToGroupEvent {
  std::string group;
};
struct OutboundHandlerGroupPlaceOnTopEvent {
  database::OutboundHandlerGroup group;
};

struct HandlerEdittedEvent {
  OutboundHandler node;
};
struct AddHandlerToGroupEvent {
  OutboundHandler node;
  std::string group;
};
struct SubscriptionDeleteEvent {
  database::Subscription subscription;
};
struct SubscriptionPlaceOnTopEvent {
  database::Subscription subscription;
};
struct SubscriptionUpdatedEvent {};

// What one node test measured: status (1 usable, -1 failed, 0 when the latency test itself
// failed), latency in milliseconds and speed in megabits per second.
struct NodeTestResult {
  int64_t ok = 0;
  int64_t ping = 0;
  double speed = 0;
};

struct OutboundBlocDeps {
  runtime::Loop& loop;
  outbound_repo::OutboundRepo& repo;
  NodeCore& core;
  pref_helper::PrefHelperExtension& prefs;
  quarl_api::ApiClientPort& api;
  // Shows a message in the root snack-bar area.
  std::function<void(std::string)> snack;
  // The wall clock in Unix seconds, for test times.
  std::function<int64_t()> now;
};

class OutboundBloc
    : public runtime::Bloc<
          OutboundState, InitialEvent, outbound::SyncEvent, SelectedGroupChangeEvent,
          SelectGroupContainingHandlerEvent, OutboundModeSwitchEvent, SortHandlersEvent,
          FilterCountryEvent, ToggleViewModeEvent, SmallScreenPreferenceEvent, MultiSelectEvent,
          MultiSelectToggleEvent, MultiSelectSelectAllEvent, MultiSelectVerticalDragUpdateEvent,
          StatusTestEvent, SpeedTestEvent, PopulateCountryEvent, HandlersDeleteEvent,
          DeleteUnusableEvent, SwitchHandlerEvent, ManuualSingleSelectionEvent, HandlerUpdatedEvent,
          AddHandlersEvent, AddHandlerEvent, HandlersCopyEvent, AddGroupEvent, DeleteGroupEvent,
          DeleteGroupAndNodesEvent, AddSelectedHandlersToGroupEvent,
          OutboundHandlerGroupPlaceOnTopEvent, HandlerEdittedEvent, AddHandlerToGroupEvent,
          SubscriptionDeleteEvent, SubscriptionPlaceOnTopEvent, SubscriptionUpdatedEvent> {
 public:
  explicit OutboundBloc(OutboundBlocDeps deps);
  ~OutboundBloc() override;
  void Close() override;

  // Rows are 50 high: a drag marks this many rows per started 50 units.
  static constexpr double kRowHeight = 50;
  static constexpr size_t kTestBatch = 100;

  // One node's latency (by the ping mode) and then its speed, as the home cards test a node:
  // both results are stored with their test times and the node's shown row follows.
  runtime::Task<NodeTestResult> testHandler(OutboundHandler node);

 private:
  runtime::Task<void> onInitial(InitialEvent, Emitter emit);
  runtime::Task<void> reloadAndEmit(Emitter emit);
  runtime::Task<quarl::Result<std::vector<OutboundHandler>>> getHandlers();
  void onSubs(std::vector<outbound_repo::MySubscription> subs);
  runtime::Task<void> regroupFromSubs();
  // Coroutines started beside a handler are members, never capturing lambdas: a lambda's captures
  // die with the lambda while its coroutine still runs.
  runtime::Task<void> tellAdded();
  runtime::Task<void> tellRemoved();
  // Queued as below; ends once written (or failed).
  runtime::Task<void> store(int64_t id, outbound_repo::HandlerUpdate update);
  // Test results to store: those given in one turn of the loop are written in one transaction at
  // the end of it, and each one's `after` runs once that has ended (written or not).
  void queueWrite(int64_t id, outbound_repo::HandlerUpdate update, std::function<void()> after);
  struct QueuedWrite {
    int64_t id;
    outbound_repo::HandlerUpdate update;
    std::function<void()> after;
  };
  runtime::Task<void> writeQueued(std::vector<QueuedWrite> writes);
  void onGroups(std::vector<database::OutboundHandlerGroup> groups);
  void onHandlerBeingUsed(const kivo::grpcservice::HandlerBeingUsed& report);
  std::vector<NodeGroup> buildGroups(const std::vector<database::OutboundHandlerGroup>& groups,
                                     const std::vector<outbound_repo::MySubscription>& subs) const;
  runtime::Task<void> selectGroup(std::optional<NodeGroup> group, Emitter emit);
  runtime::Task<void> statusTest(StatusTestEvent e, Emitter emit);
  // Counts a status or speed result of node `id`.
  void noteResult(int64_t id);
  uint64_t resultCountOf(int64_t id) const;
  runtime::Task<void> testOne(OutboundHandler node, pref_helper::PingMode mode,
                              std::shared_ptr<size_t> left,
                              std::shared_ptr<runtime::Completion<bool>> batch_done);
  runtime::Task<void> speedTest(SpeedTestEvent e, Emitter emit);
  // One speed answer: shown, written, told to a running core. An error for an answer that names
  // no node.
  runtime::Task<quarl::Error> applySpeed(kivo::api::SpeedTestResponse answer);
  // The country test of `rows`; an error only when it could not start.
  runtime::Task<quarl::Error> updateCountry(std::vector<OutboundHandler> rows);
  // `results` is the node's count of status and speed results when its country test began.
  runtime::Task<void> countryOne(OutboundHandler node, uint64_t results,
                                 std::shared_ptr<size_t> left,
                                 std::shared_ptr<runtime::Completion<bool>> batch_done);
  runtime::Task<void> countryOfUnknown();
  runtime::Task<void> switchHandler(SwitchHandlerEvent e, Emitter emit);
  runtime::Task<void> addHandlers(AddHandlersEvent e, Emitter emit);
  // Applies `change` to the first shown row with `id` and emits the sorted copy; the changes of
  // one turn of the loop are applied together, in their order, as one state. Every result goes
  // through here and writes its row right after, so the rows show the results in the order the
  // database stores them. With `always`, the copy is emitted even when no shown row has the id.
  void applyToRow(int64_t id, std::function<void(OutboundHandler&)> change, bool always = false);
  void flushRows();
  // Appends `node` to the shown rows as they are filtered and sorted now, until the next reload.
  void appendShown(OutboundHandler node);
  bool isShownGroup(const std::string& name) const;
  void autoTest(const std::vector<OutboundHandler>& rows);
  void publish(OutboundState next);
  // Reports a failure that ends a handler (the application's error reporting).
  void report(const std::string& what, const quarl::Error& error);

  // While rows are read from the database, the results applied meanwhile are kept, and applied
  // to the rows read too: the read may have come before their writes, and the rows it gives
  // would otherwise replace the shown results with older ones.
  class Reading {
   public:
    explicit Reading(OutboundBloc& bloc);
    ~Reading();
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    void Apply(std::vector<OutboundHandler>& rows) const;

   private:
    OutboundBloc& bloc_;
    std::weak_ptr<bool> alive_;
    uint64_t from_;
  };

  OutboundBlocDeps d_;
  std::set<int64_t> usableTestingIds_;
  std::set<int64_t> speedTestingIds_;
  std::vector<outbound_repo::MySubscription> subs_;
  std::optional<database::WatchHandle> groupsWatch_;
  std::optional<database::WatchHandle> subsWatch_;
  sigc::connection inUse_;
  bool listening_ = false;
  std::vector<std::pair<int64_t, std::function<void(OutboundHandler&)>>> pendingRows_;
  bool flushPosted_ = false;
  bool flushAlways_ = false;
  std::vector<QueuedWrite> queuedWrites_;
  bool writesPosted_ = false;
  uint64_t rowChanges_ = 0;
  int readers_ = 0;
  std::vector<std::tuple<uint64_t, int64_t, std::function<void(OutboundHandler&)>>> journal_;
  // Per node, how many status and speed results it was given: a country test that fails says
  // nothing of a status the node was given while it ran.
  std::unordered_map<int64_t, uint64_t> results_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane::outbounds_bloc
