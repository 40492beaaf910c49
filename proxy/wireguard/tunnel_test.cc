#include "proxy/wireguard/tunnel.h"

#include <gtest/gtest.h>

#include "kivo/proxy/wireguard/wireguard.pb.h"

namespace quarl::wireguard {
namespace {

TEST(CalculateInterfaceName, OneMoreThanTheLargest) {
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    std::string base;
    Names names;
    std::string want;
  } cases[] = {
      {"wg", Names{{"lo", "eth0"}}, "wg0"},
      {"wg", Names{{"lo", "wg0", "wg1"}}, "wg2"},
      {"wg", Names{{"wg1", "wg0"}}, "wg2"},  // never a name in use, whatever the order
      {"wg", Names{{"wgx", "wg"}}, "wg0"},
      {"wg", Names{{"wg5", "wg40000"}}, "wg6"},  // beyond 16 bits: not ours
      {"wg", Names{{"wg-1"}}, "wg0"},
      {"", Names{{"tun3"}}, "tun4"},
      {"wg", std::nullopt, "wg"},
  };
  for (const auto& c : cases) EXPECT_EQ(CalculateInterfaceName(c.base, c.names), c.want) << c.want;
}

TEST(IPv6Table, SearchDownFromTheAllocatedIndex) {
  struct Case {
    int start;
    std::vector<int> busy;
    int want;
  } cases[] = {
      {10230, {}, 10230},
      {10230, {10230}, 10229},
      {10230, {10230, 10229, 10228}, 10227},
      {1, {1, 0}, -1},
  };
  for (const auto& c : cases) {
    auto busy = [&](int t) { return std::find(c.busy.begin(), c.busy.end(), t) != c.busy.end(); };
    EXPECT_EQ(FindFreeIPv6Table(c.start, busy), c.want) << c.start;
  }
  // Every kernel tunnel takes the next value, from 10230 on.
  int first = allocateIPv6TableIndex();
  EXPECT_EQ(first, 10230);
  EXPECT_EQ(allocateIPv6TableIndex(), 10231);
}

TEST(KernelTunSupported, AnswersWithoutError) {
  auto r = KernelTunSupported();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, geteuid() == 0);
}

// The kernel kind needs CAP_NET_ADMIN (root here); `no_kernel_tun` always asks for the other.
TEST(CreateTun, KindFollowsTheSettingAndTheCapability) {
  using Make = Result<std::shared_ptr<Tunnel>> (*)(const std::vector<net::Address>&, uint32_t,
                                                   boost::asio::any_io_executor);
  const bool admin = geteuid() == 0;
  struct Case {
    bool no_kernel_tun;
    Make want;
  } cases[] = {
      {true, &CreateUserStackTun},
      {false, admin ? &CreateKernelTun : &CreateUserStackTun},
  };
  for (const auto& c : cases) {
    kivo::proxy::wireguard::DeviceConfig conf;
    conf.set_no_kernel_tun(c.no_kernel_tun);
    auto make = createTun(conf);
    auto* got = make.target<Make>();
    ASSERT_NE(got, nullptr) << c.no_kernel_tun;
    EXPECT_EQ(*got, c.want) << c.no_kernel_tun;
  }
}

TEST(UserStackTun, BuildsOnceAndRefusesBadPackets) {
  auto t = CreateUserStackTun({net::ParseIPFromString("10.77.0.2")}, 1420);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_TRUE((*t)->DialUDPAddrPort(net::ParseIPFromString("10.77.0.1"), 53));
  // No IPv6 address: no IPv6 socket.
  auto v6 = (*t)->DialUDPAddrPort(net::ParseIPFromString("fd00::1"), 53);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "no local address for IPv6");
  EXPECT_FALSE((*t)->Close());
  auto closed = (*t)->DialUDPAddrPort(net::ParseIPFromString("10.77.0.1"), 53);
  EXPECT_FALSE(closed);
}

}  // namespace
}  // namespace quarl::wireguard
