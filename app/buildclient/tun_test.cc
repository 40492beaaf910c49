/*
 * Tests the TUN step at two levels: TunConfigToTunOption called directly on small configurations,
 * and whole clients made by NewQuarl, some of them also started and closed. The client tests share
 * a fixture that stops ProcessCore() after each one, since they name no core of their own. What
 * must not come from the host is handed to the build as a feature, such as DNS settings with paths
 * in a temporary directory or a ready device. The busy-name test works in its own network
 * namespace instead.
 */
#include "app/buildclient/tun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/buildclient/quarl.h"
#include "app/inbound/system/fake_tun.h"
#include "app/inbound/system/system.h"
#include "app/tunmanage/dns.h"
#include "app/tunmanage/tunmanage.h"
#include "common/gtcpip/gtcpip.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "common/testutil/netns.h"
#include "common/testutil/testutil.h"
#include "tun/device.h"

namespace quarl::buildclient {
namespace {

TEST(TunConfigToTunOption, Table) {
  kivo::tun::TunDeviceConfig only_lists;
  only_lists.add_dns4("172.19.0.2");
  only_lists.add_routes4("0.0.0.0/1");
  auto a = TunConfigToTunOption(only_lists);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ip4);
  EXPECT_TRUE(a->dns4.empty()) << "without cidr4 the IPv4 lists stay empty";
  EXPECT_TRUE(a->route4.empty());

  kivo::tun::TunDeviceConfig full;
  full.set_name("kvtun0");
  full.set_mtu(1400);
  full.set_cidr4("172.19.0.1/30");
  full.add_dns4("172.19.0.2");
  for (const char* r : {"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6"}) full.add_routes4(r);
  full.set_cidr6("fdfe:dcba:9876::1/126");
  full.add_dns6("fdfe:dcba:9876::2");
  full.add_routes6("2000::/3");
  auto b = TunConfigToTunOption(full);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->name, "kvtun0");
  EXPECT_EQ(b->mtu, 1400u);
  EXPECT_EQ(b->ip4->String(), "172.19.0.1/30");
  ASSERT_EQ(b->route4.size(), 3u);
  EXPECT_EQ(b->route4[2].String(), "4.0.0.0/6");
  EXPECT_EQ(b->ip6->String(), "fdfe:dcba:9876::1/126");
  ASSERT_EQ(b->dns6.size(), 1u);
  ASSERT_EQ(b->route6.size(), 1u);

  // One failure each: no prefix length, a length above the 32 bits of IPv4, and an address that
  // does not parse.
  for (auto bad : {"172.19.0.1", "172.19.0.1/33", "x/24"}) {
    kivo::tun::TunDeviceConfig c;
    c.set_cidr4(bad);
    EXPECT_FALSE(TunConfigToTunOption(c)) << bad;
  }
  // `full` has just parsed, so only the added fourth route can cause the failure; the three good
  // ones before it do not save the result.
  kivo::tun::TunDeviceConfig bad_route = full;
  bad_route.add_routes4("nonsense");
  EXPECT_FALSE(TunConfigToTunOption(bad_route));
}

class TunStepTest : public ::testing::Test {
 protected:
  void TearDown() override { ProcessCore().Stop(); }
};

TEST_F(TunStepTest, InvalidModeFailsTheBuild) {
  kivo::TmConfig config;
  // The cast stores a number the build does not accept as a mode, and that number must reappear at
  // the end of the error.
  config.mutable_tun()->set_mode(kivo::tun::Mode(2));
  auto c = NewQuarl(config);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "failed to create tun : invalid tun mode: 2");
}

// A start without a TUN still puts back the DNS change a crashed run left recorded; a record that
// cannot be read is set aside and the resolver file is left as it is.
TEST_F(TunStepTest, EveryStartRestoresADnsChangeLeftBehind) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart, and the removal below clears what an earlier process
  // with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("dns-left-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  tunmanage::DnsSettings settings;
  // Neither program exists in the fresh directory, so the DNS change ends up in the resolv.conf
  // given here.
  settings.resolvectl = (dir / "no-resolvectl").string();
  settings.nmcli = (dir / "no-nmcli").string();
  settings.resolv_conf = (dir / "resolv.conf").string();
  settings.record = (dir / "state" / "dns.json").string();
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    std::string name;
    bool unreadable;
    std::string want_resolv;
  } cases[] = {
      {"left by a crash", false, "nameserver 192.0.2.53\n"},
      {"unreadable", true, "nameserver 172.19.0.2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the record and any set-aside copy of the case before, because the last check
    // depends on whether that copy exists.
    fs::remove_all(dir / "state");
    std::ofstream(settings.resolv_conf) << "nameserver 192.0.2.53\n";
    // The earlier run pointed the host at its TUN and ended without undoing it.
    ASSERT_FALSE(tunmanage::DnsSetter(settings).SetDNS({net::ParseIPFromString("172.19.0.2")}));
    ASSERT_EQ(read(settings.resolv_conf), "nameserver 172.19.0.2\n");
    // Opening the file truncates it, so this broken-off JSON replaces the good record SetDNS
    // wrote. With nothing to restore from, the file keeps 172.19.0.2.
    if (c.unreadable) std::ofstream(settings.record) << "[{\"method\": \"fi";
    kivo::TmConfig config;
    auto given = std::make_shared<tunmanage::DnsSettings>(settings);
    auto built = NewQuarl(config, {[given](Builder& b) { return b.AddFeature(given); }});
    ASSERT_TRUE(built) << built.error().Message();
    // An Error is true when something failed, so ASSERT_FALSE means success here, while the Result
    // above is true on success.
    ASSERT_FALSE((*built)->Start());
    EXPECT_FALSE((*built)->Close());
    EXPECT_EQ(read(settings.resolv_conf), c.want_resolv);
    // Holds in both cases: the record is gone once it is restored, and also once it is moved to
    // the .unreadable name.
    EXPECT_FALSE(fs::exists(settings.record));
    EXPECT_EQ(fs::exists(settings.record + ".unreadable"), c.unreadable);
  }
  fs::remove_all(dir);
}

