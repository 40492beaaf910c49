#pragma once

// The e-mail sign-in form on screen (holder: email_auth.h): the address, then the code field with
// "Send" or the countdown at its end (OTP mode) or the password field, the mode switch and
// "Login". `AccountSettingPage` opens it as a page below a window width of 600 and as a dialog
// from 600 on.

#include "ui/app/settings/email_auth.h"
#include "ui/widgets/page_actions.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <memory>

namespace corvane::settings {

class EmailAuthView : public Gtk::Box {
 public:
  EmailAuthView(EmailAuthCubit& cubit, const l10n::AppLocalizations& l10n);

 private:
  void OnState(const EmailAuthState& s);

  EmailAuthCubit& cubit_;
  const l10n::AppLocalizations& l10n_;
  Gtk::Label email_caption_, email_error_;
  Gtk::Entry email_;
  Gtk::Box code_box_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label code_caption_, code_error_;
  Gtk::Box code_row_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Entry code_;
  Gtk::Stack send_place_;
  Gtk::Button send_;
  Gtk::Spinner send_spin_;
  Gtk::Label countdown_;
  Gtk::Box password_box_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label password_caption_, password_error_;
  Gtk::Entry password_;
  Gtk::Button toggle_;
  Gtk::Button login_;
  Gtk::Stack login_place_;
  Gtk::Label login_label_;
  Gtk::Spinner login_spin_;
  bool writing_ = false;
  bool shown_once_ = false;
  std::unique_ptr<widgets::PageActions> actions_;
  widgets::ScopedConnection state_;
};

}  // namespace corvane::settings
