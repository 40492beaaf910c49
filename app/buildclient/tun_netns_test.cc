// The whole core in TUN mode, in namespaces the test makes: the client namespace holds the core
// (built from a configuration, on a core whose threads live in that namespace), its TUN and an
// uplink to the peer namespace, which holds nginx. The direct outbound pins its sockets to the
// default interface, as configured. The resolver file is a fixture; the host's is never touched.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app/buildclient/quarl.h"
#include "app/client/client.h"
#include "app/tunmanage/dns.h"
#include "app/userlogger/userlogger.h"
#include "common/task/task.h"
#include "common/testutil/netns.h"
#include "common/testutil/peer_lab.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"

namespace quarl::buildclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TunCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_SKIP_WITHOUT_NETNS();
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    const std::string nginx = testutil::FindProgram("nginx");
    curl_ = testutil::FindProgram("curl");
    if (nginx.empty() || curl_.empty()) GTEST_SKIP() << "nginx or curl missing";
    ASSERT_TRUE(lab_.Create("tuncore", /*no_link_local=*/true));
    ASSERT_TRUE(lab_.peer->AddAddress("lo", "10.99.0.2/32"));
    ASSERT_TRUE(lab_.peer->AddAddress("lo", "fd99::2/128"));
    ASSERT_TRUE(lab_.client->ReplaceRoute({"default", "via", "10.98.0.2", "dev", "up0"}));
    ASSERT_TRUE(
        lab_.client->Ip({"-6", "route", "replace", "default", "via", "fd98::2", "dev", "up0"}));
    std::ofstream(lab_.dir / "resolv.conf") << "nameserver 192.0.2.53\n";
    StartNginx();
  }

  void TearDown() override {
    if (lab_.client && quarl_) {
      lab_.client->Run([&] { quarl_->Close(); });
    }
    quarl_.reset();
    if (core_) core_->Stop();
    core_.reset();
    lab_.StopNginx();
  }

  kivo::TmConfig Config() {
    kivo::TmConfig config;
    config.set_default_nic_monitor(true);
    config.mutable_log()->set_log_level(kivo::log::DEBUG);
    config.mutable_log()->set_file_path((lab_.dir / "core.log").string());
    config.mutable_dialer_factory()->set_should_bind_device(true);
    auto* t = config.mutable_tun();
    t->set_tag("tun");
    t->set_mode(kivo::tun::MODE_SYSTEM);
    t->set_tun46_setting(kivo::tun::TunConfig::BOTH);
    auto* d = t->mutable_device();
    d->set_name("kvtun0");
    d->set_cidr4("172.19.0.1/30");
    d->set_cidr6("fdfe:dcba:9876::1/126");
    d->add_dns4("172.19.0.2");
    d->add_routes4("10.99.0.0/24");
    d->add_routes6("fd99::/64");
    return config;
  }

  void StartCore(kivo::TmConfig config) {
    tunmanage::DnsSettings dns;
    dns.resolvectl = (lab_.dir / "no-resolvectl").string();
    dns.nmcli = (lab_.dir / "no-nmcli").string();
    dns.resolv_conf = (lab_.dir / "resolv.conf").string();
    dns.record = (lab_.dir / "state" / "dns.json").string();
    auto settings = std::make_shared<tunmanage::DnsSettings>(dns);
    core_ = std::make_unique<task::CoreContext>(2);
    Error err;
    // The core's threads, the device and every socket are made on a thread inside the client
    // namespace, and so belong to it.
    ASSERT_TRUE(lab_.client->Run([&] {
      auto c =
          NewQuarl(*core_, config, {[settings](Builder& b) { return b.AddFeature(settings); }});
      if (!c) {
        err = c.error();
        return;
      }
      quarl_ = std::move(*c);
      err = quarl_->Start();
    }));
    ASSERT_FALSE(err) << err.Message();
  }

  void StartNginx() {
    lab_.StartNginx({"10.99.0.2:8080", "[fd99::2]:8080"}, "http://10.99.0.2:8080/",
                    "worker_rlimit_nofile 8192;\n");
  }

  // iperf3's server in the peer namespace, then a TCP stream and UDP datagrams through the TUN.
  void ExpectIperf3(const std::string& iperf, const char* through) {
    testutil::Process server({"/usr/sbin/ip", "netns", "exec", lab_.peer->Name(), iperf, "-s", "-B",
                              "10.99.0.2", "-p", "5201"},
                             lab_.dir / "iperf-server.out");
    ASSERT_TRUE(testutil::Eventually([&] {
      return lab_.peer->Exec({"/usr/bin/cat", "/proc/net/tcp"}).output.find(":1451 ") !=
             std::string::npos;
    }));
    auto tcp = lab_.client->Exec({iperf, "-c", "10.99.0.2", "-p", "5201", "-t", "2", "-J"});
    ASSERT_EQ(tcp.exit_code, 0) << tcp.output;
    EXPECT_NE(tcp.output.find("\"sum_received\""), std::string::npos);
    auto udp = lab_.client->Exec(
        {iperf, "-c", "10.99.0.2", "-p", "5201", "-u", "-b", "20M", "-t", "2", "-J"});
    ASSERT_EQ(udp.exit_code, 0) << udp.output;
    // The server's report comes back: datagrams went both ways through the UDP session.
    EXPECT_NE(udp.output.find("\"lost_percent\""), std::string::npos) << udp.output;
    std::printf("iperf3 through %s:\n%s\n", through,
                tcp.output.substr(tcp.output.find("\"sum_received\"")).substr(0, 300).c_str());
  }

  // A thousand connections at once through the TUN, each carrying requests. How many requests
  // wrk's three seconds hold is a figure of the machine (under emulation or beside other load a
  // few hundred), so it is printed; that every one of a thousand connections opened at once is
  // answered is counted by ab, which sends a fixed number of requests however long they take.
  void ExpectWrk(const std::string& wrk, const char* through) {
    auto r =
        lab_.client->Exec({"/usr/bin/prlimit", "--nofile=8192:8192", wrk, "-c", "1000", "-t", "2",
                           "-d", "3s", "--timeout", "10s", "http://10.99.0.2:8080/small"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // "<n> requests in <t>s": the connections did carry requests.
    const size_t at = r.output.find(" requests in ");
    ASSERT_NE(at, std::string::npos) << r.output;
    const size_t from = r.output.find_last_of(" \n", at - 1) + 1;
    EXPECT_GT(std::stoll(r.output.substr(from, at - from)), 0) << r.output;
    EXPECT_EQ(r.output.find("Socket errors"), std::string::npos) << r.output;
    std::printf("wrk through %s:\n%s\n", through, r.output.c_str());

    const std::string ab = testutil::FindProgram("ab");
    if (ab.empty()) return;  // apache2-utils
    auto each = lab_.client->Exec({"/usr/bin/prlimit", "--nofile=8192:8192", ab, "-q", "-n", "1000",
                                   "-c", "1000", "-s", "60", "http://10.99.0.2:8080/small"});
    ASSERT_EQ(each.exit_code, 0) << each.output;
    EXPECT_NE(each.output.find("Complete requests:      1000\n"), std::string::npos) << each.output;
    EXPECT_NE(each.output.find("Failed requests:        0\n"), std::string::npos) << each.output;
    EXPECT_EQ(each.output.find("Non-2xx responses"), std::string::npos) << each.output;
  }

  // Past the device's MTU the kernel sends fragments into the TUN: a 4,000-byte UDP datagram to
  // socat's echo in the peer namespace comes back whole over both families, and so do pings of
  // 4,000 bytes.
  void ExpectLargeDatagramsArriveWhole() {
    const std::string socat = testutil::FindProgram("socat");
    const std::string ping = testutil::FindProgram("ping");
    if (socat.empty() || ping.empty()) GTEST_SKIP() << "socat or ping missing";
    testutil::Process echo4({"/usr/sbin/ip", "netns", "exec", lab_.peer->Name(), socat,
                             "UDP4-LISTEN:9000,bind=10.99.0.2,fork", "PIPE"},
                            lab_.dir / "echo4.out");
    testutil::Process echo6({"/usr/sbin/ip", "netns", "exec", lab_.peer->Name(), socat,
                             "UDP6-LISTEN:9000,bind=[fd99::2],fork", "PIPE"},
                            lab_.dir / "echo6.out");
    ASSERT_TRUE(testutil::Eventually([&] {
      const std::string u4 = lab_.peer->Exec({"/usr/bin/cat", "/proc/net/udp"}).output;
      const std::string u6 = lab_.peer->Exec({"/usr/bin/cat", "/proc/net/udp6"}).output;
      return u4.find(":2328 ") != std::string::npos && u6.find(":2328 ") != std::string::npos;
    }));
    std::string sent(4000, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = char('a' + i * 7 % 26);
    for (const char* to : {"10.99.0.2", "fd99::2"}) {
      SCOPED_TRACE(to);
      std::string got;
      ASSERT_TRUE(lab_.client->Run([&] {
        const bool six = std::string_view(to).find(':') != std::string_view::npos;
        const int s = ::socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        if (s < 0) return;
        timeval tv{2, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (six) {
          auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
          a->sin6_family = AF_INET6;
          a->sin6_port = htons(9000);
          ::inet_pton(AF_INET6, to, &a->sin6_addr);
          len = sizeof *a;
        } else {
          auto* a = reinterpret_cast<sockaddr_in*>(&ss);
          a->sin_family = AF_INET;
          a->sin_port = htons(9000);
          ::inet_pton(AF_INET, to, &a->sin_addr);
          len = sizeof *a;
        }
        // A few tries: the echo's first datagram may race the start of its child.
        for (int i = 0; i < 5 && got.empty(); ++i) {
          ::sendto(s, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
          char buf[8192];
          const ssize_t n = ::recv(s, buf, sizeof buf, 0);
          if (n > 0) got.assign(buf, size_t(n));
        }
        ::close(s);
      }));
      EXPECT_EQ(got.size(), sent.size());
      EXPECT_TRUE(got == sent);
      auto r = lab_.client->Exec({ping, "-c", "2", "-W", "5", "-s", "4000", to});
      EXPECT_EQ(r.exit_code, 0) << r.output << ReadFile(lab_.dir / "core.log");
      EXPECT_NE(r.output.find("2 received"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("4008 bytes from"), std::string::npos) << r.output;
    }
  }

  std::string curl_;
  testutil::PeerLab lab_;
  std::unique_ptr<task::CoreContext> core_;
  std::unique_ptr<client::Client> quarl_;
};

TEST_F(TunCoreTest, CurlThroughTheTunWithTheDirectOutbound) {
  const std::string sha = lab_.ServePatterned("big", 50);
  StartCore(Config());
  // The manager's work, as the tools show it.
  const std::string addr =
      lab_.client->Exec({"/usr/sbin/ip", "addr", "show", "dev", "kvtun0"}).output;
  EXPECT_NE(addr.find("172.19.0.1/30"), std::string::npos) << addr;
  EXPECT_NE(addr.find("fdfe:dcba:9876::1/126"), std::string::npos) << addr;
  EXPECT_NE(
      lab_.client->Exec({"/usr/sbin/ip", "link", "show", "dev", "kvtun0"}).output.find("mtu 1500"),
      std::string::npos);
  EXPECT_NE(lab_.client->Exec({"/usr/sbin/ip", "route"}).output.find("10.99.0.0/24 dev kvtun0"),
            std::string::npos);
  EXPECT_EQ(ReadFile(lab_.dir / "resolv.conf"), "nameserver 172.19.0.2\n");

  lab_.ExpectDownloads({"http://10.99.0.2:8080/big", "http://[fd99::2]:8080/big"}, sha);

  // DNS to the TUN's DNS address reaches the hijacker, which answers (with no rules, emptily).
  if (auto kdig = testutil::FindProgram("kdig"); !kdig.empty()) {
    auto r = lab_.client->Exec({kdig, "@172.19.0.2", "+timeout=5", "+retry=0", "example.com"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("status:"), std::string::npos) << r.output;
  }
  // A ping to the TUN's own address is answered there; one to the peer goes out through the
  // direct outbound's raw ICMP socket.
  if (auto ping = testutil::FindProgram("ping"); !ping.empty()) {
    auto local = lab_.client->Exec({ping, "-c", "1", "-W", "5", "172.19.0.1"});
    EXPECT_EQ(local.exit_code, 0) << local.output << ReadFile(lab_.dir / "core.log");
    auto remote = lab_.client->Exec({ping, "-c", "2", "-W", "5", "10.99.0.2"});
    EXPECT_EQ(remote.exit_code, 0) << remote.output << ReadFile(lab_.dir / "core.log");
    EXPECT_NE(remote.output.find("2 received"), std::string::npos) << remote.output;
  }

  // Close takes the routes and the DNS change back.
  Error err;
  ASSERT_TRUE(lab_.client->Run([&] { err = quarl_->Close(); }));
  EXPECT_FALSE(err) << err.Message();
  quarl_.reset();
  EXPECT_EQ(lab_.client->Exec({"/usr/sbin/ip", "route"}).output.find("kvtun0"), std::string::npos);
  EXPECT_EQ(ReadFile(lab_.dir / "resolv.conf"), "nameserver 192.0.2.53\n");
}

}  // namespace
}  // namespace quarl::buildclient

namespace quarl::buildclient {
namespace {

TEST_F(TunCoreTest, LargeDatagramsAndPingsArriveWhole) {
  StartCore(Config());
  ExpectLargeDatagramsArriveWhole();
}

// Here the direct outbound cannot reach IPv6: the default interface's IPv6 probe (a public
// resolver) fails in the namespace, so the rejector answers IPv6 flows at their first packet.
TEST_F(TunCoreTest, IPv6ToAnOutboundWithoutIPv6IsRefusedAtOnce) {
  kivo::TmConfig config = Config();
  config.mutable_tun()->set_reject_ipv6(true);
  config.mutable_user_log()->set_enable(true);
  StartCore(config);
  ASSERT_TRUE(quarl_->user_logger);
  // A reader waits on the user log before anything is refused.
  boost::asio::io_context io;
  std::vector<userlogger::MessagePtr> got(8);
  auto reader = boost::asio::co_spawn(io, quarl_->user_logger->ReadLog(Context(), got),
                                      boost::asio::use_future);
  std::thread io_thread([&] { io.run(); });

  const auto start = std::chrono::steady_clock::now();
  auto r = lab_.client->Exec({curl_, "-s", "-g", "--max-time", "20", "http://[fd99::2]:8080/"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 7) << "connection refused: " << r.output;
  EXPECT_LT(took, 10s) << "refused at once, not timed out";

  int udp_errno = 0;
  ASSERT_TRUE(lab_.client->Run([&] {
    int s = ::socket(AF_INET6, SOCK_DGRAM, 0);
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(5353);
    ::inet_pton(AF_INET6, "fd99::2", &a.sin6_addr);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::send(s, "hi", 2, 0);
    char buf[16];
    if (::recv(s, buf, sizeof(buf), 0) < 0) udp_errno = errno;
    ::close(s);
  }));
  EXPECT_EQ(udp_errno, ECONNREFUSED);

  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto n = reader.get();
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_GE(*n, 1u);
  ASSERT_TRUE(got[0]->has_reject_message());
  EXPECT_EQ(got[0]->reject_message().reason(), "handler not support ipv6: direct");
  io_thread.join();

  // IPv4 still goes through.
  auto ok = lab_.client->Exec(
      {curl_, "-s", "-o", "/dev/null", "--max-time", "20", "http://10.99.0.2:8080/"});
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
}

}  // namespace
}  // namespace quarl::buildclient

namespace quarl::buildclient {
namespace {

// iperf3 through the TUN with the direct outbound: a TCP stream, then UDP datagrams.
TEST_F(TunCoreTest, Iperf3RunsOverTcpAndUdp) {
  const std::string iperf = testutil::FindProgram("iperf3");
  if (iperf.empty()) GTEST_SKIP() << "iperf3 missing";
  StartCore(Config());
  ExpectIperf3(iperf, "the TUN");
}

}  // namespace
}  // namespace quarl::buildclient

namespace quarl::buildclient {
namespace {

// A thousand connections at once through the TUN: every one is translated, accepted and relayed.
TEST_F(TunCoreTest, WrkWithAThousandConnectionsCompletes) {
  const std::string wrk = testutil::FindProgram("wrk");
  if (wrk.empty()) GTEST_SKIP() << "wrk missing";
  std::ofstream(lab_.dir / "www" / "small") << "hello";
  kivo::TmConfig config = Config();
  config.mutable_log()->set_log_level(kivo::log::ERROR);
  StartCore(config);
  ExpectWrk(wrk, "the TUN");
}

}  // namespace
}  // namespace quarl::buildclient

namespace quarl::buildclient {
namespace {

// With `tun46_setting` DYNAMIC and the real network monitor, the TUN's IPv6 routes follow the
// default interface's global IPv6 address: removed when it goes, added again when it comes back.
TEST_F(TunCoreTest, IPv6RoutesFollowTheDefaultInterfacesGlobalAddress) {
  kivo::TmConfig config = Config();
  config.mutable_tun()->set_tun46_setting(kivo::tun::TunConfig::DYNAMIC);
  StartCore(config);
  auto routes6 = [&] { return lab_.client->Exec({"/usr/sbin/ip", "-6", "route"}).output; };
  auto has_route6 = [&] { return routes6().find("fd99::/64 dev kvtun0") != std::string::npos; };
  // up0 holds fd98::1/64 from the start: the switch is on.
  ASSERT_TRUE(has_route6()) << routes6();

  ASSERT_TRUE(lab_.client->Ip({"-6", "addr", "del", "fd98::1/64", "dev", "up0"}));
  EXPECT_TRUE(testutil::Eventually([&] { return !has_route6(); })) << routes6();

  ASSERT_TRUE(lab_.client->Ip({"-6", "addr", "add", "fd98::1/64", "dev", "up0", "nodad"}));
  EXPECT_TRUE(testutil::Eventually(has_route6)) << routes6();

  // The IPv4 side never moved.
  EXPECT_NE(lab_.client->Exec({"/usr/sbin/ip", "route"}).output.find("10.99.0.0/24 dev kvtun0"),
            std::string::npos);
}

}  // namespace
}  // namespace quarl::buildclient

namespace quarl::buildclient {
namespace {

// The same checks with the user-space stack: TCP ends in lwIP inside the process, UDP goes
// through the inbound's own endpoints, pings are answered at the TUN.
class TunUserStackTest : public TunCoreTest {
 protected:
  kivo::TmConfig UserStackConfig() {
    kivo::TmConfig config = Config();
    config.mutable_tun()->set_mode(kivo::tun::MODE_GVISOR);
    return config;
  }
};

TEST_F(TunUserStackTest, CurlOverBothFamiliesAndPing) {
  const std::string sha = lab_.ServePatterned("big", 50);
  StartCore(UserStackConfig());
  lab_.ExpectDownloads({"http://10.99.0.2:8080/big", "http://[fd99::2]:8080/big"}, sha);
  if (auto ping = testutil::FindProgram("ping"); !ping.empty()) {
    for (const char* to : {"172.19.0.1", "10.99.0.2", "fd99::2"}) {
      auto r = lab_.client->Exec({ping, "-c", "2", "-W", "5", to});
      EXPECT_EQ(r.exit_code, 0) << to << ": " << r.output;
      EXPECT_NE(r.output.find("2 received"), std::string::npos) << r.output;
    }
  }
  Error err;
  ASSERT_TRUE(lab_.client->Run([&] { err = quarl_->Close(); }));
  EXPECT_FALSE(err) << err.Message();
  quarl_.reset();
}

// DNS here is an ordinary UDP flow of its own: kdig's query goes out through the direct outbound
// to dnsmasq in the peer namespace, and the answer comes back from the address it asked.
TEST_F(TunUserStackTest, KdigThroughTheTun) {
  const std::string kdig = testutil::FindProgram("kdig");
  const std::string dnsmasq = testutil::FindProgram("dnsmasq");
  if (kdig.empty() || dnsmasq.empty()) GTEST_SKIP() << "kdig or dnsmasq missing";
  StartCore(UserStackConfig());
  testutil::Process server(
      {"/usr/sbin/ip", "netns", "exec", lab_.peer->Name(), dnsmasq, "--no-daemon", "--no-resolv",
       "--no-hosts", "--bind-interfaces", "--listen-address=10.99.0.2", "--port=53", "--user=root",
       "--pid-file=" + (lab_.dir / "dnsmasq.pid").string(), "--address=/example.com/192.0.2.7"},
      lab_.dir / "dnsmasq.out");
  ASSERT_TRUE(testutil::Eventually([&] {
    return lab_.peer->Exec({"/usr/bin/cat", "/proc/net/udp"}).output.find(":0035 ") !=
           std::string::npos;
  }));
  auto r = lab_.client->Exec({kdig, "@10.99.0.2", "+timeout=5", "+retry=1", "example.com"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("192.0.2.7"), std::string::npos) << r.output;
}

TEST_F(TunUserStackTest, LargeDatagramsAndPingsArriveWhole) {
  StartCore(UserStackConfig());
  ExpectLargeDatagramsArriveWhole();
}

TEST_F(TunUserStackTest, Iperf3RunsOverTcpAndUdp) {
  const std::string iperf = testutil::FindProgram("iperf3");
  if (iperf.empty()) GTEST_SKIP() << "iperf3 missing";
  StartCore(UserStackConfig());
  ExpectIperf3(iperf, "the user-space stack");
}

TEST_F(TunUserStackTest, WrkWithAThousandConnectionsCompletes) {
  const std::string wrk = testutil::FindProgram("wrk");
  if (wrk.empty()) GTEST_SKIP() << "wrk missing";
  std::ofstream(lab_.dir / "www" / "small") << "hello";
  kivo::TmConfig config = UserStackConfig();
  config.mutable_log()->set_log_level(kivo::log::ERROR);
  StartCore(config);
  ExpectWrk(wrk, "the user-space stack");
}

}  // namespace
}  // namespace quarl::buildclient
