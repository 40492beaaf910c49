#include "app/policy/policy.h"

#include <gtest/gtest.h>

namespace quarl::policy {
namespace {

using namespace std::chrono_literals;

TEST(Policy, BuiltInDefaults) {
  Policy p;
  EXPECT_EQ(p.TcpIdleTimeout(), 60s);
  EXPECT_EQ(p.UdpIdleTimeout(), 120s);
  EXPECT_EQ(p.HandshakeTimeout(), 4s);
  EXPECT_EQ(p.DnsIdleTimeout(), 16s);
  EXPECT_EQ(p.SshIdleTimeout(), 0s);
  EXPECT_EQ(p.UpLinkOnlyTimeout(), 0s);
  EXPECT_EQ(p.DownLinkOnlyTimeout(), 0s);
  EXPECT_EQ(p.DefaultBufferSize(), 8192);
  EXPECT_EQ(p.UserBufferSize(0), 8192);
  EXPECT_EQ(p.UserBufferSize(1), 81920);
  EXPECT_EQ(p.UserBufferSize(2), 0);
  EXPECT_FALSE(p.CalculateUserStats());
  EXPECT_FALSE(p.CalculateInboundLinkStats());
  EXPECT_FALSE(p.CalculateOutboundLinkStats());
  EXPECT_FALSE(p.CalculateInboundStats());
  EXPECT_FALSE(p.CalculateSessionStats());
  EXPECT_EQ(Default().TcpIdleTimeout(), 60s);
}

TEST(Policy, SettersPositiveStoreZeroSwitchesOffNegativeRestoresDefault) {
  using Set = void (Policy::*)(clock::Duration);
  using Get = clock::Duration (Policy::*)() const;
  struct Case {
    const char* name;
    Set set;
    Get get;
    clock::Duration dflt;
  };
  const Case cases[] = {
      {"handshake", &Policy::SetHandshakeTimeout, &Policy::HandshakeTimeout, 4s},
      {"tcp", &Policy::SetTcpIdleTimeout, &Policy::TcpIdleTimeout, 60s},
      {"udp", &Policy::SetUdpIdleTimeout, &Policy::UdpIdleTimeout, 120s},
      {"uplink only", &Policy::SetUpLinkOnlyTimeout, &Policy::UpLinkOnlyTimeout, 0s},
      {"downlink only", &Policy::SetDownLinkOnlyTimeout, &Policy::DownLinkOnlyTimeout, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p;
    (p.*c.set)(300s);
    EXPECT_EQ((p.*c.get)(), 300s);
    (p.*c.set)(0s);
    EXPECT_EQ((p.*c.get)(), 0s);
    (p.*c.set)(-5s);
    EXPECT_EQ((p.*c.get)(), c.dflt);
  }
}

TEST(Policy, SwitchesAndBufferSizes) {
  Policy p;
  p.SetOutboundStats(true);
  EXPECT_TRUE(p.CalculateOutboundLinkStats());
  EXPECT_FALSE(p.CalculateInboundLinkStats());
  EXPECT_TRUE(p.UserStats(0));
  EXPECT_TRUE(p.UserStats(7));
  p.SetUserBufferSize(2, 65536);
  p.SetUserBufferSize(0, 1024);
  EXPECT_EQ(p.UserBufferSize(2), 65536);
  EXPECT_EQ(p.UserBufferSize(0), 1024);
  EXPECT_EQ(p.UserBufferSize(1), 81920);
  p.SetDefaultBufferSize(4096);
  EXPECT_EQ(p.DefaultBufferSize(), 4096);
}

}  // namespace
}  // namespace quarl::policy
