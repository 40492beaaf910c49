#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kivo/proxy/wireguard/wireguard.pb.h"
#include "ui/utils/log.h"

namespace corvane::outbounds_bloc {
namespace {

using pref_helper::PingMode;
using pref_helper::ProxySelectorManualNodeSelectionMode;
using pref_helper::ProxySelectorMode;
template <class T>
using Task = runtime::Task<T>;

constexpr int64_t kUntestedPing = 1000000;

std::optional<int64_t> ParseId(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool PlaceOnTop(const NodeGroup& g) {
  return std::visit(
      [](const auto& v) -> bool {
        if constexpr (requires { v.placeOnTop; }) {
          return v.placeOnTop;
        } else {
          return false;
        }
      },
      g);
}

std::optional<int64_t> SubIdOf(const NodeGroup& g) {
  if (auto* s = std::get_if<outbound_repo::MySubscription>(&g)) return s->id;
  if (auto* s = std::get_if<database::Subscription>(&g)) return s->id;
  return std::nullopt;
}

std::vector<OutboundHandler> FilterByCountry(std::vector<OutboundHandler> rows,
                                             const std::optional<std::string>& code) {
  if (!code) return rows;
  std::erase_if(rows, [&](const OutboundHandler& h) { return h.countryCode != *code; });
  return rows;
}

}  // namespace

std::string groupNametoLocalizedName(const std::string& name) {
  if (name == "default") return "Default";
  if (name == "free") return "Free";
  if (name == "all") return "All";
  return name;
}

std::string NodeGroupName(const NodeGroup& group) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (requires { v.name; }) {
          return v.name;
        } else {
          return "all";
        }
      },
      group);
}

OutboundState OutboundState::copyWith(Changes c) const {
  // Field by field: a copy of the whole state first would copy every row of a list that is being
  // replaced.
  OutboundState n;
  n.selected = c.selected ? c.selected() : selected;
  n.gs = c.gs ? std::move(*c.gs) : gs;
  n.handlers = c.handlers ? std::move(*c.handlers) : handlers;
  n.using4 = c.using4 ? *c.using4 : using4;
  n.testingArea = c.testingArea ? *c.testingArea : testingArea;
  n.sortCol = c.sortCol ? c.sortCol() : sortCol;
  n.countryFilter = c.countryFilter ? c.countryFilter() : countryFilter;
  n.multiSelect = c.multiSelect ? *c.multiSelect : multiSelect;
  n.smallScreenPreference = c.smallScreenPreference ? *c.smallScreenPreference
                                                    : smallScreenPreference;
  n.viewMode = c.viewMode ? *c.viewMode : viewMode;
  return n;
}

std::vector<OutboundHandler> sortHandlers(std::vector<OutboundHandler> rows,
                                          const std::optional<SortCol>& sort, int64_t moveToFront) {
  if (!sort) {
    if (moveToFront != 0) {
      auto it = std::find_if(rows.begin(), rows.end(),
                             [&](const OutboundHandler& h) { return h.id == moveToFront; });
      if (it != rows.end()) std::rotate(rows.begin(), it, it + 1);
    }
    return rows;
  }
  const int order = sort->second;
  auto by = [&](auto key) {
    // Equal keys keep their order, which is what the stable columns promise and allowed for the
    // others.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const OutboundHandler& a, const OutboundHandler& b) {
                       auto ka = key(a);
                       auto kb = key(b);
                       return order > 0 ? ka < kb : kb < ka;
                     });
  };
  switch (sort->first) {
    case Col::countryIcon:
      by([](const OutboundHandler& h) { return h.countryCode; });
      break;
    case Col::remark:
    case Col::remarkProtocol:
      by([](const OutboundHandler& h) { return h.name(); });
      break;
    case Col::protocol:
      by([](const OutboundHandler& h) { return h.displayProtocol().value_or(""); });
      break;
    case Col::usable:
      by([](const OutboundHandler& h) { return h.ok < 1 ? h.ok : int64_t{1}; });
      break;
    case Col::speed:
      by([](const OutboundHandler& h) { return h.ok >= 1 ? h.speed : -1.0; });
      break;
    case Col::ping:
      by([](const OutboundHandler& h) { return h.ping > 0 ? h.ping : kUntestedPing; });
      break;
    case Col::active:
      by([](const OutboundHandler& h) { return h.selected ? 1 : -1; });
      break;
    case Col::select:
    case Col::address:
      break;
  }
  return rows;
}

std::optional<RttTarget> RttTargetOf(const OutboundHandler& node) {
  const kivo::outbound::OutboundHandlerConfig* out = nullptr;
  if (node.config.has_outbound()) {
    out = &node.config.outbound();
  } else if (node.config.has_chain() && node.config.chain().handlers_size() > 0) {
    out = &node.config.chain().handlers(0);
  }
  if (!out) return std::nullopt;
  RttTarget t{out->address(), out->port()};
  if (node.displayProtocol().value_or("") == "WireGuard") {
    kivo::proxy::wireguard::DeviceConfig wg;
    if (!out->protocol().UnpackTo(&wg) || wg.peers_size() == 0) return std::nullopt;
    const std::string& endpoint = wg.peers(0).endpoint();
    // The host as the row shows it: an IPv6 endpoint's inside its brackets.
    t.address = node.address();
    auto last = endpoint.rfind(':');
    auto port = last == std::string::npos ? std::nullopt : ParseId(endpoint.substr(last + 1));
    t.port = port && *port > 0 && *port < 65536 ? static_cast<uint32_t>(*port) : 0;
  } else if (t.port == 0 && out->ports_size() > 0) {
    t.port = out->ports(0).from();
  }
  if (t.address.empty() || t.port == 0) return std::nullopt;
  return t;
}

double SpeedMbps(int64_t down) { return static_cast<double>(down) * 8 / 1048576; }

int64_t SpeedTestBytes(int64_t stored) {
  if (stored < pref_helper::PrefHelperExtension::kMinSpeedTestBytes) return 100000;
  return std::min(stored, pref_helper::PrefHelperExtension::kMaxSpeedTestBytes);
}

