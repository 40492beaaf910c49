#include "common/sshhelper/testing/lab.h"

#include "common/sshhelper/sshhelper.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarl::sshhelper::lab {
namespace {

constexpr int kPort = 8080;

class FirewallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Lab::Unavailable().empty() || !Lab::Shared().Started()) return;
    // A listener on the server that the probe namespace tries through the firewall.
    const Lab& l = Lab::Shared();
    listener_.emplace(std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", l.ServerNs().Name(),
                                               "/bin/nc", "-lk", std::to_string(kPort)},
                      "/dev/null");
    const std::string tcp = "/proc/" + std::to_string(listener_->Pid()) + "/net/tcp";
    ASSERT_TRUE(testutil::Eventually(
        [&] { return ReadFile(tcp).find(":1F90 00000000:0000 0A") != std::string::npos; }));
  }
  static void TearDownTestSuite() { listener_.reset(); }

  void SetUp() override {
    KIVO_SKIP_WITHOUT_SSH_LAB();
    ASSERT_TRUE(Lab::Shared().Started());
    Reset();
    auto d = DialBlocking(lab().SudoLogin());
    ASSERT_TRUE(d) << d.error().Message();
    client_ = d->client;
  }
  void TearDown() override {
    if (client_) {
      EXPECT_FALSE(client_->Close());
    }
    if (Lab::Unavailable().empty() && Lab::Shared().Started()) Reset();
  }
  static void Reset() {
    const Lab& l = Lab::Shared();
    l.Server(
        "nft flush ruleset; rm -f /usr/local/fake/ufw-rules /usr/local/fake/firewalld-ports "
        "/usr/local/fake/active-* /usr/local/fake/show-* /usr/local/fake/ufw-status "
        "/etc/iptables/* /etc/nftables.conf; : > /usr/local/fake/calls");
    l.Fake("ufw", false);
    l.Fake("firewall-cmd", false);
  }
  Lab& lab() { return Lab::Shared(); }
  std::string Calls() { return lab().Server("cat /usr/local/fake/calls").output; }
  void Must(const std::string& script) {
    auto r = lab().Server(script);
    ASSERT_EQ(r.exit_code, 0) << script << ": " << r.output;
  }

  std::shared_ptr<Client> client_;
  static std::optional<testutil::Process> listener_;
};

std::optional<testutil::Process> FirewallTest::listener_;

TEST_F(FirewallTest, IptablesOpenCloseDelete) {
  // Only SSH comes in; everything else is dropped by the policy.
  Must("iptables -A INPUT -p tcp --dport 22 -j ACCEPT && iptables -P INPUT DROP");
  auto type = client_->DetectFirewall();
  ASSERT_TRUE(type) << type.error().Message();
  EXPECT_EQ(*type, "iptables");
  EXPECT_FALSE(lab().ProbeConnects(kPort));

  EXPECT_FALSE(client_->OpenPort(kPort, "tcp"));
  EXPECT_TRUE(lab().ProbeConnects(kPort));
  // Opening again adds nothing.
  EXPECT_FALSE(client_->OpenPort(kPort, "tcp"));
  EXPECT_EQ(lab().Server("iptables -S INPUT | grep -c 'dport 8080'").output, "1\n");
  EXPECT_NE(lab().Server("cat /etc/iptables/rules.v4").output.find("--dport 8080 -j ACCEPT"),
            std::string::npos);

  // Closing a port that was open closes it.
  EXPECT_FALSE(client_->ClosePort(kPort, "tcp"));
  EXPECT_FALSE(lab().ProbeConnects(kPort));
  EXPECT_FALSE(client_->OpenPort(kPort, "tcp"));
  EXPECT_TRUE(lab().ProbeConnects(kPort));

  EXPECT_FALSE(client_->DeletePortRule(kPort, "tcp"));
  EXPECT_EQ(lab().Server("iptables -S INPUT | grep -c 'dport 8080'").output, "0\n");
  EXPECT_EQ(lab().Server("grep -c 'dport 8080' /etc/iptables/rules.v4").output, "0\n");
  EXPECT_FALSE(lab().ProbeConnects(kPort));

  auto status = client_->GetFirewallStatus();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_NE(status->find("--- ip6tables ---"), std::string::npos);

  EXPECT_FALSE(client_->AllowAllInbound());
  EXPECT_TRUE(lab().ProbeConnects(kPort));
}

