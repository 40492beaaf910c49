#include "ui/app/routing/screen/routing_screen_view.h"

#include "ui/app/routing/mode/widget/mode_widget_view.h"
#include "ui/app/routing/set/view/set_view.h"
#include "ui/common/utils.h"
#include "ui/data/default_data/app_database_default_data.h"
#include "ui/widgets/style.h"

namespace corvane::routing_screen {

namespace {

// What the mode page tells the routing-mode state.
class BlocModeEvents final : public route_mode::ModeEvents {
 public:
  explicit BlocModeEvents(proxy_selector::ProxySelectorBloc* bloc) : bloc_(bloc) {}
  void modeChanged(const database::CustomRouteMode& mode) override {
    if (bloc_ != nullptr) bloc_->Add(proxy_selector::CustomRouteModeChangeEvent{mode});
  }
  void modeDeleted(const database::CustomRouteMode& mode) override {
    if (bloc_ != nullptr) bloc_->Add(proxy_selector::CustomRouteModeDeleteEvent{mode});
  }

 private:
  proxy_selector::ProxySelectorBloc* bloc_;
};

// A mode's DNS rules and internal servers under its routing rules. Its edits go into the mode
// page's row, which stores it and tells the routing-mode state; a built-in mode shows them only.
class ModeDnsPart final : public Gtk::Box {
 public:
  ModeDnsPart(const dns_view::DnsViewDeps& deps, route_mode::ModeEditor* editor,
              const database::CustomRouteMode& mode)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
        deps_(deps),
        editor_(mode,
                [editor](const database::CustomRouteMode& changed) {
                  if (editor == nullptr) return;
                  editor->row().dnsRules = changed.dnsRules;
                  editor->row().internalDnsServers = changed.internalDnsServers;
                  editor->changed();
                }),
        view_(deps_, editor_, editor != nullptr) {
    pack_start(view_, Gtk::PACK_SHRINK);
    show_all();
  }

