#include "ui/widgets/notice_views.h"

namespace corvane::widgets {

SnackOverlay::SnackOverlay(runtime::Loop& loop) : loop_(loop) {
  set_name("root-message-area");
  revealer_.set_name("snack");
  revealer_.set_halign(Gtk::ALIGN_CENTER);
  revealer_.set_valign(Gtk::ALIGN_END);
  revealer_.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_UP);
  revealer_.set_margin_bottom(16);
  label_.set_name("snack-text");
  label_.set_line_wrap(true);
  label_.set_max_width_chars(60);
  label_.set_margin_start(16);
  label_.set_margin_end(16);
  label_.set_margin_top(12);
  label_.set_margin_bottom(12);
  frame_.add(label_);
  frame_.get_style_context()->add_class("app-notification");
  revealer_.add(frame_);
  add_overlay(revealer_);
  show_all_children();
  revealer_.set_reveal_child(false);
  get_accessible()->set_name("Messages");
}

void SnackOverlay::ShowSnack(const std::string& message, runtime::Duration duration) {
  waiting_.emplace_back(message, duration);
  if (!hide_.Active()) ShowNext();
}

void SnackOverlay::ShowNext() {
  if (waiting_.empty()) {
    revealer_.set_reveal_child(false);
    return;
  }
  auto [message, duration] = std::move(waiting_.front());
  waiting_.pop_front();
  label_.set_text(message);
  revealer_.get_accessible()->set_name(message);
  revealer_.set_reveal_child(true);
  hide_ = loop_.After(duration, [this] {
    revealer_.set_reveal_child(false);
    if (!waiting_.empty()) ShowNext();
  });
}

FatalDialog::FatalDialog(Gtk::Window& parent, const std::string& message,
                         const l10n::AppLocalizations& l10n, std::function<void()> on_exit)
    : Gtk::Dialog("", parent, /*modal=*/true), on_exit_(std::move(on_exit)) {
  set_name("fatal-dialog");
  set_deletable(false);
  icon_.set_from_icon_name("dialog-error", Gtk::ICON_SIZE_DIALOG);
  icon_.set_name("fatal-icon");
  message_.set_text(message);
  message_.set_name("fatal-message");
  message_.set_line_wrap(true);
  message_.set_selectable(true);
  message_.set_max_width_chars(50);  // about 400 pixels at the default font
  auto* area = get_content_area();
  area->set_spacing(12);
  area->set_margin_start(24);
  area->set_margin_end(24);
  area->set_margin_top(16);
  area->pack_start(icon_, Gtk::PACK_SHRINK);
  area->pack_start(message_, Gtk::PACK_SHRINK);
  Gtk::Button* close = add_button(l10n.Text(l10n::TextId::kClose), Gtk::RESPONSE_CLOSE);
  close->set_name("fatal-close");
  Gtk::Button* exit = add_button(l10n.Text(l10n::TextId::kExit), Gtk::RESPONSE_ACCEPT);
  exit->set_name("fatal-exit");
  signal_response().connect([this](int response) {
    if (response == Gtk::RESPONSE_ACCEPT) {
      if (on_exit_) on_exit_();
    }
    hide();
  });
  show_all_children();
}

void FatalDialogHost::ShowFatal(const std::string& message) {
  dialog_ = std::make_unique<FatalDialog>(parent_, message, l10n_, on_exit_);
  dialog_->show();
}

}  // namespace corvane::widgets
