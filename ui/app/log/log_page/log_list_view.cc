/*
 * Draws the connection log as a table of fixed-height rows and keeps the scroll position steady
 * while entries arrive. Show stores the newest state and schedules a rebuild for the next frame;
 * Render then turns the ring into rows and corrects the scroll offset. at_end_ records whether the
 * view follows the newest row, and adjusting_ marks the view's own scroll changes so that OnScroll
 * does not take them for the user's. While animating_ is set, the GoToBottom animation alone moves
 * the view.
 */
#include "ui/app/log/log_page/log_list_view.h"

#include "ui/utils/log.h"
#include "ui/widgets/name.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace corvane::log_page {
namespace {

using log::ChipKind;
using log::QuarlLog;
using TextId = l10n::TextId;

enum Col { kTime = 0, kChip, kDot, kDestination, kUsage };

std::string ClockText(log::WallTime t, bool compact) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&tt, &local);
  if (compact) return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// The theme's colour names of each chip: background, then text.
std::pair<const char*, const char*> ChipColours(ChipKind kind) {
  switch (kind) {
    case ChipKind::kDirect:
      return {"kivo_pink_container", "kivo_pink"};
    case ChipKind::kProxy:
    case ChipKind::kSelector:
      return {"kivo_green_container", "kivo_green"};
    case ChipKind::kReject:
      return {"kivo_error_container", "kivo_on_error_container"};
    case ChipKind::kStatus:
      return {"kivo_secondary_container", "kivo_on_secondary_container"};
    case ChipKind::kHandler:
      break;
  }
  return {"kivo_primary_container", "kivo_on_primary_container"};
}

}  // namespace

LogListView::LogListView(runtime::Loop& loop, const l10n::AppLocalizations& l10n)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      loop_(loop),
      l10n_(l10n),
      table_(
          "log-list",
          {{"", 70, false}, {"", 90, false}, {"", 20, false}, {"", 200, true}, {"", 170, false}}),
      direct_(l10n.Text(TextId::kLogDirect)),
      proxy_(l10n.Text(TextId::kLogProxy)),
      reject_(l10n.Text(TextId::kLogReject)) {
  Gtk::TreeView& view = table_.view();
  view.set_headers_visible(false);
  view.set_activate_on_single_click(true);
  // A row is its cells' height plus the theme's separator.
  int separator = 0;
  view.get_style_property("vertical-separator", separator);
  for (int c = kTime; c <= kUsage; ++c) {
    Gtk::CellRenderer* cell = view.get_column(c)->get_first_cell();
    // Render converts rows to pixels with kRowHeight, so cell and separator together must come to
    // exactly that height.
    cell->set_fixed_size(-1, kRowHeight - separator);
    cell->property_ypad() = 0;
  }
  // One renderer serves all rows of the column, so the colours are set again for each row it
  // paints.
  view.get_column(kChip)->set_cell_data_func(
      *view.get_column(kChip)->get_first_cell(),
      [this](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& it) { PaintChip(cell, it); });
  if (auto* dot = dynamic_cast<Gtk::CellRendererText*>(view.get_column(kDot)->get_first_cell())) {
    Gdk::RGBA purple;
    if (view.get_style_context()->lookup_color("kivo_purple", purple)) {
      dot->property_foreground_rgba() = purple;
    }
    dot->property_ellipsize() = Pango::ELLIPSIZE_NONE;
    dot->property_xpad() = 0;
    dot->property_xalign() = 0.5;
  }
  if (auto* chip = dynamic_cast<Gtk::CellRendererText*>(view.get_column(kChip)->get_first_cell())) {
    chip->property_xalign() = 0.5;
  }
  view.get_style_context()->add_class("log-list");
  table_.set_vexpand(true);
  pack_start(table_, Gtk::PACK_EXPAND_WIDGET);

  Glib::RefPtr<Gtk::Adjustment> adj = vadjustment();
  value_conn_ = adj->signal_value_changed().connect([this] { OnScroll(); });
  changed_conn_ = adj->signal_changed().connect([this] { OnRangeChanged(); });
  size_conn_ =
      table_.signal_size_allocate().connect([this](Gtk::Allocation& a) { OnWidth(a.get_width()); });
  // The table reports only a row's key, so the entry is looked up in the current state. A key that
  // is no longer in the ring opens nothing, and neither does a status row.
  activated_conn_ = sigc::connection(table_.signal_activated().connect([this](int64_t key) {
    if (!state_) return;
    for (const QuarlLog& e : *state_->logs) {
      if (static_cast<int64_t>(log::KeyOf(e)) != key) continue;
      if (!std::holds_alternative<log::StatusEntry>(e)) open_.emit(e, compact_);
      return;
    }
  }));
}