 private:
  dns_view::DnsViewDeps deps_;
  dns::ModeDnsEditor editor_;
  dns_view::ModeDnsView view_;
};

}  // namespace

RoutingScreenView::~RoutingScreenView() = default;

runtime::Task<void> RoutingScreenView::LoadNodeNames(outbound_repo::OutboundRepo* outbounds,
                                                     RoutingScreenView* view) {
  auto nodes = co_await outbounds->getAllHandlers();
  // A failed read leaves the chips of node targets empty, as for a deleted node.
  if (!nodes) co_return;
  for (const auto& n : *nodes) (*view->node_names_)[std::to_string(n.id)] = n.name();
  view->mode_page_->RebuildRows();
}

RoutingScreenView::RoutingScreenView(RoutingScreenDeps d)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      d_(std::move(d)),
      handlers_(d_.outbounds),
      selector_deps_{d_.loop,  d_.selectors, d_.outbounds, d_.core,   d_.notices,     d_.l10n,
                     d_.place, handlers_,    flags_,       d_.groups, d_.add_to_home, d_.proxy},
      cubit_(d_.loop, d_.prefs) {
  selectors_ = std::make_unique<selector_widget::SelectorsView>(selector_deps_);
  routing_page::RoutePageParts parts;
  parts.advanced[2] = [this]() -> Gtk::Widget* { return selectors_.get(); };
  if (d_.routes != nullptr && d_.databases != nullptr && d_.ids != nullptr) {
    mode_events_ = std::make_unique<BlocModeEvents>(d_.proxy);
    database_provider::DatabaseProvider* databases = d_.databases;
    pref_helper::PrefHelperExtension* prefs = &d_.prefs;
    const l10n::AppLocalizations* l10n = &d_.l10n;
    common::RootNotices* notices = &d_.notices;
    route_mode::ModeListDeps deps{
        *d_.routes,
        [databases]() -> std::shared_ptr<default_data::DefaultDataDb> {
          // The port holds the database it was made over until its insert ends.
          auto db = databases->database();
          auto port = std::make_shared<default_data::AppDatabaseDefaultData>(*db);
          return std::shared_ptr<default_data::DefaultDataDb>(
              port.get(), [port, db](default_data::DefaultDataDb*) {});
        },
        *mode_events_,
        *d_.ids,
        [prefs] { return prefs->routingMode(); },
        [l10n] { return l10n->language(); },
        [] { return common::getUserCountryFromLocale(l10n::PlatformLocale()); },
        [notices](std::string text) { notices->snack(text); }};
    modes_ = std::make_unique<route_mode::ModeListCubit>(d_.loop, std::move(deps));
    modes_->start();
    // A screen made while the database still opens (the window restored on this page) watched
    // the one being replaced: the modes are watched again in the new one.
    database_conn_ = databases->AddListener([this] { modes_->start(); });
    repo::DbHelper* routes = d_.routes;
    outbound_repo::OutboundRepo* outbounds = &d_.outbounds;
    mode_widget::ModeWidgetDeps page{d_.loop, d_.l10n, d_.place, routes, {}, {}, {}};
    page.reads.nodes = [outbounds] { return outbounds->getAllHandlers(); };
    page.reads.selectors = [routes] { return routes->getHandlerSelectors(); };
    page.dns = [this, routes](route_mode::ModeEditor* editor,
                              const database::CustomRouteMode& mode) -> Gtk::Widget* {
      return new ModeDnsPart(
          dns_view::DnsViewDeps{d_.loop, *routes, d_.notices, d_.l10n, d_.place}, editor, mode);
    };
    node_names_ = std::make_shared<std::map<std::string, std::string>>();
    page.node_names = [names = node_names_](const std::string& id) {
      auto at = names->find(id);
      return at == names->end() ? std::string() : at->second;
    };
    mode_page_ = std::make_unique<mode_widget::ModeWidgetView>(*modes_, std::move(page));
    parts.advanced[0] = [this]() -> Gtk::Widget* { return mode_page_.get(); };
    runtime::Spawn(d_.loop, lifetime_.Ref(), LoadNodeNames(&d_.outbounds, this), "node names");
  }
  if (d_.routes != nullptr) {
    dns_ = std::make_unique<dns_view::DnsPageView>(
        dns_view::DnsViewDeps{d_.loop, *d_.routes, d_.notices, d_.l10n, d_.place});
    parts.advanced[3] = [this]() -> Gtk::Widget* { return dns_.get(); };
  }
  if (d_.routes != nullptr && d_.files != nullptr && d_.api != nullptr) {
    set_core_ = std::make_unique<rule_set::ControllerDomainCore>(d_.core);
    set_deps_ = std::make_unique<set_view::SetViewDeps>(set_view::SetViewDeps{
        d_.loop, *d_.routes, d_.notices, d_.l10n, *d_.files, *d_.api, *set_core_,
        d_.geo_refresh ? d_.geo_refresh : [] {}, d_.place});
    sets_ = std::make_unique<set_view::SetPageView>(*set_deps_);
    parts.advanced[1] = [this]() -> Gtk::Widget* { return sets_.get(); };
    parts.editor = [this](routing_page::RouteCategory c, const std::string& set) -> Gtk::Widget* {
      switch (c) {
        case routing_page::RouteCategory::domain:
          return Gtk::make_managed<set_view::DomainItemsView>(*set_deps_, set, false, true);
        case routing_page::RouteCategory::ip:
          return Gtk::make_managed<set_view::IpItemsView>(*set_deps_, set, false, true);
        case routing_page::RouteCategory::app:
          return Gtk::make_managed<set_view::AppItemsView>(*set_deps_, set, false, true);
      }
      return nullptr;
    };
  }
  page_ = std::make_unique<routing_page::RoutePageView>(cubit_, d_.l10n, std::move(parts));
  pack_start(*page_, true, true);
  show_all();
}

}  // namespace corvane::routing_screen

