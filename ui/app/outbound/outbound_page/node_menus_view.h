#pragma once

// The node page's menus on screen. `ActionMenuAnchor` is the toolbar's "more" button with the page
// menu, rebuilt when the node list's multi-select, small-screen columns, view or groups change.
// `OutboundMenuAnchor` is the menu of one node, shared by every row of the list and every card of
// the grid: a right click on a node opens it at the pointer, a left click follows
// `LeftClickOnNode`.

#include "ui/app/outbound/outbound_page/node_menus.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <memory>
#include <vector>

namespace corvane::outbound_page {

// Fills `menu` with `items` (check items where an entry has a check box, submenus where it has
// entries); `keep` owns the widgets made.
void FillNodeMenu(Gtk::Menu& menu, const std::vector<NodeMenuItem>& items,
                  std::vector<std::unique_ptr<Gtk::Widget>>& keep);

class ActionMenuAnchor : public Gtk::MenuButton {
 public:
  ActionMenuAnchor(outbounds_bloc::OutboundBloc& bloc, const l10n::AppLocalizations& l10n,
                   NodeMenuActions actions);
  Gtk::Menu& menu() { return menu_; }

 private:
  void Rebuild(const outbounds_bloc::OutboundState& s);

  outbounds_bloc::OutboundBloc& bloc_;
  const l10n::AppLocalizations& l10n_;
  NodeMenuActions actions_;
  Gtk::Menu menu_;
  std::vector<std::unique_ptr<Gtk::Widget>> items_;
  // What the menu shows of the state, to rebuild only when one of these changed.
  struct Shown {
    bool multiSelect = false;
    outbound::OutboundTableSmallScreenPreference prefs;
    outbound::OutboundViewMode viewMode = outbound::OutboundViewMode::list;
    std::vector<database::OutboundHandlerGroup> groups;
    bool operator==(const Shown& o) const;
  };
  std::optional<Shown> shown_;
  // Rebuilt after the entry that changed the state has finished: its item must live until then.
  widgets::ScopedConnection state_conn_, idle_;
};

class OutboundMenuAnchor {
 public:
  OutboundMenuAnchor(Gtk::Widget& attach_to, outbounds_bloc::OutboundBloc& bloc,
                     const l10n::AppLocalizations& l10n, NodeMenuActions actions);

  // A press on the row or card of `node`: true when it was used.
  bool OnPress(const OutboundHandler& node, GdkEventButton* e, const SelectionContext& selection);
  // Opens the node's menu at the press `e` (at the attached widget when none).
  void Open(const OutboundHandler& node, GdkEventButton* e);
  bool IsOpen() const { return menu_.get_visible(); }
  Gtk::Menu& menu() { return menu_; }
  void SetActions(NodeMenuActions actions) { actions_ = std::move(actions); }

 private:
  outbounds_bloc::OutboundBloc& bloc_;
  const l10n::AppLocalizations& l10n_;
  NodeMenuActions actions_;
  Gtk::Menu menu_;
  std::vector<std::unique_ptr<Gtk::Widget>> items_;
};

}  // namespace corvane::outbound_page