OutboundBloc::OutboundBloc(OutboundBlocDeps deps)
    : Bloc(deps.loop, OutboundState{}), d_(std::move(deps)) {
  OutboundState initial;
  initial.sortCol = d_.prefs.sortCol();
  initial.smallScreenPreference = d_.prefs.outboundTableSmallScreenPreference();
  initial.viewMode = d_.prefs.outboundViewMode();
  publish(std::move(initial));

  On<InitialEvent>([this](InitialEvent e, Emitter emit) { return onInitial(e, emit); });
  On<outbound::SyncEvent>(
      [this](outbound::SyncEvent, Emitter emit) { return reloadAndEmit(emit); });
  On<SelectedGroupChangeEvent>(
      [this](SelectedGroupChangeEvent e, Emitter emit) { return selectGroup(e.group, emit); });
  On<SelectGroupContainingHandlerEvent>(
      [this](SelectGroupContainingHandlerEvent e, Emitter emit) -> Task<void> {
        std::optional<NodeGroup> found;
        auto row = co_await d_.repo.getHandlerById(e.id);
        if (!row) co_return report("getHandlerById", row.error());
        if (*row) {
          const auto gs = State().gs;
          if ((*row)->subId) {
            for (const auto& g : gs) {
              if (std::holds_alternative<outbound_repo::MySubscription>(g) &&
                  SubIdOf(g) == (*row)->subId) {
                found = g;
                break;
              }
            }
          }
          if (!found) {
            auto names = co_await d_.repo.getGroupNamesForHandler(e.id);
            if (!names) co_return report("getGroupNamesForHandler", names.error());
            for (const auto& g : State().gs) {
              auto* sg = std::get_if<database::OutboundHandlerGroup>(&g);
              if (sg && std::find(names->begin(), names->end(), sg->name) != names->end()) {
                found = g;
                break;
              }
            }
          }
        }
        if (!found) found = outbound_repo::AllGroup{};
        // The task is made before it is awaited: g++ 12 destroys the by-value arguments of a call
        // inside a co_await expression twice.
        auto select = selectGroup(std::move(found), emit);
        co_await std::move(select);
      });
  On<OutboundModeSwitchEvent>([this](OutboundModeSwitchEvent, Emitter emit) -> Task<void> {
    emit(State().copyWith({.using4 = 0}));
    co_return;
  });
  On<SortHandlersEvent>([this](SortHandlersEvent e, Emitter emit) -> Task<void> {
    d_.prefs.setSortCol(e.sort);
    auto sort = e.sort;
    auto rows = sortHandlers(State().handlers, sort, 0);
    emit(State().copyWith({.handlers = std::move(rows), .sortCol = [sort] { return sort; }}));
    co_return;
  });
  On<FilterCountryEvent>([this](FilterCountryEvent e, Emitter emit) -> Task<void> {
    auto code = e.code;
    emit(State().copyWith({.countryFilter = [code] { return code; }}));
    co_await reloadAndEmit(emit);
  });
  On<ToggleViewModeEvent>([this](ToggleViewModeEvent, Emitter emit) -> Task<void> {
    using outbound::OutboundViewMode;
    auto next = State().viewMode == OutboundViewMode::list ? OutboundViewMode::grid
                                                           : OutboundViewMode::list;
    emit(State().copyWith({.viewMode = next}));
    d_.prefs.setOutboundViewMode(next);
    co_return;
  });
  On<SmallScreenPreferenceEvent>([this](SmallScreenPreferenceEvent e, Emitter emit) -> Task<void> {
    auto p = State().smallScreenPreference;
    if (e.showProtocol) p.showProtocol = *e.showProtocol;
    if (e.showOk) p.showOk = *e.showOk;
    if (e.showLatency) p.showLatency = *e.showLatency;
    if (e.showSpeed) p.showSpeed = *e.showSpeed;
    if (e.showActive) p.showActive = *e.showActive;
    emit(State().copyWith({.smallScreenPreference = p}));
    if (e.showProtocol) d_.prefs.setSmScreenShowProtocol(*e.showProtocol);
    if (e.showOk) d_.prefs.setSmScreenShowOk(*e.showOk);
    if (e.showLatency) d_.prefs.setSmScreenShowLatency(*e.showLatency);
    if (e.showSpeed) d_.prefs.setSmScreenShowSpeed(*e.showSpeed);
    if (e.showActive) d_.prefs.setSmScreenShowActive(*e.showActive);
    co_return;
  });
  On<MultiSelectEvent>([this](MultiSelectEvent e, Emitter emit) -> Task<void> {
    auto rows = State().handlers;
    if (e.on) {
      for (auto& h : rows) h.selectedInMultipleSelect = false;
    }
    emit(State().copyWith({.handlers = std::move(rows), .multiSelect = e.on}));
    co_return;
  });
  On<MultiSelectToggleEvent>([this](MultiSelectToggleEvent e, Emitter emit) -> Task<void> {
    auto rows = State().handlers;
    for (auto& h : rows) {
      if (h.id == e.id) {
        h.selectedInMultipleSelect = !h.selectedInMultipleSelect;
        emit(State().copyWith({.handlers = std::move(rows)}));
        co_return;
      }
    }
  });
  On<MultiSelectSelectAllEvent>([this](MultiSelectSelectAllEvent, Emitter emit) -> Task<void> {
    auto rows = State().handlers;
    for (auto& h : rows) h.selectedInMultipleSelect = true;
    emit(State().copyWith({.handlers = std::move(rows)}));
    co_return;
  });
  On<MultiSelectVerticalDragUpdateEvent>(
      [this](MultiSelectVerticalDragUpdateEvent e, Emitter emit) -> Task<void> {
        auto rows = State().handlers;
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const OutboundHandler& h) { return h.id == e.id; });
        if (it == rows.end()) co_return;
        const double count = e.dy <= 0 ? 0 : std::ceil(e.dy / kRowHeight);
        for (int64_t i = 0; i < static_cast<int64_t>(count) && it != rows.end(); ++i, ++it) {
          it->selectedInMultipleSelect = true;
        }
        emit(State().copyWith({.handlers = std::move(rows)}));
      },
      runtime::Transformer::Throttle(std::chrono::milliseconds(100)));
  On<StatusTestEvent>(
      [this](StatusTestEvent e, Emitter emit) { return statusTest(std::move(e), emit); });
  On<SpeedTestEvent>(
      [this](SpeedTestEvent e, Emitter emit) { return speedTest(std::move(e), emit); });
  On<PopulateCountryEvent>([this](PopulateCountryEvent, Emitter emit) -> Task<void> {
    emit(State().copyWith({.testingArea = true}));
    if (auto err = co_await updateCountry(State().handlers)) {
      std::fprintf(stderr, "populateCountry error: %s\n", err.Message().c_str());
      if (d_.snack) d_.snack("Failed to update areas");
    }
    emit(State().copyWith({.testingArea = false}));
  });
  On<HandlersDeleteEvent>([this](HandlersDeleteEvent e, Emitter emit) -> Task<void> {
    auto removed = co_await d_.repo.removeHandlersByIds(e.ids);
    if (!removed) co_return report("removeHandlersByIds", removed.error());
    co_await reloadAndEmit(emit);
    auto told = co_await d_.core.handlersRemoved();
    if (told) report("handlersRemoved", told);
  });
  On<DeleteUnusableEvent>([this](DeleteUnusableEvent, Emitter emit) -> Task<void> {
    std::vector<int64_t> ids;
    for (const auto& h : State().handlers) {
      if (h.ok != 1) ids.push_back(h.id);
    }
    if (ids.empty()) co_return;
    auto removed = co_await d_.repo.removeHandlersByIds(ids);
    if (!removed) co_return report("removeHandlersByIds", removed.error());
    co_await reloadAndEmit(emit);
    auto told = co_await d_.core.handlersRemoved();
    if (told) report("handlersRemoved", told);
  });
  On<SwitchHandlerEvent>(
      [this](SwitchHandlerEvent e, Emitter emit) { return switchHandler(std::move(e), emit); });
  On<ManuualSingleSelectionEvent>([this](ManuualSingleSelectionEvent, Emitter emit) -> Task<void> {
    outbound_repo::HandlerFilter filter;
    filter.selected = true;
    auto selected = co_await d_.repo.getHandlers(filter);
    if (!selected) co_return report("getHandlers", selected.error());
    if (selected->size() <= 1) co_return;
    std::sort(selected->begin(), selected->end(),
              [](const OutboundHandler& a, const OutboundHandler& b) { return a.id < b.id; });
    std::vector<std::pair<int64_t, database::OutboundHandlersCompanion>> changes;
    for (size_t i = 1; i < selected->size(); ++i) {
      database::OutboundHandlersCompanion c;
      c.selected = false;
      changes.emplace_back((*selected)[i].id, std::move(c));
    }
    auto written = co_await d_.repo.updateHandlersTx(std::move(changes));
    if (!written) co_return report("updateHandlersTx", written.error());
    co_await reloadAndEmit(emit);
    if (auto err = co_await d_.core.handlerSelectedChange())
      co_return report("handlerSelectedChange", err);
    if (auto err = co_await d_.core.selectorBalancingStrategyChange(
            std::string(pref_helper::kProxySelectorTag), kivo::router::SelectorConfig::RANDOM)) {
      report("selectorBalancingStrategyChange", err);
    }
  });
  On<HandlerUpdatedEvent>([this](HandlerUpdatedEvent e, Emitter emit) -> Task<void> {
    const Reading reading(*this);
    auto row = co_await d_.repo.getHandlerById(e.id);
    if (!row) co_return report("getHandlerById", row.error());
    if (!*row) co_return;
    std::vector<OutboundHandler> read(1, **row);
    reading.Apply(read);
    auto rows = State().handlers;
    for (auto& h : rows) {
      if (h.id == e.id) {
        h = std::move(read.front());
        emit(State().copyWith({.handlers = sortHandlers(std::move(rows), State().sortCol)}));
        co_return;
      }
    }
  });
  On<AddHandlerEvent>([this](AddHandlerEvent e, Emitter) -> Task<void> {
    std::vector<kivo::outbound::HandlerConfig> one(1, std::move(e.config));
    auto inserted = co_await d_.repo.insertHandlersWithGroup(std::move(one), "default");
    if (!inserted) co_return report("insertHandlersWithGroup", inserted.error());
    if (inserted->empty()) co_return;
    appendShown(inserted->front());
    Start(tellAdded(), "handlerAdded");
    autoTest(*inserted);
    if (auto err = co_await updateCountry(*inserted)) report("updateCountry", err);
  });
  On<HandlersCopyEvent>([this](HandlersCopyEvent e, Emitter) -> Task<void> {
    std::vector<kivo::outbound::HandlerConfig> one(1, e.node.config);
    auto inserted = co_await d_.repo.insertHandlersWithGroup(std::move(one), "default");
    if (!inserted) co_return report("insertHandlersWithGroup", inserted.error());
    if (inserted->empty()) co_return;
    const auto& sel = State().selected;
    if (!sel || std::holds_alternative<outbound_repo::AllGroup>(*sel) ||
        (std::holds_alternative<database::OutboundHandlerGroup>(*sel) &&
         std::get<database::OutboundHandlerGroup>(*sel).name == "default")) {
      appendShown(inserted->front());
    }
    if (d_.snack) d_.snack("Copy succeeded. The node has been added to the Default group");
  });
  On<AddGroupEvent>([this](AddGroupEvent e, Emitter) -> Task<void> {
    auto added = co_await d_.repo.addHandlerGroup(e.name);
    if (!added) report("addHandlerGroup", added.error());
  });
  On<DeleteGroupEvent>([this](DeleteGroupEvent e, Emitter emit) -> Task<void> {
    // Noted before the deletion: the group stream may drop the selection first.
    const bool shown = isShownGroup(e.group.name);
    auto removed = co_await d_.repo.removeHandlerGroup(e.group.name);
    if (!removed) co_return report("removeHandlerGroup", removed.error());
    if (!shown) co_return;
    emit(State().copyWith({.selected = [] { return std::optional<NodeGroup>(); }}));
    d_.prefs.setNodeGroup(std::nullopt);
    co_await reloadAndEmit(emit);
  });
  On<DeleteGroupAndNodesEvent>([this](DeleteGroupAndNodesEvent e, Emitter emit) -> Task<void> {
    const std::string name = NodeGroupName(e.group);
    auto nodes = co_await d_.repo.getHandlersByNodeGroup(e.group);
    if (!nodes) co_return report("getHandlersByNodeGroup", nodes.error());
    const bool shown = isShownGroup(name);
    auto removed = co_await d_.repo.removeHandlerGroup(name);
    if (!removed) co_return report("removeHandlerGroup", removed.error());
    if (shown) {
      emit(State().copyWith({.selected = [] { return std::optional<NodeGroup>(); }}));
      d_.prefs.setNodeGroup(std::nullopt);
    }
    if (!nodes->empty()) {
      std::vector<int64_t> ids;
      for (const auto& h : *nodes) ids.push_back(h.id);
      auto gone = co_await d_.repo.removeHandlersByIds(ids);
      if (!gone) co_return report("removeHandlersByIds", gone.error());
      if (auto err = co_await d_.core.handlersRemoved()) report("handlersRemoved", err);
    }
    co_await reloadAndEmit(emit);
  });
  On<AddSelectedHandlersToGroupEvent>(
      [this](AddSelectedHandlersToGroupEvent e, Emitter) -> Task<void> {
        std::vector<int64_t> ids;
        for (const auto& h : State().handlers) {
          if (h.selectedInMultipleSelect) ids.push_back(h.id);
        }
        if (ids.empty()) co_return;
        auto added = co_await d_.repo.addHandlerToGroup(e.group, ids);
        if (!added) report("addHandlerToGroup", added.error());
      });
  On<OutboundHandlerGroupPlaceOnTopEvent>([this](OutboundHandlerGroupPlaceOnTopEvent e,
                                                 Emitter) -> Task<void> {
    auto updated = co_await d_.repo.updateOutboundHandlerGroup(e.group.name, !e.group.placeOnTop);
    if (!updated) report("updateOutboundHandlerGroup", updated.error());
  });
  On<HandlerEdittedEvent>([this](HandlerEdittedEvent e, Emitter) -> Task<void> {
    auto written = co_await d_.repo.replaceHandler(e.node);
    if (!written) co_return report("replaceHandler", written.error());
    auto rows = State().handlers;
    for (auto& h : rows) {
      if (h.id == e.node.id) {
        h = e.node;
        publish(State().copyWith({.handlers = sortHandlers(std::move(rows), State().sortCol)}));
        break;
      }
    }
    Start(tellRemoved(), "handlersRemoved");
    std::vector<OutboundHandler> one(1, e.node);
    if (auto err = co_await updateCountry(std::move(one))) report("updateCountry", err);
  });
  On<AddHandlerToGroupEvent>([this](AddHandlerToGroupEvent e, Emitter) -> Task<void> {
    std::vector<int64_t> ids(1, e.node.id);
    auto added = co_await d_.repo.addHandlerToGroup(e.group, std::move(ids));
    if (!added) report("addHandlerToGroup", added.error());
  });
  On<SubscriptionDeleteEvent>([this](SubscriptionDeleteEvent e, Emitter emit) -> Task<void> {
    const bool shown = isShownGroup(e.subscription.name);
    auto removed = co_await d_.repo.removeSubscription(e.subscription.id);
    if (!removed) {
      std::fprintf(stderr, "removeSubscription: %s\n", removed.error().Message().c_str());
      co_return;
    }
    if (shown) {
      d_.prefs.setNodeGroup(std::nullopt);
      emit(State().copyWith({.selected = [] { return std::optional<NodeGroup>(); }}));
    }
    Start(tellAdded(), "handlerAdded");
    co_await reloadAndEmit(emit);
  });
  On<SubscriptionPlaceOnTopEvent>([this](SubscriptionPlaceOnTopEvent e, Emitter) -> Task<void> {
    outbound_repo::SubscriptionUpdate u;
    u.placeOnTop = !e.subscription.placeOnTop;
    auto updated = co_await d_.repo.updateSubscription(e.subscription.id, u);
    if (!updated) report("updateSubscription", updated.error());
  });
  On<SubscriptionUpdatedEvent>([this](SubscriptionUpdatedEvent, Emitter emit) -> Task<void> {
    co_await reloadAndEmit(emit);
    if (d_.prefs.autoTestNodes()) {
      outbound_repo::HandlerFilter all;
      auto rows = co_await d_.repo.getHandlers(all);
      if (!rows) co_return report("getHandlers", rows.error());
      std::erase_if(*rows, [](const OutboundHandler& h) { return !h.subId; });
      autoTest(*rows);
    }
    outbound_repo::HandlerFilter all;
    auto rows = co_await d_.repo.getHandlers(all);
    if (!rows) co_return report("getHandlers", rows.error());
    std::erase_if(*rows, [](const OutboundHandler& h) { return !h.countryCode.empty(); });
    if (rows->empty()) co_return;
    if (auto err = co_await updateCountry(std::move(*rows))) report("updateCountry", err);
  });
  On<AddHandlersEvent>(
      [this](AddHandlersEvent e, Emitter emit) { return addHandlers(std::move(e), emit); });
}

