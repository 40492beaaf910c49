// The e-mail sign-in form on a display, opened from the account page: a page below 600 and a
// dialog from 600 on; letters never reach the code field, "Send" gives way to the countdown until
// one second after "0s", the password mode signs in and a sign-in closes the form. Pictures of
// both modes and of the page form.
#include "ui/app/settings/account_page_view.h"

#include "ui/data/sync_service/testing.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvane::settings {
namespace {

using namespace std::chrono_literals;

// Signs in by setting the user, as the real service's bloc does.
class FormSignIn final : public EmailSignIn {
 public:
  explicit FormSignIn(sync_service::testing::TestAuth& auth) : auth_(auth) {}
  runtime::Task<quarl::Error> signInWithEmailPassword(std::string email,
                                                      std::string password) override {
    calls.push_back("password " + email);
    if (password != "correct horse") co_return quarl::errors::New("Invalid login credentials");
    auth_.Set(sync_service::AuthState{sync_service::User{"user-1", email}});
    co_return quarl::Error();
  }
  runtime::Task<quarl::Error> signInWithEmailOtp(std::string email) override {
    calls.push_back("otp " + email);
    co_return quarl::Error();
  }
  runtime::Task<quarl::Error> verifyEmailOtp(std::string email, std::string code) override {
    calls.push_back("verify " + email + " " + code);
    co_return quarl::errors::New("An error occurred on token verification.");
  }
  std::vector<std::string> calls;

 private:
  sync_service::testing::TestAuth& auth_;
};

class EmailFormSnacks final : public common::SnackHost {
 public:
  void ShowSnack(const std::string& message, runtime::Duration) override {
    shown.push_back(message);
  }
  std::vector<std::string> shown;
};

class EmailAuthViewTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    notices_.MountMessageArea(&snacks_);
  }
  // The account page in a window whose content is a stack, pages over it.
  AccountSettingPage& Open(int width) {
    auth_ = std::make_unique<sync_service::testing::TestAuth>(loop());
    service_ = std::make_unique<FormSignIn>(*auth_);
    window_ = &Window(width, 720);
    stack_ = std::make_unique<Gtk::Stack>();
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    layout_.setFields(width, 720);
    AccountPorts ports;
    ports.auth = auth_.get();
    AccountPageDeps deps{loop(), testkit::En(), ports};
    deps.email = service_.get();
    deps.notices = &notices_;
    deps.blocked_domains = [] { return ParseBlockedDomains("mailinator.com\n"); };
    deps.place = [this] {
      return widgets::EditorPlace{*window_, *pages_, layout_, loop(), testkit::En()};
    };
    page_ = Gtk::make_managed<AccountSettingPage>(std::move(deps));
    stack_->add(*page_, "frame");
    window_->add(*stack_);
    Show(*window_);
    Pump();
    return *page_;
  }
  void Pump() {
    for (int i = 0; i < 3; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
  }
  Gtk::Widget& FormRoot() { return page_->EmailFrame()->root(); }
  bool Shows(const std::string& name) {
    Gtk::Widget* w = testkit::Find(FormRoot(), name);
    return w && w->get_mapped();
  }

  common::RootNotices notices_;
  EmailFormSnacks snacks_;
  common::MyLayout layout_;
  std::unique_ptr<sync_service::testing::TestAuth> auth_;
  std::unique_ptr<FormSignIn> service_;
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<widgets::StackPageHost> pages_;
  AccountSettingPage* page_ = nullptr;
};

