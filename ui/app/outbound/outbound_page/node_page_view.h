#pragma once

// The node page (route "/node"): the segments "Node" and "Subscription"; under "Node" the toolbar
// (group choice, tests, the grid's sort menu, the add menu) over the node list or grid. A payload
// naming a node brings it into view: the page asks the node list for a group that holds it when
// it is not shown, scrolls to it and highlights it for half a second.

#include "ui/app/outbound/outbound_page/flags_view.h"
#include "ui/app/outbound/outbound_page/group_selector_view.h"
#include "ui/app/outbound/outbound_page/node_grid_view.h"
#include "ui/app/outbound/outbound_page/node_menus_view.h"
#include "ui/app/outbound/outbound_page/node_table.h"
#include "ui/app/outbound/outbound_page/node_table_view.h"
#include "ui/widgets/chips.h"

#include <gtkmm.h>

#include <memory>
#include <optional>

namespace corvane::outbound_page {

struct NodePageDeps {
  runtime::Loop& loop;
  outbounds_bloc::OutboundBloc& bloc;
  outbound_repo::OutboundRepo& repo;
  const l10n::AppLocalizations& l10n;
  SelectionContext selection;
  // The add menu's anchor, which the page places in its toolbar; none shows nothing there.
  Gtk::Widget* addAnchor = nullptr;
  std::optional<NodePageExtra> extra;
  // The add menu in its labelled form, centred over the table while no node is shown; none shows
  // nothing there.
  Gtk::Widget* emptyAnchor = nullptr;
  std::string flagFolder = Flags::kFolder;
  // The "Subscription" segment's page; none shows a placeholder there.
  Gtk::Widget* subscriptionPage = nullptr;
  // What the page and node menus do beyond sending events (group name, editors, sharing).
  NodeMenuActions menuActions;
};

class NodePageView : public Gtk::Box {
 public:
  static constexpr runtime::Duration kHighlight = std::chrono::milliseconds(500);
  static constexpr runtime::Duration kScrollTime = std::chrono::milliseconds(300);

  explicit NodePageView(NodePageDeps deps);
  ~NodePageView() override;

  // The proxy selector's state or the connection changed.
  void SetSelection(const SelectionContext& selection);
  // A new payload: jumps again when its request time differs from the last one's.
  void SetExtra(std::optional<NodePageExtra> extra);
  void SetAddAnchor(Gtk::Widget* anchor);
  void SetEmptyAnchor(Gtk::Widget* anchor);
  bool EmptyShown() const { return empty_slot_.get_visible(); }

  // Scrolls the list or grid to the node and highlights it; false when the view is not built or
  // the node is not shown.
  bool scrollToHandler(int64_t id);
  std::optional<int64_t> Highlighted() const { return highlighted_; }
  // Where the shown view's scroll is headed (the end of its animation).
  double ScrollTarget() const { return scroll_target_; }
  int JumpTries() const { return jump_tries_; }

  NodeTableView& list() { return list_; }
  NodeGridView& grid() { return grid_; }
  GroupSelectorView& groups() { return groups_; }
  ActionMenuAnchor& actionMenu() { return action_menu_; }
  OutboundMenuAnchor& nodeMenu() { return node_menu_; }
  // The window width the page lays out for.
  std::optional<double> Width() const { return width_; }

 private:
  void OnState(const outbounds_bloc::OutboundState& s);
  void Render();
  void ScheduleJump(int remaining);
  void TryJump(int remaining);
  void Highlight(int64_t id);
  void ScrollTo(double offset);
  void StepScroll();
  void OnSizeChanged();
  Gtk::Widget& SubscriptionsPage() {
    return d_.subscriptionPage ? *d_.subscriptionPage : static_cast<Gtk::Widget&>(subscriptions_);
  }

  NodePageDeps d_;
  Flags flags_;
  widgets::SegmentedControl segments_;
  Gtk::Stack pages_;
  Gtk::Box nodes_{Gtk::ORIENTATION_VERTICAL, 5};
  Gtk::Label subscriptions_;
  Gtk::Box toolbar_{Gtk::ORIENTATION_HORIZONTAL, 4};
  GroupSelectorView groups_;
  Gtk::Button status_test_, speed_test_;
  GridSortButton grid_sort_;
  Gtk::Box add_slot_{Gtk::ORIENTATION_HORIZONTAL};
  ActionMenuAnchor action_menu_;
  Gtk::Overlay views_overlay_;
  Gtk::Box empty_slot_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Stack views_;
  NodeTableView list_;
  NodeGridView grid_;
  OutboundMenuAnchor node_menu_;

  std::optional<double> width_;
  std::optional<int64_t> highlighted_;
  runtime::Timer highlight_timer_;
  std::optional<int64_t> served_;
  std::optional<int64_t> last_request_;
  double scroll_target_ = 0;
  double scroll_from_ = 0;
  runtime::TimePoint scroll_start_{};
  runtime::Timer scroll_step_;
  Glib::RefPtr<Gtk::Adjustment> scroll_adj_;
  int jump_tries_ = 0;
  guint jump_tick_ = 0;
  bool render_pending_ = false;
  widgets::ScopedConnection idle_render_, state_render_;
  bool back_to_top_ = false;
  // The view of the last state, to scroll back to the top when the sort, group or filter change.
  std::optional<std::string> last_view_key_;
  widgets::ScopedConnection state_conn_, size_conn_, pending_scroll_;
};

}  // namespace corvane::outbound_page
