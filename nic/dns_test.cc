#include "nic/dns.h"

#include <gtest/gtest.h>

#include "common/clock/clock.h"

#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quarl::nic {
namespace {

std::vector<std::string> Texts(const std::vector<net::Address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.String());
  return out;
}

using Strings = std::vector<std::string>;

TEST(ValidInterfaceName, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"eth0", true},
      {"wlp2s0", true},
      {"br-1a2b.100", true},
      {"eth0:1", true},
      {"veth@if3", true},
      {"a_b-c", true},
      {"123456789012345", true},
      {"1234567890123456", false},
      {"", false},
      {"-h", false},
      {"--help", false},
      {"eth 0", false},
      {"eth0;reboot", false},
      {"$(id)", false},
      {"eth/0", false},
      {std::string("eth\0x", 5), false},
      {"eth\n0", false},
      {"\xc3\xa9th", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidInterfaceName(c.name), c.ok) << c.name;
  }
}

TEST(ParseResolvectlStatus, Table) {
  struct Case {
    std::string name;
    std::string output;
    Strings want;
  };
  const Case cases[] = {
      {"current server line comes first",
       "Link 2 (eth0)\n"
       "    Current Scopes: DNS\n"
       "Current DNS Server: 10.0.0.1\n"
       "       DNS Servers: 10.0.0.1 10.0.0.2\n"
       "        DNS Domain: lan\n",
       {"10.0.0.1", "10.0.0.2"}},
      {"empty servers line is passed over",
       "DNS Servers:\n"
       "DNS Servers:    \t\n"
       "DNS Servers: 192.168.1.1\n",
       {"192.168.1.1"}},
      {"continuation lines are not read",
       "       DNS Servers: 1.1.1.1\n"
       "                    8.8.8.8\n",
       {"1.1.1.1"}},
      {"only the first answer line counts",
       "DNS Servers: 1.1.1.1\nDNS Servers: 9.9.9.9\n",
       {"1.1.1.1"}},
      {"tokens that are no address are skipped",
       "DNS Servers: 1.1.1.1 dns.example 2001:db8::53 #x\n",
       {"1.1.1.1", "[2001:db8::53]"}},
      {"zone stays with the address", "DNS Servers: fe80::1%eth0\n", {"[fe80::1%eth0]"}},
      {"answer line with only junk yields nothing",
       "DNS Servers: foo bar\nDNS Servers: 1.1.1.1\n",
       {}},
      {"crlf and tabs", "\tDNS Servers:\t8.8.4.4\r\n", {"8.8.4.4"}},
      {"no answer line", "Link 2 (eth0)\nCurrent Scopes: none\n", {}},
      {"empty output", "", {}},
      {"prefix must start the trimmed line", "Fallback DNS Servers: 1.1.1.1\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(ParseResolvectlStatus(c.output)), c.want) << c.name;
  }
}

TEST(ParseNmcliDeviceShow, Table) {
  struct Case {
    std::string name;
    std::string output;
    Strings want;
  };
  const Case cases[] = {
      {"both families, ipv6 whole",
       "GENERAL.DEVICE:                         wlp2s0\n"
       "IP4.ADDRESS[1]:                         192.168.1.20/24\n"
       "IP4.DNS[1]:                             192.168.1.1\n"
       "IP6.DNS[1]:                             fd00:1:2:3::1\n",
       {"192.168.1.1", "[fd00:1:2:3::1]"}},
      {"output order kept across families",
       "IP6.DNS[1]: 2001:db8::1\nIP4.DNS[1]: 1.1.1.1\nIP4.DNS[2]: 1.0.0.1\n",
       {"[2001:db8::1]", "1.1.1.1", "1.0.0.1"}},
      {"values that are no address are skipped",
       "IP4.DNS[1]: --\nIP4.DNS[2]: 9.9.9.9\nIP4.DNS[3]:\n",
       {"9.9.9.9"}},
      {"other keys ignored", "IP4.GATEWAY: 192.168.1.1\nIP4.DOMAIN[1]: lan\nDNS: 1.1.1.1\n", {}},
      {"indented lines are trimmed", "   IP4.DNS[1]:\t10.1.1.1  \r\n", {"10.1.1.1"}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(ParseNmcliDeviceShow(c.output)), c.want) << c.name;
  }
}

TEST(ParseResolvConf, Table) {
  struct Case {
    std::string name;
    std::string contents;
    Strings want;
  };
  const Case cases[] = {
      {"valid, word and commented-out",
       "# generated\n"
       "nameserver 192.168.1.1\n"
       "nameserver resolver.lan\n"
       "#nameserver 8.8.8.8\n"
       "search lan\n",
       {"192.168.1.1"}},
      {"order kept, ipv6 and trailing options",
       "nameserver 2001:db8::53\n  nameserver\t10.0.0.1 # home\noptions edns0\n",
       {"[2001:db8::53]", "10.0.0.1"}},
      {"nameserver without a value", "nameserver\nnameserver   \n", {}},
      {"no final line feed", "nameserver 1.2.3.4", {"1.2.3.4"}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseResolvConf(c.contents);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(Texts(*got), c.want) << c.name;
  }
}

TEST(ParseResolvConf, OverlongLineEndsTheRead) {
  std::string at_limit = "nameserver 1.1.1.1" + std::string(64 * 1024 - 18, ' ');
  ASSERT_EQ(at_limit.size(), 64u * 1024);
  auto ok = ParseResolvConf(at_limit + "\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(Texts(*ok), Strings{"1.1.1.1"});

  auto bad = ParseResolvConf("nameserver 1.1.1.1\n#" + std::string(64 * 1024, 'x') +
                             "\nnameserver 2.2.2.2\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("error reading /etc/resolv.conf: "))
      << bad.error().Message();
}

TEST(RunCommand, EchoGivesItsOutputWithoutAShell) {
  auto out = RunCommand("/bin/echo", {"status", "$(id)", "a;b"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "status $(id) a;b\n");
}

TEST(RunCommand, Failures) {
  struct Case {
    std::string name;
    std::string path;
    Strings args;
    CommandOptions opts;
    std::string want_part;
  };
  const Case cases[] = {
      {"missing program", "/nonexistent/resolvectl", {}, {}, "/nonexistent/resolvectl"},
      {"relative path", "echo", {"x"}, {}, "not an absolute path"},
      {"non-zero exit", "/bin/false", {}, {}, "exit status 1"},
      {"output bound", "/bin/echo", {std::string(100, 'x')}, {.max_output = 10}, "exceeds 10"},
  };
  for (const auto& c : cases) {
    auto out = RunCommand(c.path, c.args, c.opts);
    ASSERT_FALSE(out) << c.name;
    EXPECT_NE(out.error().Message().find(c.want_part), std::string::npos)
        << c.name << ": " << out.error().Message();
  }
}

TEST(RunCommand, SlowProgramIsStopped) {
  clock::ManualTime time;
  // A child that never writes nor exits; only the time-out ends the wait.
  auto run = std::async(std::launch::async, [] {
    return RunCommand("/bin/sleep", {"30"}, {.timeout = std::chrono::seconds(5)});
  });
  // The run may read the clock after any of these steps; keep moving it until the run gives up.
  while (run.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    time.Advance(std::chrono::seconds(1));
    std::this_thread::yield();
  }
  auto out = run.get();
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("timed out"), std::string::npos) << out.error().Message();
}

// A runner that answers from a table and records the calls.
struct FakeRunner {
  std::map<std::string, Result<std::string>> answers;
  std::vector<Strings> calls;

  CommandRunner Runner() {
    return [this](const std::string& path, const std::vector<std::string>& args) {
      Strings call{path};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      auto it = answers.find(path);
      if (it == answers.end()) return Result<std::string>(Err(errors::New(path + ": not found")));
      return it->second;
    };
  }
};

class DnsServersForNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = ::testing::TempDir() + "/nic_resolv.conf";
    WriteConf("nameserver 10.9.9.9\n");
    src_.resolvectl = "/fake/resolvectl";
    src_.nmcli = "/fake/nmcli";
    src_.resolv_conf = conf_;
    src_.run = runner_.Runner();
  }
  void WriteConf(const std::string& text) { std::ofstream(conf_, std::ios::trunc) << text; }

  std::string conf_;
  FakeRunner runner_;
  DnsSources src_;
};

TEST_F(DnsServersForNameTest, SourcesInOrder) {
  struct Case {
    std::string name;
    std::map<std::string, Result<std::string>> answers;
    Strings want;
  };
  const Case cases[] = {
      {"resolvectl wins",
       {{"/fake/resolvectl", "DNS Servers: 1.1.1.1\n"}, {"/fake/nmcli", "IP4.DNS[1]: 2.2.2.2\n"}},
       {"1.1.1.1"}},
      {"resolvectl empty falls to nmcli",
       {{"/fake/resolvectl", "Current Scopes: none\n"}, {"/fake/nmcli", "IP4.DNS[1]: 2.2.2.2\n"}},
       {"2.2.2.2"}},
      {"both tools missing falls to resolv.conf", {}, {"10.9.9.9"}},
      {"tool error falls through",
       {{"/fake/resolvectl", Err(errors::New("exit status 1"))},
        {"/fake/nmcli", "IP6.DNS[1]: ::1\n"}},
       {"[::1]"}},
      {"nmcli with only junk falls to resolv.conf",
       {{"/fake/resolvectl", "DNS Servers:\n"}, {"/fake/nmcli", "IP4.DNS[1]: dns.example\n"}},
       {"10.9.9.9"}},
      {"servers after the answer line are not taken",
       {{"/fake/resolvectl",
         "Current DNS Server: 9.9.9.9\n       DNS Servers: 10.0.0.1 fe80::53%eth0\n"
         "                    10.0.0.3\n"},
        {"/fake/nmcli", "IP4.DNS[1]: 2.2.2.2\n"}},
       {"10.0.0.1", "[fe80::53%eth0]"}},
      {"a repeated server is kept twice",
       {{"/fake/nmcli", "IP4.DNS[1]: 1.1.1.1\nIP4.DNS[2]: 1.1.1.1\n"}},
       {"1.1.1.1", "1.1.1.1"}},
  };
  for (const auto& c : cases) {
    runner_.answers = c.answers;
    auto got = DnsServersForName("eth0", src_);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(Texts(*got), c.want) << c.name;
  }
  // The first case stops at resolvectl; the second goes on to nmcli.
  EXPECT_EQ(runner_.calls.front(), (Strings{"/fake/resolvectl", "status", "eth0"}));
  EXPECT_EQ(runner_.calls[2], (Strings{"/fake/nmcli", "device", "show", "eth0"}));
}

// Each source fails with its own words around the tool's error, so that a log line says which
// tool broke.
TEST_F(DnsServersForNameTest, SourceErrors) {
  runner_.answers = {{"/fake/resolvectl", Err(errors::New("exit status 1"))},
                     {"/fake/nmcli", Err(errors::New("exit status 8"))}};
  auto r = ResolvectlServers("eth0", src_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "resolvectl failed: exit status 1");
  auto n = NmcliServers("eth0", src_);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "nmcli failed: exit status 8");
  // A tool that runs but names nothing is no error of the tool.
  runner_.answers = {{"/fake/resolvectl", "Link 2 (eth0)\n"}};
  auto empty = ResolvectlServers("eth0", src_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(DnsServersForNameTest, NothingAnywhereFails) {
  WriteConf("# nothing\n");
  auto got = DnsServersForName("eth0", src_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "failed to get DNS servers for interface eth0");

  src_.resolv_conf = conf_ + ".missing";
  got = DnsServersForName("eth0", src_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "failed to get DNS servers for interface eth0");
}

TEST_F(DnsServersForNameTest, RefusedNameNeverReachesATool) {
  runner_.answers = {{"/fake/resolvectl", "DNS Servers: 1.1.1.1\n"}};
  for (std::string name : {"--help", "eth0;id", "averyveryverylongname"}) {
    auto got = DnsServersForName(name, src_);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(Texts(*got), Strings{"10.9.9.9"}) << name;
  }
  EXPECT_TRUE(runner_.calls.empty());
}

TEST(ResolvConfServers, MissingFile) {
  auto got = ResolvConfServers("/nonexistent/resolv.conf");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("failed to open /etc/resolv.conf: "));
}

TEST(DnsServers, UnknownIndex) {
  auto got = DnsServers(0x7ffffff0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("failed to get interface by index 2147483632: "))
      << got.error().Message();
}

}  // namespace
}  // namespace quarl::nic
