/*
 * Runs packet headers through their writers and back through the parsers, and feeds the parsers
 * hex strings that must be refused. Initial() and LongPacket() build the long-header packets: the
 * header goes into a Writer, zeros fill the place of the payload, and the Length field is patched
 * last, once the payload size is known. No encryption takes place, so packet numbers and the
 * protected bits of the first byte can be read straight from the bytes. An Error is true when
 * something failed, so EXPECT_FALSE around a call that returns one means the call succeeded.
 */
#include "transport/quic/wire/header.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/crypto/primitives/test_hex.h"

namespace quarl::quic::wire {
namespace {

using crypto::test_hex::FromHex;
using crypto::test_hex::ToHex;
using Vec = std::vector<uint8_t>;

// RFC 9000, Appendix A.2 and A.3: the examples of choosing a packet-number length and of
// recovering a packet number, then the edges of the window.
TEST(PacketNumber, Rfc9000Examples) {
  // The gap is 0x734f, or 29519. The length must cover twice the gap, since the receiver searches
  // on both sides of the number it expects: 59038 still fits two bytes.
  EXPECT_EQ(PacketNumberLen(0xac5c02, 0xabe8b3), 2u);
  // Here the gap is 0x1004b, or 65611, which needs a third byte even before it is doubled.
  EXPECT_EQ(PacketNumberLen(0xace8fe, 0xabe8b3), 3u);
  // The expected number is 0xa82f30eb. Putting 0x9b32 in its low two bytes lands 0x6a47 above it,
  // less than half a window (0x8000), so no window is added or taken away.
  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32u);
}

TEST(PacketNumber, DecodingAcrossTheWindow) {
  struct Case {
    int64_t largest;
    uint64_t truncated;
    size_t len;
    uint64_t want;
  };
  // With one byte the window is 256 and a candidate may be moved by one window towards largest +
  // 1. For 0x100 and 0xff, the candidate 0x1ff is more than 128 above 0x101, so it drops to 0xff.
  // For 0x17f and 0x00, both 0x100 and 0x200 lie exactly 128 from 0x180, and the tie must go
  // upwards. For -1 and 0xff there is no window below zero to drop to, so 0xff stands.
  const Case cases[] = {
      {-1, 0, 1, 0},  // the first packet of a space
      {-1, 0xff, 1, 0xff},
      {0xff, 0x00, 1, 0x100},   // just past a wrap of the truncated value
      {0x100, 0xff, 1, 0xff},   // a late packet from before the wrap
      {0x17f, 0x00, 1, 0x200},  // closer to the next window than to this one
      {0x10000, 0xffff, 2, 0xffff},
      {(int64_t{1} << 62) - 2, 0xff, 1, (uint64_t{1} << 62) - 1},  // never beyond 2^62 - 1
      {(int64_t{1} << 62) - 2, 0x00, 1, (uint64_t{1} << 62) - 256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodePacketNumber(c.largest, c.truncated, c.len), c.want)
        << c.largest << " " << c.truncated;
  }
  // Whatever length the sender picks, the receiver recovers the number.
  // (Four bytes cover fewer than 2^31 unacknowledged packets.)
  for (uint64_t pn : {uint64_t{0}, uint64_t{300}, uint64_t{70000}, uint64_t{1} << 33}) {
    for (int64_t acked : {int64_t(-1), int64_t(pn) - 1, int64_t(pn) / 2, int64_t(pn) - 100000}) {
      // An acked of -1 wraps in the unsigned subtraction and gives pn + 1, the right count when
      // nothing is acknowledged. The filter drops pairs such as 2^33 with -1 or with 2^32, whose
      // gaps even four bytes cannot cover.
      if (acked >= int64_t(pn) || acked < -1 || pn - uint64_t(acked) >= (uint64_t{1} << 31)) {
        continue;
      }
      size_t len = PacketNumberLen(pn, acked);
      uint64_t truncated = len == 4 ? pn & 0xffffffff : pn & ((uint64_t{1} << (8 * len)) - 1);
      // The acknowledged number also serves as the receiver's largest. A receiver has seen at
      // least what it acknowledged, so this is the furthest behind it can be.
      EXPECT_EQ(DecodePacketNumber(acked, truncated, len), pn) << pn << " " << acked;
    }
  }
}

// The token comes in by pointer because the header fields hold a view of it: the caller's vector
// must outlive the returned struct. A null pointer leaves the token empty.
LongHeaderFields Initial(std::string_view dcid, std::string_view scid, Vec* token) {
  LongHeaderFields h;
  h.type = PacketType::kInitial;
  h.dcid = ConnectionId(FromHex(dcid));
  h.scid = ConnectionId(FromHex(scid));
  if (token) h.token = *token;
  h.truncated_pn = 2;
  h.pn_len = 4;
  return h;
}

// Writes a long-header packet with `payload_len` bytes after the packet number (as if protected).
Vec LongPacket(const LongHeaderFields& f, size_t payload_len) {
  // The buffer bounds header and payload together; a larger payload_len would overflow the writer.
  Vec out(1500);
  Writer w(out);
  auto pn_offset = WriteLongHeader(w, f);
  EXPECT_TRUE(pn_offset);
  w.PutZeros(payload_len);
  out.resize(w.Written());
  // The value counts the packet number as well as the payload, so the parser later finds the end
  // of the packet at pn_offset + length.
  EXPECT_FALSE(
      SetLongHeaderLength(out, *pn_offset, f.pn_len, f.length_len, f.pn_len + payload_len));
  return out;
}

TEST(LongHeader, WritesTheAppendixHeader) {
  // RFC 9001, A.2: the client Initial's unprotected header.
  LongHeaderFields f = Initial("8394c8f03e515708", "", nullptr);
  Vec out(64);
  Writer w(out);
  auto pn_offset = WriteLongHeader(w, f);
  ASSERT_TRUE(pn_offset);
  // 1182 is encoded in two bytes as 449e: 0x49e with the two-byte varint prefix 0x40 on top. The
  // call patches `out`, which the writer's Data() views, so the comparison below sees the final
  // value.
  ASSERT_FALSE(SetLongHeaderLength(out, *pn_offset, 4, 2, 1182));
  EXPECT_EQ(ToHex(w.Data()), "c300000001088394c8f03e5157080000449e00000002");
  // 18 is 1 first byte, 4 of version, 1 + 8 for the destination identifier, 1 for the empty source
  // identifier, 1 for the empty token and 2 for the Length field.
  EXPECT_EQ(*pn_offset, 18u);
}

TEST(LongHeader, RoundTripsEveryType) {
  Vec token = FromHex("aabbcc");
  for (PacketType t : {PacketType::kInitial, PacketType::kZeroRtt, PacketType::kHandshake}) {
    // The token is given to the Initial alone, since WriteLongHeader refuses one on the other
    // types, as checked further down.
    LongHeaderFields f =
        Initial("0102030405060708", "0a0b", t == PacketType::kInitial ? &token : nullptr);
    f.type = t;
    f.pn_len = 2;
    f.truncated_pn = 0x1234;
    Vec p = LongPacket(f, 30);
    auto h = ParseHeader(p, 0);
    ASSERT_TRUE(h) << int(t);
    EXPECT_EQ(h->type, t);
    EXPECT_EQ(h->version, kVersion1);
    EXPECT_EQ(ToHex(h->dcid.Span()), "0102030405060708");
    EXPECT_EQ(ToHex(h->scid.Span()), "0a0b");
    EXPECT_EQ(ToHex(h->token), t == PacketType::kInitial ? "aabbcc" : "");
    // Two bytes of packet number and 30 of payload.
    EXPECT_EQ(h->length, 32u);
    EXPECT_EQ(h->packet_len, p.size());
    // Packet numbers are big-endian, so pn_offset must point at the high byte of 0x1234.
    EXPECT_EQ(p[h->pn_offset], 0x12);
  }
  Vec out(8);
  Writer w(out);
  // Even with a one-byte identifier the header needs 15 bytes: 1 + 4 + 2 + 1 + 1 + 2 + 4.
  EXPECT_EQ(WriteLongHeader(w, Initial("01", "", nullptr)).error(), ErrBufferTooSmall());
  LongHeaderFields bad = Initial("01", "", &token);
  bad.type = PacketType::kHandshake;  // only Initials carry a token
  Vec big(64);
  Writer w2(big);
  EXPECT_EQ(WriteLongHeader(w2, bad).error(), ErrProtocolViolation());
  bad = Initial("01", "", nullptr);
  bad.pn_len = 1;
  bad.truncated_pn = 0x100;  // does not fit one byte
  EXPECT_EQ(WriteLongHeader(w2, bad).error(), ErrProtocolViolation());
}

TEST(ShortHeader, RoundTrip) {
  ShortHeaderFields f;
  f.dcid = ConnectionId(FromHex("c0ffee"));
  f.truncated_pn = 7;
  f.pn_len = 1;
  f.key_phase = true;
  Vec out(32);
  Writer w(out);
  auto pn_offset = WriteShortHeader(w, f);
  ASSERT_TRUE(pn_offset);
  // One first byte and three of identifier.
  EXPECT_EQ(*pn_offset, 4u);
  w.PutZeros(20);
  // The identifier length passed in must equal the one written, because a short header has no
  // field for it; another value would shift pn_offset.
  auto h = ParseHeader(w.Data(), 3);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kOneRtt);
  EXPECT_EQ(ToHex(h->dcid.Span()), "c0ffee");
  EXPECT_EQ(h->first_byte & kKeyPhaseBit, kKeyPhaseBit);
  // No length is carried, so the packet takes the whole input: 1 + 3 + 1 + 20.
  EXPECT_EQ(h->packet_len, 25u);
  // Zero-length connection identifiers.
  f.dcid = ConnectionId();
  Vec out2(32);
  Writer w2(out2);
  ASSERT_TRUE(WriteShortHeader(w2, f));
  w2.PutZeros(20);
  auto h2 = ParseHeader(w2.Data(), 0);
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->pn_offset, 1u);
}

