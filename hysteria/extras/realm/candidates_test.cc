#include "hysteria/extras/realm/candidates.h"

#include <gtest/gtest.h>

#include "hysteria/extras/realm/errors.h"

namespace quarl::realm {
namespace {

std::vector<UdpAddr> Addrs(std::initializer_list<const char*> texts) {
  std::vector<UdpAddr> out;
  for (const char* t : texts) out.push_back(*ParseAddrText(t));
  return out;
}

std::vector<std::string> Texts(const std::vector<UdpAddr>& a) { return AddrTexts(a); }

TEST(CandidatesTest, GuessesPortsBetweenCloseNeighbours) {
  auto c = BuildCandidates(Addrs({"203.0.113.5:40001", "203.0.113.5:40003"}), {});
  ASSERT_TRUE(c);
  EXPECT_EQ(Texts(*c),
            (std::vector<std::string>{"203.0.113.5:40001", "203.0.113.5:40002", "203.0.113.5:40003",
                                      "203.0.113.5:40004", "203.0.113.5:40005", "203.0.113.5:40006",
                                      "203.0.113.5:40007"}));
}

TEST(CandidatesTest, ExpansionTable) {
  struct Case {
    const char* name;
    std::vector<UdpAddr> peer;
    size_t size;
    const char* last_added;  // the highest guessed port's address, or nullptr
  };
  std::vector<UdpAddr> twelve;
  for (int p = 1000; p <= 1044; p += 4)
    twelve.push_back(*ParseAddrText("198.51.100.7:" + std::to_string(p)));
  const Case cases[] = {
      {"gap of 9 is not guessed", Addrs({"203.0.113.5:40001", "203.0.113.5:40010"}), 2, nullptr},
      {"one address alone", Addrs({"203.0.113.5:40001"}), 1, nullptr},
      {"twelve ports four apart add 32", twelve, 12 + 32, "198.51.100.7:1042"},
      {"top of the port range", Addrs({"192.0.2.1:65530", "192.0.2.1:65532"}), 6,
       "192.0.2.1:65535"},
      {"IPv6 never guessed", Addrs({"[2001:db8::1]:5000", "[2001:db8::1]:5001"}), 2, nullptr},
      {"per IP address", Addrs({"192.0.2.1:100", "192.0.2.2:102"}), 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BuildCandidates(c.peer, {});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), c.size);
    if (c.last_added) {
      // The guessed port furthest up among those added.
      uint16_t top = 0;
      for (const auto& a : *got) {
        bool given = std::find(c.peer.begin(), c.peer.end(), a) != c.peer.end();
        if (!given) top = std::max(top, a.port());
      }
      EXPECT_EQ(top, ParseAddrText(c.last_added)->port());
    }
  }
}

TEST(CandidatesTest, TwelvePortsAddTheFirstMissingOnesUpward) {
  std::vector<UdpAddr> peer;
  for (int p = 1000; p <= 1044; p += 4)
    peer.push_back(*ParseAddrText("198.51.100.7:" + std::to_string(p)));
  auto got = *BuildCandidates(peer, {});
  std::vector<int> ports;
  for (const auto& a : got) ports.push_back(a.port());
  std::sort(ports.begin(), ports.end());
  // 1000..1042 are all there; 1043 and above only where given.
  for (int p = 1000; p <= 1042; ++p)
    EXPECT_NE(std::find(ports.begin(), ports.end(), p), ports.end()) << p;
  EXPECT_EQ(std::find(ports.begin(), ports.end(), 1043), ports.end());
  EXPECT_EQ(ports.back(), 1044);
}

TEST(CandidatesTest, SortsByTextNotByNumber) {
  auto got = *BuildCandidates(Addrs({"192.0.2.1:999", "192.0.2.1:1010"}), {});
  EXPECT_EQ(Texts(got), (std::vector<std::string>{"192.0.2.1:1010", "192.0.2.1:999"}));
}

TEST(CandidatesTest, DropsPortZeroRepeatsAndFamiliesNotAllowed) {
  auto peer = Addrs({"192.0.2.1:0", "192.0.2.1:7000", "192.0.2.1:7000", "[2001:db8::2]:7000",
                     "[::ffff:192.0.2.9]:7000"});
  struct Case {
    const char* name;
    std::vector<UdpAddr> own;
    AddrFamily family;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"family 1 keeps IPv4 only", {}, AddrFamily::kIPv4, {"192.0.2.1:7000"}},
      {"family 2 keeps IPv6 and mapped",
       {},
       AddrFamily::kIPv6,
       {"[2001:db8::2]:7000", "[::ffff:192.0.2.9]:7000"}},
      {"only IPv6 own addresses",
       Addrs({"[2001:db8::5]:1"}),
       AddrFamily::kAny,
       {"[2001:db8::2]:7000", "[::ffff:192.0.2.9]:7000"}},
      {"IPv4 own addresses only", Addrs({"198.51.100.1:1"}), AddrFamily::kAny, {"192.0.2.1:7000"}},
      {"both own families",
       Addrs({"198.51.100.1:1", "[2001:db8::5]:1"}),
       AddrFamily::kAny,
       {"192.0.2.1:7000", "[2001:db8::2]:7000", "[::ffff:192.0.2.9]:7000"}},
      {"no own addresses",
       {},
       AddrFamily::kAny,
       {"192.0.2.1:7000", "[2001:db8::2]:7000", "[::ffff:192.0.2.9]:7000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BuildCandidates(peer, AllowedFrom(c.own, c.family));
    ASSERT_TRUE(got);
    EXPECT_EQ(Texts(*got), c.want);
  }
}

TEST(CandidatesTest, NothingLeftIsAnError) {
  auto got = BuildCandidates(Addrs({"[2001:db8::2]:7000", "192.0.2.1:0"}), {true, false});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid punch config: no compatible peer addresses");
  EXPECT_TRUE(PunchConfigError.Of(got.error()));
}

TEST(FamilyOfLocalTest, FromTheBoundAddress) {
  EXPECT_EQ(FamilyOfLocal(*ParseAddrText("0.0.0.0:1")), AddrFamily::kAny);
  EXPECT_EQ(FamilyOfLocal(*ParseAddrText("[::]:1")), AddrFamily::kAny);
  EXPECT_EQ(FamilyOfLocal(*ParseAddrText("127.0.0.1:1")), AddrFamily::kIPv4);
  EXPECT_EQ(FamilyOfLocal(*ParseAddrText("[::ffff:127.0.0.1]:1")), AddrFamily::kIPv4);
  EXPECT_EQ(FamilyOfLocal(*ParseAddrText("[::1]:1")), AddrFamily::kIPv6);
}

TEST(AddrTextTest, ReadsOnlyLiteralsWithPorts) {
  for (const char* good : {"1.2.3.4:5", "[2001:db8::1]:443", "[::ffff:1.2.3.4]:9", "1.2.3.4:0"}) {
    auto a = ParseAddrText(good);
    ASSERT_TRUE(a) << good;
    EXPECT_EQ(AddrText(*a), good);
  }
  for (const char* bad : {"", "1.2.3.4", "host:80", "2001:db8::1:80", "[1.2.3.4]:5",
                          "1.2.3.4:65536", "1.2.3.4:-1", "[fe80::1%eth0]:5", "[2001:db8::1]"}) {
    EXPECT_FALSE(ParseAddrText(bad)) << bad;
  }
  auto list = ParseAddrList({"1.2.3.4:5", "nope"});
  ASSERT_FALSE(list);
}

TEST(IPModeTest, Table) {
  struct Case {
    const char* mode;
    AddrFamily family;
    const char* network;
  };
  const Case cases[] = {{"", AddrFamily::kAny, "udp"},
                        {"dual", AddrFamily::kAny, "udp"},
                        {" DUAL ", AddrFamily::kAny, "udp"},
                        {"v4", AddrFamily::kIPv4, "udp4"},
                        {"V6", AddrFamily::kIPv6, "udp6"}};
  for (const auto& c : cases) {
    auto m = ParseIPMode(c.mode);
    ASSERT_TRUE(m) << c.mode;
    EXPECT_EQ(m->family, c.family);
    EXPECT_EQ(m->network, c.network);
  }
  auto bad = ParseIPMode("ipv4");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid ipMode \"ipv4\" (expected v4, v6, or dual)");
}

TEST(StunServerTest, EntryTable) {
  struct Case {
    const char* entry;
    const char* host;  // nullptr: refused with `error`
    uint16_t port;
    const char* error;
  };
  const Case cases[] = {
      {"stun.example.org:3479", "stun.example.org", 3479, nullptr},
      {"stun.example.org", "stun.example.org", 3478, nullptr},
      {"192.0.2.1", "192.0.2.1", 3478, nullptr},
      {"192.0.2.1:19302", "192.0.2.1", 19302, nullptr},
      {"[2001:db8::1]:3479", "2001:db8::1", 3479, nullptr},
      {"2001:db8::1", "2001:db8::1", 3478, nullptr},
      {"", nullptr, 0, "invalid STUN config: STUN server is empty"},
      {":3478", nullptr, 0, "invalid STUN config: STUN server host is required"},
      {"[]:3478", nullptr, 0, "invalid STUN config: STUN server host is required"},
      {"h:0", nullptr, 0, "invalid realm address: invalid rendezvous port"},
      {"h:70000", nullptr, 0, "invalid realm address: invalid rendezvous port"},
      {"h:x", nullptr, 0, "invalid realm address: invalid rendezvous port"},
      {"[2001:db8::1]", nullptr, 0, "invalid STUN config: invalid STUN server address"},
      {"a:b:c", nullptr, 0, "invalid STUN config: invalid STUN server address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto s = ParseStunServer(c.entry);
    if (c.host) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(s->host, c.host);
      EXPECT_EQ(s->port, c.port);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace quarl::realm
