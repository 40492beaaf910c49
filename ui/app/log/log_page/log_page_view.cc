/*
 * Builds the log page's widgets and ties them to the bloc in a loop: a control adds an event, and
 * the state the bloc reports next is written back into the controls by `OnState`. `updating_` is
 * set during those writes, so that a control changed by the page is not taken for a press. The
 * list exists only while the log is on and is handed each state. Work that would pull widgets out
 * from under a running signal or allocation (moving the chips, releasing a dialog) waits for an
 * idle turn.
 */
#include "ui/app/log/log_page/log_page_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/window_width.h"

namespace corvane::log_page {
namespace {

using TextId = l10n::TextId;

void IconButton(Gtk::Button& b, const char* icon, const std::string& tooltip) {
  b.set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  b.set_relief(Gtk::RELIEF_NONE);
  b.set_tooltip_text(tooltip);
}

}  // namespace

// The widgets get their first values before their signals are connected, so filling them adds no
// event. The closing `OnState` draws the present state without waiting for a change.
LogPageView::LogPageView(runtime::Loop& loop, log::LogBloc& bloc,
                         const l10n::AppLocalizations& l10n,
                         std::unique_ptr<log::SessionActions> actions, log::BuiltInSetNames names)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      loop_(loop),
      bloc_(bloc),
      l10n_(l10n),
      direct_("log-direct", l10n.Text(TextId::kLogDirect), true,
              [this](bool) { bloc_.Add(log::DirectPressedEvent{}); }),
      proxy_("log-proxy", l10n.Text(TextId::kLogProxy), true,
             [this](bool) { bloc_.Add(log::ProxyPressedEvent{}); }),
      reject_("log-reject", l10n.Text(TextId::kLogReject), true,
              [this](bool) { bloc_.Add(log::RejectPressedEvent{}); }),
      actions_(std::move(actions)),
      names_(std::move(names)) {
  widgets::Name(*this, "log-page");
  content_.set_margin_top(16);
  content_.set_margin_bottom(16);
  content_.set_margin_start(16);
  content_.set_margin_end(16);
  content_.set_hexpand(true);
  frame_.add(content_);
  pack_start(frame_, Gtk::PACK_EXPAND_WIDGET);

  title_.set_text(l10n.Text(TextId::kNavLog));
  title_.get_style_context()->add_class("kivo-title-medium");
  widgets::Name(switch_, "log-switch");
  switch_.set_valign(Gtk::ALIGN_CENTER);
  title_row_.set_halign(Gtk::ALIGN_CENTER);
  title_row_.pack_start(title_, Gtk::PACK_SHRINK);
  title_row_.pack_start(switch_, Gtk::PACK_SHRINK);
  content_.pack_start(title_row_, Gtk::PACK_SHRINK);

  widgets::Name(search_, "log-search");
  search_.set_placeholder_text(l10n.Text(TextId::kLogSearch));
  search_.set_width_chars(8);
  search_.set_max_width_chars(40);
  search_.set_size_request(-1, 40);
  search_.set_hexpand(true);
  search_.set_halign(Gtk::ALIGN_START);
  // Filled in here only: `OnState` leaves the text alone, so a state that arrives while the user
  // types, before the search has reached the filter, cannot overwrite it.
  search_.set_text(bloc.State().filter.substring);
  widgets::Name(error_only_, "log-error-only");
  error_only_.set_image_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_BUTTON);
  error_only_.set_relief(Gtk::RELIEF_NONE);
  error_only_.set_tooltip_text(l10n.Text(TextId::kLogErrorOnly));
  widgets::Name(display_options_, "log-display-options");
  IconButton(display_options_, "view-more-symbolic", l10n.Text(TextId::kLogDisplayOptions));
  widgets::Name(go_bottom_, "log-go-bottom");
  IconButton(go_bottom_, "go-bottom-symbolic", l10n.Text(TextId::kLogGoBottom));
  // The chips and the error button share one box so that `Arrange` can move them in one piece.
  // They start on the first line, which is what the initial `one_line_ = true` stands for.
  filters_.pack_start(direct_, Gtk::PACK_SHRINK);
  filters_.pack_start(proxy_, Gtk::PACK_SHRINK);
  filters_.pack_start(reject_, Gtk::PACK_SHRINK);
  filters_.pack_start(error_only_, Gtk::PACK_SHRINK);
  line1_.pack_start(search_, Gtk::PACK_EXPAND_WIDGET);
  line1_.pack_start(filters_, Gtk::PACK_SHRINK);
  line1_.pack_end(go_bottom_, Gtk::PACK_SHRINK);
  line1_.pack_end(display_options_, Gtk::PACK_SHRINK);
  body_.pack_start(line1_, Gtk::PACK_SHRINK);
  body_.pack_start(line2_, Gtk::PACK_SHRINK);
  body_.set_vexpand(true);
  content_.pack_start(body_, Gtk::PACK_EXPAND_WIDGET);
  // Has to come before the no-show-all flags below: GTK's show_all skips a flagged widget with all
  // its children, and the toolbar inside `body_` would stay hidden.
  show_all_children();
  // What shows of these follows the state, not a show_all of the window.
  body_.set_no_show_all(true);
  line2_.set_no_show_all(true);
  line2_.hide();

