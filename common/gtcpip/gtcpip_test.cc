#include "common/gtcpip/gtcpip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarl::gtcpip {
namespace {

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// An IPv4 echo request 10.7.0.2 -> 10.7.0.1 (36 bytes, valid checksums).
constexpr std::string_view kEcho4 =
    "45000024000000003f0167c90a0700020a07000108005435123400016162636465666768";
// An IPv6 SYN fd07::2:40000 -> 2001:db8::1:443 (60 bytes, valid checksum).
constexpr std::string_view kSyn6 =
    "6000000000140640fd07000000000000000000000000000220010db80000000000000000000000019c4001bb0102"
    "0304000000005002faf0e82c0000";

struct ViewCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool view;
};

std::vector<uint8_t> With(std::vector<uint8_t> b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}
std::vector<uint8_t> Plus(std::vector<uint8_t> b, size_t n) {
  b.resize(b.size() + n, 0xee);
  return b;
}
std::vector<uint8_t> Cut(std::vector<uint8_t> b, size_t n) {
  b.resize(b.size() - n);
  return b;
}

TEST(NewIPPacket, ViewsOnlyValidPackets) {
  const auto e4 = Hex(kEcho4);
  const auto s6 = Hex(kSyn6);
  const std::vector<ViewCase> cases = {
      {"empty", {}, false},
      {"version 5", With(e4, 0, 0x55), false},
      {"version 0", With(e4, 0, 0x05), false},
      {"ipv4", e4, true},
      {"ipv4 with 10 trailing bytes", Plus(e4, 10), true},
      {"ipv4 total length beyond the bytes", Cut(e4, 1), false},
      {"ipv4 header length 16", With(e4, 0, 0x44), false},
      {"ipv4 total length below header length", With(e4, 3, 19), false},
      {"ipv4 shorter than 20 bytes", std::vector<uint8_t>(e4.begin(), e4.begin() + 19), false},
      {"ipv4 header length 60 past total", With(e4, 0, 0x4f), false},
      {"ipv6", s6, true},
      {"ipv6 with trailing bytes", Plus(s6, 3), true},
      {"ipv6 payload beyond the bytes", Cut(s6, 1), false},
      {"ipv6 shorter than 40 bytes", std::vector<uint8_t>(s6.begin(), s6.begin() + 39), false},
  };
  for (const auto& c : cases) {
    auto b = c.bytes;
    auto v = NewIPPacket(b);
    EXPECT_EQ(v.has_value(), c.view) << c.name;
  }
}

TEST(NewIPPacket, ReadsIPv4Fields) {
  auto b = Plus(Hex(kEcho4), 10);
  auto v = NewIPPacket(b);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Version(), 4);
  EXPECT_EQ(v->HeaderLength(), 20u);
  EXPECT_EQ(v->PayloadLength(), 16u);
  EXPECT_EQ(v->Payload().size(), 16u) << "trailing bytes are not payload";
  EXPECT_EQ(v->TransportProtocol(), kProtocolICMP);
  EXPECT_EQ(v->SourceAddress().String(), "10.7.0.2");
  EXPECT_EQ(v->DestinationAddress().String(), "10.7.0.1");
  EXPECT_EQ(v->Checksum(), 0x67c9);
  EXPECT_EQ(Sum(ConstBytes(b).first(20)), 0xffff);
  EXPECT_EQ(v->TOS(), (std::pair<uint8_t, uint32_t>{0, 0}));
}

TEST(NewIPPacket, ReadsIPv6Fields) {
  auto b = Hex(kSyn6);
  auto v = NewIPPacket(b);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Version(), 6);
  EXPECT_EQ(v->HeaderLength(), 40u);
  EXPECT_EQ(v->PayloadLength(), 20u);
  EXPECT_EQ(v->TransportProtocol(), kProtocolTCP);
  EXPECT_EQ(v->SourceAddress().String(), "[fd07::2]");
  EXPECT_EQ(v->DestinationAddress().String(), "[2001:db8::1]");
  EXPECT_EQ(v->Checksum(), 0);
  TCP tcp(v->Payload());
  EXPECT_EQ(tcp.SourcePort(), 40000);
  EXPECT_EQ(tcp.DestinationPort(), 443);
  EXPECT_EQ(tcp.SequenceNumber(), 0x01020304u);
  EXPECT_EQ(tcp.Flags() & kTCPFlagSyn, kTCPFlagSyn);
  EXPECT_TRUE(tcp.ChecksumValid(v->PseudoHeaderChecksum()));
}

