#include "ui/app/settings/email_auth.h"

#include "ui/common/utils.h"

#include <algorithm>
#include <cctype>

namespace corvane::settings {

namespace {

std::string AuthTrim(std::string_view text) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const size_t e = text.find_last_not_of(ws);
  return std::string(text.substr(b, e - b + 1));
}

std::string AuthLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::set<std::string, std::less<>> ParseBlockedDomains(std::string_view text) {
  std::set<std::string, std::less<>> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = AuthLower(AuthTrim(text.substr(start, end - start)));
    if (!line.empty()) out.insert(std::move(line));
    start = end + 1;
  }
  return out;
}

EmailAuthCubit::EmailAuthCubit(runtime::Loop& loop, EmailSignIn& auth,
                               common::RootNotices& notices,
                               std::set<std::string, std::less<>> blocked)
    : Cubit(loop, EmailAuthState{}), auth_(auth), notices_(notices), blocked_(std::move(blocked)) {}

void EmailAuthCubit::Validate(EmailAuthState& s) const {
  s.email_error.reset();
  const std::string email = AuthTrim(s.email);
  if (email.empty() || !common::validEmail(email)) return;
  const std::string domain = AuthLower(email.substr(email.rfind('@') + 1));
  if (blocked_.contains(domain)) s.email_error = l10n::TextId::kAuthUnsupportedEmail;
}

std::optional<std::string> EmailAuthCubit::UsableEmail() const {
  const std::string email = AuthTrim(State().email);
  if (email.empty() || !common::validEmail(email) || State().email_error) return std::nullopt;
  return email;
}

void EmailAuthCubit::SetEmail(std::string text) {
  EmailAuthState s = State();
  s.email = std::move(text);
  Validate(s);
  Emit(std::move(s));
}

bool EmailAuthCubit::SetCode(std::string text) {
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  EmailAuthState s = State();
  s.code = std::move(text);
  Emit(std::move(s));
  return true;
}

void EmailAuthCubit::SetPassword(std::string text) {
  EmailAuthState s = State();
  s.password_error.reset();
  if (text.empty()) s.password_error = l10n::TextId::kAuthPasswordRequired;
  s.password = std::move(text);
  Emit(std::move(s));
}

void EmailAuthCubit::ToggleMode() {
  countdown_.Cancel();
  EmailAuthState s = State();
  s.otp_mode = !s.otp_mode;
  s.code_sent = false;
  s.sending = false;
  s.code_error.reset();
  s.password_error.reset();
  Emit(std::move(s));
}

runtime::Task<void> EmailAuthCubit::Send() {
  std::optional<std::string> email = UsableEmail();
  if (!email) co_return;
  EmailAuthState s = State();
  s.sending = true;
  s.code_error.reset();
  Emit(std::move(s));
  quarl::Error err = co_await auth_.signInWithEmailOtp(*email);
  s = State();
  if (err) s.code_error = err.Message();
  s.code_sent = true;
  s.seconds_remaining = kCodeCountdownSeconds;
  s.sending = false;
  Emit(std::move(s));
  countdown_ = GetLoop().Every(std::chrono::seconds(1), [this] { Tick(); });
}

void EmailAuthCubit::Tick() {
  EmailAuthState s = State();
  if (s.seconds_remaining < 1) {
    countdown_.Cancel();
    s.code_sent = false;
  } else {
    --s.seconds_remaining;
  }
  Emit(std::move(s));
}

runtime::Task<void> EmailAuthCubit::Login() {
  std::optional<std::string> email = UsableEmail();
  const bool otp = State().otp_mode;
  const std::string secret = AuthTrim(otp ? State().code : State().password);
  if (!email || secret.empty()) co_return;
  EmailAuthState s = State();
  s.signing_in = true;
  Emit(std::move(s));
  quarl::Error err;
  if (otp) {
    err = co_await auth_.verifyEmailOtp(*email, secret);
  } else {
    err = co_await auth_.signInWithEmailPassword(*email, secret);
  }
  s = State();
  s.signing_in = false;
  if (err) {
    notices_.snack(err.Message());
  } else {
    s.signed_in = true;
  }
  Emit(std::move(s));
}

}  // namespace corvane::settings
