#include "ui/widgets/notice_views.h"

#include "ui/widgets/name.h"

namespace corvane::widgets {

SnackOverlay::SnackOverlay(runtime::Loop& loop, const std::string& name,
                           const l10n::AppLocalizations* l10n)
    : loop_(loop), l10n_(l10n) {
  set_name(name);
  get_accessible()->set_name("Messages");
  revealer_.set_name("snack");
  revealer_.set_halign(Gtk::ALIGN_CENTER);
  revealer_.set_valign(Gtk::ALIGN_END);
  revealer_.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_UP);
  revealer_.set_margin_bottom(16);
  revealer_.set_margin_start(8);
  revealer_.set_margin_end(8);
  frame_.get_style_context()->add_class("kivo-snack");
  frame_.set_margin_start(0);
  progress_.set_name("snack-progress");
  progress_.set_size_request(16, 16);
  progress_.set_margin_start(16);
  label_.set_name("snack-text");
  label_.set_line_wrap(true);
  label_.set_max_width_chars(60);
  label_.set_xalign(0);
  label_.set_margin_start(16);
  label_.set_margin_end(8);
  label_.set_margin_top(14);
  label_.set_margin_bottom(14);
  Name(action_, "snack-action");
  action_.set_valign(Gtk::ALIGN_CENTER);
  action_.signal_clicked().connect([this] {
    std::function<void()> run = std::move(current_action_);
    RemoveCurrent();
    if (run) run();
  });
  const std::string dismiss = l10n_ != nullptr ? l10n_->Text(l10n::TextId::kDismiss) : "Dismiss";
  Name(close_, "snack-close");
  close_.set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  close_.set_tooltip_text(dismiss);
  close_.set_valign(Gtk::ALIGN_CENTER);
  close_.set_margin_end(4);
  close_.signal_clicked().connect([this] { RemoveCurrent(); });
  frame_.pack_start(progress_, Gtk::PACK_SHRINK);
  frame_.pack_start(label_, Gtk::PACK_EXPAND_WIDGET);
  frame_.pack_start(action_, Gtk::PACK_SHRINK);
  frame_.pack_start(close_, Gtk::PACK_SHRINK);
  revealer_.add(frame_);
  add_overlay(revealer_);
  show_all_children();
  progress_.hide();
  action_.hide();
  close_.hide();
  revealer_.set_reveal_child(false);
}

void SnackOverlay::ShowSnack(const std::string& message, runtime::Duration duration) {
  std::optional<runtime::Duration> shown;
  if (duration != common::kUntilDismissed) shown = duration;
  Show(Snack{message, shown, std::nullopt, false, std::nullopt});
}

SnackId SnackOverlay::Show(Snack snack) {
  const SnackId id = next_id_++;
  waiting_.push_back({id, std::move(snack)});
  if (!current_) ShowNext();
  return id;
}

void SnackOverlay::RemoveCurrent() {
  if (!current_) return;
  hide_.Cancel();
  current_.reset();
  current_action_ = nullptr;
  progress_.stop();
  ShowNext();
}

void SnackOverlay::Remove(SnackId id) {
  if (current_ == id) {
    RemoveCurrent();
    return;
  }
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->id == id) {
      waiting_.erase(it);
      return;
    }
  }
}

void SnackOverlay::ShowNext() {
  if (waiting_.empty()) {
    revealer_.set_reveal_child(false);
    return;
  }
  Queued next = std::move(waiting_.front());
  waiting_.pop_front();
  current_ = next.id;
  Snack& snack = next.snack;
  label_.set_text(snack.message);
  revealer_.get_accessible()->set_name(snack.message);
  progress_.set_visible(snack.progress);
  if (snack.progress) progress_.start();
  if (snack.action) {
    action_.set_label(snack.action->label);
    current_action_ = std::move(snack.action->run);
    action_.show();
  } else {
    current_action_ = nullptr;
    action_.hide();
  }
  close_.set_visible(!snack.duration.has_value());
  frame_.set_size_request(snack.width.value_or(-1), -1);
  if (!current_class_.empty()) frame_.get_style_context()->remove_class(current_class_);
  current_class_ = snack.style_class;
  if (!current_class_.empty()) frame_.get_style_context()->add_class(current_class_);
  revealer_.set_reveal_child(true);
  if (snack.duration) {
    hide_ = loop_.After(*snack.duration, [this] { RemoveCurrent(); });
  }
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
  Name(*add_button(l10n.Text(l10n::TextId::kClose), Gtk::RESPONSE_CLOSE), "fatal-close");
  Name(*add_button(l10n.Text(l10n::TextId::kExit), Gtk::RESPONSE_ACCEPT), "fatal-exit");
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