OutboundBloc::~OutboundBloc() { inUse_.disconnect(); }

void OutboundBloc::Close() {
  inUse_.disconnect();
  groupsWatch_.reset();
  subsWatch_.reset();
  Bloc::Close();
}

void OutboundBloc::publish(OutboundState next) { Emit(std::move(next)); }

void OutboundBloc::report(const std::string& what, const quarl::Error& error) {
  runtime::ReportEscape(runtime::EscapeSource::kTask, "OutboundBloc",
                        std::make_exception_ptr(std::runtime_error(what + ": " + error.Message())));
}

OutboundBloc::Reading::Reading(OutboundBloc& bloc)
    : bloc_(bloc), alive_(bloc.alive_), from_(bloc.rowChanges_) {
  ++bloc_.readers_;
}

OutboundBloc::Reading::~Reading() {
  // A read ended with the bloc (its coroutine dropped at the next resumption) finds it gone.
  if (alive_.expired()) return;
  if (--bloc_.readers_ == 0) bloc_.journal_.clear();
}

void OutboundBloc::Reading::Apply(std::vector<OutboundHandler>& rows) const {
  for (const auto& [seq, id, change] : bloc_.journal_) {
    if (seq <= from_) continue;
    auto it = std::find_if(rows.begin(), rows.end(),
                           [id = id](const OutboundHandler& h) { return h.id == id; });
    if (it != rows.end()) change(*it);
  }
}

