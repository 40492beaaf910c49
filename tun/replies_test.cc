// The reply builders against golden packets written by testdata/golden_packets.py from the packet
// layouts alone, every one of them checked with tshark.

#include "tun/replies.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/testutil/buffers.h"

namespace quarl::tun {
namespace {

std::map<std::string, std::vector<uint8_t>> Golden() {
  std::map<std::string, std::vector<uint8_t>> out;
  std::ifstream in("testdata/golden_packets.txt");
  std::string name, hex;
  while (in >> name >> hex) {
    auto text = testutil::TextOfHex(hex);
    out[name] = std::vector<uint8_t>(text.begin(), text.end());
  }
  return out;
}

std::vector<uint8_t> Vec(const buf::Buffer& b) {
  auto s = b.Bytes();
  auto* p = reinterpret_cast<const uint8_t*>(s.data());
  return {p, p + s.size()};
}

class RepliesTest : public testutil::LeakCheck {
 protected:
  void SetUp() override {
    LeakCheck::SetUp();
    gold_ = Golden();
    ASSERT_FALSE(gold_.empty()) << "testdata/golden_packets.txt not found";
  }
  const std::vector<uint8_t>& G(const std::string& n) { return gold_.at(n); }
  std::map<std::string, std::vector<uint8_t>> gold_;
};

TEST_F(RepliesTest, LocalEchoReplyInPlace) {
  for (auto [req, rep] : {std::pair{"echo4_req", "echo4_rep"}, {"echo6_req", "echo6_rep"}}) {
    auto b = G(req);
    auto v = gtcpip::NewIPPacket(b);
    ASSERT_TRUE(v) << req;
    MakeEchoReplyInPlace(*v);
    EXPECT_EQ(b, G(rep)) << req;
  }
}

TEST_F(RepliesTest, ForwardedReplyPacket) {
  struct Case {
    const char* sender;
    const char* app;
    const char* msg;
    const char* want;
  };
  for (const Case& c : {Case{"8.8.8.8", "10.7.0.2", "fwd4_msg", "fwd4_rep"},
                        Case{"2001:db8::8", "fd07::2", "fwd6_msg", "fwd6_rep"}}) {
    auto r = BuildICMPReplyPacket(net::ParseIPFromString(c.sender), net::ParseIPFromString(c.app),
                                  G(c.msg));
    ASSERT_TRUE(r) << c.want << ": " << r.error().Message();
    EXPECT_EQ(r->Start(), buf::kHeadroom);
    EXPECT_EQ(Vec(*r), G(c.want)) << c.want;
  }
}

TEST_F(RepliesTest, ForwardedReplyRefusals) {
  const std::vector<uint8_t> msg(16, 0);
  auto mixed = BuildICMPReplyPacket(net::ParseIPFromString("8.8.8.8"),
                                    net::ParseIPFromString("fd07::2"), msg);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Message(), "address family mismatch");
  auto short_msg =
      BuildICMPReplyPacket(net::ParseIPFromString("8.8.8.8"), net::ParseIPFromString("10.7.0.2"),
                           std::span(msg).first(7));
  EXPECT_FALSE(short_msg);
  const std::vector<uint8_t> huge(9000, 0);
  EXPECT_FALSE(BuildICMPReplyPacket(net::ParseIPFromString("8.8.8.8"),
                                    net::ParseIPFromString("10.7.0.2"), huge));
}

TEST_F(RepliesTest, ResetForIPv6Syn) {
  const auto& syn = G("syn6");
  auto b = GenerateRstForTcpSynIPv60(syn, std::span(syn).subspan(40));
  EXPECT_EQ(b.Start(), buf::kHeadroom);
  EXPECT_EQ(Vec(b), G("rst6"));
  EXPECT_EQ(Vec(b)[7], 64) << "hop limit";
}

TEST_F(RepliesTest, PortUnreachableGolden) {
  auto b = CreateICMPv6Unreachable(G("udp6"));
  EXPECT_EQ(Vec(b), G("unreach6"));
}

TEST_F(RepliesTest, PortUnreachableQuotesAtMost1232Bytes) {
  for (size_t size : {size_t(100), size_t(1232), size_t(1233), size_t(2000)}) {
    // An IPv6 UDP packet of `size` bytes (header fields only matter for the addresses).
    std::vector<uint8_t> p(size, 0x5a);
    auto base = G("udp6");
    std::copy(base.begin(), base.begin() + 40, p.begin());
    gtcpip::Store16(&p[4], uint16_t(size - 40));
    auto b = CreateICMPv6Unreachable(p);
    const size_t quoted = std::min<size_t>(size, 1232);
    ASSERT_EQ(size_t(b.Len()), 48 + quoted) << size;
    auto out = Vec(b);
    EXPECT_TRUE(std::equal(p.begin(), p.begin() + quoted, out.begin() + 48)) << size;
    auto v = gtcpip::NewIPPacket(out);
    ASSERT_TRUE(v) << size;
    EXPECT_EQ(v->PayloadLength(), quoted + 8);
    EXPECT_TRUE(gtcpip::ICMPChecksumValid(v->Payload(), v->PseudoHeaderChecksum())) << size;
    EXPECT_EQ(v->SourceAddress().String(), "[2001:db8::1]");
  }
}

}  // namespace
}  // namespace quarl::tun
