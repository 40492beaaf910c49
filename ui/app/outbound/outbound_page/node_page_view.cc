/*
 * Builds the page's widgets once, then redraws the shown view from the bloc's current state, the
 * window's content width, the selection and the highlighted node. State changes and resizes don't
 * draw directly: each leaves an idle callback that calls Render, so bursts collapse into one pass.
 * A jump request runs on frame ticks, ScheduleJump and TryJump calling each other until the node
 * is found or the retries run out. A found node starts a timed scroll and a timed highlight, both
 * on the injected loop's clock.
 */
#include "ui/app/outbound/outbound_page/node_page_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"
#include "ui/widgets/window_width.h"

#include <algorithm>

namespace corvane::outbound_page {

using outbounds_bloc::OutboundState;
using TextId = l10n::TextId;

namespace {

// Only named colours: the theme defines them for the mode in force.

// The page's classes are in the kit's sheet, installed before any widget exists: a sheet added
// later restyles every live widget of the program at once.
void InstallStyle() { widgets::InstallKitStyle(); }

// The index tells apart groups that share a name. With no group selected the result is empty.
std::string NameOfSelected(const OutboundState& s) {
  if (!s.selected) return "";
  return outbounds_bloc::NodeGroupName(*s.selected) + "#" + std::to_string(s.selected->index());
}

}  // namespace

// Initialisers run in declaration order: d_ comes first because deps is moved into it and the
// others read from it, and flags_ precedes the list and grid that are built with it.
NodePageView::NodePageView(NodePageDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      d_(std::move(deps)),
      flags_(d_.flagFolder),
      segments_("node-page-segment",
                {{"node-page-nodes", d_.l10n.Text(TextId::kNodePageNodes), ""},
                 {"node-page-subscriptions", d_.l10n.Text(TextId::kNodePageSubscriptions), ""}},
                0,
                [this](int index) {
                  segments_.SetSelected(index);
                  pages_.set_visible_child(index == 0 ? static_cast<Gtk::Widget&>(nodes_)
                                                      : SubscriptionsPage());
                }),
      groups_(d_.loop, d_.bloc, d_.l10n),
      grid_sort_(d_.bloc, d_.l10n),
      action_menu_(d_.bloc, d_.l10n, d_.menuActions),
      list_(d_.loop, d_.bloc, d_.repo, d_.l10n, flags_),
      grid_(d_.bloc, d_.l10n, flags_),
      node_menu_(*this, d_.bloc, d_.l10n, d_.menuActions) {
  InstallStyle();
  // Named for the accessibility tree too: flows find the page by it.
  widgets::Name(*this, "node-page");
  set_margin_top(8);
  set_margin_start(8);
  set_margin_end(8);
  segments_.set_halign(Gtk::ALIGN_CENTER);
  pack_start(segments_, Gtk::PACK_SHRINK);

  status_test_.set_image_from_icon_name("emblem-ok-symbolic");
  status_test_.set_tooltip_text(d_.l10n.Text(TextId::kNodeStatusTest));
  status_test_.set_relief(Gtk::RELIEF_NONE);
  widgets::Name(status_test_, "node-test-status");
  status_test_.signal_clicked().connect(
      [this] { d_.bloc.Add(outbounds_bloc::StatusTestEvent{std::nullopt}); });
  speed_test_.set_image_from_icon_name("go-down-symbolic");
  speed_test_.set_tooltip_text(d_.l10n.Text(TextId::kNodeSpeedTest));
  speed_test_.set_relief(Gtk::RELIEF_NONE);
  widgets::Name(speed_test_, "node-test-speed");
  // The node list runs no speed test yet; the button stands in its place, disabled.
  speed_test_.set_sensitive(false);
  grid_sort_.set_relief(Gtk::RELIEF_NONE);
  // Keeps the show_all below from revealing the button in list mode; Render decides its
  // visibility.
  grid_sort_.set_no_show_all(true);

  groups_.set_hexpand(true);
  toolbar_.pack_start(groups_, Gtk::PACK_EXPAND_WIDGET);
  toolbar_.pack_start(status_test_, Gtk::PACK_SHRINK);
  toolbar_.pack_start(speed_test_, Gtk::PACK_SHRINK);
  toolbar_.pack_start(grid_sort_, Gtk::PACK_SHRINK);
  toolbar_.pack_start(add_slot_, Gtk::PACK_SHRINK);
  toolbar_.pack_start(action_menu_, Gtk::PACK_SHRINK);
  // node_menu_ is the last member built, so the views get its pointer here and not in their
  // constructors.
  list_.SetNodeMenu(&node_menu_);
  grid_.SetNodeMenu(&node_menu_);
  nodes_.pack_start(toolbar_, Gtk::PACK_SHRINK);
  views_.add(list_, "list");
  views_.add(grid_, "grid");
  views_.set_vexpand(true);
  views_overlay_.add(views_);
  empty_slot_.set_halign(Gtk::ALIGN_CENTER);
  empty_slot_.set_valign(Gtk::ALIGN_CENTER);
  empty_slot_.set_no_show_all(true);
  views_overlay_.add_overlay(empty_slot_);
  nodes_.pack_start(views_overlay_, Gtk::PACK_EXPAND_WIDGET);
  nodes_.set_name("node-page-nodes-view");

  subscriptions_.set_text(d_.l10n.Text(TextId::kNodePageSubscriptionsLater));
  subscriptions_.set_line_wrap(true);
  pages_.add(nodes_, "nodes");
  pages_.add(SubscriptionsPage(), "subscriptions");
  pages_.set_vexpand(true);
  pack_start(pages_, Gtk::PACK_EXPAND_WIDGET);
  SetAddAnchor(d_.addAnchor);
  SetEmptyAnchor(d_.emptyAnchor);

  size_conn_ = signal_size_allocate().connect([this](Gtk::Allocation&) { OnSizeChanged(); });
  state_conn_ = d_.bloc.Listen([this](const OutboundState& s) { OnState(s); });
  show_all();
  // A stack shows the first child that was visible when it was added: a subscription page made
  // and shown elsewhere would win over the node list, which only shows now.
  pages_.set_visible_child(segments_.Selected() == 0 ? static_cast<Gtk::Widget&>(nodes_)
                                                     : SubscriptionsPage());
  // Records the first view key, so a later change can be told from it. The idle render this queues
  // is dropped at once in favour of a direct one, which fills the page before its first frame.
  OnState(d_.bloc.State());
  state_render_.Disconnect();
  Render();
  // Remembers the payload given at construction, so SetExtra with the same request time starts no
  // second jump.
  if (d_.extra) last_request_ = d_.extra->requestTime;
  ScheduleJump(kJumpRetries);
}

// The tick and both listeners capture this, so they are cut before the members they use are
// destroyed.
NodePageView::~NodePageView() {
  if (jump_tick_ != 0) remove_tick_callback(jump_tick_);
  state_conn_.Disconnect();
  size_conn_.Disconnect();
}

// The slot only places the caller's widget: a replaced anchor is taken out, and null leaves the
// slot empty. The explicit show is needed for an anchor set after the constructor's show_all.
void NodePageView::SetAddAnchor(Gtk::Widget* anchor) {
  for (Gtk::Widget* child : add_slot_.get_children()) add_slot_.remove(*child);
  d_.addAnchor = anchor;
  if (anchor) {
    add_slot_.pack_start(*anchor, Gtk::PACK_SHRINK);
    anchor->show();
  }
}

void NodePageView::SetEmptyAnchor(Gtk::Widget* anchor) {
  for (Gtk::Widget* child : empty_slot_.get_children()) empty_slot_.remove(*child);
  d_.emptyAnchor = anchor;
  if (anchor) {
    empty_slot_.pack_start(*anchor, Gtk::PACK_SHRINK);
    anchor->show();
  }
  empty_slot_.set_visible(anchor != nullptr && d_.bloc.State().handlers.empty());
}

void NodePageView::SetSelection(const SelectionContext& selection) {
  if (selection == d_.selection) return;
  d_.selection = selection;
  Render();
}

void NodePageView::SetExtra(std::optional<NodePageExtra> extra) {
  const std::optional<int64_t> request =
      extra ? std::optional<int64_t>(extra->requestTime) : std::nullopt;
  d_.extra = std::move(extra);
  if (request == last_request_) return;
  last_request_ = request;
  ScheduleJump(kJumpRetries);
}

// Allocations also come for height changes and repeats; only a new content width leads to a
// render. width_ changes at once while the views still have the old layout, and render_pending_
// marks that gap for TryJump.
void NodePageView::OnSizeChanged() {
  const auto content = widgets::WindowContentWidth(*this);
  if (!content) return;
  const double w = *content;
  if (width_ && *width_ == w) return;
  width_ = w;
  render_pending_ = true;
  // Not inside the allocation: the views rebuild their children.
  idle_render_ = Glib::signal_idle().connect([this] {
    Render();
    return false;
  });
}

void NodePageView::OnState(const OutboundState& s) {
  // Sort, group and filter joined into one string: with no sort, no group and filter JP it is
  // "-||JP".
  const std::string key = (s.sortCol ? std::to_string(static_cast<int>(s.sortCol->first)) + ":" +
                                           std::to_string(s.sortCol->second)
                                     : std::string("-")) +
                          "|" + NameOfSelected(s) + "|" + s.countryFilter.value_or("-");
  // The flag stays set until the idle render runs. A sort change early in a burst therefore still
  // scrolls to the top, even if later states carry the same key. The first state has no
  // predecessor and never sets it.
  if (last_view_key_ && *last_view_key_ != key) back_to_top_ = true;
  last_view_key_ = key;
  // A burst of states (10,000 test results) is shown once: the latest one, when the loop is free.
  if (state_render_.Connected()) return;
  // Priority 115 falls between GTK's resize (110) and redraw (120), so the new state is in the
  // views before they are drawn.
  state_render_ = Glib::signal_idle().connect(
      [this] {
        Render();
        if (back_to_top_) ScrollTo(0);
        back_to_top_ = false;
        return false;
      },
      Glib::PRIORITY_HIGH_IDLE + 15);
}

// Reads the bloc's state afresh, so a delayed call shows the latest one. Only the view of the
// current mode is updated; the other catches up when the mode changes, before it becomes visible.
void NodePageView::Render() {
  render_pending_ = false;
  const OutboundState& s = d_.bloc.State();
  groups_.Show(s, width_);
  const bool grid = s.viewMode == outbound::OutboundViewMode::grid;
  grid_sort_.set_visible(grid);
  empty_slot_.set_visible(d_.emptyAnchor != nullptr && s.handlers.empty());
  grid_sort_.Show(s.sortCol);
  TableInput in;
  in.state = &s;
  in.selection = d_.selection;
  in.width = width_;
  in.highlighted = highlighted_;
  in.chinese = d_.l10n.localeName() == "zh";
  in.machineTranslated = d_.l10n.localeName() == "ru";
  if (grid) {
    grid_.Show({&s, d_.selection, width_, highlighted_});
    views_.set_visible_child("grid");
  } else {
    list_.Show(in);
    views_.set_visible_child("list");
  }
}

void NodePageView::ScheduleJump(int remaining) {
  if (!d_.extra || !d_.extra->handlerId) return;
  // A request already served stays served, even if the payload was cleared and then set again with
  // the same time.
  if (served_ && *served_ == d_.extra->requestTime) return;
  if (segments_.Selected() != 0) {
    segments_.SetSelected(0);
    pages_.set_visible_child(nodes_);
  }
  // At most one jump is pending: a newer request replaces the older one's tick.
  if (jump_tick_ != 0) remove_tick_callback(jump_tick_);
  // After the next frame: the rows of a new state are in the views then.
  jump_tick_ = add_tick_callback([this, remaining](const Glib::RefPtr<Gdk::FrameClock>&) {
    // Cleared before TryJump, which may store a new tick's id here; clearing afterwards would lose
    // that id.
    jump_tick_ = 0;
    TryJump(remaining);
    return false;
  });
}

void NodePageView::TryJump(int remaining) {
  // SetExtra may have cleared the payload since the tick was scheduled.
  if (!get_mapped() || !d_.extra || !d_.extra->handlerId) return;
  if (!width_ || render_pending_) {
    // The views are laid out for the window first; this frame is no try.
    ScheduleJump(remaining);
    return;
  }
  ++jump_tries_;
  const int64_t id = *d_.extra->handlerId;
  const auto& rows = d_.bloc.State().handlers;
  const bool shown =
      std::any_of(rows.begin(), rows.end(), [id](const OutboundHandler& h) { return h.id == id; });
  // The event may replace the state now or later. scrollToHandler reads the state again, and a
  // miss is tried again after another frame, up to the given number of retries.
  if (!shown) d_.bloc.Add(outbounds_bloc::SelectGroupContainingHandlerEvent{id});
  if (scrollToHandler(id)) {
    served_ = d_.extra->requestTime;
  } else if (remaining > 0) {
    ScheduleJump(remaining - 1);
  }
}

bool NodePageView::scrollToHandler(int64_t id) {
  const OutboundState& s = d_.bloc.State();
  const bool grid = s.viewMode == outbound::OutboundViewMode::grid;
  // In list mode there is nothing to scroll until the table is built; false makes TryJump come
  // back.
  if (!grid && !list_.table()) return false;
  size_t index = 0;
  for (; index < s.handlers.size(); ++index) {
    if (s.handlers[index].id == id) break;
  }
  if (index == s.handlers.size()) return false;
  // The list shows the state on its next frame; it must have the row before the scroll.
  if (!grid) list_.table()->ApplyPending();
  // Index 7 gives 350 in the list. In a grid 1000 wide, with three columns, it is on the third row
  // and gives 300.
  ScrollTo(JumpOffset(index, grid, width_.value_or(0)));
  Highlight(id);
  return true;
}

void NodePageView::ScrollTo(double offset) {
  scroll_target_ = offset;
  const bool grid = d_.bloc.State().viewMode == outbound::OutboundViewMode::grid;
  Glib::RefPtr<Gtk::Adjustment> adj = grid ? grid_.grid().get_vadjustment() : list_.vadjustment();
  // An earlier animation, or an offset still waiting for its rows, would pull against the new
  // target.
  pending_scroll_.Disconnect();
  scroll_step_.Cancel();
  if (!adj) return;
  scroll_adj_ = adj;
  scroll_from_ = adj->get_value();
  scroll_start_ = d_.loop.Now();
  // Eased over the loop's clock, a step a frame.
  scroll_step_ = d_.loop.Every(std::chrono::milliseconds(20), [this] { StepScroll(); });
  StepScroll();
}

void NodePageView::StepScroll() {
  if (!scroll_adj_) return;
  // The clamp makes a late step land on the target instead of passing it.
  const double t = std::clamp(
      std::chrono::duration<double>(d_.loop.Now() - scroll_start_) / kScrollTime, 0.0, 1.0);
  // Quadratic ease in and out: t = 0.25 gives 0.125, 0.5 gives 0.5 and 0.75 gives 0.875. From 0 to
  // 350, the scroll is at 175 after 150 ms.
  const double eased = t < 0.5 ? 2 * t * t : 1 - (2 - 2 * t) * (2 - 2 * t) / 2;
  const double offset = scroll_target_;
  scroll_adj_->set_value(scroll_from_ + (offset - scroll_from_) * eased);
  if (t < 1) return;
  scroll_step_.Cancel();
  Glib::RefPtr<Gtk::Adjustment> adj = scroll_adj_;
  scroll_adj_.reset();
  // GTK clamps the value to upper minus page size. With upper 600 and page 400, a target of 350
  // stops at 200.
  if (adj->get_value() == offset) return;
  // A list that has just taken its rows has not measured them yet: the offset waits for them.
  pending_scroll_ = adj->signal_changed().connect([this, adj, offset] {
    // In that example the wait ends once upper reaches 750. Growth short of that leaves the
    // handler connected.
    if (adj->get_upper() - adj->get_page_size() < offset) return;
    adj->set_value(offset);
    pending_scroll_.Disconnect();
  });
}

// Cancelling the old timer gives a repeated or new highlight its full time. The render on each
// side puts the mark on the node and takes it off.
void NodePageView::Highlight(int64_t id) {
  highlight_timer_.Cancel();
  highlighted_ = id;
  Render();
  highlight_timer_ = d_.loop.After(kHighlight, [this, id] {
    if (highlighted_ == id) {
      highlighted_.reset();
      Render();
    }
  });
}

}  // namespace corvane::outbound_page
