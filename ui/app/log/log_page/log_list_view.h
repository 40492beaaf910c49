#pragma once

// The log's rows, oldest at the top, on the kit's fixed-height table (rows exactly 36 high; only
// the rows in view are drawn). It follows the newest entry while the user is at the end, and
// while the full ring drops its oldest entries under a view scrolled away, it moves the position
// by the rows that left the top, so the rows under the user's eyes stay still. A burst of states
// is shown once, when the loop is free. Below 400 wide the list is compact: "HH:mm" times and the
// live usage under the destination.

#include "ui/app/log/log_bloc.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/loop.h"
#include "ui/widgets/fixed_table.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <optional>
#include <unordered_map>

namespace corvane::log_page {

class LogListView : public Gtk::Box {
 public:
  static constexpr int kRowHeight = 36;
  static constexpr int kCompactBelow = 400;
  static constexpr runtime::Duration kScrollTime = std::chrono::milliseconds(300);

  LogListView(runtime::Loop& loop, const l10n::AppLocalizations& l10n);
  ~LogListView() override;

  // A new state; shown when the loop is free.
  void Show(const log::LogState& state);
  // What the idle render would do, now.
  void RenderNow();
  // Scrolls to the end in 300 ms, eased in and out.
  void GoToBottom();

  bool Compact() const { return compact_; }
  bool AtEnd() const { return at_end_; }
  widgets::FixedTable& table() { return table_; }
  Glib::RefPtr<Gtk::Adjustment> vadjustment() { return table_.get_vadjustment(); }
  // A tapped session or refusal, with whether the list is compact.
  sigc::signal<void(const log::QuarlLog&, bool)>& signal_open() { return open_; }

 private:
  void Render();
  widgets::FixedTable::Cells CellsOf(const log::QuarlLog& e, const log::LogState& s) const;
  std::string ChipText(const log::RouteChip& chip) const;
  void OnScroll();
  void OnRangeChanged();
  void OnWidth(int width);
  void StepScroll();
  void PaintChip(Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& it);

  runtime::Loop& loop_;
  const l10n::AppLocalizations& l10n_;
  widgets::FixedTable table_;
  std::optional<log::LogState> state_;
  sigc::signal<void(const log::QuarlLog&, bool)> open_;
  // Made again when the language or the theme changes, not per row.
  std::string direct_, proxy_, reject_;
  std::unordered_map<int64_t, log::ChipKind> chips_;
  std::optional<log::QuarlLog> remembered_;
  guint tick_ = 0;
  bool at_end_ = true;
  bool compact_ = false;
  bool adjusting_ = false;
  // Set while the view moves the position itself, so the move is not taken for the user's.
  bool animating_ = false;
  double scroll_from_ = 0;
  runtime::TimePoint scroll_start_{};
  runtime::Timer scroll_step_;
  widgets::ScopedConnection relayout_, value_conn_, changed_conn_, size_conn_, activated_conn_;
};

}  // namespace corvane::log_page