// A second start with the name of a device a running instance holds fails with the busy error and
// leaves that device as it is.
TEST_F(TunStepTest, ANameInUseFailsBusyAndKeepsTheRunningDevice) {
  KIVO_SKIP_WITHOUT_NETNS();
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  auto ns = testutil::Netns::Create("tunbusy");
  ASSERT_TRUE(ns) << ns.error().Message();
  // Declared before `running`, so it is destroyed after the device that uses its executor. Nothing
  // runs it until the poll at the end.
  boost::asio::io_context io;
  std::shared_ptr<tun::TunDevice> running;
  Result<std::unique_ptr<client::Client>> second = Err(Error());
  ASSERT_TRUE((*ns)->Run([&] {
    auto d = tun::NewTun("kvbusy0", io.get_executor());
    ASSERT_TRUE(d) << d.error().Message();
    running = *d;
    kivo::TmConfig config;
    config.mutable_tun()->set_mode(kivo::tun::MODE_SYSTEM);
    config.mutable_tun()->mutable_device()->set_name("kvbusy0");
    config.mutable_tun()->mutable_device()->set_cidr4("172.19.0.1/30");
    // The device is opened while the client is built, so the clash shows here without a call to
    // Start.
    second = NewQuarl(config);
  }));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("failed to create tun: "), std::string::npos)
      << second.error().Message();
  EXPECT_NE(second.error().Message().find("busy"), std::string::npos) << second.error().Message();
  // Looked up while `running` still holds the device; after the Close below, the link would prove
  // nothing.
  auto link = (*ns)->Exec({"/usr/sbin/ip", "link", "show", "dev", "kvbusy0"});
  EXPECT_NE(link.output.find("kvbusy0:"), std::string::npos) << link.output;
  running->Close();
  io.poll();
}

TEST_F(TunStepTest, AReadyDeviceIsUsedAndTheSystemInboundStartsAfterTheComponents) {
  // The device's address is on loopback here, so the inbound's listener can bind it; no device
  // is opened and no manager is made for a device given in advance.
  auto fake = std::make_shared<system::FakeTun>();
  auto dev = tun::NewTunDeviceWithInfo(fake, net::ParseIPFromString("127.0.0.1"), net::Address(),
                                       {net::ParseIPFromString("127.0.0.2")});
  kivo::TmConfig config;
  // The mode stays at its default, which the type name checked below shows to be the system stack.
  config.mutable_tun()->set_tag("tun-in");
  config.mutable_tun()->set_reject_ipv6(true);
  config.mutable_tun()->mutable_device()->set_name("never-opened");
  auto c = NewQuarl(config, {[dev](Builder& b) { return b.AddFeature(dev); }});
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ((*c)->inbounds.size(), 2u);
  EXPECT_EQ((*c)->inbounds[1].TypeName(), "quarl::system::TunSystemInbound");
  ASSERT_FALSE((*c)->Start());
  std::vector<std::string> lines;
  {
    // Capturing starts after Start has returned, so the lines come from Close alone; they are
    // copied out before the capture ends.
    log::Capture cap(log::Level::kInfo);
    EXPECT_FALSE((*c)->Close());
    lines = cap.Lines();
  }
  bool closed_inbound = false;
  // A manager would show up among the closing lines, so its absence shows none was made. Finding
  // the inbound's own line proves that the capture did record the shutdown.
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("TunManager"), std::string::npos) << l;
    closed_inbound |= l.find("closing quarl::system::TunSystemInbound") != std::string::npos;
  }
  EXPECT_TRUE(closed_inbound);
}

}  // namespace
}  // namespace quarl::buildclient
