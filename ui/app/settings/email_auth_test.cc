// The e-mail sign-in form's rules on manual time: trimmed addresses, blocked domains in any case,
// digits only in the code field, the 60-second countdown after "Send" (also after a failure), the
// mode switch, and what "Login" sends and shows.
#include "ui/app/settings/email_auth.h"

#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

namespace corvane::settings {
namespace {

using namespace std::chrono_literals;

class RecordingSignIn final : public EmailSignIn {
 public:
  runtime::Task<quarl::Error> signInWithEmailPassword(std::string email,
                                                      std::string password) override {
    calls.push_back("password " + email + " [" + password + "]");
    co_return fail ? quarl::errors::New("Invalid login credentials") : quarl::Error();
  }
  runtime::Task<quarl::Error> signInWithEmailOtp(std::string email) override {
    calls.push_back("otp " + email);
    co_return fail ? quarl::errors::New("Email rate limit exceeded") : quarl::Error();
  }
  runtime::Task<quarl::Error> verifyEmailOtp(std::string email, std::string code) override {
    calls.push_back("verify " + email + " " + code);
    co_return fail ? quarl::errors::New("An error occurred on token verification.")
                   : quarl::Error();
  }
  bool fail = false;
  std::vector<std::string> calls;
};

class Snacks final : public common::SnackHost {
 public:
  void ShowSnack(const std::string& message, runtime::Duration) override {
    shown.push_back(message);
  }
  std::vector<std::string> shown;
};

class EmailAuthTest : public ::testing::Test {
 protected:
  void SetUp() override { notices_.MountMessageArea(&snacks_); }
  runtime::FakeLoop loop_;
  RecordingSignIn auth_;
  Snacks snacks_;
  common::RootNotices notices_;
  EmailAuthCubit cubit_{loop_, auth_, notices_,
                        ParseBlockedDomains("  Mailinator.com \n\n10minutemail.com\r\n")};
};

TEST(BlockedDomainsTest, LinesAreTrimmedLowerCasedAndEmptyOnesDropped) {
  auto set = ParseBlockedDomains("  A.example \n\n b.EXAMPLE\r\n\n");
  EXPECT_EQ(set, (std::set<std::string, std::less<>>{"a.example", "b.example"}));
  EXPECT_TRUE(ParseBlockedDomains("").empty());
}

TEST_F(EmailAuthTest, AddressesAreCheckedTrimmedAndBlockedDomainsInAnyCase) {
  struct Case {
    const char* text;
    bool blocked;
    const char* sent;  // the address "Send" asks a code for; none: it does nothing
  } cases[] = {
      {"  me@example.com  ", false, "me@example.com"},
      {"me@MAILINATOR.COM", true, nullptr},
      {" x@Mailinator.com", true, nullptr},
      {"me@sub.mailinator.com", false, "me@sub.mailinator.com"},  // no sub-domain matching
      {"me@example", false, nullptr},
      {"me@example.c", false, nullptr},
      {"", false, nullptr},
      {"me@10minutemail.com", true, nullptr},
  };
  for (const Case& c : cases) {
    auth_.calls.clear();
    cubit_.SetEmail(c.text);
    EXPECT_EQ(cubit_.State().email_error.has_value(), c.blocked) << c.text;
    if (c.blocked) {
      EXPECT_EQ(cubit_.State().email_error, l10n::TextId::kAuthUnsupportedEmail);
    }
    runtime::Spawn(loop_, cubit_.Send());
    loop_.RunUntilIdle();
    ASSERT_EQ(auth_.calls.size(), c.sent ? 1u : 0u) << c.text;
    if (c.sent) {
      EXPECT_EQ(auth_.calls[0], "otp " + std::string(c.sent)) << c.text;
    }
    cubit_.ToggleMode();  // ends a countdown the case started
    cubit_.ToggleMode();
  }
}

TEST_F(EmailAuthTest, TheCodeFieldTakesDigitsOnly) {
  struct Case {
    const char* text;
    bool taken;
  } cases[] = {{"123456", true}, {"12a4", false}, {"", true}, {" 12", false}, {"１２", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(cubit_.SetCode(c.text), c.taken) << c.text;
  }
  EXPECT_EQ(cubit_.State().code, "");
}

TEST_F(EmailAuthTest, SendShowsACountdownOfSixtySecondsEvenAfterAFailure) {
  for (bool fail : {false, true}) {
    auth_.fail = fail;
    cubit_.SetEmail("me@example.com");
    runtime::Spawn(loop_, cubit_.Send());
    loop_.RunUntilIdle();
    EXPECT_TRUE(cubit_.State().code_sent);
    EXPECT_FALSE(cubit_.State().sending);
    EXPECT_EQ(cubit_.State().seconds_remaining, 60);
    EXPECT_EQ(cubit_.State().code_error,
              fail ? std::optional<std::string>("Email rate limit exceeded") : std::nullopt);
    loop_.Advance(60s);
    EXPECT_TRUE(cubit_.State().code_sent);
    EXPECT_EQ(cubit_.State().seconds_remaining, 0);  // "0s"
    loop_.Advance(1s);
    EXPECT_FALSE(cubit_.State().code_sent);  // "Send" is back 61 s after "Send"
    EXPECT_EQ(loop_.PendingTimers(), 0);
  }
}

TEST_F(EmailAuthTest, SwitchingModesDuringTheCountdownBringsSendBack) {
  cubit_.SetEmail("me@example.com");
  runtime::Spawn(loop_, cubit_.Send());
  loop_.RunUntilIdle();
  ASSERT_TRUE(cubit_.State().code_sent);
  cubit_.ToggleMode();
  EXPECT_FALSE(cubit_.State().otp_mode);
  cubit_.ToggleMode();
  EXPECT_TRUE(cubit_.State().otp_mode);
  EXPECT_FALSE(cubit_.State().code_sent);
  EXPECT_EQ(loop_.PendingTimers(), 0);
}

TEST_F(EmailAuthTest, LoginSendsTrimmedSecretsAndShowsFailures) {
  cubit_.ToggleMode();  // password mode
  cubit_.SetEmail(" me@example.com ");
  cubit_.SetPassword("");
  EXPECT_EQ(cubit_.State().password_error, l10n::TextId::kAuthPasswordRequired);
  cubit_.SetPassword("   ");  // passes the field's check, but Login does nothing
  EXPECT_FALSE(cubit_.State().password_error.has_value());
  runtime::Spawn(loop_, cubit_.Login());
  loop_.RunUntilIdle();
  EXPECT_TRUE(auth_.calls.empty());

  cubit_.SetPassword("  pw  ");
  runtime::Spawn(loop_, cubit_.Login());
  loop_.RunUntilIdle();
  ASSERT_EQ(auth_.calls.size(), 1u);
  EXPECT_EQ(auth_.calls[0], "password me@example.com [pw]");
  EXPECT_TRUE(cubit_.State().signed_in);

  cubit_.ToggleMode();  // back to the code
  auth_.fail = true;
  ASSERT_TRUE(cubit_.SetCode("123456"));
  runtime::Spawn(loop_, cubit_.Login());
  loop_.RunUntilIdle();
  EXPECT_EQ(auth_.calls.back(), "verify me@example.com 123456");
  EXPECT_EQ(snacks_.shown, (std::vector<std::string>{"An error occurred on token verification."}));
  EXPECT_FALSE(cubit_.State().signing_in);
}

}  // namespace
}  // namespace corvane::settings
