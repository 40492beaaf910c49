#include "common/sshhelper/sshhelper.h"
#include "common/sshhelper/testing/lab.h"
#include "common/testutil/testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quarl::sshhelper::lab {
namespace {

// sshd's log from `from` on, once the connection made meanwhile has ended there.
std::string LogOfOneConnection(Lab& lab, size_t from) {
  std::string part;
  testutil::Eventually(
      [&] {
        const std::string all = lab.SshdLog();
        part = all.size() > from ? all.substr(from) : std::string();
        return part.find("Connection closed by") != std::string::npos ||
               part.find("Disconnected from") != std::string::npos ||
               part.find("Connection reset by") != std::string::npos;
      },
      std::chrono::seconds(10));
  return part;
}

TEST(HostKeyFetch, KeyExchangeOnlyNoAuthentication) {
  KIVO_SKIP_WITHOUT_SSH_LAB();
  Lab& lab = Lab::Shared();
  ASSERT_TRUE(lab.Started());
  auto want = ParsePublicKeyFromAny(lab.Key("host_key.pub"));
  ASSERT_TRUE(want) << want.error().Message();

  size_t from = lab.SshdLog().size();
  auto key = FetchHostKeyBlocking(lab.Addr(), std::chrono::seconds(10));
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*key, *want);
  std::string log = LogOfOneConnection(lab, from);
  EXPECT_NE(log.find("Connection from"), std::string::npos) << log;
  EXPECT_EQ(log.find("userauth"), std::string::npos) << log;
  EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed"), std::string::npos) << log;

  // The same log shows a login's requests, so their absence above means something.
  from = lab.SshdLog().size();
  auto dialed = DialBlocking(lab.RootLogin());
  ASSERT_TRUE(dialed) << dialed.error().Message();
  EXPECT_FALSE(dialed->client->Close());
  log = LogOfOneConnection(lab, from);
  EXPECT_NE(log.find("userauth-request"), std::string::npos) << log;
}

TEST(HostKeyFetch, Errors) {
  KIVO_SKIP_WITHOUT_SSH_LAB();
  Lab& lab = Lab::Shared();
  ASSERT_TRUE(lab.Started());
  struct Case {
    std::string addr;
    std::string prefix;
  };
  for (const auto& c : std::vector<Case>{
           {"no port", "failed to ssh.Dial: address no port: not host:port"},
           // Nothing listens there on the lab's server.
           {lab.ServerIp() + ":2", "failed to ssh.Dial: "},
       }) {
    auto key = FetchHostKeyBlocking(c.addr, std::chrono::seconds(5));
    ASSERT_FALSE(key) << c.addr;
    EXPECT_EQ(key.error().Message().rfind(c.prefix, 0), 0u) << key.error().Message();
  }
}

}  // namespace
}  // namespace quarl::sshhelper::lab
