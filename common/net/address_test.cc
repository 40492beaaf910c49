/*
 * Checks the text, byte, equality and socket forms of addresses, ports and destinations. The table
 * tests feed each row's text to a parser and compare the family, value, printed form or error
 * message with the row. Other tests build their inputs with the same parsers, so a parser fault
 * can also surface as a failure in the hash, validity or endpoint checks. The endpoint test
 * converts destinations to Asio endpoints and back, and its zone results depend on the interfaces
 * of the machine it runs on.
 */
#include "common/net/address.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "common/net/endpoint.h"

namespace quarl::net {
namespace {

// One input with the family and the printed form it must give. Rows that are no IP literal expect
// an empty string, since that is how the empty address prints.
struct IPCase {
  std::string_view text;
  AddressFamily family;  // None: not an IP literal
  std::string_view string;
};

TEST(ParseIPFromStringTest, Table) {
  // The accepted rows also fix how zeros shorten. The longest run wins, so 2001:0:0:1:0:0:0:1
  // prints as [2001:0:0:1::1]; of two equal runs the first wins, so 2001:db8:0:0:1:0:0:1 prints as
  // [2001:db8::1:0:0:1]; a single zero group stays, as in 1:2:3:4:5:6:0:8. The rejected rows cover
  // leading zeros, zones on IPv4, an empty zone, unpaired or doubled brackets and a trailing port.
  const IPCase cases[] = {
      {"1.2.3.4", AddressFamily::IPv4, "1.2.3.4"},
      {"  1.2.3.4\t", AddressFamily::IPv4, "1.2.3.4"},
      {"[1.2.3.4]", AddressFamily::IPv4, "1.2.3.4"},
      {"255.255.255.255", AddressFamily::IPv4, "255.255.255.255"},
      {"0.0.0.0", AddressFamily::IPv4, "0.0.0.0"},
      {"::1", AddressFamily::IPv6, "[::1]"},
      {"[::1]", AddressFamily::IPv6, "[::1]"},
      {" [2001:DB8::1] ", AddressFamily::IPv6, "[2001:db8::1]"},
      {"2001:db8:0:0:1:0:0:1", AddressFamily::IPv6, "[2001:db8::1:0:0:1]"},
      {"2001:0:0:1:0:0:0:1", AddressFamily::IPv6, "[2001:0:0:1::1]"},
      {"1:0:0:0:0:0:0:0", AddressFamily::IPv6, "[1::]"},
      {"1:2:3:4:5:6:0:8", AddressFamily::IPv6, "[1:2:3:4:5:6:0:8]"},
      {"::", AddressFamily::IPv6, "[::]"},
      {"::102:304", AddressFamily::IPv6, "[::102:304]"},
      {"fe80::1%eth0", AddressFamily::IPv6, "[fe80::1%eth0]"},
      {"[fe80::1%3]", AddressFamily::IPv6, "[fe80::1%3]"},
      // An IPv4-mapped address is IPv4.
      {"::ffff:1.2.3.4", AddressFamily::IPv4, "1.2.3.4"},
      {"[::ffff:c0a8:101]", AddressFamily::IPv4, "192.168.1.1"},
      {"", AddressFamily::None, ""},
      {"   ", AddressFamily::None, ""},
      {"[]", AddressFamily::None, ""},
      {"example.com", AddressFamily::None, ""},
      {"localhost", AddressFamily::None, ""},
      {"1.2.3", AddressFamily::None, ""},
      {"1.2.3.4.5", AddressFamily::None, ""},
      {"256.1.1.1", AddressFamily::None, ""},
      {"01.2.3.4", AddressFamily::None, ""},
      {"1.2.3.4 5", AddressFamily::None, ""},
      {"1.2.3.4%eth0", AddressFamily::None, ""},
      {"fe80::1%", AddressFamily::None, ""},
      {"[::1", AddressFamily::None, ""},
      {"::1]", AddressFamily::None, ""},
      {"1:2:3:4:5:6:7:8:9", AddressFamily::None, ""},
      {":::", AddressFamily::None, ""},
      {"[[::1]]", AddressFamily::None, ""},
      {"1.2.3.4:80", AddressFamily::None, ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the checks below share the same lines for the
    // whole table.
    SCOPED_TRACE(std::string(c.text));
    Address a = ParseIPFromString(c.text);
    EXPECT_EQ(a.Family(), c.family);
    EXPECT_EQ(a.String(), c.string);
  }
}

TEST(AddressTest, IPAndDomainAccessors) {
  Address v4 = ParseIPFromString("10.0.0.255");
  // Stops the test on a wrong length, because the next check indexes byte 3 of the span.
  ASSERT_EQ(v4.IP().size(), 4u);
  EXPECT_EQ(v4.IP()[3], 255);
  EXPECT_TRUE(IsDirectedBroadcast(v4));
  EXPECT_TRUE(v4.Domain().empty());

  Address v6 = ParseIPFromString("fe80::1%eth0");
  EXPECT_EQ(v6.IP().size(), 16u);
  EXPECT_EQ(v6.Zone(), "eth0");

  // The name "localhost" stays a domain with its text, yet IP() yields four bytes for it.
  // Rebuilding an address from those bytes gives the IPv4 loopback address, while any other domain
  // has no bytes.
  Address localhost = Address::Domain("localhost");
  EXPECT_EQ(localhost.Domain(), "localhost");
  ASSERT_EQ(localhost.IP().size(), 4u);
  EXPECT_EQ(IPAddress(localhost.IP()), Address::LocalHostIP());
  EXPECT_TRUE(Address::Domain("example.com").IP().empty());
  EXPECT_TRUE(Address().IP().empty());
  EXPECT_FALSE(Address());

  // Pins the numeric values, so that reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(AddressFamily::IPv4), 0);
  EXPECT_EQ(static_cast<int>(AddressFamily::IPv6), 1);
  EXPECT_EQ(static_cast<int>(AddressFamily::Domain), 2);
}

TEST(AddressTest, IPAddressFromBytes) {
  // Ten zero bytes and two 0xff bytes mark an IPv4-mapped address; the last four bytes, 8 8 4 4,
  // are what remains after unmapping.
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 8, 8, 4, 4};
  EXPECT_EQ(IPAddress(mapped).String(), "8.8.4.4");
  EXPECT_TRUE(IPAddress(mapped).IsIPv4());
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(IPAddress(v6).String(), "[2001:db8::1]");
  // Any length other than 4 or 16 gives the empty address rather than a truncated one, and so does
  // an empty span.
  const uint8_t odd[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(IPAddress(odd));
  EXPECT_FALSE(IPAddress(std::span<const uint8_t>()));
}

TEST(AddressTest, CompareAndHashByValue) {
  std::unordered_set<Address> set;
  set.insert(ParseIPFromString("1.2.3.4"));
  set.insert(ParseIPFromString("[::ffff:1.2.3.4]"));
  set.insert(ParseAddress("example.com"));
  set.insert(Address::Domain("example.com"));
  set.insert(ParseIPFromString("fe80::1%eth0"));
  set.insert(ParseIPFromString("fe80::1%eth1"));
  set.insert(ParseIPFromString("fe80::1"));
  EXPECT_EQ(set.size(), 5u);
  EXPECT_EQ(ParseIPFromString("::"), Address::AnyIPv6());
  // Both addresses hold only zero bytes and no text, so the family alone keeps them apart.
  EXPECT_NE(Address::AnyIP(), Address::AnyIPv6());
  // A domain that spells an IP is still a domain.
  EXPECT_NE(Address::Domain("1.2.3.4"), ParseIPFromString("1.2.3.4"));
}

TEST(AddressTest, DirectedBroadcast) {
  const std::pair<std::string_view, bool> cases[] = {
      {"10.1.2.255", true},    {"172.16.0.255", true},  {"172.31.255.255", true},
      {"172.32.0.255", false}, {"192.168.1.255", true}, {"192.169.1.255", false},
      {"8.8.8.255", false},    {"10.0.0.254", false},   {"::ffff:10.0.0.255", true},
      {"fe80::ff", false},
  };
  for (auto [text, want] : cases) {
    EXPECT_EQ(IsDirectedBroadcast(ParseIPFromString(text)), want) << text;
  }
  // Mapped form given as raw IPv6 bytes too.
  EXPECT_TRUE(IsDirectedBroadcast(
      Address::IPv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 255})));
}

TEST(PortTest, FromString) {
  // Leading zeros are allowed in a port, unlike in the parts of an IPv4 address.
  const std::pair<std::string_view, int> ok[] = {
      {"0", 0}, {"80", 80}, {"65535", 65535}, {"00080", 80}};
  for (auto [text, want] : ok) {
    auto p = PortFromString(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->Value(), want);
  }
  // The message shows which check refused the text. 4294967296 is 2^32 and does not fit 32 bits,
  // so the text is echoed as given; 0065536 is read as a number first and then found too large, so
  // its zeros are gone from the message. Signs and blanks are not accepted.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"", "invalid port range: "},
      {"-1", "invalid port range: -1"},
      {"+80", "invalid port range: +80"},
      {"80a", "invalid port range: 80a"},
      {" 80", "invalid port range:  80"},
      {"4294967296", "invalid port range: 4294967296"},
      {"65536", "invalid port range: 65536"},
      {"4294967295", "invalid port range: 4294967295"},
      {"0065536", "invalid port range: 65536"},
  };
  for (auto [text, msg] : bad) {
    auto p = PortFromString(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().Message(), msg);
  }
  EXPECT_EQ(Port(443).String(), "443");
}