TEST_F(FirewallTest, NftablesOpenCloseAndAllowAll) {
  // A chain that is not called "INPUT", dropping all but SSH, and a NAT rule of another table.
  Must(
      "printf '%s\\n' 'table inet filter {' ' chain inbound {' "
      "'  type filter hook input priority 0; policy drop;' '  tcp dport 22 accept' ' }' '}' "
      "'table ip nat {' ' chain post {' '  type nat hook postrouting priority 100;' "
      "'  oifname \"eth1\" masquerade' ' }' '}' | nft -f -");
  auto type = client_->DetectFirewall();
  ASSERT_TRUE(type) << type.error().Message();
  EXPECT_EQ(*type, "nftables");
  EXPECT_FALSE(lab().ProbeConnects(kPort));

  EXPECT_FALSE(client_->OpenPort(kPort, "tcp"));
  EXPECT_TRUE(lab().ProbeConnects(kPort));
  EXPECT_FALSE(client_->ClosePort(kPort, "tcp"));
  EXPECT_FALSE(lab().ProbeConnects(kPort));
  EXPECT_EQ(client_->DeletePortRule(kPort, "tcp").Message(),
            "nftables rule deletion requires manual handle-based deletion");

  EXPECT_FALSE(client_->AllowAllInbound());
  EXPECT_TRUE(lab().ProbeConnects(kPort));
  EXPECT_NE(lab().Server("nft list table ip nat").output.find("masquerade"), std::string::npos);
  EXPECT_NE(lab().Server("cat /etc/nftables.conf").output.find("policy accept"), std::string::npos);
  EXPECT_NE(Calls().find("systemctl enable nftables"), std::string::npos);
}

TEST_F(FirewallTest, DetectionAndPluralFailures) {
  // iptables-nft's own table makes the ruleset iptables'.
  Must("iptables -A INPUT -p tcp --dport 22 -j ACCEPT");
  auto type = client_->DetectFirewall();
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "iptables");
  // A ruleset with no input chain in inet filter is nftables, and a port cannot be opened there.
  Must("nft flush ruleset && nft add table ip nat");
  type = client_->DetectFirewall();
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "nftables");
  EXPECT_EQ(
      client_->OpenPorts({80, 443}, "tcp").Message(),
      "failed to open some ports: port 80: failed to open port 80/tcp with nftables: no chain "
      "of table inet filter is hooked to input; port 443: failed to open port 443/tcp with "
      "nftables: no chain of table inet filter is hooked to input");
  // An empty ruleset with iptables present is iptables.
  Must("nft flush ruleset");
  type = client_->DetectFirewall();
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "iptables");
}

TEST_F(FirewallTest, WithoutSomeOfThePrograms) {
  // /usr/sbin is covered for a while, with only some of its programs put back; the connection,
  // dialled before, lives on (sshd re-executes itself only for new connections).
  struct Uncover {
    const Lab& lab;
    ~Uncover() {
      lab.Server("umount /usr/sbin; umount /usr/local/sbin-real; rmdir /usr/local/sbin-real");
    }
  } uncover{lab()};
  Must(
      "mkdir -p /usr/local/sbin-real && mount --bind /usr/sbin /usr/local/sbin-real && "
      "mount -t tmpfs tmpfs /usr/sbin");
  auto type = client_->DetectFirewall();
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().Message(), "no firewall detected");
  EXPECT_EQ(client_->OpenPort(80, "tcp").Message(),
            "failed to detect firewall: no firewall detected");

  // iptables without ip6tables, the IPv4 rule there already: nothing to do, nothing saved.
  Must(
      "for p in iptables iptables-save xtables-nft-multi; do "
      "ln -s /usr/local/sbin-real/xtables-nft-multi /usr/sbin/$p; done && "
      "iptables -A INPUT -p tcp --dport 8080 -j ACCEPT");
  type = client_->DetectFirewall();
  ASSERT_TRUE(type) << type.error().Message();
  EXPECT_EQ(*type, "iptables");
  EXPECT_FALSE(client_->OpenPort(kPort, "tcp"));
  EXPECT_EQ(lab().Server("iptables -S INPUT | grep -c 'dport 8080'").output, "1\n");
  EXPECT_NE(lab().Server("test -e /etc/iptables/rules.v4").exit_code, 0);
  // Closing saves the IPv4 rules only.
  EXPECT_FALSE(client_->ClosePort(kPort, "tcp"));
  EXPECT_EQ(lab().Server("ls /etc/iptables").output, "rules.v4\n");
}

