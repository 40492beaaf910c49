#pragma once

// The account page: the sign-in page while no user is signed in ("Login", the e-mail and the two
// browser buttons, and the agreement line in English and Chinese only), otherwise the user's
// address, "Logout", "Delete Account" (after a confirmation) and the free subscription card. It
// is rebuilt from each sign-in state.

#include "ui/app/settings/email_auth.h"
#include "ui/app/settings/email_auth_view.h"
#include "ui/app/settings/free_subscription_card.h"
#include "ui/data/sync_service/sync_service.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/page_actions.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>

namespace corvane::settings {

struct AccountPorts {
  runtime::StateHolder<sync_service::AuthState>* auth = nullptr;
  // Each started without waiting; none: that button is disabled.
  std::function<void()> open_email_form;
  std::function<void(std::string provider)> sign_in_with_browser;  // "google", "azure"
  std::function<void()> log_out;
  std::function<void()> delete_account;
  std::function<void(std::string url)> open_url;
  std::string terms_url;
  std::string privacy_url;
  FreeSubscriptionCubit* free_subscription = nullptr;
};

class AccountPageView : public Gtk::Box {
 public:
  AccountPageView(AccountPorts ports, const l10n::AppLocalizations& l10n);
  ~AccountPageView() override;

  // The confirmation "Delete Account" opened, while it is open.
  Gtk::Dialog* ConfirmDialog() { return confirm_.get(); }

 private:
  void Show(const sync_service::AuthState& s);
  Gtk::Widget* SignIn();
  Gtk::Widget* SignedIn(const sync_service::User& user);
  void AskDelete();
  void OnFreeSubscription(const FreeSubscriptionState& s);

  AccountPorts ports_;
  const l10n::AppLocalizations& l10n_;
  Gtk::Widget* shown_ = nullptr;
  std::optional<std::string> shown_user_;
  bool built_ = false;
  Gtk::Button* add_free_ = nullptr;
  Gtk::Button* reset_free_ = nullptr;
  std::unique_ptr<Gtk::MessageDialog> confirm_;
  std::unique_ptr<widgets::PageActions> actions_;
  widgets::ScopedConnection free_conn_;
  widgets::ScopedConnection auth_conn_;
};

// The terms-of-service page, a setting of the build.
std::string TermsOfServiceUrl();
// The disposable-mail domains of the asset "disposable_email_blocklist.conf" beside the program
// (or at `path`); none when it cannot be read (logged).
std::set<std::string, std::less<>> LoadBlockedDomains(std::string path = {});

// What the settings entry "account" needs. The page owns the free subscription card's holder and
// the e-mail form while it is open.
struct AccountPageDeps {
  runtime::Loop& loop;
  const l10n::AppLocalizations& l10n;
  // Without `open_email_form` and `free_subscription`, which the page fills in.
  AccountPorts ports;
  // None: the card's buttons are disabled.
  std::optional<FreeSubscriptionPorts> free;
  // None: the "Email" button is disabled.
  EmailSignIn* email = nullptr;
  common::RootNotices* notices = nullptr;
  // The disposable-mail domains, read when the form opens.
  std::function<std::set<std::string, std::less<>>()> blocked_domains;
  // Where the form opens: a page on the root navigator below 600, a dialog from 600 on.
  std::function<widgets::EditorPlace()> place;
};

class AccountSettingPage : public Gtk::Box {
 public:
  explicit AccountSettingPage(AccountPageDeps deps);
  ~AccountSettingPage() override;

  // Opens the e-mail form unless it is open.
  void OpenEmailForm();
  // The open form's holder and frame; none when closed.
  EmailAuthCubit* EmailForm() { return email_cubit_.get(); }
  widgets::AdaptiveFrame* EmailFrame() { return email_frame_.get(); }
  AccountPageView& View() { return *view_; }

 private:
  void CloseEmailForm();
  void DropEmailForm();

  AccountPageDeps deps_;
  std::unique_ptr<FreeSubscriptionCubit> free_;
  AccountPageView* view_ = nullptr;
  std::unique_ptr<EmailAuthCubit> email_cubit_;
  std::unique_ptr<EmailAuthView> email_view_;
  std::unique_ptr<widgets::AdaptiveFrame> email_frame_;
  widgets::ScopedConnection email_conn_;
};

}  // namespace corvane::settings