TEST(NewIPPacket, ExtensionHeaderIsTheTransportProtocol) {
  // Hop-by-hop options (0) in front of the segment: the view reports 0 and the payload starts
  // there.
  auto b = With(Hex(kSyn6), 6, 0);
  auto v = NewIPPacket(b);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->TransportProtocol(), 0);
  EXPECT_EQ(v->Payload().data(), b.data() + 40);
}

TEST(IPv4, RewritingAndResettingKeepsTheHeaderSummingToFfff) {
  auto b = Hex(kEcho4);
  auto v = NewIPPacket(b);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->SetSourceAddress(net::Address::IPv4({192, 0, 2, 77})));
  EXPECT_NE(Sum(ConstBytes(b).first(20)), 0xffff) << "setters leave the checksum alone";
  v->ResetChecksum();
  EXPECT_EQ(Sum(ConstBytes(b).first(20)), 0xffff);
  EXPECT_EQ(v->SourceAddress().String(), "192.0.2.77");
  EXPECT_FALSE(v->SetDestinationAddress(net::Address::IPv6({}))) << "wrong family";
  EXPECT_EQ(v->DestinationAddress().String(), "10.7.0.1");
}

TEST(IPv6, SetTOSKeepsTheVersion) {
  auto b = Hex(kSyn6);
  auto v = NewIPPacket(b);
  ASSERT_TRUE(v);
  v->SetTOS(0xab, 0xfffff);
  EXPECT_EQ(b[0] >> 4, 6);
  EXPECT_EQ(v->TOS(), (std::pair<uint8_t, uint32_t>{0xab, 0xfffff}));
  v->SetTOS(0, 0x12345678);  // the label is 20 bits
  EXPECT_EQ(v->TOS(), (std::pair<uint8_t, uint32_t>{0, 0x45678}));
  EXPECT_EQ(b[0] >> 4, 6);
}

TEST(TCP, ChecksumAfterRewriteVerifies) {
  auto b = Hex(kSyn6);
  auto v = NewIPPacket(b);
  ASSERT_TRUE(v);
  TCP tcp(v->Payload());
  tcp.SetSourcePort(10001);
  EXPECT_FALSE(tcp.ChecksumValid(v->PseudoHeaderChecksum()));
  tcp.ResetChecksum(v->PseudoHeaderChecksum());
  EXPECT_TRUE(tcp.ChecksumValid(v->PseudoHeaderChecksum()));
  // The pseudo-header covers the addresses: changing one breaks the checksum.
  v->SetDestinationAddress(net::ParseIPFromString("2001:db8::2"));
  EXPECT_FALSE(tcp.ChecksumValid(v->PseudoHeaderChecksum()));
}

TEST(UDP, ComputedZeroIsStoredAsFfff) {
  std::vector<uint8_t> d = {0x00, 0x01, 0x00, 0x02, 0x00, 0x0a, 0x00, 0x00, 0xff, 0xf4};
  // The pseudo-header sum that makes the whole sum 0xFFFF, whose complement is zero.
  const uint16_t pseudo = uint16_t(0xffff - Sum(d));
  UDP u(d);
  u.ResetChecksum(pseudo);
  EXPECT_EQ(u.Checksum(), 0xffff);
  EXPECT_TRUE(u.ChecksumValid(pseudo));
}

TEST(Sum, OddLengthIsPaddedAndCarriesFold) {
  const std::vector<uint8_t> a = {0xff, 0xff, 0xff, 0xff, 0x01};
  EXPECT_EQ(Sum(a), SumAdd(0xffff, 0x0100));
  EXPECT_EQ(Sum({}), 0);
  EXPECT_EQ(SumAdd(0xffff, 1), 1);
}