TEST_F(FirewallTest, FirewalldThroughItsCommands) {
  lab().Fake("firewall-cmd", true);
  Must("echo '8080/tcp 53/udp' > /usr/local/fake/firewalld-ports");
  auto type = client_->DetectFirewall();
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "firewalld");
  Must(": > /usr/local/fake/calls");

  EXPECT_FALSE(client_->OpenPort(8080, "tcp"));  // listed already
  EXPECT_FALSE(client_->OpenPort(80, "tcp"));    // "80/tcp" is not inside "8080/tcp"
  EXPECT_FALSE(client_->DeletePortRule(80, "tcp"));
  EXPECT_FALSE(client_->DeletePortRule(53, "udp"));
  EXPECT_FALSE(client_->ClosePort(443, "udp"));
  EXPECT_FALSE(client_->AllowAllInbound());
  EXPECT_FALSE(client_->DisableFirewall());
  const std::string calls = Calls();
  for (const char* want :
       {"firewall-cmd --add-port=80/tcp --permanent\nfirewall-cmd --reload\n",
        "firewall-cmd --remove-port=53/udp --permanent\nfirewall-cmd --reload\n",
        "firewall-cmd --remove-port=443/udp --permanent\nfirewall-cmd --reload\n",
        "firewall-cmd --set-default-zone=trusted\nfirewall-cmd --reload\n",
        "systemctl disable --now firewalld\n"}) {
    EXPECT_NE(calls.find(want), std::string::npos) << want << " in\n" << calls;
  }
  EXPECT_EQ(calls.find("--add-port=8080/tcp"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("--remove-port=80/tcp"), std::string::npos) << calls;
}

TEST_F(FirewallTest, UfwThroughItsCommands) {
  lab().Fake("ufw", true);
  Must("echo '[ 1] 8080/tcp                   ALLOW IN    Anywhere' > /usr/local/fake/ufw-rules");
  auto type = client_->DetectFirewall();
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "ufw");
  Must(": > /usr/local/fake/calls");

  EXPECT_FALSE(client_->OpenPort(8080, "tcp"));
  EXPECT_FALSE(client_->OpenPort(80, "tcp"));
  EXPECT_FALSE(client_->ClosePort(80, "udp"));
  EXPECT_FALSE(client_->DeletePortRule(80, "tcp"));
  EXPECT_FALSE(client_->DeletePortRule(8080, "tcp"));
  EXPECT_FALSE(client_->AllowAllInbound());
  auto status = client_->GetFirewallStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "Status: active\nLogging: on (low)\n");
  EXPECT_FALSE(client_->DisableFirewall());
  const std::string calls = Calls();
  for (const char* want :
       {"ufw allow 80/tcp\n", "ufw deny 80/udp\n", "ufw delete allow 8080/tcp\n",
        "ufw delete deny 8080/tcp\n", "ufw default allow incoming\n", "ufw disable\n"}) {
    EXPECT_NE(calls.find(want), std::string::npos) << want << " in\n" << calls;
  }
  EXPECT_EQ(calls.find("ufw allow 8080/tcp"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("ufw delete allow 80/tcp"), std::string::npos) << calls;

  // An inactive ufw is still the server's firewall.
  Must("echo 'Status: inactive' > /usr/local/fake/ufw-status");
  type = client_->DetectFirewall();
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "ufw");
}