// Hostile or broken headers: each gives its error and nothing else.
TEST(ParseHeaderTest, HostileInputs) {
  struct Case {
    const char* what;
    std::string_view hex;
    size_t short_dcid_len;
    Error want;
  };
  // Long-header rows read as first byte, version, destination length, source length, then the
  // fields of the type. A field that runs past the end is truncated, while a value that is
  // forbidden is a protocol violation. In the cut Handshake, 0x40 announces a two-byte varint but
  // is the last byte. The Retry row has 15 bytes after its identifiers, one short of a tag. A
  // Length of zero leaves no room for a packet number and counts as truncated.
  const Case cases[] = {
      {"empty", "", 0, ErrTruncated()},
      {"long header cut in the version", "c00000", 0, ErrTruncated()},
      {"no identifier lengths", "c000000001", 0, ErrTruncated()},
      {"destination identifier cut", "c00000000108aabb", 0, ErrTruncated()},
      {"identifier of 21 bytes in v1",
       "c00000000115"
       "000000000000000000000000000000000000000000"
       "00",
       0, ErrProtocolViolation()},
      {"fixed bit clear in v1", "800000000100000000", 0, ErrProtocolViolation()},
      {"Initial without token length", "c0000000010000", 0, ErrTruncated()},
      {"token longer than the packet", "c000000001000005aabb", 0, ErrTruncated()},
      {"token length of 2^62 - 1", "c0000000010000ffffffffffffffff", 0, ErrTruncated()},
      {"no length field", "c000000001000000", 0, ErrTruncated()},
      {"length beyond the datagram", "c00000000100000005aabb", 0, ErrTruncated()},
      {"length zero", "c0000000010000000000", 0, ErrTruncated()},
      {"Handshake length cut", "e000000001000040", 0, ErrTruncated()},
      {"Retry without a full tag", "f00000000100000102030405060708090a0b0c0d0e0f", 0,
       ErrTruncated()},
      {"short header, fixed bit clear", "00aabbccdd", 0, ErrProtocolViolation()},
      {"short header cut in the identifier", "40aabb", 4, ErrTruncated()},
      {"short header without packet number", "40aabbccdd", 4, ErrTruncated()},
      {"short identifier length above 20", "40aabbccdd", 21, ErrProtocolViolation()},
      {"version negotiation without versions", "80000000000000", 0, ErrProtocolViolation()},
      {"version negotiation with a cut version", "80000000000000000001", 0, ErrProtocolViolation()},
  };
  for (const Case& c : cases) {
    auto h = ParseHeader(FromHex(c.hex), c.short_dcid_len);
    // This must be an ASSERT: error() is read next and is meaningful only on a failed result.
    ASSERT_FALSE(h) << c.what;
    EXPECT_EQ(h.error(), c.want) << c.what << ": " << h.error().Message();
  }
}