// One destination text and its expected result. When ok is false the remaining fields are not
// compared.
struct DestCase {
  std::string_view text;
  bool ok;
  Network network;
  AddressFamily family;
  std::string_view net_addr;
};

TEST(DestinationTest, ParseTable) {
  // The "tcp::8080" row has an empty host between prefix and port, which becomes 0.0.0.0. In
  // "tcp:::1:80" the IPv6 host lacks brackets, so host and port cannot be told apart and the text
  // is refused.
  const DestCase cases[] = {
      {"tcp:1.2.3.4:80", true, Network::TCP, AddressFamily::IPv4, "1.2.3.4:80"},
      {"udp:[::1]:53", true, Network::UDP, AddressFamily::IPv6, "[::1]:53"},
      {"udp:[fe80::1%eth0]:53", true, Network::UDP, AddressFamily::IPv6, "[fe80::1%eth0]:53"},
      {"tcp:example.com:443", true, Network::TCP, AddressFamily::Domain, "example.com:443"},
      // Without a prefix the network stays unknown, and the text form is the bare address.
      {"example.com:443", true, Network::Unknown, AddressFamily::Domain, "example.com"},
      {"tcp::8080", true, Network::TCP, AddressFamily::IPv4, "0.0.0.0:8080"},
      {"tcp:[::ffff:1.2.3.4]:1", true, Network::TCP, AddressFamily::IPv4, "1.2.3.4:1"},
      {"unix:/run/x.sock", true, Network::UNIX, AddressFamily::Domain, "/run/x.sock"},
      {"tcp:1.2.3.4", false, {}, {}, ""},
      {"tcp:1.2.3.4:", false, {}, {}, ""},
      {"tcp:1.2.3.4:65536", false, {}, {}, ""},
      {"tcp:::1:80", false, {}, {}, ""},
      {"tcp:[::1:80", false, {}, {}, ""},
      {"tcp:[::1]80", false, {}, {}, ""},
      {"", false, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto d = ParseDestination(c.text);
    // Must be an ASSERT, since the lines below dereference the result. The error is read only when
    // there is no value.
    ASSERT_EQ(static_cast<bool>(d), c.ok) << (d ? "" : d.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(d->network, c.network);
    EXPECT_EQ(d->address.Family(), c.family);
    EXPECT_EQ(d->NetAddr(), c.net_addr);
    EXPECT_EQ(d->String(), c.net_addr);
  }
  // The message names the address without its "tcp:" prefix.
  EXPECT_EQ(ParseDestination("tcp:1.2.3.4").error().Message(),
            "address 1.2.3.4: missing port in address");
  EXPECT_EQ(ParseDestination("tcp:1.2.3.4:x").error().Message(), "invalid port range: x");
}

TEST(DestinationTest, StringsAndValidity) {
  // ICMP has no ports, so the text form leaves the port out.
  Destination icmp{ParseAddress("8.8.8.8"), Port(0), Network::ICMP};
  EXPECT_EQ(icmp.NetAddr(), "8.8.8.8");
  EXPECT_EQ(UDPDestination(ParseAddress("::1"), 53).ToUdpNetwork(), "udp6");
  EXPECT_EQ(UDPDestination(ParseAddress("1.1.1.1"), 53).ToUdpNetwork(), "udp4");
  EXPECT_EQ(UDPDestination(ParseAddress("a.b"), 53).ToUdpNetwork(), "udp");
  EXPECT_FALSE(Destination().IsValid());
  // A known network is not enough for validity; the address must be present too.
  EXPECT_FALSE((Destination{Address(), 80, Network::TCP}.IsValid()));
  EXPECT_TRUE(TCPDestination(ParseAddress("a.b"), 1).IsValid());
  // Network and port are both part of the key: of four entries only the repeated TCP one with port
  // 1 is dropped.
  std::unordered_set<Destination> set{
      TCPDestination(ParseAddress("a.b"), 1), UDPDestination(ParseAddress("a.b"), 1),
      TCPDestination(ParseAddress("a.b"), 2), TCPDestination(ParseAddress("a.b"), 1)};
  EXPECT_EQ(set.size(), 3u);
}

TEST(EndpointTest, RoundTrips) {
  // The mapped host is already IPv4 after parsing, which is why the endpoint is v4 and the way
  // back gives an equal destination.
  auto d = *ParseDestination("tcp:[::ffff:10.0.0.1]:443");
  auto ep = ToTcpEndpoint(d);
  ASSERT_TRUE(ep);
  EXPECT_TRUE(ep->address().is_v4());
  EXPECT_EQ(DestinationFromEndpoint(*ep), d);

  // The zone "1" is numeric, so it becomes scope id 1 without an interface lookup. On the way back
  // the id may turn into an interface name, so the zone is only checked for being present.
  auto u = *ParseDestination("udp:[fe80::1%1]:53");
  auto uep = ToUdpEndpoint(u);
  ASSERT_TRUE(uep);
  EXPECT_EQ(uep->address().to_v6().scope_id(), 1u);
  Destination back = DestinationFromEndpoint(*uep);
  EXPECT_EQ(back.port.Value(), 53);
  EXPECT_FALSE(back.address.Zone().empty());  // "lo" or "1"

  // A mapped address from a dual-stack socket is IPv4.
  boost::asio::ip::udp::endpoint mapped(boost::asio::ip::make_address("::ffff:192.0.2.7"), 9);
  EXPECT_EQ(DestinationFromEndpoint(mapped).NetAddr(), "192.0.2.7:9");

  // These four cases separate the two conditions: the network must match the endpoint type, and
  // the address must have IP bytes. "localhost" passes because it stands for 127.0.0.1.
  EXPECT_FALSE(ToTcpEndpoint(TCPDestination(ParseAddress("example.com"), 1)));
  EXPECT_TRUE(ToTcpEndpoint(TCPDestination(ParseAddress("localhost"), 1)));
  EXPECT_FALSE(ToTcpEndpoint(UDPDestination(ParseAddress("1.1.1.1"), 1)));
  EXPECT_FALSE(ToTcpEndpoint(Destination{Address(), 1, Network::TCP}));

  auto unix_dest = *ParseDestination("unix:/tmp/a.sock");
  auto uxep = ToUnixEndpoint(unix_dest);
  ASSERT_TRUE(uxep);
  // Equality holds only if parsing a unix path and converting the endpoint back both leave the
  // port at 0.
  EXPECT_EQ(DestinationFromEndpoint(*uxep), unix_dest);
  // The path is 201 characters long, beyond what a Unix socket address can hold, and must give an
  // error instead of an exception.
  EXPECT_FALSE(ToUnixEndpoint(*ParseDestination("unix:/" + std::string(200, 'a'))));
}

}  // namespace
}  // namespace quarl::net
