#include "common/udp/ip_packet.h"

#include <gtest/gtest.h>

#include "common/gtcpip/gtcpip.h"
#include "common/log/log.h"
#include "common/testutil/buffers.h"

namespace quarl::udp {
namespace {

// Written by tun/testdata/golden_packets.py and checked with tshark (all checksums good).
constexpr std::string_view kReply4 =
    "450000224242000040112c7f010101010a070002003514e9000ea451616e73776572";
constexpr std::string_view kReply6 =
    "60000000000f114020010db8000000000000000000000053fd070000000000000000000000000002003514e9000f"
    "4f44616e7377657236";

Packet Make(const char* src, uint16_t sport, const char* dst, uint16_t dport,
            std::string_view data) {
  Packet p;
  p.payload = buf::Buffer::New();
  p.payload.Write(testutil::BytesOf(data));
  p.source = net::UDPDestination(net::ParseAddress(src), sport);
  p.target = net::UDPDestination(net::ParseAddress(dst), dport);
  return p;
}

class UdpPacketToIpPacketTest : public testutil::LeakCheck {};

TEST_F(UdpPacketToIpPacketTest, Golden) {
  struct Case {
    Packet p;
    std::string_view want;
  };
  Case cases[] = {
      {Make("1.1.1.1", 53, "10.7.0.2", 5353, "answer"), kReply4},
      {Make("2001:db8::53", 53, "fd07::2", 5353, "answer6"), kReply6},
  };
  for (auto& c : cases) {
    auto r = UdpPacketToIpPacket(std::move(c.p), 0x4242);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(testutil::Text(*r), testutil::TextOfHex(c.want));
    // The headers went into the headroom of the payload's own buffer.
    EXPECT_GE(r->Start(), 0);
  }
}

TEST_F(UdpPacketToIpPacketTest, IdentificationFromTheClockVerifies) {
  auto r = UdpPacketToIpPacket(Make("1.1.1.1", 53, "10.7.0.2", 5353, "x"));
  ASSERT_TRUE(r);
  auto bytes = r->Bytes();
  gtcpip::Bytes b(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  auto v = gtcpip::NewIPPacket(b);
  ASSERT_TRUE(v);
  EXPECT_EQ(gtcpip::Sum(gtcpip::ConstBytes(b).first(20)), 0xffff);
  EXPECT_TRUE(gtcpip::UDP(v->Payload()).ChecksumValid(v->PseudoHeaderChecksum()));
}

TEST_F(UdpPacketToIpPacketTest, Refusals) {
  log::Capture logs;
  struct Case {
    const char* name;
    Packet p;
  };
  Packet no_target = Make("1.1.1.1", 53, "10.7.0.2", 1, "x");
  no_target.target = {};
  Case cases[] = {
      {"no target", std::move(no_target)},
      {"domain target", Make("1.1.1.1", 53, "example.com", 1, "x")},
      {"mixed families", Make("2001:db8::1", 53, "10.7.0.2", 1, "x")},
  };
  for (auto& c : cases) {
    auto r = UdpPacketToIpPacket(std::move(c.p), 1);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "invalid udp packet") << c.name;
  }
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("invalid udp packet"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("bytes"), std::string::npos) << lines[0];
}

TEST_F(UdpPacketToIpPacketTest, EmptyPayload) {
  Packet p = Make("1.1.1.1", 53, "10.7.0.2", 9, "");
  auto r = UdpPacketToIpPacket(std::move(p), 7);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Len(), 28);
}

}  // namespace
}  // namespace quarl::udp
