#include "ui/app/outbound/outbound_page/node_menus.h"

#include <variant>

namespace corvane::outbound_page {

using outbounds_bloc::OutboundBloc;
using outbounds_bloc::OutboundState;
using TextId = l10n::TextId;

namespace {

std::string GroupLabel(const std::string& name, const l10n::AppLocalizations& l10n) {
  if (name == "default") return l10n.Text(TextId::kNodeGroupDefault);
  if (name == "free") return l10n.Text(TextId::kNodeGroupFree);
  if (name == "all") return l10n.Text(TextId::kNodeGroupAll);
  return name;
}

NodeMenuItem Entry(std::string name, std::string label, std::string icon,
                   std::function<void()> run) {
  NodeMenuItem item;
  item.name = std::move(name);
  item.label = std::move(label);
  item.icon = std::move(icon);
  item.run = std::move(run);
  return item;
}

NodeMenuItem Submenu(std::string name, std::string label, std::string icon,
                     std::vector<NodeMenuItem> items) {
  NodeMenuItem item = Entry(std::move(name), std::move(label), std::move(icon), nullptr);
  item.submenu = std::move(items);
  return item;
}

// One column flag of the small-screen menu: the entry turns it over.
NodeMenuItem ColumnFlag(const std::string& key, std::string label, bool current,
                        std::optional<bool> outbounds_bloc::SmallScreenPreferenceEvent::*flag,
                        OutboundBloc& bloc) {
  NodeMenuItem item = Entry("node-menu-small-" + key, std::move(label), "", [&bloc, current, flag] {
    outbounds_bloc::SmallScreenPreferenceEvent e;
    e.*flag = !current;
    bloc.Add(std::move(e));
  });
  item.checked = current;
  return item;
}

}  // namespace

std::vector<database::OutboundHandlerGroup> StoredGroups(const OutboundState& state) {
  std::vector<database::OutboundHandlerGroup> out;
  for (const auto& g : state.gs) {
    if (const auto* group = std::get_if<database::OutboundHandlerGroup>(&g)) out.push_back(*group);
  }
  return out;
}

std::vector<NodeMenuItem> ActionMenuItems(const OutboundState& state, OutboundBloc& bloc,
                                          const l10n::AppLocalizations& l10n,
                                          const NodeMenuActions& actions) {
  std::vector<NodeMenuItem> out;
  out.push_back(Entry("node-menu-test-area", l10n.Text(TextId::kNodeTestArea),
                      "mark-location-symbolic",
                      [&bloc] { bloc.Add(outbounds_bloc::PopulateCountryEvent{}); }));
  NodeMenuItem multi =
      Entry("node-menu-multi-select", l10n.Text(TextId::kNodeMultiSelect), "",
            [&bloc, on = state.multiSelect] { bloc.Add(outbounds_bloc::MultiSelectEvent{!on}); });
  multi.checked = state.multiSelect;
  out.push_back(std::move(multi));

  // Groups: pinning and deleting never offer "default", which every node falls back to.
  std::vector<NodeMenuItem> top, remove;
  for (const auto& g : StoredGroups(state)) {
    if (g.name == "default") continue;
    NodeMenuItem pin = Entry("node-menu-top-" + g.name, GroupLabel(g.name, l10n), "", [&bloc, g] {
      bloc.Add(outbounds_bloc::OutboundHandlerGroupPlaceOnTopEvent{g});
    });
    pin.checked = g.placeOnTop;
    top.push_back(std::move(pin));
    remove.push_back(Entry("node-menu-delete-group-" + g.name, GroupLabel(g.name, l10n),
                           "user-trash-symbolic",
                           [&bloc, g] { bloc.Add(outbounds_bloc::DeleteGroupEvent{g}); }));
  }
  std::vector<NodeMenuItem> group;
  group.push_back(
      Entry("node-menu-add-group", l10n.Text(TextId::kNodeAddGroup), "", actions.addGroup));
  group.push_back(Submenu("node-menu-top", l10n.Text(TextId::kNodeGroupTop), "", std::move(top)));
  group.push_back(Submenu("node-menu-delete-group", l10n.Text(TextId::kNodeGroupDelete), "",
                          std::move(remove)));
  out.push_back(Submenu("node-menu-group", l10n.Text(TextId::kNodeMenuGroup), "folder-symbolic",
                        std::move(group)));

  std::vector<NodeMenuItem> quick;
  quick.push_back(Entry("node-menu-delete-unusable", l10n.Text(TextId::kNodeDeleteUnusable),
                        "user-trash-symbolic",
                        [&bloc] { bloc.Add(outbounds_bloc::DeleteUnusableEvent{}); }));
  out.push_back(Submenu("node-menu-quick-action", l10n.Text(TextId::kNodeQuickAction),
                        "starred-symbolic", std::move(quick)));

  using E = outbounds_bloc::SmallScreenPreferenceEvent;
  const auto& p = state.smallScreenPreference;
  std::vector<NodeMenuItem> small;
  small.push_back(ColumnFlag("protocol", l10n.Text(TextId::kNodeColProtocol), p.showProtocol,
                             &E::showProtocol, bloc));
  small.push_back(ColumnFlag("latency", l10n.Text(TextId::kNodeColLatency), p.showLatency,
                             &E::showLatency, bloc));
  small.push_back(
      ColumnFlag("usable", l10n.Text(TextId::kNodeColUsable), p.showOk, &E::showOk, bloc));
  small.push_back(
      ColumnFlag("speed", l10n.Text(TextId::kNodeColSpeed), p.showSpeed, &E::showSpeed, bloc));
  small.push_back(
      ColumnFlag("select", l10n.Text(TextId::kNodeColSelect), p.showActive, &E::showActive, bloc));
  out.push_back(Submenu("node-menu-small-screen", l10n.Text(TextId::kNodeSmallScreenPreference),
                        "preferences-system-symbolic", std::move(small)));

  const bool list = state.viewMode == outbound::OutboundViewMode::list;
  out.push_back(Entry("node-menu-view-mode",
                      l10n.Text(list ? TextId::kNodeGridView : TextId::kNodeListView),
                      list ? "view-grid-symbolic" : "view-list-symbolic",
                      [&bloc] { bloc.Add(outbounds_bloc::ToggleViewModeEvent{}); }));
  return out;
}

std::vector<NodeMenuItem> NodeMenuItems(const OutboundHandler& node, const OutboundState& state,
                                        OutboundBloc& bloc, const l10n::AppLocalizations& l10n,
                                        const NodeMenuActions& actions) {
  std::vector<NodeMenuItem> out;
  std::function<void()> edit;
  if (actions.edit) edit = [edit_fn = actions.edit, node] { edit_fn(node); };
  out.push_back(Entry("node-edit", l10n.Text(TextId::kNodeEdit), "document-edit-symbolic", edit));
  out.push_back(Entry("node-copy", l10n.Text(TextId::kNodeCopy), "edit-copy-symbolic",
                      [&bloc, node] { bloc.Add(outbounds_bloc::HandlersCopyEvent{node}); }));
  // Any stored group, "default" included: a node may go back to it.
  std::vector<NodeMenuItem> groups;
  for (const auto& g : StoredGroups(state)) {
    groups.push_back(
        Entry("node-add-to-group-" + g.name, GroupLabel(g.name, l10n), "", [&bloc, node, g] {
          bloc.Add(outbounds_bloc::AddHandlerToGroupEvent{node, g.name});
        }));
  }
  out.push_back(Submenu("node-add-to-group", l10n.Text(TextId::kNodeAddToGroup), "folder-symbolic",
                        std::move(groups)));
  std::vector<NodeMenuItem> share;
  std::function<void()> kivo, others;
  if (actions.share) {
    kivo = [share_fn = actions.share, node] { share_fn({node}, true); };
    others = [share_fn = actions.share, node] { share_fn({node}, false); };
  }
  share.push_back(Entry("node-share-kivo", l10n.Text(TextId::kNodeShareKivo),
                        "network-workgroup-symbolic", kivo));
  share.push_back(Entry("node-share-others", l10n.Text(TextId::kNodeShareOthers),
                        "applications-other-symbolic", others));
  out.push_back(Submenu("node-share", l10n.Text(TextId::kNodeShare), "emblem-shared-symbolic",
                        std::move(share)));
  NodeMenuItem del =
      Entry("node-delete", l10n.Text(TextId::kNodeDelete), "user-trash-symbolic",
            [&bloc, id = node.id] { bloc.Add(outbounds_bloc::HandlersDeleteEvent{{id}}); });
  del.dividerBefore = true;
  out.push_back(std::move(del));
  return out;
}

NodeClick LeftClickOnNode(bool menuOpen, bool multiSelect, const SelectionContext& selection) {
  if (menuOpen) return NodeClick::closeMenu;
  if (multiSelect) return NodeClick::toggleMark;
  if (selection.showProxySelector && selection.manual) return NodeClick::switchNode;
  return NodeClick::nothing;
}

bool SendLeftClick(NodeClick click, const OutboundHandler& node, OutboundBloc& bloc) {
  switch (click) {
    case NodeClick::toggleMark:
      bloc.Add(outbounds_bloc::MultiSelectToggleEvent{node.id});
      return true;
    case NodeClick::switchNode:
      bloc.Add(outbounds_bloc::SwitchHandlerEvent{node, !node.selected, {}});
      return true;
    case NodeClick::closeMenu:
    case NodeClick::nothing:
      return false;
  }
  return false;
}

}  // namespace corvane::outbound_page