Task<quarl::Result<std::vector<OutboundHandler>>> OutboundBloc::getHandlers() {
  const auto selected = State().selected;
  quarl::Result<std::vector<OutboundHandler>> rows;
  const Reading reading(*this);
  if (selected && std::holds_alternative<database::OutboundHandlerGroup>(*selected)) {
    rows = co_await d_.repo.getHandlersByGroup(
        std::get<database::OutboundHandlerGroup>(*selected).name);
  } else if (auto sub = selected ? SubIdOf(*selected) : std::nullopt) {
    outbound_repo::HandlerFilter filter;
    filter.subId = *sub;
    rows = co_await d_.repo.getHandlers(filter);
  } else {
    outbound_repo::HandlerFilter all;
    rows = co_await d_.repo.getHandlers(all);
  }
  if (!rows) co_return rows;
  for (auto& h : *rows) {
    if (speedTestingIds_.count(h.id)) h.speedTesting = true;
    if (usableTestingIds_.count(h.id)) h.usableTesting = true;
  }
  reading.Apply(*rows);
  co_return FilterByCountry(std::move(*rows), State().countryFilter);
}

Task<void> OutboundBloc::reloadAndEmit(Emitter emit) {
  auto rows = co_await getHandlers();
  if (!rows) co_return report("getHandlers", rows.error());
  const bool front = d_.prefs.proxySelectorMode() == ProxySelectorMode::auto_;
  emit(State().copyWith(
      {.handlers = sortHandlers(std::move(*rows), State().sortCol, front ? State().using4 : 0)}));
}

