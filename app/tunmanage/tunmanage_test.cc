// The TUN manager against a real kernel in a namespace the test makes, with the DNS tools played
// by a recording runner and the resolver file a fixture in a temporary folder; the host's routes
// and resolver file are never touched.

#include "app/tunmanage/tunmanage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/log/log.h"
#include "common/testutil/netns.h"
#include "common/testutil/testutil.h"
#include "tun/device.h"

namespace quarl::tunmanage {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Plays resolvectl and nmcli: records every call; fails those whose tool is switched off.
struct Tools {
  std::mutex mu;
  std::vector<std::string> calls;
  bool resolvectl_ok = false;
  bool nmcli_ok = false;
  std::map<std::string, std::string> nmcli_values;  // what `nmcli -g FIELD con show` prints

  nic::CommandRunner Runner() {
    return [this](const std::string& path,
                  const std::vector<std::string>& args) -> Result<std::string> {
      std::lock_guard lock(mu);
      std::string line = path;
      for (const auto& a : args) line += " [" + a + "]";
      calls.push_back(line);
      const bool ok = path == "/usr/bin/resolvectl" ? resolvectl_ok : nmcli_ok;
      if (!ok) return tl::unexpected(errors::New("exit status 1"));
      if (args.size() >= 2 && args[0] == "-g") return nmcli_values[args[1]] + "\n";
      return std::string();
    };
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class TunManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_SKIP_WITHOUT_NETNS();
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    auto ns = testutil::Netns::Create("tunmgr");
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    dir_ = fs::temp_directory_path() / ("tunmgr-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    resolv_ = (dir_ / "resolv.conf").string();
    std::ofstream(resolv_) << "nameserver 192.0.2.53\nsearch example\n";
    ASSERT_TRUE(OpenDevice());
  }
  void TearDown() override {
    if (dev_) dev_->Close();
    dev_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  bool OpenDevice() {
    bool ok = false;
    EXPECT_TRUE(ns_->Run([&] {
      auto d = tun::NewTun("kvtun0", io_.get_executor());
      ok = bool(d);
      if (d) dev_ = *d;
    }));
    return ok;
  }

  DnsSettings Dns() {
    DnsSettings s;
    s.run = tools_.Runner();
    s.resolv_conf = resolv_;
    s.record = (dir_ / "state" / "dns-restore.json").string();
    return s;
  }

  static tun::TunOption Option() {
    tun::TunOption o;
    o.name = "kvtun0";
    o.ip4 = *tun::ParsePrefix("172.19.0.1/30");
    o.ip6 = *tun::ParsePrefix("fdfe:dcba:9876::1/126");
    o.dns4 = {net::ParseIPFromString("172.19.0.2")};
    o.dns6 = {net::ParseIPFromString("fdfe:dcba:9876::2")};
    o.route4 = {*tun::ParsePrefix("1.0.0.0/8"), *tun::ParsePrefix("2.0.0.0/7")};
    o.route6 = {*tun::ParsePrefix("2000::/3")};
    return o;
  }

  // Runs `fn` on a thread inside the namespace, where the manager's netlink sockets must live.
  Error InNs(const std::function<Error()>& fn) {
    Error err;
    EXPECT_TRUE(ns_->Run([&] { err = fn(); }));
    return err;
  }
  std::string Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ns_->Exec(argv).output;
  }

  boost::asio::io_context io_;
  std::unique_ptr<testutil::Netns> ns_;
  std::shared_ptr<tun::TunDevice> dev_;
  fs::path dir_;
  std::string resolv_;
  Tools tools_;
};

TEST_F(TunManagerTest, StartConfiguresAndCloseTakesEverythingBack) {
  auto opt = Option();
  opt.mtu = 9000;
  TunManager m(opt, true, Dns());
  log::Capture logs(log::Level::kWarn);
  ASSERT_FALSE(InNs([&] { return m.Start(); }));

  const std::string addr = Ip({"addr", "show", "dev", "kvtun0"});
  EXPECT_NE(addr.find("inet 172.19.0.1/30"), std::string::npos) << addr;
  EXPECT_NE(addr.find("inet6 fdfe:dcba:9876::1/126"), std::string::npos) << addr;
  EXPECT_EQ(addr.find("tentative"), std::string::npos) << "bindable at once: " << addr;
  const std::string link = Ip({"link", "show", "dev", "kvtun0"});
  EXPECT_NE(link.find("mtu 8132"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  bool warned = false;
  for (const auto& l : logs.Lines()) warned |= l.find("mtu") != std::string::npos;
  EXPECT_TRUE(warned) << "an MTU above a device read is lowered with a warning";

  // -d shows what plain output leaves out: the type, the boot protocol and the universe scope.
  const std::string r4 = Ip({"-d", "-4", "route", "show", "dev", "kvtun0"});
  EXPECT_NE(r4.find("unicast 1.0.0.0/8 proto boot scope global src 172.19.0.1"), std::string::npos)
      << r4;
  EXPECT_NE(r4.find("unicast 2.0.0.0/7 proto boot scope global src 172.19.0.1"), std::string::npos)
      << r4;
  const std::string r6 = Ip({"-d", "-6", "route", "show", "dev", "kvtun0"});
  EXPECT_NE(r6.find("unicast 2000::/3 proto boot scope global metric"), std::string::npos)
      << "no source on the start-up IPv6 routes: " << r6;

  // Neither tool answered: the resolver fixture holds the servers, IPv4 first.
  EXPECT_EQ(ReadFile(resolv_), "nameserver 172.19.0.2\nnameserver fdfe:dcba:9876::2\n");

  ASSERT_FALSE(InNs([&] { return m.Close(); }));
  EXPECT_EQ(Ip({"-4", "route", "show", "dev", "kvtun0"}), "");
  EXPECT_EQ(Ip({"-6", "route", "show", "dev", "kvtun0"}).find("2000::/3"), std::string::npos);
  EXPECT_EQ(ReadFile(resolv_), "nameserver 192.0.2.53\nsearch example\n");
  EXPECT_FALSE(fs::exists(dir_ / "state" / "dns-restore.json"));
  EXPECT_FALSE(InNs([&] { return m.Close(); })) << "a second close finds nothing and succeeds";
}

TEST_F(TunManagerTest, ZeroMtuBecomes1500AndIPv6RoutesWaitForTheSwitch) {
  TunManager m(Option(), false, Dns());
  ASSERT_FALSE(InNs([&] { return m.Start(); }));
  EXPECT_NE(Ip({"link", "show", "dev", "kvtun0"}).find("mtu 1500"), std::string::npos);
  EXPECT_NE(Ip({"addr", "show", "dev", "kvtun0"}).find("fdfe:dcba:9876::1/126"), std::string::npos)
      << "the address is given even with IPv6 routes off";
  EXPECT_EQ(Ip({"-6", "route", "show", "dev", "kvtun0"}).find("2000::/3"), std::string::npos);

  EXPECT_FALSE(InNs([&] { return m.SetTunSupport6(false); })) << "no change";
  ASSERT_FALSE(InNs([&] { return m.SetTunSupport6(true); }));
  EXPECT_TRUE(m.Enable6());
  const std::string on = Ip({"-6", "route", "show", "dev", "kvtun0"});
  EXPECT_NE(on.find("2000::/3 src fdfe:dcba:9876::1"), std::string::npos) << on;
  EXPECT_FALSE(InNs([&] { return m.SetTunSupport6(true); }));
  ASSERT_FALSE(InNs([&] { return m.SetTunSupport6(false); }));
  EXPECT_FALSE(m.Enable6());
  EXPECT_EQ(Ip({"-6", "route", "show", "dev", "kvtun0"}).find("2000::/3"), std::string::npos);
  EXPECT_NE(Ip({"-4", "route", "show", "dev", "kvtun0"}).find("1.0.0.0/8"), std::string::npos)
      << "IPv4 routes stay";
  EXPECT_FALSE(InNs([&] { return m.Close(); }));
}

TEST_F(TunManagerTest, ExistingAddressIsAcceptedAndExistingRouteFailsTheSetUp) {
  ASSERT_TRUE(ns_->AddAddress("kvtun0", "172.19.0.1/30"));
  ASSERT_TRUE(ns_->LinkUp("kvtun0"));
  ASSERT_TRUE(ns_->Ip({"route", "add", "2.0.0.0/7", "dev", "kvtun0", "proto", "boot"}));
  TunManager m(Option(), false, Dns());
  Error err = InNs([&] { return m.Start(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to add IPv4 route through TUN: ", 0), 0u) << err.Message();
  EXPECT_NE(Ip({"-4", "route", "show", "dev", "kvtun0"}).find("1.0.0.0/8"), std::string::npos)
      << "routes before the failing one stay";
  EXPECT_EQ(ReadFile(resolv_), "nameserver 192.0.2.53\nsearch example\n")
      << "a failed start puts the DNS back";
  EXPECT_FALSE(InNs([&] { return m.Close(); }));
}

TEST_F(TunManagerTest, MissingInterfaceFails) {
  auto opt = Option();
  opt.name = "kvtun9";
  TunManager m(opt, false, Dns());
  Error err = InNs([&] { return m.Start(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to get interface kvtun9: ", 0), 0u) << err.Message();
}

TEST_F(TunManagerTest, NoDnsServersTouchNothing) {
  auto opt = Option();
  opt.dns4.clear();
  opt.dns6.clear();
  TunManager m(opt, false, Dns());
  ASSERT_FALSE(InNs([&] { return m.Start(); }));
  EXPECT_TRUE(tools_.Calls().empty());
  EXPECT_EQ(ReadFile(resolv_), "nameserver 192.0.2.53\nsearch example\n");
  EXPECT_FALSE(InNs([&] { return m.Close(); }));
}

TEST_F(TunManagerTest, ResolvedIsUsedFirstAndRevertedOnClose) {
  tools_.resolvectl_ok = true;
  TunManager m(Option(), false, Dns());
  ASSERT_FALSE(InNs([&] { return m.Start(); }));
  ASSERT_FALSE(InNs([&] { return m.Close(); }));
  const std::vector<std::string> want = {
      "/usr/bin/resolvectl [dns] [kvtun0] [172.19.0.2] [fdfe:dcba:9876::2]",
      "/usr/bin/resolvectl [revert] [kvtun0]",
  };
  EXPECT_EQ(tools_.Calls(), want);
  EXPECT_EQ(ReadFile(resolv_), "nameserver 192.0.2.53\nsearch example\n");
}

TEST_F(TunManagerTest, NetworkManagerValuesArePutBack) {
  tools_.nmcli_ok = true;
  tools_.nmcli_values = {{"ipv4.dns", "192.0.2.1,192.0.2.2"}, {"ipv4.ignore-auto-dns", "no"},
                         {"ipv4.dns-priority", "0"},          {"ipv6.method", "ignore"},
                         {"ipv6.dns", "fd00\\:\\:1"},         {"ipv6.ignore-auto-dns", "no"},
                         {"ipv6.dns-priority", "0"}};
  TunManager m(Option(), false, Dns());
  ASSERT_FALSE(InNs([&] { return m.Start(); }));
  ASSERT_FALSE(InNs([&] { return m.Close(); }));
  std::vector<std::string> mods;
  for (const auto& c : tools_.Calls()) {
    if (c.find("/usr/bin/nmcli [con]") == 0) mods.push_back(c);
  }
  const std::vector<std::string> want = {
      "/usr/bin/nmcli [con] [mod] [kvtun0] [ipv4.dns] [172.19.0.2]",
      "/usr/bin/nmcli [con] [mod] [kvtun0] [ipv4.ignore-auto-dns] [yes]",
      "/usr/bin/nmcli [con] [mod] [kvtun0] [ipv4.dns-priority] [-1]",
      "/usr/bin/nmcli [con] [mod] [kvtun0] [ipv6.method] [auto]",
      "/usr/bin/nmcli [con] [mod] [kvtun0] [ipv6.dns] [fdfe:dcba:9876::2]",
      "/usr/bin/nmcli [con] [mod] [kvtun0] [ipv6.ignore-auto-dns] [yes]",
      "/usr/bin/nmcli [con] [mod] [kvtun0] [ipv6.dns-priority] [-1]",
      "/usr/bin/nmcli [con] [up] [kvtun0]",
      // Close: the old values, then the connection again.
      "/usr/bin/nmcli [con] [mod] [kvtun0] [ipv4.dns] [192.0.2.1,192.0.2.2]",
      "/usr/bin/nmcli [con] [mod] [kvtun0] [ipv4.ignore-auto-dns] [no]",
      "/usr/bin/nmcli [con] [mod] [kvtun0] [ipv4.dns-priority] [0]",
      "/usr/bin/nmcli [con] [mod] [kvtun0] [ipv6.method] [ignore]",
      "/usr/bin/nmcli [con] [mod] [kvtun0] [ipv6.dns] [fd00::1]",
      "/usr/bin/nmcli [con] [mod] [kvtun0] [ipv6.ignore-auto-dns] [no]",
      "/usr/bin/nmcli [con] [mod] [kvtun0] [ipv6.dns-priority] [0]",
      "/usr/bin/nmcli [con] [up] [kvtun0]",
  };
  EXPECT_EQ(mods, want);
}

TEST_F(TunManagerTest, AfterACrashTheNextStartRestoresFirst) {
  // The resolver file is a symbolic link, as on systems with a stub resolver.
  const std::string real = (dir_ / "stub-resolv.conf").string();
  std::ofstream(real) << "nameserver 127.0.0.53\n";
  fs::remove(resolv_);
  fs::create_symlink(real, resolv_);
  {
    TunManager m(Option(), false, Dns());
    ASSERT_FALSE(InNs([&] { return m.Start(); }));
    EXPECT_FALSE(fs::is_symlink(resolv_));
    // The process dies here: no Close. The kernel drops the device with its descriptor, and the
    // routes with the device.
  }
  dev_->Close();
  dev_.reset();
  // The device lets its waiting descriptor go on its executor.
  io_.restart();
  io_.poll();
  ASSERT_TRUE(testutil::Eventually([&] {
    return Ip({"link", "show", "dev", "kvtun0"}).find("kvtun0:") == std::string::npos;
  }));
  EXPECT_EQ(Ip({"-4", "route"}).find("1.0.0.0/8"), std::string::npos);
  ASSERT_TRUE(OpenDevice());
  TunManager again(Option(), false, Dns());
  ASSERT_FALSE(InNs([&] { return again.Start(); }));
  ASSERT_FALSE(InNs([&] { return again.Close(); }));
  ASSERT_TRUE(fs::is_symlink(resolv_));
  EXPECT_EQ(fs::read_symlink(resolv_).string(), real);
  EXPECT_EQ(ReadFile(real), "nameserver 127.0.0.53\n");
  EXPECT_FALSE(fs::exists(dir_ / "state" / "dns-restore.json"));
}

// A record that cannot be read is never written over: the change that would record over it fails
// and leaves the resolver file; a restore sets the record aside, and the next change records anew.
TEST(DnsRecord, UnreadableIsSetAsideNeverWrittenOver) {
  const fs::path dir = fs::temp_directory_path() / ("dns-record-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  DnsSettings s;
  s.resolv_conf = (dir / "resolv.conf").string();
  s.record = (dir / "dns.json").string();
  std::ofstream(s.resolv_conf) << "nameserver 192.0.2.53\n";
  std::ofstream(s.record) << "not json";
  DnsSetter dns(s);
  const std::vector<net::Address> servers = {net::ParseIPFromString("172.19.0.2")};
  EXPECT_TRUE(dns.SetDNS(servers));
  EXPECT_EQ(ReadFile(s.resolv_conf), "nameserver 192.0.2.53\n");
  EXPECT_EQ(ReadFile(s.record), "not json");
  Error err = dns.Restore();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unreadable DNS restore record " + s.record + "; set aside as " +
                               s.record + ".unreadable");
  EXPECT_EQ(ReadFile(s.record + ".unreadable"), "not json");
  EXPECT_FALSE(dns.HasRecord());
  ASSERT_FALSE(dns.SetDNS(servers));
  ASSERT_FALSE(dns.Restore());
  EXPECT_EQ(ReadFile(s.resolv_conf), "nameserver 192.0.2.53\n");
  fs::remove_all(dir);
}

TEST(EffectiveMtu, Table) {
  for (auto [in, want] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0, 1500}, {1280, 1280}, {8132, 8132}, {8133, 8132}, {65535, 8132}}) {
    EXPECT_EQ(EffectiveMtu(in), want) << in;
  }
}

TEST(ResolverText, OneLinePerServer) {
  EXPECT_EQ(ResolverText({net::ParseIPFromString("1.1.1.1"), net::ParseIPFromString("::1")}),
            "nameserver 1.1.1.1\nnameserver ::1\n");
  EXPECT_EQ(ResolverText({}), "");
}

}  // namespace
}  // namespace quarl::tunmanage
