#include "ui/app/outbound/outbound_page/node_page_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::outbound_page {

using outbounds_bloc::OutboundState;
using TextId = l10n::TextId;

namespace {

// Only named colours: the theme defines them for the mode in force.
constexpr const char* kStyle = R"(
.kivo-node-card { border-radius: 16px; background-color: @kivo_surface_container_low; }
.kivo-node-card-plain { border: none; }
.kivo-node-card-chosen { border: 2px solid @kivo_accent_blue;
  background-image: linear-gradient(to bottom right, alpha(@kivo_accent_blue, 0.10),
                                    alpha(@kivo_accent_blue, 0.05)); }
.kivo-node-card-marked { border: 2.5px solid @kivo_primary;
  background-image: linear-gradient(to bottom right, alpha(@kivo_primary, 0.12),
                                    alpha(@kivo_primary, 0.06)); }
.kivo-node-card-highlighted { border: 2.5px solid @kivo_primary_container;
  background-image: linear-gradient(to bottom right, alpha(@kivo_primary_container, 0.45),
                                    alpha(@kivo_primary_container, 0.18));
  box-shadow: 0 0 18px 2px alpha(@kivo_primary_container, 0.45); }
label.kivo-node-card-name { font-weight: bold; color: @kivo_on_surface; }
label.kivo-node-card-name.kivo-node-card-chosen { color: @kivo_accent_blue; border: none;
  background-image: none; box-shadow: none; }
label.kivo-node-card-name.kivo-node-card-marked { color: @kivo_primary; border: none;
  background-image: none; box-shadow: none; }
label.kivo-node-card-name.kivo-node-card-highlighted,
label.kivo-node-card-name.kivo-node-card-plain { border: none; background-image: none;
  box-shadow: none; }
.kivo-node-card-protocol { font-size: 11px; color: @kivo_outline; }
.kivo-node-card-small { font-size: 10px; color: @kivo_outline; }
.kivo-node-card-value { font-size: 12px; font-weight: bold; }
.kivo-node-tone-green { color: @kivo_green; }
.kivo-node-tone-orange { color: #ff9800; }
.kivo-node-tone-red { color: @kivo_error; }
.kivo-node-tone-grey { color: @kivo_outline; }
.kivo-node-tone-plain { color: @kivo_on_surface; }
.kivo-node-flag-tile { border-radius: 16px; background-color: @kivo_surface;
  box-shadow: 0 1px 2px alpha(black, 0.15); }
.kivo-node-address { border-radius: 8px; padding: 2px 6px;
  background-color: alpha(@kivo_surface_container, 0.5); }
.kivo-node-metric { border-radius: 8px; padding: 2px; }
.kivo-node-card-check { border-radius: 10px; background-color: alpha(@kivo_surface_container, 0.92); }
.kivo-node-sorting, .kivo-node-sorting image, .kivo-node-sorting label { color: @kivo_accent_blue; }
.kivo-node-delete { background-image: none; background-color: @kivo_error_container;
  color: @kivo_on_error_container; }
#node-table header button { background-image: none; background-color: @kivo_secondary_container;
  min-height: 24px; }
)";

void InstallStyle() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  widgets::InstallKitStyle();
  auto css = Gtk::CssProvider::create();
  css->load_from_data(kStyle);
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                             widgets::kKitPriority + 1);
}

std::string NameOfSelected(const OutboundState& s) {
  if (!s.selected) return "";
  return outbounds_bloc::NodeGroupName(*s.selected) + "#" +
         std::to_string(s.selected->index());
}

}  // namespace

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
                                                      : subscriptions_);
                }),
      groups_(d_.loop, d_.bloc, d_.l10n),
      grid_sort_(d_.bloc, d_.l10n),
      list_(d_.loop, d_.bloc, d_.repo, d_.l10n, flags_),
      grid_(d_.bloc, d_.l10n, flags_) {
  InstallStyle();
  set_name("node-page");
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
  grid_sort_.set_no_show_all(true);

  groups_.set_hexpand(true);
  toolbar_.pack_start(groups_, Gtk::PACK_EXPAND_WIDGET);
  toolbar_.pack_start(status_test_, Gtk::PACK_SHRINK);
  toolbar_.pack_start(speed_test_, Gtk::PACK_SHRINK);
  toolbar_.pack_start(grid_sort_, Gtk::PACK_SHRINK);
  toolbar_.pack_start(add_slot_, Gtk::PACK_SHRINK);
  nodes_.pack_start(toolbar_, Gtk::PACK_SHRINK);
  views_.add(list_, "list");
  views_.add(grid_, "grid");
  views_.set_vexpand(true);
  nodes_.pack_start(views_, Gtk::PACK_EXPAND_WIDGET);
  nodes_.set_name("node-page-nodes-view");

  subscriptions_.set_text(d_.l10n.Text(TextId::kNodePageSubscriptionsLater));
  subscriptions_.set_line_wrap(true);
  pages_.add(nodes_, "nodes");
  pages_.add(subscriptions_, "subscriptions");
  pages_.set_vexpand(true);
  pack_start(pages_, Gtk::PACK_EXPAND_WIDGET);
  SetAddAnchor(d_.addAnchor);

  size_conn_ = signal_size_allocate().connect([this](Gtk::Allocation&) { OnSizeChanged(); });
  state_conn_ = d_.bloc.Listen([this](const OutboundState& s) { OnState(s); });
  show_all();
  OnState(d_.bloc.State());
  state_render_.Disconnect();
  Render();
  if (d_.extra) last_request_ = d_.extra->requestTime;
  ScheduleJump(kJumpRetries);
}