  switch_.property_active().signal_changed().connect([this] {
    if (!updating_) bloc_.Add(log::LogSwitchPressedEvent{switch_.get_active()});
  });
  search_.signal_changed().connect([this] {
    if (!updating_) bloc_.Add(log::SubstringChangedEvent{search_.get_text()});
  });
  search_.signal_activate().connect(
      [this] { bloc_.Add(log::SubstringChangedEvent{search_.get_text()}); });
  // The button has already flipped itself when this runs, so it is put back to the bloc's value.
  // With errorOnly false, a click turns it on, this turns it off again, and the event leads to a
  // state with errorOnly true, which turns it on through `OnState`. Setting it back emits toggled
  // once more; that nested call ends at the `updating_` check.
  error_only_.signal_toggled().connect([this] {
    if (updating_) return;
    updating_ = true;
    error_only_.set_active(bloc_.State().filter.errorOnly);  // the next state decides
    updating_ = false;
    bloc_.Add(log::ErrorOnlyPressedEvent{});
  });
  display_options_.signal_clicked().connect([this] { OpenOptions(); });
  go_bottom_.signal_clicked().connect([this] {
    if (list_) list_->GoToBottom();
  });

  state_conn_ = bloc_.Listen([this](const log::LogState& s) { OnState(s); });
  size_conn_ = signal_size_allocate().connect([this](Gtk::Allocation&) { OnSize(); });
  OnState(bloc_.State());
}

LogPageView::~LogPageView() = default;

// Writes the whole state into the controls, makes or drops the list to match the switch, then
// passes the state on. It can be called again with the same state without a further effect on the
// toolbar.
void LogPageView::OnState(const log::LogState& s) {
  updating_ = true;
  if (switch_.get_active() != s.enableLog) switch_.set_active(s.enableLog);
  direct_.SetSelected(s.filter.isDirectSelected);
  proxy_.SetSelected(s.filter.isProxySelected);
  reject_.SetSelected(s.filter.showReject);
  if (error_only_.get_active() != s.filter.errorOnly) error_only_.set_active(s.filter.errorOnly);
  auto error_style = error_only_.get_style_context();
  if (s.filter.errorOnly) {
    error_style->add_class("kivo-error");
  } else {
    error_style->remove_class("kivo-error");
  }
  updating_ = false;

  body_.set_visible(s.enableLog);
  if (s.enableLog && !list_) {
    // Built only while the log is on, so turning it on again starts at the end.
    list_ = std::make_unique<LogListView>(loop_, l10n_);
    // Each new list has its own signal, so it is forwarded to the page's `open_`, which outside
    // listeners can keep across rebuilds. They hear of the tap before the details open.
    list_open_ =
        sigc::connection(list_->signal_open().connect([this](const log::QuarlLog& e, bool compact) {
          open_.emit(e, compact);
          OpenDetails(e, compact);
        }));
    body_.pack_start(*list_, Gtk::PACK_EXPAND_WIDGET);
    list_->show_all();
  } else if (!s.enableLog && list_) {
    // Taken down in the reverse of how it was built: the signal first, then the place in the box,
    // and the list itself last.
    list_open_.Disconnect();
    body_.remove(*list_);
    list_.reset();
  }
  if (list_) list_->Show(s);

  // There are five rows only while the options dialog is open. The indexes follow the order of
  // `items` in `OpenOptions`, so an option added or moved there has to change here too, the count
  // included.
  if (option_rows_.size() == 5) {
    option_rows_[0]->SetActive(s.showApp);
    option_rows_[1]->SetActive(s.showHandler);
    option_rows_[2]->SetActive(s.showSessionOngoing);
    option_rows_[3]->SetActive(s.showRealtimeUsage);
    option_rows_[4]->SetActive(s.dismissSameRoute);
  }
}

void LogPageView::OnSize() {
  const auto content = widgets::WindowContentWidth(*this);
  if (!content) return;
  const int window = *content;
  width_ = window;
  const bool one_line = window >= kOneLineFrom;
  // Most allocations leave the arrangement as it is. The one that follows `Arrange` ends here as
  // well, so moving the chips does not schedule another move.
  if (one_line == one_line_) return;
  // Not inside the allocation: the toolbar's children move.
  arrange_ = Glib::signal_idle().connect([this, one_line] {
    Arrange(one_line);
    return false;
  });
}

