// The account page on a display: the sign-in view without a user (agreement line in English and
// Chinese only), the signed-in view with the address, "Logout", and "Delete Account" only after
// its confirmation; the free subscription buttons follow the card's holder. Pictures of both views.
#include "ui/app/settings/account_page_view.h"

#include "ui/data/sync_service/testing.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

namespace corvane::settings {
namespace {

// Records the view's outgoing calls instead of acting on them. A case creates `auth_` before it
// calls `Ports`, because the ports keep the raw pointer taken there.
class AccountPageViewTest : public testkit::DisplayTest {
 protected:
  // Each press leaves one word in `calls_`, in order of arrival, so a case can compare the whole
  // vector and also notice a call it did not expect.
  AccountPorts Ports() {
    AccountPorts p;
    p.auth = auth_.get();
    p.open_email_form = [this] { calls_.push_back("email"); };
    p.sign_in_with_browser = [this](std::string provider) { calls_.push_back(provider); };
    // Sets an empty state besides recording the call. That change of state is what turns the view
    // back to the sign-in page at the end of the signed-in case.
    p.log_out = [this] {
      calls_.push_back("logout");
      auth_->Set(sync_service::AuthState{});
    };
    p.delete_account = [this] { calls_.push_back("delete"); };
    p.open_url = [this](std::string url) { calls_.push_back(url); };
    p.terms_url = "https://kivo.example/terms";
    p.privacy_url = "https://kivo.example/privacy";
    return p;
  }
  // Matches a part of a label's text, and counts a label only when it is mapped, so a text that
  // was built but stays hidden is not taken as shown.
  bool ShowsText(Gtk::Widget& root, const std::string& text) {
    for (Gtk::Widget* w : testkit::Descendants(root)) {
      auto* l = dynamic_cast<Gtk::Label*>(w);
      if (l && l->get_text().find(text) != Glib::ustring::npos && l->get_mapped()) return true;
    }
    return false;
  }
  // Alternates between GTK's pending work and the loop's, three times over, since work done on one
  // side can queue more on the other.
  void Pump() {
    for (int i = 0; i < 3; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
  }
  std::unique_ptr<sync_service::testing::TestAuth> auth_;
  std::vector<std::string> calls_;
};

TEST_F(AccountPageViewTest, SignedOutShowsTheSignInPage) {
  if (IsSkipped()) return;
  auth_ = std::make_unique<sync_service::testing::TestAuth>(loop());
  for (l10n::Language lang : {l10n::Language::en, l10n::Language::ru, l10n::Language::zh}) {
    Gtk::Window& window = Window(1280, 720);
    auto* view = Gtk::make_managed<AccountPageView>(Ports(), l10n::AppLocalizations::Of(lang));
    window.add(*view);
    Show(window);
    Pump();
    EXPECT_TRUE(testkit::Find(window, "sign-in-google"));
    const bool agreement = lang != l10n::Language::ru;
    EXPECT_EQ(ShowsText(window, l10n::AppLocalizations::Of(lang).Text(l10n::TextId::kLoginTerms)),
              agreement);
    // The clicks are made in one language because `calls_` is not cleared between rounds; a second
    // round of clicks would append to it and break the exact comparison.
    if (lang == l10n::Language::en) {
      testkit::Click(window, "sign-in-google");
      testkit::Click(window, "sign-in-microsoft");
      testkit::Click(window, "sign-in-email");
      EXPECT_EQ(calls_, (std::vector<std::string>{"google", "azure", "email"}));
      testkit::ExpectAllNamed(window);
      ScreenshotsAtWidths(window, "account-sign-in");
    }
    window.remove();
  }
}

TEST_F(AccountPageViewTest, SignedInShowsTheUserAndDeletesOnlyAfterConfirming) {
  if (IsSkipped()) return;
  auth_ = std::make_unique<sync_service::testing::TestAuth>(loop());
  auth_->Set(sync_service::AuthState{sync_service::User{"user-1", "someone@example.com"}});
  FreeSubscriptionPorts fp;
  fp.notices = nullptr;
  FreeSubscriptionCubit free(loop(), fp);
  AccountPorts ports = Ports();
  ports.free_subscription = &free;
  Gtk::Window& window = Window(1280, 720);
  auto* view = Gtk::make_managed<AccountPageView>(ports, testkit::En());
  window.add(*view);
  Show(window);
  Pump();
  EXPECT_TRUE(ShowsText(window, "someone@example.com"));
  EXPECT_TRUE(ShowsText(window, "\"Max\""));
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "account-signed-in");

  testkit::Click(window, "account-delete");
  Pump();
  ASSERT_NE(view->ConfirmDialog(), nullptr);
  EXPECT_TRUE(calls_.empty());  // nothing before the answer
  EXPECT_TRUE(ShowsText(*view->ConfirmDialog(), "cannot be undone"));
  testkit::ExpectAllNamed(*view->ConfirmDialog());
  // A refusal must leave no call behind and must leave the button usable, which the second round
  // of asking shows.
  view->ConfirmDialog()->response(Gtk::RESPONSE_CANCEL);
  Pump();
  EXPECT_TRUE(calls_.empty());
  testkit::Click(window, "account-delete");
  Pump();
  view->ConfirmDialog()->response(Gtk::RESPONSE_OK);
  Pump();
  EXPECT_EQ(calls_, (std::vector<std::string>{"delete"}));

  testkit::Click(window, "account-logout");
  Pump();
  EXPECT_TRUE(testkit::Find(window, "sign-in-email"));  // the sign-in view follows the state
  EXPECT_FALSE(testkit::Find(window, "account-logout"));
  // The view is managed, so taking it out of the window releases it while `free` and `auth_`,
  // which it points to, still exist.
  window.remove();
}

}  // namespace
}  // namespace corvane::settings
