#pragma once

// The routing mode in force and how the built-in proxy selector ("代理") picks nodes: one holder
// for the whole run, made by the shell. It starts from the preferences alone, checks the stored
// mode against the database and loads the selector's stored configuration in its initial event,
// and afterwards changes only through the events below. Each change is stored in its preference
// and, while the core is connected, pushed to it; the controller drops a selector push when no rule
// of the mode in force names the selector.
//
// Events are handled side by side (a handler that waits for the database or the core does not hold
// back the next one), so two quick changes may reach the core in either order; the state shows
// the last one emitted. Equal states are not published.

#include "kivo/router/selector.pb.h"
#include "ui/app/controller/quarl_controller.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/common/notices.h"
#include "ui/data/database/records.h"
#include "ui/l10n/l10n.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::proxy_selector {

using SelectorConfig = kivo::router::SelectorConfig;
using BalanceStrategy = kivo::router::SelectorConfig::BalanceStrategy;
using SelectingStrategy = kivo::router::SelectorConfig::SelectingStrategy;
using pref_helper::ProxySelectorManualNodeSelectionMode;
using pref_helper::ProxySelectorMode;

inline constexpr std::string_view kProxySelectorTag = "代理";

struct ManualNodeSetting {
  ProxySelectorManualNodeSelectionMode nodeMode = ProxySelectorManualNodeSelectionMode::single;
  BalanceStrategy balanceStrategy = SelectorConfig::MEMORY;
  std::vector<int64_t> landHandlers;

  bool operator==(const ManualNodeSetting&) const = default;
};

struct ProxySelectorState {
  std::optional<std::string> routeMode;
  // Whether a rule of the mode in force names "代理"; none until the mode was found.
  std::optional<bool> showProxySelector;
  ProxySelectorMode outboundMode = ProxySelectorMode::manual;
  ManualNodeSetting manualNodeSetting;
  // The stored "代理" row; none until loaded or when there is none.
  std::optional<SelectorConfig> autoNodeSetting;

  bool operator==(const ProxySelectorState& o) const;
  // Auto mode with a strategy that picks one node (or nothing loaded yet).
  bool isSingleHandlerAutoMode() const;
};

// Events.
struct QuarlBlocInitialEvent {};
struct AuthUserChangedEvent {};
struct RoutingModeSelectionChangeEvent {
  database::CustomRouteMode mode;
};
struct CustomRouteModeChangeEvent {
  database::CustomRouteMode mode;
};
struct CustomRouteModeDeleteEvent {
  database::CustomRouteMode mode;
};
struct ProxySelectorModeChangeEvent {
  ProxySelectorMode mode = ProxySelectorMode::manual;
};
struct ManualSelectionModeChangeEvent {
  ProxySelectorManualNodeSelectionMode mode = ProxySelectorManualNodeSelectionMode::single;
};
struct ManualNodeBalanceStrategyChangeEvent {
  BalanceStrategy strategy = SelectorConfig::MEMORY;
};
struct ManualModeLandHandlersChangeEvent {
  std::vector<int64_t> handlers;
};
struct AutoNodeSettingChangedEvent {
  SelectorConfig config;
};
struct TestParametersChangeEvent {
  SelectorConfig config;
};

struct ProxySelectorDeps {
  repo::DbHelper& db;
  pref_helper::PrefHelperExtension& prefs;
  controller::QuarlController& controller;
  common::RootNotices& notices;
};

class ProxySelectorBloc final
    : public runtime::Bloc<ProxySelectorState, QuarlBlocInitialEvent, AuthUserChangedEvent,
                           RoutingModeSelectionChangeEvent, CustomRouteModeChangeEvent,
                           CustomRouteModeDeleteEvent, ProxySelectorModeChangeEvent,
                           ManualSelectionModeChangeEvent, ManualNodeBalanceStrategyChangeEvent,
                           ManualModeLandHandlersChangeEvent, AutoNodeSettingChangedEvent,
                           TestParametersChangeEvent> {
 public:
  ProxySelectorBloc(runtime::Loop& loop, ProxySelectorDeps deps);

  // The state the preferences give, before the database is asked.
  static ProxySelectorState FromPreferences(const pref_helper::PrefHelperExtension& prefs);

 private:
  runtime::Task<void> Initial(Emitter emit);
  runtime::Task<void> RoutingModeSelectionChange(database::CustomRouteMode mode, Emitter emit);
  runtime::Task<void> CustomRouteModeChange(database::CustomRouteMode mode, Emitter emit);
  runtime::Task<void> CustomRouteModeDelete(database::CustomRouteMode mode, Emitter emit);
  runtime::Task<void> ProxySelectorChange(ProxySelectorMode mode, Emitter emit);
  runtime::Task<void> ManualNodeModeChange(ProxySelectorManualNodeSelectionMode mode, Emitter emit);
  runtime::Task<void> ManualNodeBalanceStrategyChange(BalanceStrategy strategy, Emitter emit);
  runtime::Task<void> ManualModeLandHandlersChange(std::vector<int64_t> handlers, Emitter emit);
  runtime::Task<void> TestParametersChange(SelectorConfig config, Emitter emit);
  // Logs `context` with the error and shows the error's own text.
  void SelectorPushFailed(const char* context, const quarl::Error& err);

  ProxySelectorDeps d_;
};

// Labels in the user's language. "代理" is a key: only its display is translated, and without
// texts it is shown as it is.
std::string toLocalString(const SelectorConfig& config, const l10n::AppLocalizations* l10n);
std::string localizedSelectorName(const l10n::AppLocalizations& l10n, const std::string& name);
std::string toLocalString(BalanceStrategy strategy, const l10n::AppLocalizations& l10n);
std::string toLocalString(SelectingStrategy strategy, const l10n::AppLocalizations& l10n);

}  // namespace corvane::proxy_selector
