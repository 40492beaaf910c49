#include "ui/app/settings/email_auth_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <string>

namespace corvane::settings {

using l10n::TextId;

namespace {

void FormCaption(Gtk::Label& label, const std::string& text) {
  label.set_text(text);
  label.set_xalign(0);
  label.get_style_context()->add_class(widgets::type::kBodySmall);
}

void FormErrorLine(Gtk::Label& label, int lines) {
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.set_lines(lines);
  label.set_ellipsize(Pango::ELLIPSIZE_END);
  label.set_max_width_chars(45);
  label.get_style_context()->add_class("kivo-field-error");
  label.set_no_show_all(true);
}

// Shows or hides `widget` and everything in it but what keeps its own visibility (the error
// lines): each control then tells assistive technologies that it appeared or went, which a
// control inside a box that merely appears does not.
void FormTreeVisible(Gtk::Widget& widget, bool on) {
  if (widget.get_no_show_all()) return;
  widget.set_visible(on);
  if (auto* c = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : c->get_children()) FormTreeVisible(*child, on);
  }
}

void FormShowError(Gtk::Label& label, const std::optional<std::string>& text) {
  label.set_text(text.value_or(""));
  label.set_visible(text.has_value());
}

}  // namespace

EmailAuthView::EmailAuthView(EmailAuthCubit& cubit, const l10n::AppLocalizations& l10n)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6), cubit_(cubit), l10n_(l10n) {
  set_margin_start(4);
  set_margin_end(4);
  actions_ = std::make_unique<widgets::PageActions>(*this, "email");
  actions_->Add("send", [this] { cubit_.StartSend(); });
  actions_->Add("toggle", [this] { cubit_.ToggleMode(); });
  actions_->Add("login", [this] { cubit_.StartLogin(); });

  FormCaption(email_caption_, l10n.Text(TextId::kAuthEmail));
  widgets::Name(email_, "email-address");
  email_.set_input_purpose(Gtk::INPUT_PURPOSE_EMAIL);
  email_.set_activates_default(false);
  FormErrorLine(email_error_, 2);
  email_error_.set_name("email-address-error");
  pack_start(email_caption_, Gtk::PACK_SHRINK);
  pack_start(email_, Gtk::PACK_SHRINK);
  pack_start(email_error_, Gtk::PACK_SHRINK);

  FormCaption(code_caption_, l10n.Text(TextId::kAuthVerificationCode));
  widgets::Name(code_, "email-code");
  code_.set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
  widgets::Name(send_, "email-send");
  send_.set_label(l10n.Text(TextId::kAuthSend));
  send_.set_relief(Gtk::RELIEF_NONE);
  actions_->Bind(send_, "send");
  countdown_.set_name("email-countdown");
  send_place_.add(send_, "send");
  send_place_.add(send_spin_, "sending");
  send_place_.add(countdown_, "countdown");
  code_row_.pack_start(code_, Gtk::PACK_EXPAND_WIDGET);
  code_row_.pack_start(send_place_, Gtk::PACK_SHRINK);
  FormErrorLine(code_error_, 10);
  code_error_.set_name("email-code-error");
  code_box_.pack_start(code_caption_, Gtk::PACK_SHRINK);
  code_box_.pack_start(code_row_, Gtk::PACK_SHRINK);
  code_box_.pack_start(code_error_, Gtk::PACK_SHRINK);
  code_box_.set_no_show_all(true);
  pack_start(code_box_, Gtk::PACK_SHRINK);

  FormCaption(password_caption_, l10n.Text(TextId::kAuthPassword));
  widgets::Name(password_, "email-password");
  password_.set_visibility(false);
  password_.set_invisible_char(U'\u2022');
  password_.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  FormErrorLine(password_error_, 2);
  password_error_.set_name("email-password-error");
  password_box_.pack_start(password_caption_, Gtk::PACK_SHRINK);
  password_box_.pack_start(password_, Gtk::PACK_SHRINK);
  password_box_.pack_start(password_error_, Gtk::PACK_SHRINK);
  password_box_.set_no_show_all(true);
  pack_start(password_box_, Gtk::PACK_SHRINK);

  widgets::Name(toggle_, "email-toggle-mode");
  toggle_.set_relief(Gtk::RELIEF_NONE);
  toggle_.set_halign(Gtk::ALIGN_START);
  actions_->Bind(toggle_, "toggle");
  pack_start(toggle_, Gtk::PACK_SHRINK);

  widgets::Name(login_, "email-login");
  login_label_.set_text(l10n.Text(TextId::kAuthLogin));
  login_place_.add(login_label_, "label");
  login_place_.add(login_spin_, "progress");
  login_.add(login_place_);
  login_.get_style_context()->add_class("kivo-filled");
  actions_->Bind(login_, "login");
  pack_start(login_, Gtk::PACK_SHRINK);

  email_.signal_changed().connect([this] {
    if (!writing_) cubit_.SetEmail(email_.get_text());
  });
  // Only digits are taken as typed: anything else puts the field back as it was.
  code_.signal_changed().connect([this] {
    if (writing_) return;
    if (!cubit_.SetCode(code_.get_text())) {
      writing_ = true;
      const int at = code_.get_position();
      code_.set_text(cubit_.State().code);
      code_.set_position(std::max(0, at - 1));
      writing_ = false;
    }
  });
  password_.signal_changed().connect([this] {
    if (!writing_) cubit_.SetPassword(password_.get_text());
  });
  // Enter in the last field signs in.
  for (Gtk::Entry* e : {&code_, &password_}) {
    e->signal_activate().connect([this] { cubit_.StartLogin(); });
  }

  show_all();
  OnState(cubit.State());
  state_ = cubit.Listen([this](const EmailAuthState& s) { OnState(s); });
}

void EmailAuthView::OnState(const EmailAuthState& s) {
  writing_ = true;
  if (email_.get_text() != s.email) email_.set_text(s.email);
  if (code_.get_text() != s.code) code_.set_text(s.code);
  if (password_.get_text() != s.password) password_.set_text(s.password);
  writing_ = false;
  FormShowError(email_error_, s.email_error ? std::optional(l10n_.Text(*s.email_error)) : std::nullopt);
  FormShowError(code_error_, s.code_error);
  FormShowError(password_error_,
            s.password_error ? std::optional(l10n_.Text(*s.password_error)) : std::nullopt);
  // The boxes are left out of a show_all of the dialog around them: only the mode's one shows.
  if (code_box_.get_visible() != s.otp_mode || !shown_once_) {
    code_box_.set_visible(s.otp_mode);
    password_box_.set_visible(!s.otp_mode);
    for (Gtk::Widget* w : code_box_.get_children()) FormTreeVisible(*w, s.otp_mode);
    for (Gtk::Widget* w : password_box_.get_children()) FormTreeVisible(*w, !s.otp_mode);
    shown_once_ = true;
  }
  countdown_.set_text(std::to_string(s.seconds_remaining) + "s");
  send_place_.set_visible_child(s.code_sent ? "countdown" : s.sending ? "sending" : "send");
  if (s.sending) {
    send_spin_.start();
  } else {
    send_spin_.stop();
  }
  toggle_.set_label(l10n_.Text(s.otp_mode ? TextId::kAuthUsePassword : TextId::kAuthUseOtp));
  login_place_.set_visible_child(s.signing_in ? "progress" : "label");
  if (s.signing_in) {
    login_spin_.start();
  } else {
    login_spin_.stop();
  }
}

}  // namespace corvane::settings