Task<void> OutboundBloc::onInitial(InitialEvent, Emitter emit) {
  outbound_repo::HandlerFilter all;
  auto rows = co_await d_.repo.getHandlers(all);
  if (!rows) co_return report("getHandlers", rows.error());
  emit(State().copyWith({.handlers = sortHandlers(std::move(*rows), State().sortCol)}));
  if (!listening_) {
    listening_ = true;
    inUse_ = d_.core.listenHandlerBeingUsed(
        [this](const kivo::grpcservice::HandlerBeingUsed& r) { onHandlerBeingUsed(r); });
  }
  // A watch hears only the database it was made on, and this load may follow a replacement (the
  // opened file taking over from the stand-in of start-up, a restore): the two watches are made
  // anew over the current one, never beside the old ones.
  subsWatch_.reset();
  groupsWatch_.reset();
  auto on_subs = [this](quarl::Result<std::vector<outbound_repo::MySubscription>> subs) {
    if (!subs) return report("getStreamOfSubs", subs.error());
    onSubs(std::move(*subs));
  };
  subsWatch_.emplace(d_.repo.getStreamOfSubs(std::nullopt, on_subs));
  auto on_groups = [this](quarl::Result<std::vector<database::OutboundHandlerGroup>> groups) {
    if (!groups) return report("getStreamOfGroups", groups.error());
    onGroups(std::move(*groups));
  };
  groupsWatch_.emplace(d_.repo.getStreamOfGroups(on_groups));
}

std::vector<NodeGroup> OutboundBloc::buildGroups(
    const std::vector<database::OutboundHandlerGroup>& groups,
    const std::vector<outbound_repo::MySubscription>& subs) const {
  std::vector<NodeGroup> gs(groups.begin(), groups.end());
  gs.insert(gs.end(), subs.begin(), subs.end());
  std::stable_sort(gs.begin(), gs.end(), [](const NodeGroup& a, const NodeGroup& b) {
    return PlaceOnTop(a) && !PlaceOnTop(b);
  });
  return gs;
}

void OutboundBloc::onSubs(std::vector<outbound_repo::MySubscription> subs) {
  subs_ = std::move(subs);
  Start(regroupFromSubs(), "node groups");
}

Task<void> OutboundBloc::regroupFromSubs() {
  auto groups = co_await d_.repo.getGroups();
  if (!groups) co_return report("getGroups", groups.error());
  auto gs = buildGroups(*groups, subs_);
  std::optional<NodeGroup> restored;
  if (!State().selected) {
    if (auto name = d_.prefs.nodeGroup()) {
      for (const auto& g : gs) {
        if (NodeGroupName(g) == *name) {
          restored = g;
          break;
        }
      }
    }
  }
  if (!restored) {
    publish(State().copyWith({.gs = std::move(gs)}));
    co_return;
  }
  publish(State().copyWith({.selected = [restored] { return restored; }, .gs = std::move(gs)}));
  auto rows = co_await getHandlers();
  if (!rows) co_return report("getHandlers", rows.error());
  publish(State().copyWith({.handlers = sortHandlers(std::move(*rows), State().sortCol)}));
}

void OutboundBloc::onGroups(std::vector<database::OutboundHandlerGroup> groups) {
  auto gs = buildGroups(groups, subs_);
  std::optional<NodeGroup> selected;
  if (const auto& cur = State().selected) {
    for (const auto& g : gs) {
      if (auto* s = std::get_if<outbound_repo::MySubscription>(&*cur)) {
        auto* n = std::get_if<outbound_repo::MySubscription>(&g);
        if (n && n->id == s->id) selected = g;
      } else if (auto* s = std::get_if<database::OutboundHandlerGroup>(&*cur)) {
        auto* n = std::get_if<database::OutboundHandlerGroup>(&g);
        if (n && n->name == s->name) selected = g;
      }
      if (selected) break;
    }
  }
  publish(State().copyWith({.selected = [selected] { return selected; }, .gs = std::move(gs)}));
}

void OutboundBloc::onHandlerBeingUsed(const kivo::grpcservice::HandlerBeingUsed& report) {
  if (d_.prefs.proxySelectorMode() == ProxySelectorMode::manual) return;
  if (report.selector() != pref_helper::kProxySelectorTag) return;
  if (report.tags_size() != 1) {
    if (State().using4 != 0) publish(State().copyWith({.using4 = 0}));
    return;
  }
  const std::string& tag = report.tags(0);
  const int64_t id = ParseId(tag.substr(0, tag.find('-'))).value_or(0);
  auto rows = State().handlers;
  bool moved = false;
  if (id != 0 && !State().sortCol) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const OutboundHandler& h) { return h.id == id; });
    if (it != rows.end() && it != rows.begin()) {
      std::rotate(rows.begin(), it, it + 1);
      moved = true;
    }
  }
  if (!moved && id == State().using4) return;
  publish(State().copyWith({.handlers = std::move(rows), .using4 = id}));
}

Task<void> OutboundBloc::selectGroup(std::optional<NodeGroup> group, Emitter emit) {
  emit(State().copyWith({.selected = [group] { return group; }}));
  d_.prefs.setNodeGroup(group ? std::optional<std::string>(NodeGroupName(*group)) : std::nullopt);
  co_await reloadAndEmit(emit);
}

void OutboundBloc::applyToRow(int64_t id, std::function<void(OutboundHandler&)> change,
                              bool always) {
  ++rowChanges_;
  if (readers_ > 0) journal_.emplace_back(rowChanges_, id, change);
  pendingRows_.emplace_back(id, std::move(change));
  if (always) flushAlways_ = true;
  if (flushPosted_) return;
  flushPosted_ = true;
  // Results that arrive together become one state: a test of 10,000 nodes would otherwise copy
  // and sort the whole list once per result.
  d_.loop.Post([alive = std::weak_ptr<bool>(alive_), this] {
    if (alive.lock()) flushRows();
  });
}

