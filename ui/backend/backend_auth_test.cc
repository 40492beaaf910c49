// Sign-in against the test backend: the session goes to secure storage only and comes back after
// a restart, a wrong code gives the fixed text, and deleting the account signs out for good.
#include "ui/backend/backend_auth.h"

#include "ui/backend/testing.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane::backend {
namespace {

class BackendAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = backend_.Start();
    ASSERT_TRUE(why.empty()) << why;
    trust_.emplace(backend_.CaFile());
  }
  template <class T>
  T Await(runtime::Task<T> task) {
    std::optional<T> out;
    auto run = [](runtime::Task<T> t, std::optional<T>* o) -> runtime::Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop_, run(std::move(task), &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
    return std::move(*out);
  }
  std::string LastCode() {
    std::ifstream in(backend_.OtpFile());
    std::string email, code, last;
    while (in >> email >> code) last = code;
    return last;
  }

  testing::FakeBackendProcess backend_;
  std::optional<http::testing::TrustOnly> trust_;
  runtime::FakeLoop loop_;
  runtime::IoThread io_{"auth-test-io"};
  ssh_server::MemorySecureStorage storage_;
};

TEST_F(BackendAuthTest, PasswordSignInKeepsTheSessionInSecureStorageOnly) {
  BackendClient client(io_, BackendConfig{backend_.Url(), {}});
  AuthBloc bloc(loop_);
  BackendAuth auth(client, storage_, bloc);
  EXPECT_FALSE(Await(auth.signInWithEmailPassword("a@example.com", "wrong")) == Error());
  EXPECT_FALSE(bloc.State().user.has_value());
  ASSERT_TRUE(Await(auth.signInWithEmailPassword("a@example.com", "correct horse")) == Error());
  ASSERT_TRUE(bloc.State().user.has_value());
  EXPECT_EQ(bloc.State().user->email, "a@example.com");
  ASSERT_TRUE(storage_.values.contains(std::string(kSessionKey)));
  EXPECT_EQ(storage_.values[std::string(kSessionKey)].find("correct horse"), std::string::npos);

  // A restart: a new client and bloc find the user again, and the token still works.
  BackendClient again(io_, BackendConfig{backend_.Url(), {}});
  AuthBloc bloc2(loop_);
  BackendAuth auth2(again, storage_, bloc2);
  ASSERT_TRUE(Await(auth2.refreshUser()) == Error());
  ASSERT_TRUE(bloc2.State().user.has_value());
  auto rows = Await(again.takeSyncOperations(bloc2.State().user->id, "device-a"));
  EXPECT_TRUE(rows.has_value());

  ASSERT_TRUE(Await(auth2.logOut()) == Error());
  EXPECT_FALSE(bloc2.State().user.has_value());
  EXPECT_FALSE(storage_.values.contains(std::string(kSessionKey)));
  // The token is gone at the backend too.
  const std::string user_id = client.session()->user_id;
  again.SetSession(BackendSession{user_id, client.session()->access_token});
  auto refused = Await(again.takeSyncOperations(user_id, "device-a"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("401"), std::string::npos);
}

TEST_F(BackendAuthTest, ACodeSignsInAndAWrongOneGivesTheFixedText) {
  BackendClient client(io_, BackendConfig{backend_.Url(), {}});
  AuthBloc bloc(loop_);
  BackendAuth auth(client, storage_, bloc);
  ASSERT_TRUE(Await(auth.signInWithEmailOtp("new@example.com")) == Error());
  const std::string code = LastCode();
  ASSERT_EQ(code.size(), 6u);
  Error wrong = Await(auth.verifyEmailOtp("new@example.com", code == "000000" ? "000001" : "000000"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong.Message(), kVerifyFailed);
  ASSERT_TRUE(Await(auth.verifyEmailOtp("new@example.com", code)) == Error());
  EXPECT_EQ(bloc.State().user->email, "new@example.com");
}

TEST_F(BackendAuthTest, DeleteAccountNeedsAUserAndThenSignsOutForGood) {
  BackendClient client(io_, BackendConfig{backend_.Url(), {}});
  AuthBloc bloc(loop_);
  BackendAuth auth(client, storage_, bloc);
  Error none = Await(auth.deleteAccount());
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Message(), kNoCurrentUser);
  bloc.SetUser(User{"user-x", "x@example.com"});  // a user without a session
  Error token = Await(auth.deleteAccount());
  ASSERT_TRUE(token);
  EXPECT_EQ(token.Message(), kNoToken);

  ASSERT_TRUE(Await(auth.signInWithEmailPassword("a@example.com", "correct horse")) == Error());
  ASSERT_TRUE(Await(auth.deleteAccount()) == Error());
  EXPECT_FALSE(bloc.State().user.has_value());
  EXPECT_FALSE(storage_.values.contains(std::string(kSessionKey)));
  EXPECT_TRUE(Await(auth.signInWithEmailPassword("a@example.com", "correct horse")));
}

}  // namespace
}  // namespace corvane::backend