NodePageView::~NodePageView() {
  if (jump_tick_ != 0) remove_tick_callback(jump_tick_);
  state_conn_.Disconnect();
  size_conn_.Disconnect();
}

void NodePageView::SetAddAnchor(Gtk::Widget* anchor) {
  for (Gtk::Widget* child : add_slot_.get_children()) add_slot_.remove(*child);
  d_.addAnchor = anchor;
  if (anchor) {
    add_slot_.pack_start(*anchor, Gtk::PACK_SHRINK);
    anchor->show();
  }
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

void NodePageView::OnSizeChanged() {
  Gtk::Widget* top = get_toplevel();
  if (top == nullptr || !top->get_is_toplevel()) return;
  const double w = top->get_allocated_width();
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
  const std::string key =
      (s.sortCol ? std::to_string(static_cast<int>(s.sortCol->first)) + ":" +
                       std::to_string(s.sortCol->second)
                 : std::string("-")) +
      "|" + NameOfSelected(s) + "|" + s.countryFilter.value_or("-");
  if (last_view_key_ && *last_view_key_ != key) back_to_top_ = true;
  last_view_key_ = key;
  // A burst of states (10,000 test results) is shown once: the latest one, when the loop is free.
  if (state_render_.Connected()) return;
  state_render_ = Glib::signal_idle().connect(
      [this] {
        Render();
        if (back_to_top_) ScrollTo(0);
        back_to_top_ = false;
        return false;
      },
      Glib::PRIORITY_HIGH_IDLE + 15);
}

void NodePageView::Render() {
  render_pending_ = false;
  const OutboundState& s = d_.bloc.State();
  groups_.Show(s, width_);
  const bool grid = s.viewMode == outbound::OutboundViewMode::grid;
  grid_sort_.set_visible(grid);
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
  if (served_ && *served_ == d_.extra->requestTime) return;
  if (segments_.Selected() != 0) {
    segments_.SetSelected(0);
    pages_.set_visible_child(nodes_);
  }
  if (jump_tick_ != 0) remove_tick_callback(jump_tick_);
  // After the next frame: the rows of a new state are in the views then.
  jump_tick_ = add_tick_callback([this, remaining](const Glib::RefPtr<Gdk::FrameClock>&) {
    jump_tick_ = 0;
    TryJump(remaining);
    return false;
  });
}

void NodePageView::TryJump(int remaining) {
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
  if (!grid && !list_.table()) return false;
  size_t index = 0;
  for (; index < s.handlers.size(); ++index) {
    if (s.handlers[index].id == id) break;
  }
  if (index == s.handlers.size()) return false;
  // The list shows the state on its next frame; it must have the row before the scroll.
  if (!grid) list_.table()->ApplyPending();
  ScrollTo(JumpOffset(index, grid, width_.value_or(0)));
  Highlight(id);
  return true;
}

void NodePageView::ScrollTo(double offset) {
  scroll_target_ = offset;
  const bool grid = d_.bloc.State().viewMode == outbound::OutboundViewMode::grid;
  Glib::RefPtr<Gtk::Adjustment> adj =
      grid ? grid_.grid().get_vadjustment() : list_.vadjustment();
  if (!adj) return;
  adj->set_value(offset);
  // A list that has just taken its rows has not measured them yet: the offset waits for them.
  pending_scroll_.Disconnect();
  if (adj->get_value() == offset) return;
  pending_scroll_ = adj->signal_changed().connect([this, adj, offset] {
    if (adj->get_upper() - adj->get_page_size() < offset) return;
    adj->set_value(offset);
    pending_scroll_.Disconnect();
  });
}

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
