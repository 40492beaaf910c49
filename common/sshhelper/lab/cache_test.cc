#include "common/sshhelper/cache/cache.h"
#include "common/clock/clock.h"
#include "common/sshhelper/sshhelper.h"
#include "common/sshhelper/testing/lab.h"
#include "common/testutil/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace quarl::sshhelper::lab {
namespace {

using cache::Cache;
using cache::Lease;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_SKIP_WITHOUT_SSH_LAB();
    ASSERT_TRUE(Lab::Shared().Started());
    // Only after the lab is up: its start polls on the real clock.
    manual_.emplace();
    cache_ = Cache::New(DefaultSettings(), [this](DialConfig c) {
      dials_.fetch_add(1);
      return Dial(std::move(c));
    });
  }
  // The idle closes still armed fall due, so the loop has nothing left to wait for.
  void TearDown() override {
    if (manual_) testutil::Advance(io_, cache::kIdleClose);
    io_.Join();
  }

  DialConfig Pinned(DialConfig c) {
    c.host_key = Lab::Shared().Key("host_key.pub");
    return c;
  }
  Result<Lease> Get(const DialConfig& c) { return io_.Run(cache_->Get(c)); }
  // Lets go of a lease on the loop, as a call does when it ends.
  void Drop(std::optional<Result<Lease>>& lease) {
    io_.Run([&]() -> boost::asio::awaitable<void> {
      lease.reset();
      co_return;
    });
  }

  std::optional<clock::ManualTime> manual_;
  testutil::IoThread io_;
  std::shared_ptr<Cache> cache_;
  std::atomic<int> dials_{0};
};

TEST_F(CacheTest, OneDialReusedUntilTenSecondsIdle) {
  const DialConfig root = Pinned(Lab::Shared().RootLogin());
  auto a = testutil::Start(io_.NewStrand(), cache_->Get(root));
  auto b = testutil::Start(io_.NewStrand(), cache_->Get(root));
  std::optional<Result<Lease>> first(a.get()), second(b.get());
  ASSERT_TRUE(first->has_value()) << first->error().Message();
  ASSERT_TRUE(second->has_value()) << second->error().Message();
  EXPECT_EQ(dials_.load(), 1);
  const std::shared_ptr<Client> client = (**first).client();
  EXPECT_EQ((**second).client(), client);

  Drop(first);
  Drop(second);
  testutil::Advance(io_, std::chrono::seconds(9));
  EXPECT_EQ(cache_->Size(), 1u);
  std::optional<Result<Lease>> again(Get(root));
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((**again).client(), client);
  EXPECT_EQ(dials_.load(), 1);
  // Taken again before its close fell due: the close armed before does nothing.
  testutil::Advance(io_, std::chrono::seconds(2));
  EXPECT_EQ(cache_->Size(), 1u);
  EXPECT_FALSE(client->Run("true", false));

  Drop(again);
  testutil::Advance(io_, std::chrono::seconds(10));
  EXPECT_EQ(cache_->Size(), 0u);
  EXPECT_TRUE(testutil::Eventually([&] { return bool(client->Run("true", false)); },
                                   std::chrono::seconds(10)));
  std::optional<Result<Lease>> fresh(Get(root));
  ASSERT_TRUE(fresh->has_value());
  EXPECT_NE((**fresh).client(), client);
  EXPECT_EQ(dials_.load(), 2);
  Drop(fresh);
}

TEST_F(CacheTest, LoginsAreFiledApart) {
  const DialConfig root = Pinned(Lab::Shared().RootLogin());
  const DialConfig sudo = Pinned(Lab::Shared().SudoLogin());
  std::optional<Result<Lease>> r(Get(root)), s(Get(sudo));
  ASSERT_TRUE(r->has_value());
  ASSERT_TRUE(s->has_value()) << s->error().Message();
  EXPECT_NE((**r).client(), (**s).client());
  EXPECT_TRUE((**r).client()->Root());
  EXPECT_FALSE((**s).client()->Root());
  EXPECT_EQ(dials_.load(), 2);
  EXPECT_NE(&(**r).InstallLock(), &(**s).InstallLock());

  // The same user with other credentials rides no connection of the first.
  DialConfig wrong = sudo;
  wrong.password = "not the password";
  auto refused = Get(wrong);
  EXPECT_FALSE(refused);
  EXPECT_EQ(dials_.load(), 3);
  Drop(r);
  Drop(s);
}

TEST_F(CacheTest, FailuresAreNotKept) {
  DialConfig unpinned = Lab::Shared().RootLogin();
  auto none = Get(unpinned);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no host key");
  EXPECT_EQ(dials_.load(), 0);

  DialConfig other = Lab::Shared().RootLogin();
  other.host_key = Lab::Shared().Key("other_host_key.pub");
  for (int i = 1; i <= 2; ++i) {
    auto mismatch = Get(other);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().Message(),
              "failed to ssh.Dial: ssh: handshake failed: host key mismatch");
    EXPECT_EQ(dials_.load(), i);
  }
  EXPECT_EQ(cache_->Size(), 0u);
}

TEST(CacheKey, CredentialsAndHostKeyTellLoginsApart) {
  DialConfig base;
  base.addr = "10.0.0.1:22";
  base.user = "root";
  base.password = "pw";
  base.host_key = "key";
  std::vector<DialConfig> variants(6, base);
  variants[1].addr = "10.0.0.1:2222";
  variants[2].user = "admin";
  variants[3].password = "pw2";
  variants[4].private_key = "pw";
  variants[4].password = "";
  variants[5].host_key = "other";
  for (size_t i = 0; i < variants.size(); ++i) {
    for (size_t j = i + 1; j < variants.size(); ++j) {
      EXPECT_NE(cache::KeyOf(variants[i]), cache::KeyOf(variants[j])) << i << " " << j;
    }
  }
  EXPECT_EQ(cache::KeyOf(base), cache::KeyOf(variants[0]));
  // The key shows no credential.
  EXPECT_EQ(cache::KeyOf(base).find(":pw"), std::string::npos);
}

}  // namespace
}  // namespace quarl::sshhelper::lab