// The word-at-a-time sum against the plain definition, at every length and alignment that
// reaches its tail and carry paths.
TEST(Sum, WideSumMatchesTheWordByWordDefinition) {
  auto reference = [](const uint8_t* p, size_t n, uint32_t initial) {
    uint64_t sum = initial;
    size_t i = 0;
    for (; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (i < n) sum += uint32_t(p[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
  };
  std::vector<uint8_t> bytes(1600);
  uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245 + 12345;
    b = uint8_t(x >> 16);
  }
  std::vector<uint8_t> ones(1600, 0xff);
  for (const auto* data : {&bytes, &ones}) {
    for (size_t offset : {0, 1, 3, 7}) {
      for (size_t n : {0, 1, 2, 7, 8, 9, 15, 16, 17, 20, 40, 63, 64, 65, 1499, 1500, 1592}) {
        for (uint32_t initial : {0u, 1u, 0xffffu, 0x1fffeu}) {
          ConstBytes span(data->data() + offset, n);
          EXPECT_EQ(Sum(span, initial), reference(data->data() + offset, n, initial))
              << "offset " << offset << " length " << n << " initial " << initial;
        }
      }
    }
  }
}

// Rewriting the addresses and ports of a segment and adjusting its checksum gives what summing
// it again gives; a checksum that was wrong before stays wrong.
TEST(ChecksumAdjust, MatchesAFullSumAfterARewrite) {
  std::vector<uint8_t> p = Hex(kSyn6);
  auto v = NewIPPacket(Bytes(p));
  ASSERT_TRUE(v);
  TCP t(v->Payload());
  t.ResetChecksum(v->PseudoHeaderChecksum());
  struct Case {
    const char* name;
    uint8_t addr_byte;
    uint16_t sport, dport;
  };
  const Case cases[] = {{"ports only", 0, 1, 65535},
                        {"addresses and ports", 0x5a, 40000, 443},
                        {"to all ones", 0xff, 0xffff, 0xffff},
                        {"to zeros", 0x00, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> q = p;
    auto w = NewIPPacket(Bytes(q));
    TCP u(w->Payload());
    const uint16_t old_sum = SumAdd(Sum(w->DestinationBytes(), Sum(w->SourceBytes())),
                                    uint32_t(u.SourcePort()) + u.DestinationPort());
    std::vector<uint8_t> addr(16, c.addr_byte);
    if (c.addr_byte) {
      w->V6().SetSourceAddress(ConstBytes(addr));
      addr[15] ^= 1;
      w->V6().SetDestinationAddress(ConstBytes(addr));
    }
    u.SetSourcePort(c.sport);
    u.SetDestinationPort(c.dport);
    const uint16_t new_sum = SumAdd(Sum(w->DestinationBytes(), Sum(w->SourceBytes())),
                                    uint32_t(u.SourcePort()) + u.DestinationPort());
    u.SetChecksum(ChecksumAdjust(u.Checksum(), old_sum, new_sum));
    EXPECT_TRUE(u.ChecksumValid(w->PseudoHeaderChecksum()));

    u.SetChecksum(uint16_t(u.Checksum() ^ 0x0100));
    u.SetChecksum(ChecksumAdjust(u.Checksum(), new_sum, old_sum));
    EXPECT_FALSE(u.ChecksumValid(w->PseudoHeaderChecksum()));
  }
}

// A field holding only the pseudo-header's sum follows an address change the same way.
TEST(PartialChecksumAdjust, FollowsThePseudoHeader) {
  std::vector<uint8_t> p = Hex(kSyn6);
  auto v = NewIPPacket(Bytes(p));
  ASSERT_TRUE(v);
  const uint16_t before = v->PseudoHeaderChecksum();
  const uint16_t old_sum = Sum(v->DestinationBytes(), Sum(v->SourceBytes()));
  std::vector<uint8_t> addr(16, 0x21);
  v->V6().SetSourceAddress(ConstBytes(addr));
  const uint16_t new_sum = Sum(v->DestinationBytes(), Sum(v->SourceBytes()));
  EXPECT_EQ(PartialChecksumAdjust(before, old_sum, new_sum), v->PseudoHeaderChecksum());
}

TEST(IsDisallowed, Table) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"255.255.255.255", true},
      {"224.0.0.251", true},
      {"239.255.255.250", true},
      {"192.168.1.255", true},
      {"10.1.2.255", true},
      {"172.16.0.255", true},
      {"172.32.0.255", false},
      {"8.8.8.255", false},
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"169.254.1.1", true},
      {"192.168.1.1", false},
      {"1.1.1.1", false},
      {"::", true},
      {"::1", true},
      {"ff02::1", true},
      {"fe80::1", true},
      {"fd00::1", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.0.255", true},
      {"::ffff:1.1.1.1", false},
  };
  for (auto [text, want] : cases) {
    EXPECT_EQ(IsDisallowed(net::ParseIPFromString(text)), want) << text;
  }
  // An IPv4-mapped address kept as IPv6 (as the packet view gives it) is judged as IPv4.
  std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 255};
  EXPECT_TRUE(IsDisallowed(net::Address::IPv6(mapped)));
}

TEST(NextAddress, Table) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"172.19.0.1", "172.19.0.2"}, {"10.0.0.255", "10.0.1.0"},
      {"255.255.255.255", ""},      {"fdfe:dcba:9876::1", "[fdfe:dcba:9876::2]"},
      {"::ffff", "[::1:0]"},        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ""},
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(NextAddress(net::ParseIPFromString(in)).String(), want) << in;
  }
}

}  // namespace
}  // namespace quarl::gtcpip