void OutboundBloc::flushRows() {
  flushPosted_ = false;
  auto changes = std::move(pendingRows_);
  pendingRows_.clear();
  // The changes by id, in the order given; each id's go to the first row with the id. Indexed by
  // the few changed ids, not by the 10,000 rows: a map of every row for each batch of results cost
  // more than the results.
  std::unordered_map<int64_t, std::vector<size_t>> byId;
  byId.reserve(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) byId[changes[i].first].push_back(i);
  const auto& shown = State().handlers;
  std::vector<std::pair<size_t, const std::vector<size_t>*>> hits;
  std::unordered_set<int64_t> found;  // later rows of a found id take none
  for (size_t row = 0; row < shown.size() && found.size() < byId.size(); ++row) {
    auto it = byId.find(shown[row].id);
    if (it == byId.end() || !found.insert(it->first).second) continue;
    hits.emplace_back(row, &it->second);
  }
  const bool always = std::exchange(flushAlways_, false);
  if (hits.empty() && !always) return;
  // In place: a copy of 10,000 rows for each batch of results cost more than the results.
  EmitEdited([&](OutboundState& s) {
    for (const auto& [row, indices] : hits) {
      for (size_t i : *indices) changes[i].second(s.handlers[row]);
    }
    s.handlers = sortHandlers(std::move(s.handlers), s.sortCol);
  });
}

Task<void> OutboundBloc::statusTest(StatusTestEvent e, Emitter emit) {
  std::vector<OutboundHandler> targets = e.rows ? std::move(*e.rows) : State().handlers;
  std::vector<int64_t> ids;
  ids.reserve(targets.size());
  for (const auto& t : targets) {
    ids.push_back(t.id);
    usableTestingIds_.insert(t.id);
  }
  // Marked by id: a scan of the targets for every row took seconds at 10,000 nodes.
  const std::unordered_set<int64_t> testing(ids.begin(), ids.end());
  auto rows = State().handlers;
  for (auto& h : rows) {
    if (testing.count(h.id)) h.usableTesting = true;
  }
  emit(State().copyWith({.handlers = std::move(rows)}));
  auto cleared = co_await d_.repo.updateHandlerFields(ids, 0, 0, std::nullopt);
  if (!cleared) co_return report("updateHandlerFields", cleared.error());
  const PingMode mode = d_.prefs.pingMode();
  for (size_t start = 0; start < targets.size(); start += kTestBatch) {
    const size_t end = std::min(targets.size(), start + kTestBatch);
    auto left = std::make_shared<size_t>(end - start);
    auto done = std::make_shared<runtime::Completion<bool>>(GetLoop());
    for (size_t i = start; i < end; ++i)
      Start(testOne(targets[i], mode, left, done), "status test");
    co_await done->Wait();
  }
}

void OutboundBloc::noteResult(int64_t id) { ++results_[id]; }

uint64_t OutboundBloc::resultCountOf(int64_t id) const {
  auto it = results_.find(id);
  return it == results_.end() ? 0 : it->second;
}

Task<void> OutboundBloc::testOne(OutboundHandler node, PingMode mode, std::shared_ptr<size_t> left,
                                 std::shared_ptr<runtime::Completion<bool>> batch_done) {
  quarl::Result<int64_t> latency = quarl::Err(quarl::errors::New("no address or port"));
  if (mode == PingMode::Real) {
    kivo::api::HandlerUsableRequest req;
    *req.mutable_handler() = node.toConfig();
    auto answer = co_await d_.api.handlerUsable(std::move(req));
    if (answer) {
      latency = answer->ping();
    } else {
      latency = quarl::Err(answer.error());
    }
  } else if (auto target = RttTargetOf(node)) {
    if (d_.core.connected()) {
      auto ms = co_await d_.core.rttTest(target->address, target->port);
      if (ms) {
        latency = static_cast<int64_t>(*ms);
      } else {
        latency = quarl::Err(ms.error());
      }
    } else {
      kivo::api::RttTestRequest req;
      req.set_addr(target->address);
      req.set_port(target->port);
      latency = co_await d_.api.rtt(std::move(req));
    }
  }
  usableTestingIds_.erase(node.id);
  if (latency) {
    const int64_t l = *latency;
    const bool usable = l >= 1;
    noteResult(node.id);
    applyToRow(node.id, [usable, l](OutboundHandler& h) {
      h.usableTesting = false;
      h.ok = usable ? 1 : -1;
      h.ping = l;
      if (!usable) h.speed = 0;
    });
    outbound_repo::HandlerUpdate u;
    u.ok = usable ? 1 : -1;
    u.ping = l;
    u.pingTestTime = d_.now();
    if (!usable) u.speed = 0.0;
    // The batch counts this test ended once its result is stored, as when it was written alone.
    queueWrite(node.id, std::move(u), [left, batch_done] {
      if (--*left == 0) batch_done->Complete(true);
    });
    co_return;
  } else {
    noteResult(node.id);
    applyToRow(node.id, [](OutboundHandler& h) {
      h.usableTesting = false;
      h.ok = 0;
      h.ping = 0;
      h.speed = 0;
    });
    outbound_repo::HandlerUpdate u;
    u.ok = 0;
    u.ping = 0;
    u.serverIp = "";
    u.speed = 0.0;
    report("statusTest error", latency.error());
    queueWrite(node.id, std::move(u), nullptr);
  }
  if (--*left == 0) batch_done->Complete(true);
}

