/*
 * Holds the routing mode and the proxy selector's settings as one state and carries each change on
 * to storage and the core. The constructor fills the state from the preferences and binds each
 * event to a handler; the initial event then adds what only the database knows. A change is
 * emitted and stored before the controller is awaited, so a failed push leaves the new value both
 * shown and kept. After a wait, a handler asks IsDone() before it emits or shows a notice, since
 * the holder may have closed meanwhile. The functions at the end turn selector tags and strategies
 * into labels.
 */
#include "ui/app/blocs/proxy_selector/proxy_selector_bloc.h"

#include "ui/utils/log.h"

#include <google/protobuf/util/message_differencer.h>

namespace corvane::proxy_selector {

using l10n::TextId;
using quarl::Error;
using runtime::Task;

// The cheap fields and the presence of the configuration are compared first. Landing nodes compare
// as an ordered list, so {2, 1} and {1, 2} are different states.
bool ProxySelectorState::operator==(const ProxySelectorState& o) const {
  if (routeMode != o.routeMode || showProxySelector != o.showProxySelector ||
      outboundMode != o.outboundMode || manualNodeSetting != o.manualNodeSetting ||
      autoNodeSetting.has_value() != o.autoNodeSetting.has_value()) {
    return false;
  }
  // Both sides hold a configuration or neither does by now, so testing this one is enough.
  // Protobuf messages have no operator==, hence the differencer.
  return !autoNodeSetting ||
         google::protobuf::util::MessageDifferencer::Equals(*autoNodeSetting, *o.autoNodeSetting);
}

bool ProxySelectorState::isSingleHandlerAutoMode() const {
  if (outboundMode != ProxySelectorMode::auto_) return false;
  if (!autoNodeSetting) return true;
  const auto s = autoNodeSetting->strategy();
  // With auto, LEAST_PING gives true and TOP_PING false; manual mode has already returned false
  // whatever is loaded.
  return s == SelectorConfig::MOST_THROUGHPUT || s == SelectorConfig::LEAST_PING;
}

ProxySelectorState ProxySelectorBloc::FromPreferences(
    const pref_helper::PrefHelperExtension& prefs) {
  // showProxySelector and autoNodeSetting stay empty, as the preferences cannot tell them; Initial
  // fills them in.
  ProxySelectorState s;
  s.routeMode = prefs.routingMode();
  s.outboundMode = prefs.proxySelectorMode();
  s.manualNodeSetting.nodeMode = prefs.proxySelectorManualMode();
  s.manualNodeSetting.balanceStrategy = prefs.proxySelectorManualMultipleBalanceStrategy();
  s.manualNodeSetting.landHandlers = prefs.proxySelectorManualLandHandlers();
  return s;
}

// The base is built before d_, so the first state has to be read through the parameter. The deps
// are references: what they name must outlive the holder.
ProxySelectorBloc::ProxySelectorBloc(runtime::Loop& loop, ProxySelectorDeps deps)
    : Bloc(loop, FromPreferences(deps.prefs), runtime::HolderOptions{true}), d_(deps) {
  On<QuarlBlocInitialEvent>([this](QuarlBlocInitialEvent, Emitter emit) { return Initial(emit); });
  // Handled so that the event is accepted and logged; the state does not change.
  On<AuthUserChangedEvent>([](AuthUserChangedEvent, Emitter) -> Task<void> {
    utils::Logger().D("authUserChanged: AuthUserChangedEvent");
    co_return;
  });
  // These lambdas are plain functions that return the handler's task. The handler takes its
  // argument by value, so the moved value lives in the coroutine and not in the event, which is
  // gone after the first wait.
  On<RoutingModeSelectionChangeEvent>([this](RoutingModeSelectionChangeEvent e, Emitter emit) {
    return RoutingModeSelectionChange(std::move(e.mode), emit);
  });
  On<CustomRouteModeChangeEvent>([this](CustomRouteModeChangeEvent e, Emitter emit) {
    return CustomRouteModeChange(std::move(e.mode), emit);
  });
  On<CustomRouteModeDeleteEvent>([this](CustomRouteModeDeleteEvent e, Emitter emit) {
    return CustomRouteModeDelete(std::move(e.mode), emit);
  });
  On<ProxySelectorModeChangeEvent>([this](ProxySelectorModeChangeEvent e, Emitter emit) {
    return ProxySelectorChange(e.mode, emit);
  });
  On<ManualSelectionModeChangeEvent>([this](ManualSelectionModeChangeEvent e, Emitter emit) {
    return ManualNodeModeChange(e.mode, emit);
  });
  On<ManualNodeBalanceStrategyChangeEvent>(
      [this](ManualNodeBalanceStrategyChangeEvent e, Emitter emit) {
        return ManualNodeBalanceStrategyChange(e.strategy, emit);
      });
  On<ManualModeLandHandlersChangeEvent>([this](ManualModeLandHandlersChangeEvent e, Emitter emit) {
    return ManualModeLandHandlersChange(std::move(e.handlers), emit);
  });
  // Changes the state alone: neither the database nor the core hears of it, unlike
  // TestParametersChangeEvent.
  On<AutoNodeSettingChangedEvent>([](AutoNodeSettingChangedEvent e, Emitter emit) -> Task<void> {
    ProxySelectorState s = emit.State();
    s.autoNodeSetting = std::move(e.config);
    emit(std::move(s));
    co_return;
  });
  On<TestParametersChangeEvent>([this](TestParametersChangeEvent e, Emitter emit) {
    return TestParametersChange(std::move(e.config), emit);
  });
}

Task<void> ProxySelectorBloc::Initial(Emitter emit) {
  // With no stored name there is nothing to look up, and showProxySelector stays empty.
  if (std::optional<std::string> name = d_.prefs.routingMode()) {
    auto mode = co_await d_.db.getCustomRouteMode(*name);
    if (emit.IsDone()) co_return;
    // There are three outcomes: a failed read is reported, a missing row is passed over, and a
    // found row is emitted. The first two keep the name the preferences gave, with
    // showProxySelector still empty.
    if (!mode) {
      utils::Logger().E("cannot get custom route mode", mode.error().Message());
      utils::ReportError("cannot get custom route mode", mode.error());
    } else if (*mode) {
      ProxySelectorState s = emit.State();
      s.routeMode = (*mode)->name;
      s.showProxySelector = (*mode)->hasDefaultProxySelector();
      emit(std::move(s));
    }
  }
  // Reached after a failed mode lookup too; the two reads do not depend on each other.
  auto config = co_await d_.db.getSelector(std::string(kProxySelectorTag));
  if (emit.IsDone()) co_return;
  if (!config) {
    utils::Logger().E("cannot get proxy selector config", config.error().Message());
    utils::ReportError("cannot get proxy selector config", config.error());
    // autoNodeSetting stays empty, which ProxySelectorChange later answers with its "not loaded"
    // notice.
    co_return;
  }
  // Taken again after the wait, so that what other handlers changed in the other fields meanwhile
  // is kept.
  ProxySelectorState s = emit.State();
  s.autoNodeSetting = std::move(*config);
  emit(std::move(s));
}

Task<void> ProxySelectorBloc::RoutingModeSelectionChange(database::CustomRouteMode mode,
                                                         Emitter emit) {
  ProxySelectorState s = emit.State();
  s.showProxySelector = mode.hasDefaultProxySelector();
  s.routeMode = mode.name;
  emit(std::move(s));
  // routingModeChange() is given no mode, so the new name has to be in the preferences before the
  // call for whoever builds the configuration from them.
  d_.prefs.setRoutingMode(mode.name);
  Error err = co_await d_.controller.routingModeChange();
  if (!err || emit.IsDone()) co_return;
  utils::Logger().E("routingModeChange error", err.Message());
  // Without texts the failure is only logged, as this notice has a fixed text that must come from
  // them.
  if (const l10n::AppLocalizations* l10n = d_.notices.rootLocalizations()) {
    d_.notices.snack(l10n->Text(TextId::kFailedToChangeRoutingMode));
  }
}

Task<void> ProxySelectorBloc::CustomRouteModeChange(database::CustomRouteMode mode, Emitter emit) {
  utils::Logger().D("customRouteModeChange: " + mode.name);
  // An edit of a mode that is not in force touches neither state nor core.
  if (emit.State().routeMode != mode.name) co_return;
  // The name is the same, so the state may come out equal and go unpublished, but the push still
  // happens: the mode's rules may have changed.
  co_await RoutingModeSelectionChange(std::move(mode), emit);
}

Task<void> ProxySelectorBloc::CustomRouteModeDelete(database::CustomRouteMode mode, Emitter emit) {
  if (emit.State().routeMode != mode.name) co_return;
  // Preference and state let go of the mode before stop() is awaited, so a handler that runs
  // during the wait no longer finds the deleted mode.
  d_.prefs.setRoutingMode(std::nullopt);
  ProxySelectorState s = emit.State();
  s.routeMode.reset();
  s.showProxySelector = false;
  emit(std::move(s));
  if (d_.controller.status() == controller::QuarlStatus::connected) {
    Error err = co_await d_.controller.stop();
    if (err) utils::Logger().E("customRouteModeDelete stop error", err.Message());
  }
}

void ProxySelectorBloc::SelectorPushFailed(const char* context, const Error& err) {
  utils::Logger().E(context, err.Message());
  d_.notices.snack(err.Message());
}

Task<void> ProxySelectorBloc::ProxySelectorChange(ProxySelectorMode mode, Emitter emit) {
  d_.prefs.setProxySelectorMode(mode);
  ProxySelectorState s = emit.State();
  s.outboundMode = mode;
  // Emitted as a copy, because autoNodeSetting is still read from `s` below.
  emit(s);
  Error err;
  if (mode == ProxySelectorMode::manual) {
    // manualSelectorConfig() is built from the preferences, not from the state.
    err = co_await d_.controller.selectorSelectStrategyOrLandhandlerChange(
        d_.prefs.manualSelectorConfig());
  } else if (s.autoNodeSetting) {
    err = co_await d_.controller.selectorSelectStrategyOrLandhandlerChange(*s.autoNodeSetting);
  } else {
    // An error made here takes the same way as a refusal by the core: logged and shown, while
    // state and preference stay on auto. Nothing is sent.
    const l10n::AppLocalizations* l10n = d_.notices.rootLocalizations();
    err = quarl::errors::New(l10n ? l10n->Text(TextId::kProxySelectorNotLoaded)
                                  : "The settings of the Proxy selector are not loaded yet");
  }
  if (err && !emit.IsDone()) SelectorPushFailed("proxySelectorChange error", err);
}

Task<void> ProxySelectorBloc::ManualNodeModeChange(ProxySelectorManualNodeSelectionMode mode,
                                                   Emitter emit) {
  ProxySelectorState s = emit.State();
  s.manualNodeSetting.nodeMode = mode;
  emit(std::move(s));
  d_.prefs.setProxySelectorManualMode(mode);
  // A single node needs no balancing, so going back to single ends here without a push.
  if (mode != ProxySelectorManualNodeSelectionMode::multiple) co_return;
  Error err = co_await d_.controller.selectorBalancingStrategyChange(
      std::string(kProxySelectorTag), d_.prefs.proxySelectorManualMultipleBalanceStrategy());
  if (err && !emit.IsDone()) SelectorPushFailed("manualNodeModeChange error", err);
}

Task<void> ProxySelectorBloc::ManualNodeBalanceStrategyChange(BalanceStrategy strategy,
                                                              Emitter emit) {
  ProxySelectorState s = emit.State();
  s.manualNodeSetting.balanceStrategy = strategy;
  emit(std::move(s));
  d_.prefs.setProxySelectorManualMultipleBalanceStrategy(strategy);
  // Sent whatever the node mode is; the state's nodeMode is not asked.
  Error err = co_await d_.controller.selectorBalancingStrategyChange(std::string(kProxySelectorTag),
                                                                     strategy);
  if (err && !emit.IsDone()) SelectorPushFailed("manualNodeBalanceStrategyChange error", err);
}

Task<void> ProxySelectorBloc::ManualModeLandHandlersChange(std::vector<int64_t> handlers,
                                                           Emitter emit) {
  ProxySelectorState s = emit.State();
  // Copied, since the preference is written from the same list. That write has to come before the
  // push, which reads the whole manual configuration back from the preferences.
  s.manualNodeSetting.landHandlers = handlers;
  emit(std::move(s));
  d_.prefs.setProxySelectorLandHandlers(handlers);
  Error err = co_await d_.controller.selectorSelectStrategyOrLandhandlerChange(
      d_.prefs.manualSelectorConfig());
  if (err && !emit.IsDone()) SelectorPushFailed("manualModeLandHandlersChange error", err);
}

Task<void> ProxySelectorBloc::TestParametersChange(SelectorConfig config, Emitter emit) {
  ProxySelectorState s = emit.State();
  s.autoNodeSetting = config;
  emit(std::move(s));
  // Nothing here shows these failures; they go to the crash reporter as an escaped error would.
  auto stored = co_await d_.db.updateSelector(config);
  // A failed write ends the change here, so the core is not sent parameters that the database did
  // not take. The state keeps the new ones.
  if (!stored) {
    utils::ReportError("testParametersChange", stored.error());
    co_return;
  }
  if (emit.IsDone()) co_return;
  // Sent without asking outboundMode, so in manual mode the core gets this configuration as well.
  Error err = co_await d_.controller.selectorSelectStrategyOrLandhandlerChange(std::move(config));
  if (err) utils::ReportError("testParametersChange", err);
}

std::string toLocalString(const SelectorConfig& config, const l10n::AppLocalizations* l10n) {
  if (l10n == nullptr) return config.tag();
  return localizedSelectorName(*l10n, config.tag());
}

std::string localizedSelectorName(const l10n::AppLocalizations& l10n, const std::string& name) {
  // An exact match on the key: a selector the user named "Proxy" comes back unchanged.
  if (name == kProxySelectorTag) return l10n.Text(TextId::kProxySelectorName);
  return name;
}

std::string toLocalString(BalanceStrategy strategy, const l10n::AppLocalizations& l10n) {
  switch (strategy) {
    case SelectorConfig::RANDOM:
      return l10n.Text(TextId::kBalanceRandom);
    case SelectorConfig::MEMORY:
      return l10n.Text(TextId::kBalanceMemory);
    // A protobuf enum can hold a number without a name here, such as 7; it gets an empty label
    // instead of a wrong one.
    default:
      return "";
  }
}

std::string toLocalString(SelectingStrategy strategy, const l10n::AppLocalizations& l10n) {
  switch (strategy) {
    case SelectorConfig::ALL:
      return l10n.Text(TextId::kStrategyAll);
    case SelectorConfig::ALL_OK:
      return l10n.Text(TextId::kStrategyAllOk);
    case SelectorConfig::LEAST_PING:
      return l10n.Text(TextId::kStrategyLeastPing);
    case SelectorConfig::MOST_THROUGHPUT:
      return l10n.Text(TextId::kStrategyMostThroughput);
    case SelectorConfig::TOP_PING:
      return l10n.Text(TextId::kStrategyTopPing);
    case SelectorConfig::TOP_THROUGHPUT:
      return l10n.Text(TextId::kStrategyTopThroughput);
    default:
      return "";
  }
}

}  // namespace corvane::proxy_selector