TEST_F(EmailAuthViewTest, CodeModeRefusesLettersAndCountsDownAfterSend) {
  if (IsSkipped()) return;
  AccountSettingPage& page = Open(1280);
  testkit::Click(*window_, "sign-in-email");
  Pump();
  ASSERT_NE(page.EmailFrame(), nullptr);
  ASSERT_NE(page.EmailFrame()->dialog(), nullptr);  // 1280: a dialog
  Gtk::Widget& form = FormRoot();
  EXPECT_TRUE(Shows("email-code"));
  EXPECT_FALSE(Shows("email-password"));
  testkit::ExpectAllNamed(form);

  testkit::Type(form, "email-address", "  someone@Example.com ");
  testkit::Type(form, "email-code", "12a");
  EXPECT_EQ(testkit::Get<Gtk::Entry>(form, "email-code").get_text(), "");
  testkit::Type(form, "email-code", "123456");
  EXPECT_EQ(page.EmailForm()->State().code, "123456");

  testkit::Click(form, "email-send");
  Pump();
  EXPECT_EQ(service_->calls, (std::vector<std::string>{"otp someone@Example.com"}));
  EXPECT_TRUE(Shows("email-countdown"));
  EXPECT_FALSE(Shows("email-send"));
  EXPECT_EQ(testkit::Get<Gtk::Label>(form, "email-countdown").get_text(), "60s");
  testkit::Screenshot(*page.EmailFrame()->dialog(), "email-auth-dialog-code");
  Advance(60s);
  EXPECT_EQ(testkit::Get<Gtk::Label>(form, "email-countdown").get_text(), "0s");
  Advance(1s);
  EXPECT_TRUE(Shows("email-send"));

  // A failed code check shows the service's text and keeps the form open.
  testkit::Click(form, "email-login");
  Pump();
  EXPECT_EQ(service_->calls.back(), "verify someone@Example.com 123456");
  EXPECT_NE(page.EmailFrame(), nullptr);
  EXPECT_EQ(snacks_.shown.back(), "An error occurred on token verification.");

  // A blocked domain, in capitals, shows the note; Send then does nothing.
  testkit::Type(form, "email-address", "x@MAILINATOR.com");
  Pump();
  EXPECT_TRUE(Shows("email-address-error"));
  EXPECT_EQ(testkit::Get<Gtk::Label>(form, "email-address-error").get_text(),
            "Unsupported email, please use another email");
  const size_t calls = service_->calls.size();
  testkit::Click(form, "email-send");
  Pump();
  EXPECT_EQ(service_->calls.size(), calls);
}

TEST_F(EmailAuthViewTest, PasswordModeSignsInAndTheFormCloses) {
  if (IsSkipped()) return;
  for (int width : {599, 600}) {
    SCOPED_TRACE(width);
    AccountSettingPage& page = Open(width);
    testkit::Click(*window_, "sign-in-email");
    Pump();
    ASSERT_NE(page.EmailFrame(), nullptr);
    // Below 600 a page over the window's content, from 600 on a dialog.
    EXPECT_EQ(page.EmailFrame()->FullPage(), width < 600);
    Gtk::Widget& form = FormRoot();
    testkit::Click(form, "email-toggle-mode");
    Pump();
    EXPECT_TRUE(Shows("email-password"));
    EXPECT_FALSE(Shows("email-code"));
    EXPECT_EQ(testkit::Get<Gtk::Button>(form, "email-toggle-mode").get_label(), "Use OTP");
    testkit::Type(form, "email-address", "a@example.com");
    testkit::Type(form, "email-password", "x");
    testkit::Type(form, "email-password", "");
    Pump();
    EXPECT_EQ(testkit::Get<Gtk::Label>(form, "email-password-error").get_text(),
              "Password required");
    testkit::Type(form, "email-password", "wrong");
    testkit::Click(form, "email-login");
    Pump();
    EXPECT_EQ(snacks_.shown.back(), "Invalid login credentials");
    ASSERT_NE(page.EmailFrame(), nullptr);
    if (width < 600) {
      testkit::Screenshot(*window_, "email-auth-page-password");
    } else {
      testkit::Screenshot(*page.EmailFrame()->dialog(), "email-auth-dialog-password");
    }
    testkit::Type(form, "email-password", "correct horse");
    testkit::Activate(form, "email-password");
    Pump();
    EXPECT_EQ(page.EmailFrame(), nullptr);
    EXPECT_EQ(pages_->Depth(), 0u);
    // The account page follows the user.
    EXPECT_TRUE(testkit::Find(*window_, "account-logout"));
    window_->remove();
  }
}

TEST(BlockedDomains, TheListFileIsReadAndAMissingOneBlocksNothing) {
  const std::string dir = ::testing::TempDir() + "/blocked";
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir + "/list.conf");
    out << "Mailinator.com \n\n  yopmail.com\n";
  }
  auto set = LoadBlockedDomains(dir + "/list.conf");
  EXPECT_EQ(set, (std::set<std::string, std::less<>>{"mailinator.com", "yopmail.com"}));
  EXPECT_TRUE(LoadBlockedDomains(dir + "/missing.conf").empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::settings