Task<void> OutboundBloc::speedTest(SpeedTestEvent e, Emitter emit) {
  std::vector<OutboundHandler> targets;
  auto rows = State().handlers;
  if (!e.rows) {
    for (auto& h : rows) h.speedTesting = true;
    targets = rows;
  } else {
    targets = *e.rows;
    for (auto& h : rows) {
      for (const auto& t : targets) {
        if (t.id == h.id) h.speedTesting = true;
      }
    }
  }
  emit(State().copyWith({.handlers = std::move(rows)}));
  std::vector<int64_t> ids;
  for (const auto& t : targets) {
    ids.push_back(t.id);
    speedTestingIds_.insert(t.id);
  }
  auto cleared = co_await d_.repo.updateHandlerFields(ids, std::nullopt, std::nullopt, 0.0);
  if (!cleared) co_return report("updateHandlerFields", cleared.error());
  kivo::api::SpeedTestRequest request;
  for (const auto& t : targets) *request.add_handlers() = t.toConfig();
  request.set_size(static_cast<uint32_t>(SpeedTestBytes(d_.prefs.outboundSpeedTestBytes())));
  auto reader = co_await d_.api.speedTestStream(std::move(request));
  if (!reader) {
    // The marks go with the failed start; nothing was measured.
    for (int64_t id : ids) speedTestingIds_.erase(id);
    co_await reloadAndEmit(emit);
    co_return report("speedTest", reader.error());
  }
  quarl::Error failure;
  while (true) {
    auto next = co_await (*reader)->Next();
    if (!next) {
      failure = next.error();
      break;
    }
    if (!*next) break;
    if (auto err = co_await applySpeed(std::move(**next))) {
      failure = err;
      break;
    }
  }
  if (!failure) co_return;
  std::fprintf(stderr, "speedTest error: %s\n", failure.Message().c_str());
  for (int64_t id : ids) speedTestingIds_.erase(id);
  co_await reloadAndEmit(emit);
}

Task<quarl::Error> OutboundBloc::applySpeed(kivo::api::SpeedTestResponse answer) {
  auto id = ParseId(answer.tag());
  if (!id) co_return quarl::errors::New("speed answer for \"" + answer.tag() + "\", not a node id");
  const int64_t down = answer.down();
  const bool usable = down >= 1;
  const double mbps = SpeedMbps(down);
  speedTestingIds_.erase(*id);
  noteResult(*id);
  // Emitted even when no shown row has the id: a reload may have taken it away meanwhile.
  applyToRow(
      *id,
      [mbps, usable](OutboundHandler& h) {
        h.speedTesting = false;
        h.speed = mbps;
        h.ok = usable ? 1 : -1;
        if (!usable) h.ping = 0;
      },
      true);
  outbound_repo::HandlerUpdate u;
  if (!usable) u.ping = 0;
  u.speed = mbps;
  u.speedTestTime = d_.now();
  u.ok = usable ? 1 : -1;
  co_await store(*id, std::move(u));
  co_await d_.core.updateHandlerSpeed(answer.tag(), down);
  co_return quarl::Error();
}

Task<void> OutboundBloc::switchHandler(SwitchHandlerEvent e, Emitter emit) {
  quarl::Error failure;
  do {
    if (d_.prefs.proxySelectorManualMode() == ProxySelectorManualNodeSelectionMode::single &&
        e.select) {
      outbound_repo::HandlerFilter filter;
      filter.selected = true;
      auto selected = co_await d_.repo.getHandlers(filter);
      if (!selected) {
        failure = selected.error();
        break;
      }
      std::vector<std::pair<int64_t, database::OutboundHandlersCompanion>> changes;
      for (const auto& h : *selected) {
        database::OutboundHandlersCompanion c;
        c.selected = false;
        changes.emplace_back(h.id, std::move(c));
      }
      database::OutboundHandlersCompanion mine;
      mine.selected = true;
      changes.emplace_back(e.node.id, std::move(mine));
      auto written = co_await d_.repo.updateHandlersTx(std::move(changes));
      if (!written) {
        failure = written.error();
        break;
      }
    } else {
      outbound_repo::HandlerUpdate u;
      u.selected = e.select;
      auto written = co_await d_.repo.updateHandler(e.node.id, u);
      if (!written) {
        failure = written.error();
        break;
      }
    }
    co_await reloadAndEmit(emit);
    outbound_repo::HandlerFilter filter;
    filter.selected = true;
    auto left = co_await d_.repo.getHandlers(filter);
    if (!left) {
      failure = left.error();
      break;
    }
    if (left->empty() && d_.snack) d_.snack("No selected node");
    failure = co_await d_.core.handlerSelectedChange();
  } while (false);
  if (failure) {
    std::fprintf(stderr, "switchHandler error: %s\n", failure.Message().c_str());
    if (d_.snack) d_.snack(failure.Message());
  }
  if (e.done) e.done();
}

Task<void> OutboundBloc::addHandlers(AddHandlersEvent e, Emitter emit) {
  std::vector<OutboundHandler> fresh;
  if (!e.replace) {
    auto inserted = co_await d_.repo.insertHandlersWithGroup(e.configs, e.group);
    if (!inserted) co_return report("insertHandlersWithGroup", inserted.error());
    fresh = std::move(*inserted);
  } else {
    auto existing = co_await d_.repo.getHandlersByGroup(e.group);
    if (!existing) co_return report("getHandlersByGroup", existing.error());
    std::map<std::string, const OutboundHandler*> byTag;
    for (const auto& h : *existing) {
      if (!h.config.has_outbound() || h.config.outbound().tag().empty()) continue;
      byTag[h.config.outbound().tag()] = &h;
    }
    std::set<int64_t> kept;
    for (const auto& c : e.configs) {
      const std::string tag = c.has_outbound() ? c.outbound().tag() : c.chain().tag();
      auto it = byTag.find(tag);
      if (it == byTag.end() || !c.has_outbound()) {
        kivo::outbound::HandlerConfig copy;
        if (c.has_outbound()) {
          *copy.mutable_outbound() = c.outbound();
        } else {
          copy = c;
        }
        std::vector<kivo::outbound::HandlerConfig> one(1, std::move(copy));
        auto inserted = co_await d_.repo.insertHandlersWithGroup(std::move(one), e.group);
        if (!inserted) co_return report("insertHandlersWithGroup", inserted.error());
        fresh.insert(fresh.end(), inserted->begin(), inserted->end());
        continue;
      }
      const OutboundHandler& stored = *it->second;
      kivo::outbound::OutboundHandlerConfig out = c.outbound();
      out.set_enable_mux(stored.config.outbound().enable_mux());
      out.set_uot(stored.config.outbound().uot());
      out.set_domain_strategy(stored.config.outbound().domain_strategy());
      OutboundHandler rewritten = stored;
      rewritten.config = kivo::outbound::HandlerConfig();
      *rewritten.config.mutable_outbound() = std::move(out);
      rewritten.serverIp.clear();
      auto written = co_await d_.repo.replaceHandler(rewritten);
      if (!written) co_return report("replaceHandler", written.error());
      kept.insert(stored.id);
    }
    std::vector<int64_t> gone;
    for (const auto& h : *existing) {
      if (!kept.count(h.id)) gone.push_back(h.id);
    }
    if (!gone.empty()) {
      auto removed = co_await d_.repo.removeHandlersByIds(gone);
      if (!removed) co_return report("removeHandlersByIds", removed.error());
    }
  }
  co_await reloadAndEmit(emit);
  Start(tellAdded(), "handlerAdded");
  autoTest(fresh);
  co_await countryOfUnknown();
}

