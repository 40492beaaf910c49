#include "hysteria/extras/realm/punch_packet.h"

#include <gtest/gtest.h>

#include <string>

#include "hysteria/extras/realm/errors.h"

namespace quarl::realm {
namespace {

const std::string kNonce = "00112233445566778899aabbccddeeff";
const std::string kObfs = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kOtherObfs = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kOtherNonce = "ff112233445566778899aabbccddeeff";

PunchKey Key() { return *ParsePunchMetadata(kNonce, kObfs); }

TEST(PunchPacketTest, HelloAndAckDecodeWithTheirPadding) {
  for (uint8_t type : {kPunchHello, kPunchAck}) {
    auto d = EncodePunchPacket(type, kNonce, kObfs);
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_GE(d->size(), kPunchHeaderLen);
    ASSERT_LE(d->size(), kPunchMaxLen);
    auto p = DecodePunchPacket(*d, kNonce, kObfs);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->type, type);
    EXPECT_EQ(p->padding_length, static_cast<int>(d->size() - kPunchHeaderLen));
  }
}

TEST(PunchPacketTest, LengthLimits) {
  struct Case {
    size_t length;
    const char* error;  // nullptr: decodes
  };
  const Case cases[] = {
      {32, "invalid punch packet: packet too short"},
      {0, "invalid punch packet: packet too short"},
      {33, nullptr},
      {1057, nullptr},
      {1058, "invalid punch packet: packet too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> d;
    if (c.length >= kPunchHeaderLen && c.length <= kPunchMaxLen) {
      d = *EncodePunchPacketPadded(kPunchHello, Key(), c.length - kPunchHeaderLen);
    } else {
      d = *EncodePunchPacketPadded(kPunchHello, Key(), kPunchMaxPadding);
      d.resize(c.length, 0xAA);
    }
    ASSERT_EQ(d.size(), c.length);
    auto p = DecodePunchPacket(d, kNonce, kObfs);
    if (c.error) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), c.error);
      EXPECT_TRUE(PunchPacketError.Of(p.error()));
    } else {
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(p->padding_length, static_cast<int>(c.length - kPunchHeaderLen));
    }
  }
}

TEST(PunchPacketTest, RefusesPacketsOfAnotherAttempt) {
  auto d = *EncodePunchPacket(kPunchHello, kNonce, kObfs);
  struct Case {
    std::string nonce, obfs;
    const char* error;
  };
  const Case cases[] = {
      {kNonce, kOtherObfs, "invalid punch packet: bad magic"},
      {kOtherNonce, kObfs, "invalid punch packet: nonce mismatch"},
      {kNonce.substr(2), kObfs, "invalid punch packet: invalid nonce length"},
      {kNonce + "00", kObfs, "invalid punch packet: invalid nonce length"},
      {"zz" + kNonce.substr(2), kObfs, "invalid punch packet: invalid nonce"},
      {kNonce.substr(1), kObfs, "invalid punch packet: invalid nonce"},
      {kNonce, "x" + kObfs.substr(1), "invalid punch packet: invalid obfs"},
      {kNonce, kObfs.substr(2), "invalid punch packet: invalid obfs length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto p = DecodePunchPacket(d, c.nonce, c.obfs);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.error);
  }
}

TEST(PunchPacketTest, RefusesAnUnknownTypeBothWays) {
  auto e = EncodePunchPacket(3, kNonce, kObfs);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "invalid punch packet: unknown packet type");
  // A packet of type 3 under the right key: flip the scrambled type byte by the XOR of 1 and 3.
  auto d = *EncodePunchPacketPadded(kPunchHello, Key(), 0);
  d[16] ^= 1 ^ 3;
  auto p = DecodePunchPacket(d, kNonce, kObfs);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "invalid punch packet: unknown packet type");
}

TEST(PunchPacketTest, EveryPacketLooksDifferent) {
  // Fresh salt per packet: two hellos of one attempt with equal padding share no scrambled body.
  auto a = *EncodePunchPacketPadded(kPunchHello, Key(), 0);
  auto b = *EncodePunchPacketPadded(kPunchHello, Key(), 0);
  EXPECT_NE(a, b);
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 8, a.end()),
            std::vector<uint8_t>(b.begin() + 8, b.end()));
}

TEST(PunchPacketTest, PaddingLengthsSpreadOverTheRange) {
  size_t shortest = kPunchMaxLen, longest = 0;
  for (int i = 0; i < 400; ++i) {
    auto d = *EncodePunchPacket(kPunchAck, kNonce, kObfs);
    shortest = std::min(shortest, d.size());
    longest = std::max(longest, d.size());
  }
  // 400 draws from 1,025 lengths: both ends of the range are reached within a tenth.
  EXPECT_LT(shortest, kPunchHeaderLen + 103);
  EXPECT_GT(longest, kPunchMaxLen - 103);
}

TEST(PunchMetadataTest, FreshPairsAreLowercaseHexOfTheRightSize) {
  auto a = NewPunchMetadata();
  auto b = NewPunchMetadata();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->nonce.size(), 32u);
  EXPECT_EQ(a->obfs.size(), 64u);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_EQ(a->nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(ParsePunchMetadata(a->nonce, a->obfs));
}

}  // namespace
}  // namespace quarl::realm
