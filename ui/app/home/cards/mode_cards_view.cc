/*
 * Builds three cards of the home page that follow a shared state. A click on a mode chip goes out
 * through a callback, and the selected look is set from the state, so the chips show what is in
 * force and not what was pressed. The route card rebuilds its chips whenever a new list of modes
 * arrives, the inbound card has two fixed ones, and the proxy selector card creates and destroys
 * its whole content as the state shows or hides it.
 */
#include "ui/app/home/cards/mode_cards_view.h"

#include "ui/app/home/mode_chips.h"
#include "ui/widgets/style.h"

namespace corvane::cards {

using l10n::TextId;
using proxy_selector::ProxySelectorState;

// --- Routing mode ---

RouteCardView::RouteCardView(RouteCardDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), d_(std::move(deps)) {
  set_name("home-route");
  card_ = std::make_unique<widgets::HomeCard>("home-route-card", d_.texts.Text(TextId::kRouteMode),
                                              "media-playlist-shuffle-symbolic", chips_);
  card_->set_margin_bottom(10);
  pack_start(*card_, Gtk::PACK_SHRINK);
  // States that arrive before the first list of modes do no harm, as OnState then has no chips to
  // go through. SetModes applies the current state itself.
  conn_ = d_.state.Listen([this](const ProxySelectorState& s) { OnState(s); });
  watch_ = d_.watchModes([this](quarl::Result<RouteModes> modes) {
    // A failed or empty read leaves the chips as they are.
    if (modes && !modes->empty()) SetModes(std::move(*modes));
  });
  show_all();
}

void RouteCardView::SetModes(RouteModes modes) {
  // What sits directly in chips_ is the parent around each chip, so that is what gets removed. It
  // has to happen while the chips still exist, before the clear below.
  for (auto& c : chip_widgets_) chips_.remove(*c->get_parent());
  chip_widgets_.clear();
  modes_ = std::move(modes);
  for (size_t i = 0; i < modes_.size(); ++i) {
    // The callback keeps the index, not the mode. That holds because the chips and modes_ are
    // replaced together and stay in the same order.
    auto chip = std::make_unique<widgets::ChoiceChip>(
        "home-route-mode-" + std::to_string(modes_[i].id), modes_[i].name, false, [this, i](bool) {
          if (home::ChoosesRouteMode(d_.state.State().routeMode, modes_[i].name)) {
            d_.choose(modes_[i]);
          } else {
            // When the click is not to choose a mode, the chips are set back to the state, so the
            // click leaves no selection of its own behind.
            OnState(d_.state.State());
          }
        });
    if (auto tip = home::BuiltInModeDescription(modes_[i].name, d_.texts)) {
      chip->set_tooltip_text(*tip);
    }
    chips_.Add(*chip);
    chip_widgets_.push_back(std::move(chip));
  }
  chips_.show_all();
  // New chips start unselected, so the current mode has to be marked here without waiting for the
  // next change.
  OnState(d_.state.State());
}

// Matches by name, not by id. If the state names a mode that is not in the list, no chip is
// selected.
void RouteCardView::OnState(const ProxySelectorState& s) {
  for (size_t i = 0; i < modes_.size(); ++i) {
    chip_widgets_[i]->SetSelected(s.routeMode == modes_[i].name);
  }
}

// --- Inbound mode ---

InboundCardView::InboundCardView(runtime::StateHolder<tm::InboundMode>& state,
                                 const l10n::AppLocalizations& texts,
                                 std::function<void(tm::InboundMode)> set)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), state_(state), set_(std::move(set)) {
  set_name("home-inbound");
  // Either chip, also the selected one, sets its mode again.
  tun_ = std::make_unique<widgets::ChoiceChip>("home-inbound-tun",
                                               tm::localizedString(tm::InboundMode::tun, texts),
                                               false, [this](bool) { set_(tm::InboundMode::tun); });
  system_proxy_ = std::make_unique<widgets::ChoiceChip>(
      "home-inbound-system-proxy", tm::localizedString(tm::InboundMode::systemProxy, texts), false,
      [this](bool) { set_(tm::InboundMode::systemProxy); });
  chips_.pack_start(*tun_, Gtk::PACK_SHRINK);
  chips_.pack_start(*system_proxy_, Gtk::PACK_SHRINK);
  card_ = std::make_unique<widgets::HomeCard>("home-inbound-card", texts.Text(TextId::kHomeInbound),
                                              "network-transmit-receive-symbolic", chips_);
  card_->set_margin_bottom(10);
  pack_start(*card_, Gtk::PACK_SHRINK);
  conn_ = state_.Listen([this](const tm::InboundMode& mode) { OnMode(mode); });
  // Both chips were built unselected; this marks the current mode before the first change is
  // heard.
  OnMode(state_.State());
  show_all();
}

void InboundCardView::OnMode(tm::InboundMode mode) {
  tun_->SetSelected(mode == tm::InboundMode::tun);
  system_proxy_->SetSelected(mode == tm::InboundMode::systemProxy);
}

// --- Proxy selector ---

ProxySelectorCardView::ProxySelectorCardView(SelectorState& state,
                                             const l10n::AppLocalizations& texts,
                                             std::function<ProxySelectorParts()> make)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), state_(state), texts_(texts), make_(std::move(make)) {
  set_name("home-proxy-selector");
  // Shown and hidden by the state alone: a parent's show_all must not bring it back.
  set_no_show_all(true);
  conn_ = state_.Listen([this](const ProxySelectorState& s) { OnState(s); });
  OnState(state_.State());
}

void ProxySelectorCardView::OnState(const ProxySelectorState& s) {
  // A value not set yet counts as hidden.
  const bool show = s.showProxySelector.value_or(false);
  // card_ doubles as the record of being shown, so a state that changes something else neither
  // rebuilds the card nor calls make_ again.
  if (show && card_ == nullptr) {
    parts_ = make_();
    title_row_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    title_ = std::make_unique<Gtk::Label>(texts_.Text(TextId::kProxySelectorName));
    title_->set_xalign(0);
    title_->get_style_context()->add_class("kivo-home-card-title");
    title_row_->pack_start(*title_, Gtk::PACK_SHRINK);
    if (parts_.inUse != nullptr) title_row_->pack_end(*parts_.inUse, Gtk::PACK_SHRINK);
    // HomeCard is given a reference to the controls, so an empty box takes their place when there
    // are none.
    if (!parts_.controls) parts_.controls = std::make_unique<Gtk::Box>();
    card_ = std::make_unique<widgets::HomeCard>(
        "home-proxy-selector-card", texts_.Text(TextId::kProxySelectorName),
        "view-sort-descending-symbolic", *parts_.controls, title_row_.get());
    card_->set_margin_bottom(10);
    pack_start(*card_, Gtk::PACK_SHRINK);
    // Must come before show_all(), which passes over a widget that has no-show-all set.
    set_no_show_all(false);
    show_all();
  } else if (!show && card_ != nullptr) {
    // The card goes before the title row and the controls it was built around. Clearing parts_
    // lets the next showing start with fresh ones from make_.
    remove(*card_);
    card_.reset();
    title_row_.reset();
    title_.reset();
    parts_ = {};
    hide();
    set_no_show_all(true);
  }
}

}  // namespace corvane::cards