Task<void> OutboundBloc::countryOfUnknown() {
  outbound_repo::HandlerFilter filter;
  filter.ok = 0;
  auto rows = co_await d_.repo.getHandlers(filter);
  if (!rows) co_return report("getHandlers", rows.error());
  std::erase_if(*rows, [](const OutboundHandler& h) { return !h.countryCode.empty(); });
  if (rows->empty()) co_return;
  if (auto err = co_await updateCountry(std::move(*rows))) report("updateCountry", err);
}

Task<quarl::Error> OutboundBloc::updateCountry(std::vector<OutboundHandler> rows) {
  auto shown = State().handlers;
  std::vector<int64_t> ids;
  std::vector<uint64_t> counts;
  for (const auto& r : rows) {
    ids.push_back(r.id);
    counts.push_back(resultCountOf(r.id));
    usableTestingIds_.insert(r.id);
    for (auto& h : shown) {
      if (h.id == r.id) h.usableTesting = true;
    }
  }
  publish(State().copyWith({.handlers = std::move(shown)}));
  auto cleared = co_await d_.repo.updateHandlerFields(ids, 0, std::nullopt, std::nullopt);
  if (!cleared) co_return cleared.error();
  for (size_t start = 0; start < rows.size(); start += kTestBatch) {
    const size_t end = std::min(rows.size(), start + kTestBatch);
    auto left = std::make_shared<size_t>(end - start);
    auto done = std::make_shared<runtime::Completion<bool>>(GetLoop());
    for (size_t i = start; i < end; ++i)
      Start(countryOne(rows[i], counts[i], left, done), "country test");
    co_await done->Wait();
  }
  co_return quarl::Error();
}

Task<void> OutboundBloc::countryOne(OutboundHandler node, uint64_t results,
                                    std::shared_ptr<size_t> left,
                                    std::shared_ptr<runtime::Completion<bool>> batch_done) {
  kivo::api::HandlerCountryTestRequest req;
  *req.mutable_handler() = node.toConfig();
  auto answer = co_await d_.api.handlerCountryTest(std::move(req));
  usableTestingIds_.erase(node.id);
  outbound_repo::HandlerUpdate u;
  if (answer) {
    const std::string country = answer->country();
    applyToRow(node.id, [country](OutboundHandler& h) {
      h.usableTesting = false;
      h.ok = 1;
      h.countryCode = country;
    });
    u.ok = 1;
    u.country = country;
    u.serverIp = answer->ip();
    // Written before the batch counts this node as done.
    co_await store(node.id, std::move(u));
  } else {
    // A node given a status or speed result while this test ran keeps it: the exit page that
    // did not answer tells nothing of the node itself.
    const bool keep = resultCountOf(node.id) != results;
    applyToRow(node.id, [keep](OutboundHandler& h) {
      h.usableTesting = false;
      if (!keep) h.ok = 0;
    });
    if (!keep) u.ok = 0;
    u.serverIp = "";
    u.country = "";
    report("statusTest error", answer.error());
    queueWrite(node.id, std::move(u), nullptr);
  }
  if (--*left == 0) batch_done->Complete(true);
}

Task<void> OutboundBloc::tellRemoved() {
  if (auto err = co_await d_.core.handlersRemoved()) report("handlersRemoved", err);
}

Task<void> OutboundBloc::tellAdded() {
  if (auto err = co_await d_.core.handlerAdded()) report("handlerAdded", err);
}

void OutboundBloc::queueWrite(int64_t id, outbound_repo::HandlerUpdate update,
                              std::function<void()> after) {
  queuedWrites_.push_back(QueuedWrite{id, std::move(update), std::move(after)});
  if (writesPosted_) return;
  writesPosted_ = true;
  // A commit per result made the database, not the tests, set the pace of a long list. Every
  // test result goes this way, so the database takes them in the order the shown rows did.
  d_.loop.Post([alive = std::weak_ptr<bool>(alive_), this] {
    if (!alive.lock()) return;
    writesPosted_ = false;
    Start(writeQueued(std::exchange(queuedWrites_, {})), "status results");
  });
}

Task<void> OutboundBloc::writeQueued(std::vector<QueuedWrite> writes) {
  std::vector<std::pair<int64_t, outbound_repo::HandlerUpdate>> updates;
  updates.reserve(writes.size());
  for (const auto& w : writes) updates.emplace_back(w.id, w.update);
  auto written = co_await d_.repo.updateHandlers(std::move(updates));
  if (!written) report("updateHandlers", written.error());
  for (auto& w : writes) {
    if (w.after) w.after();
  }
}

Task<void> OutboundBloc::store(int64_t id, outbound_repo::HandlerUpdate update) {
  auto stored = std::make_shared<runtime::Completion<bool>>(GetLoop());
  queueWrite(id, std::move(update), [stored] { stored->Complete(true); });
  co_await stored->Wait();
}

void OutboundBloc::appendShown(OutboundHandler node) {
  auto rows = State().handlers;
  rows.push_back(std::move(node));
  rows = FilterByCountry(std::move(rows), State().countryFilter);
  publish(State().copyWith({.handlers = sortHandlers(std::move(rows), State().sortCol)}));
}

bool OutboundBloc::isShownGroup(const std::string& name) const {
  const auto& sel = State().selected;
  return sel && !std::holds_alternative<outbound_repo::AllGroup>(*sel) &&
         NodeGroupName(*sel) == name;
}

void OutboundBloc::autoTest(const std::vector<OutboundHandler>& rows) {
  if (!d_.prefs.autoTestNodes() || rows.empty()) return;
  std::vector<OutboundHandler> needsPing;
  for (const auto& h : rows) {
    if (h.ping == 0) needsPing.push_back(h);
  }
  std::vector<OutboundHandler> needsSpeed;
  for (const auto& h : rows) {
    if (h.speed == 0.0) needsSpeed.push_back(h);
  }
  utils::Logger().D("needsPing: " + std::to_string(needsPing.size()) +
                    ", needsSpeed: " + std::to_string(needsSpeed.size()));
  if (!needsPing.empty()) Add(StatusTestEvent{std::move(needsPing)});
  if (!needsSpeed.empty()) Add(SpeedTestEvent{std::move(needsSpeed)});
}

}  // namespace corvane::outbounds_bloc