LogListView::~LogListView() {
  // The pending callback captures this and must not outlive the view.
  if (tick_ != 0) remove_tick_callback(tick_);
}

void LogListView::Show(const log::LogState& state) {
  // Stored before the check for a pending tick, so a rebuild that is already scheduled renders the
  // newest state.
  state_ = state;
  if (tick_ != 0) {
    utils::Logger().D("skip scroll adjust");
    return;
  }
  // At most one rebuild a frame, however many messages arrive in it.
  tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
    // Cleared first, so that a later Show can schedule again; returning false removes this
    // callback.
    tick_ = 0;
    Render();
    return false;
  });
}

// Takes over a pending rebuild, so the same state is not rendered again on the next frame.
void LogListView::RenderNow() {
  if (tick_ != 0) {
    remove_tick_callback(tick_);
    tick_ = 0;
  }
  Render();
}

std::string LogListView::ChipText(const log::RouteChip& chip) const {
  switch (chip.kind) {
    case ChipKind::kDirect:
      return direct_;
    case ChipKind::kProxy:
      return proxy_;
    case ChipKind::kReject:
      return reject_;
    case ChipKind::kStatus:
      return "V";
    case ChipKind::kSelector:
    case ChipKind::kHandler:
      break;
  }
  return chip.text;
}

// A failed session from curl to example.com, with app names shown and no icon, reads "⚠ curl
// example.com". An expected QUIC refusal gets "ⓘ" instead of the warning sign.
widgets::FixedTable::Cells LogListView::CellsOf(const QuarlLog& e, const log::LogState& s) const {
  widgets::FixedTable::Cells cells(5);
  const log::RouteChip chip = log::ChipOf(e, s.showHandler);
  cells[kChip] = ChipText(chip);
  if (const auto* session = std::get_if<log::SessionInfo>(&e)) {
    cells[kTime] = ClockText(session->time, compact_);
    if (s.showSessionOngoing && !session->ended) cells[kDot] = "●";
    std::string dst;
    if (session->abnormal()) dst += log::IsQuicRefusal(session->error) ? "ⓘ " : "⚠ ";
    if (s.showApp && !session->icon && !session->appName().empty()) {
      dst += session->appName() + "  ";
    }
    dst += session->displayDst();
    // Usage needs both counts. In the compact layout its column is hidden, so the text becomes a
    // second line under the destination.
    if (s.showRealtimeUsage && session->up && session->down) {
      const std::string usage = fmt::format("↑{}  ↓{}", *session->up, *session->down);
      if (compact_) {
        dst += "\n " + usage;
      } else {
        cells[kUsage] = usage;
      }
    }
    cells[kDestination] = dst;
  } else if (const auto* reject = std::get_if<log::RejectEntry>(&e)) {
    cells[kTime] = ClockText(reject->time, compact_);
    std::string dst;
    if (s.showApp && !reject->icon && !reject->appName().empty()) dst += reject->appName() + "  ";
    cells[kDestination] = dst + reject->displayDst();
  } else {
    const auto& status = std::get<log::StatusEntry>(e);
    cells[kTime] = ClockText(status.log.time, compact_);
    cells[kDestination] = tm::localizedString(status.log.status, l10n_);
  }
  return cells;
}

void LogListView::Render() {
  if (!state_ || !state_->logs) return;
  const log::LogRing& ring = *state_->logs;
  Glib::RefPtr<Gtk::Adjustment> adj = vadjustment();
  // Rows that left the top of a full ring under a view the user scrolled away.
  double shift = 0;
  // Only a full ring drops rows from the top. A view that follows the end or is being animated
  // needs no correction, and one less than a row from the top stays where it is.
  if (!at_end_ && !animating_ && ring.Length() == log::kLogCapacity &&
      adj->get_value() >= kRowHeight && remembered_) {
    // The previous newest entry's new index tells how many entries came after it: at 997 in a ring
    // of 1000, 999 - 997 = 2 rows have left the top. Sessions compare by sid, so one updated since
    // is still found.
    const long found = ring.IndexOfBackwards(*remembered_);
    const long left = found < 0 ? 1 : static_cast<long>(log::kLogCapacity) - 1 - found;
    shift = static_cast<double>(left) * kRowHeight;
  }
  remembered_.reset();
  if (const QuarlLog* newest = ring.Last()) remembered_ = *newest;

  std::vector<widgets::FixedTable::Row> rows;
  rows.reserve(ring.Length());
  // Refilled before the rows are handed over, so PaintChip finds the kinds of the new keys.
  chips_.clear();
  for (const QuarlLog& e : ring) {
    const auto key = static_cast<int64_t>(log::KeyOf(e));
    chips_[key] = log::ChipOf(e, state_->showHandler).kind;
    rows.emplace_back(key, CellsOf(e, *state_));
  }
  // Read before the rows are replaced, since the shift is counted from the offset the user was
  // looking at.
  const double before = adj->get_value();
  table_.SetRows(std::move(rows));
  table_.ApplyPending();
  if (shift > 0) {
    adjusting_ = true;
    adj->set_value(std::max(0.0, before - shift));
    adjusting_ = false;
  }
  // Moves to the end of the range as known now; if layout extends it later, the adjustment's
  // changed signal runs this again.
  if (at_end_) OnRangeChanged();
}