TEST_F(FirewallTest, EnableBbrInTheNamespace) {
  const std::string host_before = ReadFile("/proc/sys/net/ipv4/tcp_congestion_control");
  Must("sysctl -qw net.ipv4.tcp_congestion_control=reno && : > /etc/sysctl.conf");
  EXPECT_FALSE(client_->EnableBbr());
  EXPECT_EQ(lab().Server("cat /proc/sys/net/ipv4/tcp_congestion_control").output, "bbr\n");
  EXPECT_EQ(lab().Server("cat /etc/sysctl.conf").output,
            "net.core.default_qdisc=fq\nnet.ipv4.tcp_congestion_control=bbr\n");
  // Both lines present: nothing is appended, and the running value is still checked.
  EXPECT_FALSE(client_->EnableBbr());
  EXPECT_EQ(lab().Server("wc -l < /etc/sysctl.conf").output, "2\n");
  Must("sysctl -qw net.ipv4.tcp_congestion_control=reno");
  EXPECT_EQ(client_->EnableBbr().Message(),
            "bbr check returned net.ipv4.tcp_congestion_control = reno\n");
  EXPECT_EQ(ReadFile("/proc/sys/net/ipv4/tcp_congestion_control"), host_before);

  // Without /etc/sysctl.conf the settings go to sysctl.d's file, which is what is reloaded.
  Must(
      "sysctl -qw net.ipv4.tcp_congestion_control=reno && rm -f /etc/sysctl.conf "
      "/etc/sysctl.d/99-sysctl.conf");
  EXPECT_FALSE(client_->EnableBbr());
  EXPECT_EQ(
      lab()
          .Server("cat /etc/sysctl.d/99-sysctl.conf /proc/sys/net/ipv4/tcp_congestion_control")
          .output,
      "net.core.default_qdisc=fq\nnet.ipv4.tcp_congestion_control=bbr\nbbr\n");
  Must(
      "sysctl -qw net.ipv4.tcp_congestion_control=reno && : > /etc/sysctl.conf && "
      "rm -f /etc/sysctl.d/99-sysctl.conf");
}

TEST_F(FirewallTest, SystemFacts) {
  auto os = client_->GetServerOS();
  EXPECT_FALSE(os.err);
  EXPECT_NE(os.output.find("Debian"), std::string::npos) << os.output;
  auto arch = client_->GetOSArch();
  ASSERT_TRUE(arch) << arch.error().Message();
  EXPECT_EQ(arch->kernel, "Linux");
  EXPECT_EQ(arch->machine + "\n", lab().Server("uname -m").output);
  auto pm = client_->PackageManager();
  EXPECT_FALSE(pm.err);
  EXPECT_EQ(pm.output, "apt-get");

  auto stopped = client_->GetServiceStatus("kivo");
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->running);
  EXPECT_EQ(stopped->start_at, "");
  EXPECT_EQ(stopped->memory, 0.0f);
  struct Case {
    const char* name;
    const char* monotonic;
    const char* memory;
    std::string start_at;
    float mib;
  };
  const std::string when = "Tue 2026-12-29 01:00:00 UTC";
  const std::string epoch = lab().Server("date '+%s' -d '" + when + "'").output;
  for (const auto& c : std::vector<Case>{{"started", "123456", "10485760", epoch, 10.0f},
                                         {"never entered", "0", "[not set]", "", 0.0f},
                                         {"nothing known", "", "", "", 0.0f}}) {
    SCOPED_TRACE(c.name);
    Must("touch /usr/local/fake/active-kivo && cd /usr/local/fake && echo '" +
         std::string(c.monotonic) + "' > show-kivo-ActiveEnterTimestampMonotonic && echo '" + when +
         "' > show-kivo-ActiveEnterTimestamp && echo '" + std::string(c.memory) +
         "' > show-kivo-MemoryCurrent");
    auto running = client_->GetServiceStatus("kivo");
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->running);
    EXPECT_EQ(running->start_at, c.start_at);
    EXPECT_FLOAT_EQ(running->memory, c.mib);
  }
}

}  // namespace
}  // namespace quarl::sshhelper::lab
