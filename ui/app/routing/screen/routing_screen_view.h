#pragma once

// The routing page with what it embeds: the modes on "Mode", the sets on "Set", the selector list
// on "Selector", the DNS page on "DNS", and the simple form's item editors. Owns the page's holder
// and what the selector screens share.

#include "ui/app/routing/dns/view/dns_view.h"
#include "ui/app/routing/page/routing_page_view.h"
#include "ui/app/routing/selector_widget/selector_widget_view.h"

namespace corvane::route_mode {
class ModeListCubit;
class ModeEvents;
}  // namespace corvane::route_mode
namespace corvane::mode_widget {
class ModeWidgetView;
}
namespace corvane::set_view {
class SetPageView;
struct SetViewDeps;
}  // namespace corvane::set_view
namespace corvane::rule_set {
class ControllerDomainCore;
}  // namespace corvane::rule_set
namespace corvane::ports {
class FilePicker;
}  // namespace corvane::ports
namespace corvane::quarl_api {
class ApiClientPort;
}  // namespace corvane::quarl_api

#include <gtkmm.h>

#include <map>
#include <memory>

namespace corvane::routing_screen {

struct RoutingScreenDeps {
  runtime::Loop& loop;
  pref_helper::PrefHelperExtension& prefs;
  repo::SelectorRepo& selectors;
  outbound_repo::OutboundRepo& outbounds;
  controller::QuarlController& core;
  common::RootNotices& notices;
  const l10n::AppLocalizations& l10n;
  std::function<widgets::EditorPlace()> place;
  std::function<std::vector<outbound_repo::NodeGroup>()> groups;
  std::function<void(std::string)> add_to_home;
  proxy_selector::ProxySelectorBloc* proxy = nullptr;
  // The "Mode" page's data (and the DNS page's: `routes`); without them the pages stay empty.
  repo::DbHelper* routes = nullptr;
  database_provider::DatabaseProvider* databases = nullptr;
  common::SnowflakeId* ids = nullptr;
  // The "Set" page's and the simple form's (with `routes`); without them they stay empty.
  ports::FilePicker* files = nullptr;
  quarl_api::ApiClientPort* api = nullptr;
  // Fetches the files the sets name, in the background.
  std::function<void()> geo_refresh;
};

class RoutingScreenView final : public Gtk::Box {
 public:
  explicit RoutingScreenView(RoutingScreenDeps d);
  static runtime::Task<void> LoadNodeNames(outbound_repo::OutboundRepo* outbounds,
                                           RoutingScreenView* view);
  ~RoutingScreenView() override;

 private:
  RoutingScreenDeps d_;
  handler_picker::RepoHandlerSource handlers_;
  outbound_page::Flags flags_;
  selector_widget::SelectorWidgetDeps selector_deps_;
  routing_page::RoutePageCubit cubit_;
  std::unique_ptr<selector_widget::SelectorsView> selectors_;
  std::unique_ptr<route_mode::ModeEvents> mode_events_;
  std::unique_ptr<route_mode::ModeListCubit> modes_;
  std::unique_ptr<mode_widget::ModeWidgetView> mode_page_;
  std::unique_ptr<dns_view::DnsPageView> dns_;
  std::unique_ptr<rule_set::ControllerDomainCore> set_core_;
  std::unique_ptr<set_view::SetViewDeps> set_deps_;
  std::unique_ptr<set_view::SetPageView> sets_;
  std::unique_ptr<routing_page::RoutePageView> page_;
  // Node names by decimal id, for the rules' target chips; read once when the page is made.
  std::shared_ptr<std::map<std::string, std::string>> node_names_;
  widgets::ScopedConnection database_conn_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::routing_screen

namespace corvane::routing_screen {

// The control panel's routing-mode card: "Routing" over one chip per stored mode, the mode in force
// selected; a tap on another mode chooses it.
class RouteModeCard final : public Gtk::Box {
 public:
  // The chips follow the stored modes (one added, renamed or deleted on the Mode page shows at
  // once). `database_changed`, when given, reads the modes again from the database that replaced
  // the one the card was made over (the card may be made while the database still opens).
  RouteModeCard(runtime::Loop& loop, repo::RouteRepo& modes,
                proxy_selector::ProxySelectorBloc& bloc, const l10n::AppLocalizations& l10n,
                sigc::signal<void()>* database_changed = nullptr);
  ~RouteModeCard() override;

 private:
  void SetModes(std::vector<database::CustomRouteMode> modes);
  void OnState(const proxy_selector::ProxySelectorState& s);
  void Watch(repo::RouteRepo& modes);

  runtime::Loop& loop_;
  proxy_selector::ProxySelectorBloc& bloc_;
  const l10n::AppLocalizations& l10n_;
  Gtk::Label title_;
  widgets::ChipWrap chips_;
  std::vector<database::CustomRouteMode> modes_;
  std::vector<std::unique_ptr<widgets::ChoiceChip>> chip_widgets_;
  widgets::ScopedConnection conn_, database_conn_;
  database::WatchHandle watch_;
  runtime::Lifetime lifetime_;
};

// The built-in proxy selector's controls, shown only while the mode in force sends traffic to it.
class ProxySelectorPanel final : public Gtk::Box {
 public:
  ProxySelectorPanel(proxy_selector::ProxySelectorBloc& bloc, RoutingScreenDeps d);

 private:
  void OnState(const proxy_selector::ProxySelectorState& s);

  proxy_selector::ProxySelectorBloc& bloc_;
  RoutingScreenDeps d_;
  handler_picker::RepoHandlerSource handlers_;
  outbound_page::Flags flags_;
  selector_widget::SelectorWidgetDeps selector_deps_;
  std::unique_ptr<selector_widget::DefaultProxySelectorControl> control_;
  widgets::ScopedConnection conn_;
};

}  // namespace corvane::routing_screen