void LogListView::OnScroll() {
  if (adjusting_) return;
  Glib::RefPtr<Gtk::Adjustment> adj = vadjustment();
  // Less than one pixel from the end counts as being there, which absorbs fractional offsets:
  // upper 3000, page 600 and value 2399.5 leave 0.5.
  at_end_ = adj->get_upper() - adj->get_page_size() - adj->get_value() < 1;
}

void LogListView::OnRangeChanged() {
  // The range grows after the rows are laid out: that is when a list at its end follows it.
  if (!at_end_ || animating_) return;
  Glib::RefPtr<Gtk::Adjustment> adj = vadjustment();
  const double end = std::max(0.0, adj->get_upper() - adj->get_page_size());
  if (adj->get_value() == end) return;
  // set_value emits value_changed before it returns; the flag keeps OnScroll from recomputing
  // at_end_ during it.
  adjusting_ = true;
  adj->set_value(end);
  adjusting_ = false;
}

void LogListView::OnWidth(int width) {
  const bool compact = width < kCompactBelow;
  if (compact == compact_) return;
  // Set at once, so further allocations on the same side of the threshold return early and queue
  // no second relayout.
  compact_ = compact;
  // Not inside the allocation: the columns and rows change.
  relayout_ = Glib::signal_idle().connect([this] {
    Gtk::TreeView& view = table_.view();
    view.get_column(kTime)->set_fixed_width(compact_ ? 44 : 70);
    view.get_column(kChip)->set_fixed_width(compact_ ? 80 : 90);
    view.get_column(kUsage)->set_visible(!compact_);
    RenderNow();
    return false;
  });
}

// Starts from the current offset and cancels a running animation first, so repeated calls don't
// leave two timers moving the view.
void LogListView::GoToBottom() {
  scroll_step_.Cancel();
  scroll_from_ = vadjustment()->get_value();
  scroll_start_ = loop_.Now();
  animating_ = true;
  scroll_step_ = loop_.Every(std::chrono::milliseconds(16), [this] { StepScroll(); });
  StepScroll();
}

// Progress comes from elapsed time, not from a count of steps, so late timer calls don't lengthen
// the animation.
void LogListView::StepScroll() {
  Glib::RefPtr<Gtk::Adjustment> adj = vadjustment();
  const double t = std::clamp(
      std::chrono::duration<double>(loop_.Now() - scroll_start_) / kScrollTime, 0.0, 1.0);
  // Speeds up in the first half and slows down in the second: t = 0.25 gives 0.125, t = 0.75 gives
  // 0.875.
  const double eased = t < 0.5 ? 2 * t * t : 1 - (2 - 2 * t) * (2 - 2 * t) / 2;
  // Read anew at each step, so the animation still lands on the last row when entries arrive
  // meanwhile.
  const double end = std::max(0.0, adj->get_upper() - adj->get_page_size());
  adj->set_value(scroll_from_ + (end - scroll_from_) * eased);
  if (t < 1) return;
  animating_ = false;
  scroll_step_.Cancel();
  // Called directly because a final set_value that changes nothing emits no signal; at_end_ must
  // be current for the list to follow new rows again.
  OnScroll();
}

void LogListView::PaintChip(Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& it) {
  gint64 key = 0;
  it->get_value(0, key);
  const auto found = chips_.find(key);
  // A key without a recorded kind is painted in the handler colours.
  const ChipKind kind = found == chips_.end() ? ChipKind::kHandler : found->second;
  const auto [background, text] = ChipColours(kind);
  auto context = table_.view().get_style_context();
  Gdk::RGBA bg, fg;
  if (context->lookup_color(background, bg)) cell->set_property("cell-background-rgba", bg);
  if (context->lookup_color(text, fg)) cell->set_property("foreground-rgba", fg);
}

}  // namespace corvane::log_page