TEST(ParseHeaderTest, OtherVersionsParseToTheIdentifiers) {
  // 25-byte identifiers are allowed by the invariants outside version 1.
  std::string dcid(50, 'a');
  // 0x19 is the length 25, matching the 50 hex digits of dcid; 03 introduces a three-byte source
  // identifier, and ffff is content that an unknown version leaves unread.
  Vec p = FromHex("c0ff00001d19" + dcid + "03010203" + "ffff");
  auto h = ParseHeader(p, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->version, 0xff00001du);
  // Without a Length field that can be trusted to exist in this version, the packet takes the
  // whole datagram.
  EXPECT_EQ(h->packet_len, p.size());
  uint32_t v = 0;
  EXPECT_TRUE(PeekLongHeaderVersion(p, v));
  EXPECT_EQ(v, 0xff00001du);
  // 0x40 has the form bit clear, so the input is a short header although it is long enough to hold
  // a version.
  EXPECT_FALSE(PeekLongHeaderVersion(FromHex("40000000000000"), v));
}

TEST(Coalesced, SplitsAndStopsAtGarbageOrAnotherConnection) {
  LongHeaderFields init = Initial("0102030405060708", "aa", nullptr);
  LongHeaderFields hs = init;
  hs.type = PacketType::kHandshake;
  Vec a = LongPacket(init, 40);
  Vec b = LongPacket(hs, 25);
  Vec shortp = FromHex(
      "410102030405060708"
      "00112233445566778899aabbccddeeff0011");

  // The short header has to come last: it carries no length and swallows whatever follows.
  Vec dgram = a;
  dgram.insert(dgram.end(), b.begin(), b.end());
  dgram.insert(dgram.end(), shortp.begin(), shortp.end());
  // The 8 must match the identifiers above; with another length the short packet's identifier
  // would differ from the first packet's and the packet would be dropped.
  Coalesced c = SplitCoalesced(dgram, 8);
  ASSERT_EQ(c.packets.size(), 3u);
  EXPECT_EQ(c.packets[0].type, PacketType::kInitial);
  EXPECT_EQ(c.packets[1].type, PacketType::kHandshake);
  EXPECT_EQ(c.packets[2].type, PacketType::kOneRtt);
  EXPECT_EQ(c.bytes[1].size(), b.size());
  EXPECT_EQ(c.bytes[2].size(), shortp.size());
  EXPECT_EQ(c.dropped, 0u);

  // A tail of garbage is left out, the packets before it kept.
  Vec garbage = a;
  for (uint8_t x : FromHex("c0000000")) garbage.push_back(x);
  c = SplitCoalesced(garbage, 8);
  ASSERT_EQ(c.packets.size(), 1u);
  // The tail is a long header cut inside its version, so all four of its bytes are counted.
  EXPECT_EQ(c.dropped, 4u);

  // A packet for another connection ends the datagram.
  LongHeaderFields other = hs;
  other.dcid = ConnectionId(FromHex("0807060504030201"));
  Vec o = LongPacket(other, 25);
  Vec mixed = a;
  mixed.insert(mixed.end(), o.begin(), o.end());
  c = SplitCoalesced(mixed, 8);
  ASSERT_EQ(c.packets.size(), 1u);
  // The second packet is well formed on its own; the differing identifier alone makes the splitter
  // drop it whole.
  EXPECT_EQ(c.dropped, o.size());

  // An unparseable first packet gives nothing.
  c = SplitCoalesced(FromHex("c0000000"), 8);
  // The input was a temporary, so views into it would dangle here. Only the empty list and the
  // count are read.
  EXPECT_TRUE(c.packets.empty());
  EXPECT_EQ(c.dropped, 4u);
}

