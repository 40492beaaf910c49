#pragma once

// The e-mail sign-in form: a one-time code mailed to the address (the form starts so) or a
// password. Addresses are used trimmed; one whose domain is on the disposable-mail list (compared
// in lower case, the whole domain part) is refused with a note, and a malformed one silently:
// "Send" and "Login" then do nothing. After "Send" a countdown runs from 60 s to 0 s on the loop's
// clock, also when the request failed; one second after "0s" "Send" is back. No GTK here.

#include "common/errors/errors.h"
#include "ui/common/notices.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/task.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace corvane::settings {

// What the form needs of the sign-in service.
class EmailSignIn {
 public:
  virtual ~EmailSignIn() = default;
  virtual runtime::Task<quarl::Error> signInWithEmailPassword(std::string email,
                                                              std::string password) = 0;
  virtual runtime::Task<quarl::Error> signInWithEmailOtp(std::string email) = 0;
  virtual runtime::Task<quarl::Error> verifyEmailOtp(std::string email, std::string code) = 0;
};

inline constexpr int kCodeCountdownSeconds = 60;

struct EmailAuthState {
  std::string email;
  std::string code;
  std::string password;
  bool otp_mode = true;
  bool code_sent = false;
  int seconds_remaining = 0;  // shown as "<n>s" while code_sent
  bool sending = false;
  bool signing_in = false;
  std::optional<std::string> code_error;  // the service's text
  std::optional<l10n::TextId> email_error;
  std::optional<l10n::TextId> password_error;
  bool signed_in = false;  // the form closes
  bool operator==(const EmailAuthState&) const = default;
};

// The blocked domains of the list's text: one per line, trimmed, lower case, empty lines dropped.
std::set<std::string, std::less<>> ParseBlockedDomains(std::string_view text);

class EmailAuthCubit : public runtime::Cubit<EmailAuthState> {
 public:
  EmailAuthCubit(runtime::Loop& loop, EmailSignIn& auth, common::RootNotices& notices,
                 std::set<std::string, std::less<>> blocked);

  void SetEmail(std::string text);
  // Only digits are taken as typed: false (and nothing changes) for any other character.
  bool SetCode(std::string text);
  void SetPassword(std::string text);
  void ToggleMode();
  runtime::Task<void> Send();
  runtime::Task<void> Login();
  void StartSend() { Start(Send(), "send code"); }
  void StartLogin() { Start(Login(), "e-mail sign-in"); }

 private:
  // The trimmed address when "Send" and "Login" may use it.
  std::optional<std::string> UsableEmail() const;
  void Validate(EmailAuthState& s) const;
  void Tick();

  EmailSignIn& auth_;
  common::RootNotices& notices_;
  std::set<std::string, std::less<>> blocked_;
  runtime::Timer countdown_;
};

}  // namespace corvane::settings