void LogPageView::Arrange(bool one_line) {
  if (one_line == one_line_) return;
  one_line_ = one_line;
  Gtk::Box& from = one_line ? line2_ : line1_;
  Gtk::Box& to = one_line ? line1_ : line2_;
  // A GTK widget has one parent at a time, so the box leaves its old line before it joins the
  // other. It is a member, so it outlives the removal, and the chips keep their state.
  from.remove(filters_);
  if (one_line) {
    to.pack_start(filters_, Gtk::PACK_SHRINK);
    // Packing appends it as the fourth child, behind the search field and the two end-packed
    // buttons. Index 1 puts it back right after the search field, as the constructor had it.
    to.reorder_child(filters_, 1);
  } else {
    to.pack_start(filters_, Gtk::PACK_SHRINK);
  }
  // A hidden line also takes no spacing from `body_`, so no gap is left above the list.
  line2_.set_visible(!one_line);
}

// Keeps to one dialog: pressed again while it is open, the button only raises it.
void LogPageView::OpenOptions() {
  if (options_) {
    options_->present();
    return;
  }
  options_ = std::make_unique<Gtk::Dialog>(l10n_.Text(TextId::kLogSettings), true);
  if (auto* top = dynamic_cast<Gtk::Window*>(get_toplevel())) options_->set_transient_for(*top);
  widgets::Name(*options_, "log-display-options-dialog");
  const log::LogState& s = bloc_.State();
  struct Item {
    const char* name;
    TextId text;
    bool value;
    std::function<void(bool)> send;
  };
  // The values only seed the rows; while the dialog is open, later ones arrive through `OnState`.
  const std::vector<Item> items = {
      {"log-show-app", TextId::kLogShowApp, s.showApp,
       [this](bool v) { bloc_.Add(log::AppPressedEvent{v}); }},
      {"log-show-handler", TextId::kLogShowHandler, s.showHandler,
       [this](bool v) { bloc_.Add(log::HandlerPressedEvent{v}); }},
      {"log-show-session-ongoing", TextId::kLogShowSessionOngoing, s.showSessionOngoing,
       [this](bool v) { bloc_.Add(log::SessionOngoingPressedEvent{v}); }},
      {"log-show-realtime-usage", TextId::kLogShowRealtimeUsage, s.showRealtimeUsage,
       [this](bool v) { bloc_.Add(log::RealtimeUsagePressedEvent{v}); }},
      {"log-dismiss-same-route", TextId::kLogDismissSameRoute, s.dismissSameRoute,
       [this](bool v) { bloc_.Add(log::DismissSameRoutePressedEvent{v}); }},
  };
  Gtk::Box* area = options_->get_content_area();
  area->set_spacing(8);
  area->set_margin_start(10);
  area->set_margin_end(10);
  area->set_margin_top(10);
  area->set_margin_bottom(10);
  // The window less 40, held between 280 and 400: a width of 300 gives 280, 360 gives 320 and 1200
  // gives 400. Before the first known width, 400 is assumed, which gives 360.
  area->set_size_request(std::min(400, std::max(280, width_.value_or(400) - 40)), -1);
  for (const Item& item : items) {
    option_rows_.push_back(std::make_unique<widgets::SwitchRow>(item.name, l10n_.Text(item.text),
                                                                item.value, item.send));
    area->pack_start(*option_rows_.back(), Gtk::PACK_SHRINK);
  }
  options_->signal_response().connect([this](int) {
    // Dismissed: nothing to confirm. Released on the next turn, not inside its own signal.
    close_options_ = Glib::signal_idle().connect([this] {
      // The rows sit inside the dialog, so they go first. With the vector empty, `OnState` stops
      // writing to them.
      option_rows_.clear();
      options_.reset();
      return false;
    });
  });
  options_->show_all();
}

void LogPageView::OpenDetails(const log::QuarlLog& entry, bool compact) {
  if (!actions_) return;
  // A closed view is released one turn later. If another row is tapped before that turn, the
  // pending release would destroy the new view, so it is cancelled first.
  close_details_.Disconnect();
  if (const auto* s = std::get_if<log::SessionInfo>(&entry)) {
    details_ = std::make_unique<SessionDetailsView>(loop_, *actions_, l10n_, names_, *s, compact);
  } else if (const auto* r = std::get_if<log::RejectEntry>(&entry)) {
    details_ = std::make_unique<SessionDetailsView>(loop_, *actions_, l10n_, *r);
  } else {
    return;
  }
  if (auto* top = dynamic_cast<Gtk::Window*>(get_toplevel())) details_->set_transient_for(*top);
  details_->signal_response().connect([this](int) {
    close_details_ = Glib::signal_idle().connect([this] {
      details_.reset();
      return false;
    });
  });
  details_->show();
}

}  // namespace corvane::log_page