TEST(VersionNegotiationTest, RoundTripAndErrors) {
  Vec dcid = FromHex("0102"), scid(30, 9);  // long identifiers are echoed as they came
  const uint32_t versions[] = {kVersion1, 0x1a2a3a4a};
  Vec out(128);
  Writer w(out);
  ASSERT_FALSE(WriteVersionNegotiation(w, dcid, scid, versions, 0x40));
  // Our own identifiers are never above 20 bytes, so the header parser refuses such an answer;
  // the invariants' reading is ParseVersionNegotiation's.
  EXPECT_EQ(ParseHeader(w.Data(), 0).error(), ErrProtocolViolation());
  auto vn = ParseVersionNegotiation(w.Data());
  ASSERT_TRUE(vn);
  EXPECT_EQ(ToHex(vn->dcid), "0102");
  EXPECT_EQ(vn->scid.size(), 30u);
  EXPECT_EQ(vn->versions, (std::vector<uint32_t>{kVersion1, 0x1a2a3a4a}));
  // The form bit comes from the writer and 0x40 from the unused bits passed in.
  EXPECT_EQ(w.Data()[0] & 0xc0, 0xc0);

  EXPECT_EQ(WriteVersionNegotiation(w, dcid, scid, {}, 0), ErrProtocolViolation());
  // The version is 1, and only version 0 marks a Version Negotiation packet.
  EXPECT_EQ(ParseVersionNegotiation(FromHex("c000000001")).error(), ErrProtocolViolation());
  // A source identifier of five bytes is announced and one is present. The next input has whole
  // identifiers but three bytes of versions, which is not a multiple of four and so a protocol
  // violation.
  EXPECT_EQ(ParseVersionNegotiation(FromHex("c00000000005aa")).error(), ErrTruncated());
  EXPECT_EQ(ParseVersionNegotiation(FromHex("c0000000000000000001")).error(),
            ErrProtocolViolation());
}

