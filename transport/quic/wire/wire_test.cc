/*
 * Tests the base that the other codecs stand on: varints in both directions, the Reader's and
 * Writer's behaviour on failure, the connection id limit and the mapping from errors to close
 * codes. Encoded values are read back through DecodeVarint, which also insists that no byte is
 * left over.
 */
#include "transport/quic/wire/wire.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/crypto/primitives/test_hex.h"

namespace quarl::quic::wire {
namespace {

using crypto::test_hex::FromHex;
using crypto::test_hex::ToHex;

// RFC 9000, section 16 and Appendix A.1: the sample encodings, including the two-byte form of 37
// that a decoder must take although it is not the shortest.
TEST(Varint, Rfc9000Examples) {
  struct Case {
    std::string_view hex;
    uint64_t value;
    bool shortest;
  };
  // In 7bbd the top bits 01 of 7b mean two bytes; without them 0x3bbd = 15293. 4025 has the same
  // prefix over 0x0025 = 37.
  const Case cases[] = {
      {"c2197c5eff14e88c", 151288809941952652u, true},
      {"9d7f3e7d", 494878333, true},
      {"7bbd", 15293, true},
      {"25", 37, true},
      {"4025", 37, false},
  };
  for (const Case& c : cases) {
    auto bytes = FromHex(c.hex);
    auto v = DecodeVarint(bytes);
    ASSERT_TRUE(v) << c.hex;
    EXPECT_EQ(*v, c.value) << c.hex;
    // PutVarint writes the shortest form only, so 37 would come out as 25 and not as 4025.
    if (!c.shortest) continue;
    std::vector<uint8_t> out(8);
    Writer w(out);
    w.PutVarint(c.value);
    ASSERT_FALSE(w.Overflowed());
    EXPECT_EQ(ToHex(w.Data()), c.hex);
    EXPECT_EQ(VarintLen(c.value), bytes.size());
  }
}

TEST(Varint, BoundariesRoundTrip) {
  // Both sides of each length change: 63 fits one byte and 64 needs two, 16383 two and 16384 four,
  // 1073741823 four and 1073741824 eight.
  const uint64_t values[] = {0,          63,         64,         16383,         16384,
                             1073741823, 1073741824, kMaxVarint, kMaxVarint - 1};
  for (uint64_t v : values) {
    std::vector<uint8_t> out(8);
    Writer w(out);
    w.PutVarint(v);
    ASSERT_FALSE(w.Overflowed()) << v;
    EXPECT_EQ(w.Written(), VarintLen(v)) << v;
    auto back = DecodeVarint(w.Data());
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(*back, v);
  }
}

TEST(Varint, EncodingErrors) {
  std::vector<uint8_t> out(16);
  {
    Writer w(out);
    w.PutVarint(kMaxVarint + 1);  // no encoding holds it
    EXPECT_TRUE(w.Overflowed());
  }
  {
    Writer w(out);
    w.PutVarintLen(37, 2);     // a non-shortest form is allowed when asked for
    w.PutVarintLen(16384, 2);  // too big for two bytes
    EXPECT_TRUE(w.Overflowed());
    // The refused second write leaves the first intact: 0x0025 with the two-byte prefix 0x40 set
    // on its leading byte.
    EXPECT_EQ(ToHex(std::span(out).first(2)), "4025");
  }
  {
    Writer w(out);
    w.PutVarintLen(1, 3);  // three bytes is no varint length
    EXPECT_TRUE(w.Overflowed());
  }
  {
    std::vector<uint8_t> small(3);
    Writer w(small);
    w.PutVarint(1073741823);  // needs 4
    EXPECT_TRUE(w.Overflowed());
    EXPECT_EQ(w.Written(), 0u);
    // One byte would fit in the three that are free, but the overflow flag is sticky, which is
    // what lets callers check once at the end.
    w.PutU8(1);  // nothing after an overflow
    EXPECT_EQ(w.Written(), 0u);
  }
}

TEST(Varint, DecodingErrors) {
  struct Case {
    std::string_view hex;
    Error want;
  };
  // The first byte promises the length: 80 asks for four bytes and finds three, c0 asks for eight
  // and finds seven.
  const Case cases[] = {
      {"", ErrTruncated()},         {"40", ErrTruncated()},
      {"80ffff", ErrTruncated()},   {"c0ffffffffffff", ErrTruncated()},
      {"2500", ErrFrameEncoding()},  // bytes after the integer
  };
  for (const Case& c : cases) {
    auto v = DecodeVarint(FromHex(c.hex));
    ASSERT_FALSE(v) << c.hex;
    EXPECT_EQ(v.error(), c.want) << c.hex;
  }
}

TEST(Reader, FailedReadsLeaveThePositionAlone) {
  auto bytes = FromHex("05010203");  // a length prefix of 5 over 3 bytes
  Reader r(bytes);
  Bytes out;
  // The prefix 05 is itself read successfully, so the reader has to step back over it once it sees
  // that only three bytes follow.
  EXPECT_FALSE(r.ReadVarintBytes(out));
  EXPECT_EQ(r.Position(), 0u);
  uint64_t v;
  EXPECT_FALSE(r.ReadUint(5, v));
  EXPECT_EQ(r.Position(), 0u);
  uint8_t b;
  ASSERT_TRUE(r.ReadU8(b));
  EXPECT_TRUE(r.ReadBytes(3, out));
  EXPECT_TRUE(r.Empty());
  EXPECT_FALSE(r.ReadU8(b));
}

TEST(ConnectionIdTest, LengthLimit) {
  std::vector<uint8_t> twenty(20, 7), twentyone(21, 7);
  EXPECT_TRUE(ConnectionId::FromBytes(twenty));
  // Only FromBytes refuses 21 bytes; the constructor would silently keep the first 20.
  EXPECT_EQ(ConnectionId::FromBytes(twentyone).error(), ErrProtocolViolation());
  EXPECT_TRUE(ConnectionId().empty());
  EXPECT_EQ(ConnectionId(twenty), *ConnectionId::FromBytes(twenty));
}

TEST(TransportCode, ErrorsMapToCloseCodes) {
  EXPECT_EQ(TransportCodeOf(ErrTruncated()), TransportCode::kFrameEncodingError);
  EXPECT_EQ(TransportCodeOf(ErrFrameEncoding()), TransportCode::kFrameEncodingError);
  EXPECT_EQ(TransportCodeOf(ErrTransportParameter()), TransportCode::kTransportParameterError);
  EXPECT_EQ(TransportCodeOf(ErrProtocolViolation()), TransportCode::kProtocolViolation);
  // An error from outside the layer gets the internal code, while an empty Error counts as no
  // failure.
  EXPECT_EQ(TransportCodeOf(errors::New("other")), TransportCode::kInternalError);
  EXPECT_EQ(TransportCodeOf(Error()), TransportCode::kNoError);
}

}  // namespace
}  // namespace quarl::quic::wire
