#pragma once

// The log page (route "/log"): the title "Log" with the log switch, and while the log is on, the
// toolbar (search, the filter chips, errors only, display options, go to bottom) over the list.
// Content at most 1200 wide; the toolbar takes two lines below a window of 700. Every control
// adds an event to the application's one `LogBloc`; the page keeps nothing of the log itself.

#include "ui/app/log/log_bloc.h"
#include "ui/app/log/log_page/log_list_view.h"
#include "ui/app/log/log_page/session_details_view.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/max_width.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <memory>
#include <optional>

namespace corvane::log_page {

class LogPageView : public Gtk::Box {
 public:
  static constexpr int kMaxWidth = 1200;
  static constexpr int kOneLineFrom = 700;

  // With `actions`, a tapped row opens its details with the one-press additions into `names`.
  LogPageView(runtime::Loop& loop, log::LogBloc& bloc, const l10n::AppLocalizations& l10n,
              std::unique_ptr<log::SessionActions> actions = nullptr,
              log::BuiltInSetNames names = {});
  ~LogPageView() override;

  // The list, while the log is on.
  LogListView* list() { return list_.get(); }
  bool ToolbarOnOneLine() const { return one_line_; }
  // The width the toolbar goes by: the window's content with its margins.
  std::optional<int> Width() const { return width_; }
  // The display options, while open.
  Gtk::Dialog* options() { return options_.get(); }
  // The details of the last tapped row, while open.
  SessionDetailsView* details() { return details_.get(); }
  // A tapped row, for the details (the list's signal, kept across its rebuilds).
  sigc::signal<void(const log::QuarlLog&, bool)>& signal_open() { return open_; }

 private:
  void OnState(const log::LogState& s);
  void OnSize();
  void Arrange(bool one_line);
  void OpenOptions();
  void OpenDetails(const log::QuarlLog& entry, bool compact);

  runtime::Loop& loop_;
  log::LogBloc& bloc_;
  const l10n::AppLocalizations& l10n_;
  widgets::MaxWidth frame_{kMaxWidth};
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Box title_row_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Label title_;
  Gtk::Switch switch_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Box line1_{Gtk::ORIENTATION_HORIZONTAL, 5};
  Gtk::Box line2_{Gtk::ORIENTATION_HORIZONTAL, 5};
  Gtk::Box filters_{Gtk::ORIENTATION_HORIZONTAL, 5};
  Gtk::SearchEntry search_;
  widgets::ChoiceChip direct_, proxy_, reject_;
  Gtk::ToggleButton error_only_;
  Gtk::Button display_options_, go_bottom_;
  std::unique_ptr<LogListView> list_;
  std::unique_ptr<Gtk::Dialog> options_;
  std::unique_ptr<log::SessionActions> actions_;
  log::BuiltInSetNames names_;
  std::unique_ptr<SessionDetailsView> details_;
  std::vector<std::unique_ptr<widgets::SwitchRow>> option_rows_;
  bool one_line_ = true;
  bool updating_ = false;
  std::optional<int> width_;
  sigc::signal<void(const log::QuarlLog&, bool)> open_;
  widgets::ScopedConnection state_conn_, size_conn_, arrange_, list_open_, close_options_,
      close_details_;
};

}  // namespace corvane::log_page