TEST(StatelessResetTest, LooksLikeAShortHeaderAndCarriesTheToken) {
  std::array<uint8_t, 16> token;
  // Distinct bytes make a token read from the wrong offset show up as a mismatch.
  for (size_t i = 0; i < 16; ++i) token[i] = uint8_t(0xa0 + i);
  // All bits set proves that the writer clears the form bit itself rather than relying on the
  // random bytes.
  Vec random(30, 0xff);
  Vec out(64);
  Writer w(out);
  ASSERT_FALSE(WriteStatelessReset(w, random, token));
  EXPECT_EQ(w.Written(), 46u);
  EXPECT_EQ(w.Data()[0] & 0xc0, 0x40);
  std::array<uint8_t, 16> got;
  ASSERT_TRUE(StatelessResetToken(w.Data(), got));
  EXPECT_EQ(got, token);
  EXPECT_TRUE(ParseHeader(w.Data(), 8));  // indistinguishable from a 1-RTT packet

  Writer w2(out);
  // Four bytes and the token make 20, one under the minimum.
  EXPECT_EQ(WriteStatelessReset(w2, Vec(4), token), ErrProtocolViolation());
  EXPECT_FALSE(StatelessResetToken(Vec(20, 0x40), got));  // shorter than 21
  Vec long_form(30, 0xc0);
  EXPECT_FALSE(StatelessResetToken(long_form, got));
}

TEST(RetryTest, WritesWithoutTag) {
  Vec out(64);
  Writer w(out);
  Vec token = {'t', 'o', 'k', 'e', 'n'};
  ASSERT_FALSE(WriteRetryWithoutTag(w, kVersion1, ConnectionId(),
                                    ConnectionId(FromHex("f067a5502a4262b5")), token, 0x0f));
  // RFC 9001, A.4, less its tag.
  EXPECT_EQ(ToHex(w.Data()), "ff000000010008f067a5502a4262b5746f6b656e");
  Writer w2(out);
  // An empty token is refused, since a Retry exists to hand one over.
  EXPECT_EQ(WriteRetryWithoutTag(w2, kVersion1, ConnectionId(), ConnectionId(), {}, 0),
            ErrProtocolViolation());
}

}  // namespace
}  // namespace quarl::quic::wire