namespace corvane::routing_screen {

RouteModeCard::RouteModeCard(runtime::Loop& loop, repo::RouteRepo& modes,
                             proxy_selector::ProxySelectorBloc& bloc,
                             const l10n::AppLocalizations& l10n,
                             sigc::signal<void()>* database_changed)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 5), loop_(loop), bloc_(bloc), l10n_(l10n) {
  get_style_context()->add_class("kivo-home-card");
  title_.set_text(l10n.Text(l10n::TextId::kNavRouting));
  title_.set_halign(Gtk::ALIGN_START);
  title_.get_style_context()->add_class(widgets::type::kLabelMedium);
  pack_start(title_, false, false);
  pack_start(chips_, false, false);
  conn_ = bloc_.Listen([this](const proxy_selector::ProxySelectorState& s) { OnState(s); });
  Watch(modes);
  if (database_changed != nullptr) {
    // The stream watched the database that went; the same repository reads the new one.
    database_conn_ = sigc::connection(database_changed->connect([this, &modes] { Watch(modes); }));
  }
  show_all();
}

RouteModeCard::~RouteModeCard() = default;

void RouteModeCard::Watch(repo::RouteRepo& modes) {
  watch_ = {};
  watch_ = modes.getCustomRouteModesStream(
      [this](quarl::Result<std::vector<database::CustomRouteMode>> got) {
        // A failed or empty read leaves the chips as they are.
        if (!got || got->empty()) return;
        // A rule edited changes no chip.
        bool same = got->size() == modes_.size();
        for (size_t i = 0; same && i < got->size(); ++i) {
          same = (*got)[i].id == modes_[i].id && (*got)[i].name == modes_[i].name;
        }
        if (same) {
          modes_ = std::move(*got);
        } else {
          SetModes(std::move(*got));
        }
      });
}

void RouteModeCard::SetModes(std::vector<database::CustomRouteMode> modes) {
  for (auto& c : chip_widgets_) chips_.remove(*c->get_parent());
  chip_widgets_.clear();
  modes_ = std::move(modes);
  for (size_t i = 0; i < modes_.size(); ++i) {
    auto chip = std::make_unique<widgets::ChoiceChip>(
        "route-mode-" + std::to_string(modes_[i].id), modes_[i].name, false, [this, i](bool) {
          // The chip of the mode in force asks for nothing.
          if (bloc_.State().routeMode == modes_[i].name) {
            OnState(bloc_.State());
            return;
          }
          bloc_.Add(proxy_selector::RoutingModeSelectionChangeEvent{modes_[i]});
        });
    chips_.Add(*chip);
    chip_widgets_.push_back(std::move(chip));
  }
  chips_.show_all();
  OnState(bloc_.State());
}

void RouteModeCard::OnState(const proxy_selector::ProxySelectorState& s) {
  for (size_t i = 0; i < modes_.size(); ++i) {
    chip_widgets_[i]->SetSelected(s.routeMode == modes_[i].name);
  }
}

ProxySelectorPanel::ProxySelectorPanel(proxy_selector::ProxySelectorBloc& bloc, RoutingScreenDeps d)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      bloc_(bloc),
      d_(std::move(d)),
      handlers_(d_.outbounds),
      selector_deps_{d_.loop,  d_.selectors, d_.outbounds, d_.core,   d_.notices,     d_.l10n,
                     d_.place, handlers_,    flags_,       d_.groups, d_.add_to_home, d_.proxy} {
  conn_ = bloc_.Listen([this](const proxy_selector::ProxySelectorState& s) { OnState(s); });
  OnState(bloc_.State());
}

void ProxySelectorPanel::OnState(const proxy_selector::ProxySelectorState& s) {
  const bool show = s.showProxySelector.value_or(false);
  if (show && !control_) {
    control_ =
        std::make_unique<selector_widget::DefaultProxySelectorControl>(bloc_, selector_deps_);
    pack_start(*control_, false, false);
    control_->show();
  } else if (!show && control_) {
    remove(*control_);
    control_.reset();
  }
}

}  // namespace corvane::routing_screen
