#include "ui/app/outbound/outbound_page/node_menus_view.h"

#include "ui/widgets/name.h"

namespace corvane::outbound_page {

using outbounds_bloc::OutboundState;
using TextId = l10n::TextId;

namespace {

// A menu item with its icon before the label.
std::unique_ptr<Gtk::MenuItem> IconItem(const NodeMenuItem& e) {
  auto item = std::make_unique<Gtk::MenuItem>();
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  if (!e.icon.empty()) {
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(e.icon, Gtk::ICON_SIZE_MENU);
    row->pack_start(*icon, Gtk::PACK_SHRINK);
  }
  row->pack_start(*Gtk::make_managed<Gtk::Label>(e.label), Gtk::PACK_SHRINK);
  item->add(*row);
  return item;
}

}  // namespace

void FillNodeMenu(Gtk::Menu& menu, const std::vector<NodeMenuItem>& items,
                  std::vector<std::unique_ptr<Gtk::Widget>>& keep) {
  for (const NodeMenuItem& e : items) {
    if (e.dividerBefore) {
      auto sep = std::make_unique<Gtk::SeparatorMenuItem>();
      menu.append(*sep);
      keep.push_back(std::move(sep));
    }
    std::unique_ptr<Gtk::MenuItem> item;
    if (e.checked) {
      auto check = std::make_unique<Gtk::CheckMenuItem>(e.label);
      check->set_active(*e.checked);
      item = std::move(check);
    } else {
      item = IconItem(e);
    }
    widgets::Name(*item, e.name);
    if (!e.submenu.empty()) {
      auto sub = std::make_unique<Gtk::Menu>();
      widgets::Name(*sub, e.name + "-menu");
      FillNodeMenu(*sub, e.submenu, keep);
      item->set_submenu(*sub);
      keep.push_back(std::move(sub));
    } else if (e.run) {
      item->signal_activate().connect(e.run);
    } else {
      item->set_sensitive(false);
    }
    menu.append(*item);
    keep.push_back(std::move(item));
  }
  menu.show_all();
}

bool ActionMenuAnchor::Shown::operator==(const Shown& o) const {
  if (multiSelect != o.multiSelect || !(prefs == o.prefs) || viewMode != o.viewMode ||
      groups.size() != o.groups.size()) {
    return false;
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].name != o.groups[i].name || groups[i].placeOnTop != o.groups[i].placeOnTop) {
      return false;
    }
  }
  return true;
}

ActionMenuAnchor::ActionMenuAnchor(outbounds_bloc::OutboundBloc& bloc,
                                   const l10n::AppLocalizations& l10n, NodeMenuActions actions)
    : bloc_(bloc), l10n_(l10n), actions_(std::move(actions)) {
  widgets::Name(*this, "node-page-more");
  set_tooltip_text(l10n.Text(TextId::kNodeMenuMore));
  set_relief(Gtk::RELIEF_NONE);
  set_image_from_icon_name("view-more-symbolic", Gtk::ICON_SIZE_BUTTON);
  widgets::Name(menu_, "node-page-menu");
  set_popup(menu_);
  state_conn_ = bloc_.Listen([this](const OutboundState&) {
    if (idle_.Connected()) return;
    idle_ = Glib::signal_idle().connect([this] {
      Rebuild(bloc_.State());
      return false;
    });
  });
  Rebuild(bloc_.State());
}

void ActionMenuAnchor::Rebuild(const OutboundState& s) {
  Shown now{s.multiSelect, s.smallScreenPreference, s.viewMode, StoredGroups(s)};
  if (shown_ && *shown_ == now) return;
  shown_ = std::move(now);
  // An open menu is closed first: its items are about to go.
  if (menu_.get_visible()) menu_.popdown();
  for (Gtk::Widget* child : menu_.get_children()) menu_.remove(*child);
  items_.clear();
  FillNodeMenu(menu_, ActionMenuItems(s, bloc_, l10n_, actions_), items_);
}

OutboundMenuAnchor::OutboundMenuAnchor(Gtk::Widget& attach_to, outbounds_bloc::OutboundBloc& bloc,
                                       const l10n::AppLocalizations& l10n, NodeMenuActions actions)
    : bloc_(bloc), l10n_(l10n), actions_(std::move(actions)) {
  widgets::Name(menu_, "node-menu");
  menu_.attach_to_widget(attach_to);
}

bool OutboundMenuAnchor::OnPress(const OutboundHandler& node, GdkEventButton* e,
                                 const SelectionContext& selection) {
  if (e->type != GDK_BUTTON_PRESS) return false;
  if (e->button == 3) {
    Open(node, e);
    return true;
  }
  if (e->button != 1) return false;
  const NodeClick click = LeftClickOnNode(IsOpen(), bloc_.State().multiSelect, selection);
  if (click == NodeClick::closeMenu) {
    menu_.popdown();
    return true;
  }
  return SendLeftClick(click, node, bloc_);
}

void OutboundMenuAnchor::Open(const OutboundHandler& node, GdkEventButton* e) {
  if (menu_.get_visible()) menu_.popdown();
  for (Gtk::Widget* child : menu_.get_children()) menu_.remove(*child);
  items_.clear();
  FillNodeMenu(menu_, NodeMenuItems(node, bloc_.State(), bloc_, l10n_, actions_), items_);
  GdkEvent* trigger = reinterpret_cast<GdkEvent*>(e);
  if (e != nullptr && e->window != nullptr) {
    const Gdk::Rectangle rect(static_cast<int>(e->x), static_cast<int>(e->y), 1, 1);
    gtk_menu_popup_at_rect(menu_.gobj(), e->window, rect.gobj(), GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, trigger);
  } else {
    menu_.popup_at_pointer(trigger);
  }
}

}  // namespace corvane::outbound_page
