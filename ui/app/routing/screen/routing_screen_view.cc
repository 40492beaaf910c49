#include "ui/app/routing/screen/routing_screen_view.h"

#include "ui/widgets/style.h"

namespace corvane::routing_screen {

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
  if (d_.db != nullptr) {
    dns_ = std::make_unique<dns_view::DnsPageView>(
        dns_view::DnsViewDeps{d_.loop, *d_.db, d_.notices, d_.l10n, d_.place});
    parts.advanced[3] = [this]() -> Gtk::Widget* { return dns_.get(); };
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
  runtime::Spawn(loop_, lifetime_.Ref(), Load(&modes, this));
  if (database_changed != nullptr) {
    database_conn_ = sigc::connection(database_changed->connect(
        [this, &modes] { runtime::Spawn(loop_, lifetime_.Ref(), Load(&modes, this)); }));
  }
  show_all();
}

RouteModeCard::~RouteModeCard() = default;

runtime::Task<void> RouteModeCard::Load(repo::RouteRepo* repo, RouteModeCard* card) {
  auto modes = co_await repo->getAllCustomRouteModes();
  // A failed or empty read leaves the chips as they are.
  if (modes && !modes->empty()) card->SetModes(std::move(*modes));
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
