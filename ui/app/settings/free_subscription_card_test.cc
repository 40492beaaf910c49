// The free subscription card: "Max" found by its exact name, the personal address from the fetch
// secret, the reset pointing "Max" at the new address, and the English messages.
#include "ui/app/settings/free_subscription_card.h"

#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <map>

namespace corvane::settings {
namespace {

class FreeSubSnacks final : public common::SnackHost {
 public:
  void ShowSnack(const std::string& message, runtime::Duration) override {
    shown.push_back(message);
  }
  std::vector<std::string> shown;
};

class FreeSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notices_.MountMessageArea(&snacks_);
    FreeSubscriptionPorts p;
    p.backend_url = "https://backend.test";
    p.get_fetch_secret = [this]() -> runtime::Task<quarl::Result<std::string>> {
      ++backend_calls_;
      if (fail_) co_return quarl::Err(quarl::errors::New("not signed in"));
      co_return secret_;
    };
    p.reset_fetch_secret = [this]() -> runtime::Task<quarl::Result<std::string>> {
      ++backend_calls_;
      if (fail_) co_return quarl::Err(quarl::errors::New("not signed in"));
      secret_ = "s3cr3t-2";
      co_return secret_;
    };
    p.subs_named = [this](std::string name) -> runtime::Task<quarl::Result<std::vector<int64_t>>> {
      std::vector<int64_t> ids;
      for (const auto& [id, sub] : subs_) {
        if (sub.first == name) ids.push_back(id);
      }
      co_return ids;
    };
    p.add_subscription = [this](std::string name, std::string link) {
      subs_[100] = {std::move(name), std::move(link)};
    };
    p.set_link = [this](int64_t id, std::string link) { subs_[id].second = std::move(link); };
    p.notices = &notices_;
    p.log_error = [this](std::string line) { errors_.push_back(std::move(line)); };
    cubit_ = std::make_unique<FreeSubscriptionCubit>(loop_, std::move(p));
  }
  void Run(runtime::Task<void> t) {
    runtime::Spawn(loop_, std::move(t));
    loop_.RunUntilIdle();
  }

  runtime::FakeLoop loop_;
  FreeSubSnacks snacks_;
  common::RootNotices notices_;
  std::map<int64_t, std::pair<std::string, std::string>> subs_;
  std::string secret_ = "s3cr3t-1";
  bool fail_ = false;
  int backend_calls_ = 0;
  std::vector<std::string> errors_;
  std::unique_ptr<FreeSubscriptionCubit> cubit_;
};

TEST_F(FreeSubscriptionTest, MaxIsFoundByItsExactName) {
  subs_[1] = {"max", "https://other/"};  // another case is another name
  Run(cubit_->AddFreeSubscription());
  ASSERT_TRUE(subs_.contains(100));
  EXPECT_EQ(subs_[100].first, "Max");
  EXPECT_EQ(subs_[100].second, "https://backend.test/functions/v1/fetch/s3cr3t-1");
  EXPECT_EQ(snacks_.shown, (std::vector<std::string>{"Added subscription \"Max\""}));

  backend_calls_ = 0;
  Run(cubit_->AddFreeSubscription());
  EXPECT_EQ(backend_calls_, 0);
  EXPECT_EQ(snacks_.shown.back(), "Subscription \"Max\" already exists");
  EXPECT_FALSE(cubit_->State().adding);
}

TEST_F(FreeSubscriptionTest, ResetPointsMaxAtTheNewSecretOrOnlyReplacesIt) {
  Run(cubit_->ResetSubscriptionLink());
  EXPECT_EQ(backend_calls_, 1);
  EXPECT_EQ(snacks_.shown.back(), "Subscription link reset");
  subs_[7] = {"Max", "https://backend.test/functions/v1/fetch/old"};
  Run(cubit_->ResetSubscriptionLink());
  EXPECT_EQ(subs_[7].second, "https://backend.test/functions/v1/fetch/s3cr3t-2");
  EXPECT_EQ(snacks_.shown.back(), "Reset subscription link for \"Max\"");
  EXPECT_FALSE(cubit_->State().resetting);
}

TEST_F(FreeSubscriptionTest, ABackendFailureShowsItsTextAndChangesNothing) {
  fail_ = true;
  Run(cubit_->AddFreeSubscription());
  Run(cubit_->ResetSubscriptionLink());
  EXPECT_TRUE(subs_.empty());
  EXPECT_EQ(snacks_.shown, (std::vector<std::string>{"not signed in", "not signed in"}));
  EXPECT_EQ(errors_, (std::vector<std::string>{"Failed to add free subscription: not signed in",
                                               "Failed to reset subscription link: not signed in"}));
  EXPECT_FALSE(cubit_->State().adding || cubit_->State().resetting);
}

}  // namespace
}  // namespace corvane::settings
