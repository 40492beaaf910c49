#pragma once

// The account page: the sign-in page while no user is signed in ("Login", the e-mail and the two
// browser buttons, and the agreement line in English and Chinese only), otherwise the user's
// address, "Logout", "Delete Account" (after a confirmation) and the free subscription card. It
// is rebuilt from each sign-in state.

#include "ui/app/settings/free_subscription_card.h"
#include "ui/data/sync_service/sync_service.h"
#include "ui/l10n/l10n.h"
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

}  // namespace corvane::settings
