#pragma once

// The node page's two menus, without GTK: the page menu behind the toolbar's "more" button
// (the area test, multi-select, groups, deleting unusable nodes, the small-screen columns and the
// list or grid view) and the menu of one node (edit, copy, add to a group, share, delete), each
// entry with what it sends; and what a left click on a node does. The views only draw the entries.

#include "ui/app/outbound/outbound_page/node_table.h"
#include "ui/l10n/l10n.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::outbound_page {

struct NodeMenuItem {
  std::string name;  // the control's name
  std::string label;
  std::string icon;             // a symbolic icon name; empty for none
  std::optional<bool> checked;  // a check box before the label, when set
  bool dividerBefore = false;
  std::vector<NodeMenuItem> submenu;  // not empty: the entry opens this submenu
  std::function<void()> run;          // what the entry does; none for a submenu
};

// What the menus do beyond sending events: ask for a group name ("Add Group"), open a node's
// editor, and share nodes (as the bundle for this program, or as links for other clients).
struct NodeMenuActions {
  std::function<void()> addGroup;
  std::function<void(const OutboundHandler&)> edit;
  std::function<void(std::vector<OutboundHandler>, bool forKivoClients)> share;
};

// The page menu for the node list's current state.
std::vector<NodeMenuItem> ActionMenuItems(const outbounds_bloc::OutboundState& state,
                                          outbounds_bloc::OutboundBloc& bloc,
                                          const l10n::AppLocalizations& l10n,
                                          const NodeMenuActions& actions);

// The menu of `node`.
std::vector<NodeMenuItem> NodeMenuItems(const OutboundHandler& node,
                                        const outbounds_bloc::OutboundState& state,
                                        outbounds_bloc::OutboundBloc& bloc,
                                        const l10n::AppLocalizations& l10n,
                                        const NodeMenuActions& actions);

// What a left click on a node does: with its menu open it only closes the menu; in multi-select
// it marks or unmarks the node; with the proxy selector shown and in manual mode it switches the
// node into or out of use; else nothing.
enum class NodeClick { closeMenu, toggleMark, switchNode, nothing };
NodeClick LeftClickOnNode(bool menuOpen, bool multiSelect, const SelectionContext& selection);

// Sends what `LeftClickOnNode` decided; false when it did nothing (also when it closed the menu:
// the caller closes it).
bool SendLeftClick(NodeClick click, const OutboundHandler& node,
                   outbounds_bloc::OutboundBloc& bloc);

// The stored groups the menus list, in the state's order (subscriptions and "all" left out).
std::vector<database::OutboundHandlerGroup> StoredGroups(
    const outbounds_bloc::OutboundState& state);

}  // namespace corvane::outbound_page
