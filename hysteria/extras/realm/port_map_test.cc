#include "hysteria/extras/realm/port_map.h"

#include <gtest/gtest.h>

#include "hysteria/extras/realm/errors.h"
#include "hysteria/extras/realm/fake_natpmp_gateway.h"

namespace quarl::realm {
namespace {

namespace ip = boost::asio::ip;
using testing::NatPmpGatewayStandIn;
const ip::address_v4 kLoopbackGateway = ip::make_address_v4("127.0.0.1");

TEST(PortMapperTest, MapsRenewsAndRemovesOverNatPmp) {
  NatPmpGatewayStandIn gw;
  if (!gw.Start()) GTEST_SKIP() << "127.0.0.1:5351 is taken on this machine";
  gw.SetExternal("198.51.100.77");
  auto m = PortMapper::New(40001, {}, kLoopbackGateway);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->GatewayType(), "natpmp");
  ASSERT_TRUE((*m)->ExternalAddr());
  EXPECT_EQ(AddrText(*(*m)->ExternalAddr()), "198.51.100.77:41001");
  EXPECT_EQ((*m)->Lifetime(), std::chrono::seconds(600));

  auto same = (*m)->Renew();
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  gw.SetExternal("198.51.100.78");
  auto moved = (*m)->Renew();
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(AddrText(*(*m)->ExternalAddr()), "198.51.100.78:41001");

  EXPECT_FALSE((*m)->Close());
  EXPECT_FALSE((*m)->Close());
  size_t maps = 0, deletes = 0;
  for (const auto& r : gw.Requests()) {
    if (r.op != 1) continue;
    EXPECT_EQ(r.internal, 40001);
    if (r.lifetime == 0) {
      ++deletes;
    } else {
      ++maps;
      EXPECT_EQ(r.lifetime, 600u);
      EXPECT_EQ(r.suggested, 40001);
    }
  }
  EXPECT_EQ(maps, 3u);
  EXPECT_EQ(deletes, 1u);
}

TEST(PortMapperTest, Refusals) {
  NatPmpGatewayStandIn gw;
  if (!gw.Start()) GTEST_SKIP() << "127.0.0.1:5351 is taken on this machine";
  struct Case {
    const char* name;
    uint16_t port;
    PortMapConfig cfg;
    const char* external;
    uint16_t result;
    const char* error;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {"port 0", 0, {}, "198.51.100.77", 0, "invalid port mapping config: invalid internal port 0"},
      {"negative timeout",
       1,
       {seconds(-1), {}},
       "198.51.100.77",
       0,
       "invalid port mapping config: timeout must not be negative"},
      {"negative lifetime",
       1,
       {{}, seconds(-1)},
       "198.51.100.77",
       0,
       "invalid port mapping config: lifetime must not be negative"},
      {"unspecified address",
       1,
       {},
       "0.0.0.0",
       0,
       "gateway returned unusable external address: 0.0.0.0"},
      {"loopback address",
       1,
       {},
       "127.0.0.1",
       0,
       "gateway returned unusable external address: 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.SetExternal(c.external);
    gw.SetResult(c.result);
    auto m = PortMapper::New(c.port, c.cfg, kLoopbackGateway);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.error);
  }
  gw.SetExternal("198.51.100.77");
  gw.SetMapResult(3);
  auto no_map = PortMapper::New(1, {}, kLoopbackGateway);
  ASSERT_FALSE(no_map);
  EXPECT_EQ(no_map.error().Message(),
            "add port mapping failed: NAT-PMP: gateway refused (result 3)");
  gw.SetMapResult(0);
  // A gateway that refuses the mapping itself (result 2: not authorized) fails discovery already,
  // since it refuses the address request too.
  gw.SetResult(2);
  auto refused = PortMapper::New(1, {}, kLoopbackGateway);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("gateway discovery failed: ", 0), 0u)
      << refused.error().Message();
}

TEST(PortMapperTest, NoGatewayFailsDiscovery) {
  // Nothing listens on 127.0.0.1:5351: the refusal comes back at once.
  {
    NatPmpGatewayStandIn probe;
    if (!probe.Start()) GTEST_SKIP() << "127.0.0.1:5351 is taken on this machine";
  }
  auto m = PortMapper::New(40001, {}, kLoopbackGateway);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message().rfind("gateway discovery failed: NAT-PMP", 0), 0u)
      << m.error().Message();
}

TEST(WithMappedAddrTest, AddsTheExternalAddressOnceSorted) {
  NatPmpGatewayStandIn gw;
  if (!gw.Start()) GTEST_SKIP() << "127.0.0.1:5351 is taken on this machine";
  gw.SetExternal("198.51.100.77");
  auto m = *PortMapper::New(2000, {}, kLoopbackGateway);
  std::vector<UdpAddr> stun = {*ParseAddrText("203.0.113.9:5000")};
  EXPECT_EQ(AddrTexts(WithMappedAddr(stun, m.get())),
            (std::vector<std::string>{"198.51.100.77:3000", "203.0.113.9:5000"}));
  stun.push_back(*ParseAddrText("198.51.100.77:3000"));
  EXPECT_EQ(WithMappedAddr(stun, m.get()).size(), 2u);
  EXPECT_EQ(WithMappedAddr(stun, nullptr).size(), 2u);
}

}  // namespace
}  // namespace quarl::realm
