/*
 * Shows the realm server's state in a box that stays hidden until Set is called with enabled true.
 * The constructor builds the fixed frame, card_ around body_, and each enabled call to Set
 * replaces the whole content with a new box: a spinner while there is no status, a registering
 * row, or a registered row with peers and addresses. content_ points to the box now in body_, and
 * state_text_ mirrors the state label for StateText.
 */
#include "ui/app/home/cards/realm_card_view.h"

#include "ui/widgets/name.h"

namespace corvane::cards {

using l10n::TextId;

RealmServerCardView::RealmServerCardView(const l10n::AppLocalizations& texts)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), texts_(texts) {
  set_name("home-realm");
  // body_ is declared before card_, so it exists when the card takes it and is destroyed after the
  // card.
  card_ = std::make_unique<widgets::HomeCard>(
      "home-realm-card", texts.Text(TextId::kHomeRealmServer), "network-workgroup-symbolic", body_);
  card_->set_margin_bottom(10);
  pack_start(*card_, Gtk::PACK_SHRINK);
  // Hidden until told otherwise: a card that is off takes no space.
  set_no_show_all(true);
  hide();
}

void RealmServerCardView::Set(bool enabled,
                              const std::optional<kivo::grpcservice::RealmServerStatus>& status) {
  // Switching off ignores status. The old content stays in body_, unseen, until the next enabled
  // call replaces it.
  if (!enabled) {
    hide();
    state_text_.clear();
    return;
  }
  if (content_ != nullptr) {
    body_.remove(*content_);
    delete content_;
  }
  // Unlike the widgets put inside it, this box is not managed, so content_ must keep the pointer
  // for the delete above on the next call.
  auto* box = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 3);
  content_ = box;
  if (!status) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->set_size_request(18, 18);
    spinner->set_halign(Gtk::ALIGN_CENTER);
    spinner->set_valign(Gtk::ALIGN_CENTER);
    spinner->start();
    auto* frame = Gtk::make_managed<Gtk::Box>();
    frame->set_size_request(-1, 40);
    frame->pack_start(*spinner, Gtk::PACK_EXPAND_WIDGET);
    box->pack_start(*frame, Gtk::PACK_SHRINK);
    state_text_.clear();
  } else {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    auto* dot = Gtk::make_managed<Gtk::Box>();
    dot->set_size_request(7, 7);
    dot->set_valign(Gtk::ALIGN_CENTER);
    dot->get_style_context()->add_class(status->active() ? "kivo-realm-dot-on"
                                                         : "kivo-realm-dot-off");
    row->pack_start(*dot, Gtk::PACK_SHRINK);
    state_text_ = texts_.Text(status->active() ? TextId::kHomeRealmRegistered
                                               : TextId::kHomeRealmRegistering);
    auto* state = Gtk::make_managed<Gtk::Label>(state_text_);
    if (status->active()) state->get_style_context()->add_class("kivo-realm-registered");
    row->pack_start(*state, Gtk::PACK_SHRINK);
    if (status->active()) {
      // pack_end fills from the right, so the count sits at the edge and the icon, packed second,
      // to its left.
      auto* peers = Gtk::make_managed<Gtk::Label>(texts_.realmPeersCount(status->peers()));
      row->pack_end(*peers, Gtk::PACK_SHRINK);
      auto* icon = Gtk::make_managed<Gtk::Image>();
      icon->set_from_icon_name("system-users-symbolic", Gtk::ICON_SIZE_MENU);
      row->pack_end(*icon, Gtk::PACK_SHRINK);
    }
    box->pack_start(*row, Gtk::PACK_SHRINK);
    if (status->active()) {
      for (const std::string& address : status->public_addresses()) {
        auto* line = Gtk::make_managed<Gtk::Label>(address);
        line->set_xalign(0);
        line->set_ellipsize(Pango::ELLIPSIZE_END);
        line->get_style_context()->add_class("kivo-realm-address");
        box->pack_start(*line, Gtk::PACK_SHRINK);
      }
      if (status->public_addresses().empty()) {
        auto* discovering =
            Gtk::make_managed<Gtk::Label>(texts_.Text(TextId::kHomeRealmDiscovering));
        discovering->set_xalign(0);
        discovering->get_style_context()->add_class("kivo-realm-discovering");
        box->pack_start(*discovering, Gtk::PACK_SHRINK);
      }
    }
  }
  body_.pack_start(*content_, Gtk::PACK_SHRINK);
  // show_all does nothing on a widget whose no-show-all flag is set, so the flag raised in the
  // constructor has to be lowered first.
  set_no_show_all(false);
  show_all();
}

}  // namespace corvane::cards
