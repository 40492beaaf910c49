/*
 * Checks QUIC packet protection against the published RFC 9001 vectors and against packets the
 * tests build themselves. The vector test turns hex into bytes, derives secrets and keys, seals a
 * plain packet, compares the result with the expected bytes, then opens the expected packet again.
 * The later tests seal or load a packet, change its bytes, length, keys, key phase or version, and
 * expect an error or a recovered payload. Sealing and opening work in place on the caller's
 * buffer, so a packet must be rebuilt before it is opened a second time. The key-update test is
 * one ordered sequence whose steps share the receiver's state.
 */
#include "transport/quic/protection/protection.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "common/crypto/primitives/test_hex.h"
#include "transport/quic/protection/rfc9001_a2.h"
#include "transport/quic/wire/header.h"

namespace quarl::quic::protection {
namespace {

using crypto::test_hex::FromHex;
using crypto::test_hex::ToHex;
using Vec = std::vector<uint8_t>;

// RFC 9001, Appendix A: every value below is copied from the appendix (A.2 client Initial, A.3
// server Initial, A.4 Retry, A.5 ChaCha20-Poly1305 short header).
constexpr std::string_view kDcid = "8394c8f03e515708";
using testdata::kClientCrypto;
using testdata::kClientPacket;

// Selects the path through the vector test. A Retry has just its integrity tag checked, a short
// header takes its secret from the table, and the two Initials derive theirs from the connection
// ID and compare it with the table.
enum class Kind { kClientInitial, kServerInitial, kRetry, kShortHeader };

// One vector, with byte strings kept as hex. An empty ku skips the key-update check, and a
// payload_len of 0 leaves the payload unpadded.
struct RfcCase {
  const char* name;
  Kind kind;
  Aead aead;
  std::string_view secret;  // derived from the DCID for Initials, given for A.5
  std::string_view key, iv, hp;
  std::string_view ku;      // A.5: the next key phase's secret
  std::string_view header;  // unprotected, packet number included
  std::string_view payload;
  size_t payload_len;  // the payload zero-padded to this length
  // The full packet number, while the header holds just its low bytes: 654360564 is 0x2700bff4,
  // and the A.5 header ends in the three bytes 00bff4.
  uint64_t pn;
  std::string_view packet;  // as sent
};

const RfcCase kRfc9001[] = {
    {"A2_ClientInitial", Kind::kClientInitial, Aead::kAes128Gcm,
     "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
     "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
     "9f50449e04a0e810283a1e9933adedd2", "", "c300000001088394c8f03e5157080000449e00000002",
     kClientCrypto, 1162, 2, kClientPacket},
    {"A3_ServerInitial", Kind::kServerInitial, Aead::kAes128Gcm,
     "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b",
     "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e",
     "c206b8d9b9f0f37644430b490eeaa314", "", "c1000000010008f067a5502a4262b50040750001",
     "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc543"
     "0b9a045a1200130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d"
     "5311bcf32bb9da1a002b00020304",
     0, 1,
     "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69"
     "797554780bb38cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc"
     "3f3bded74b562bfb19fb84022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc4"
     "2158407dd074ee"},
    {"A4_Retry", Kind::kRetry, Aead::kAes128Gcm, "", "", "", "", "", "", "", 0, 0,
     "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba"},
    {"A5_ChaCha20Poly1305ShortHeader", Kind::kShortHeader, Aead::kChacha20Poly1305,
     "9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b",
     "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8", "e0459b3474bdd0e44a41c144",
     "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4",
     "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9", "4200bff4", "01", 0,
     654360564, "4cfe4189655e5cd55c41f69080575d7999c25a5bfb"},
};

class Rfc9001 : public ::testing::TestWithParam<RfcCase> {};

// Returns hex so that a mismatch prints readably beside the table's value. A failed expansion is
// recorded with EXPECT, because GoogleTest's ASSERT macros cannot be used in a function that
// returns a value.
std::string Expand(Aead a, const Vec& secret, std::string_view label, size_t len) {
  Vec out(len);
  // An Error converts to true when something failed, so EXPECT_FALSE means success here. A Result
  // is the other way round: true means it holds a value. The tests below mix both kinds.
  EXPECT_FALSE(ExpandLabel(HashOf(a), secret, label, {}, out));
  return ToHex(out);
}

TEST_P(Rfc9001, ByteForByte) {
  const RfcCase& c = GetParam();
  Vec packet = FromHex(c.packet);
  if (c.kind == Kind::kRetry) {
    Vec odcid = FromHex(kDcid);
    // The last 16 bytes of a Retry are its integrity tag. The tag is computed over what precedes
    // it, together with the original destination connection ID, which the packet does not carry.
    size_t body = packet.size() - 16;
    auto tag = RetryIntegrityTag(odcid, std::span(packet).first(body));
    ASSERT_TRUE(tag) << tag.error().Message();
    EXPECT_EQ(ToHex(*tag), ToHex(std::span(packet).subspan(body)));
    EXPECT_TRUE(VerifyRetryIntegrity(odcid, packet));
    auto h = wire::ParseHeader(packet, 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, wire::PacketType::kRetry);
    EXPECT_EQ(std::string(h->token.begin(), h->token.end()), "token");
    EXPECT_EQ(ToHex(h->scid.Span()), "f067a5502a4262b5");
    return;
  }

  Vec secret;
  if (c.kind == Kind::kShortHeader) {
    secret = FromHex(c.secret);
  } else {
    auto s = DeriveInitialSecrets(FromHex(kDcid));
    ASSERT_TRUE(s);
    secret = c.kind == Kind::kClientInitial ? Vec(s->client.begin(), s->client.end())
                                            : Vec(s->server.begin(), s->server.end());
    // Compared before any key is derived, so an error in the initial secrets shows up here and not
    // just as wrong keys further down.
    EXPECT_EQ(ToHex(secret), c.secret);
  }
  // The header-protection key has the same length as the packet key, so key_len serves both; the
  // IV length does not depend on the AEAD.
  size_t key_len = KeyLen(c.aead);
  EXPECT_EQ(Expand(c.aead, secret, "quic key", key_len), c.key);
  EXPECT_EQ(Expand(c.aead, secret, "quic iv", kIvLen), c.iv);
  EXPECT_EQ(Expand(c.aead, secret, "quic hp", key_len), c.hp);
  if (!c.ku.empty()) {
    Vec next(secret.size());
    ASSERT_FALSE(NextSecret(c.aead, secret, next));
    EXPECT_EQ(ToHex(next), c.ku);
  }

  // Protect the unprotected packet and compare with the appendix.
  Vec header = FromHex(c.header);
  Vec payload = FromHex(c.payload);
  // For A.2 this pads the frame with zeros to 1162 bytes. With the 22-byte header and the 16-byte
  // tag that makes the 1200-byte packet.
  if (c.payload_len) payload.resize(c.payload_len, 0);
  Vec plain = header;
  plain.insert(plain.end(), payload.begin(), payload.end());
  Vec sealed = plain;
  // Sealing happens in place and the tag is written after the payload, so the buffer must already
  // have room for it.
  sealed.resize(plain.size() + kTagLen);
  // The low two bits of the first byte hold the packet number length minus one. For A.5, 0x42 & 3
  // is 2, so the number takes 3 bytes and starts at offset 4 - 3 = 1. This must be read from the
  // plain header, as protection masks these bits.
  size_t pn_len = (header[0] & 3) + 1;
  size_t pn_offset = header.size() - pn_len;
  auto sender = PacketKeys::FromSecret(c.aead, secret);
  ASSERT_TRUE(sender);
  ASSERT_FALSE(ProtectPacket(*sender, sealed, pn_offset, pn_len, c.pn));
  EXPECT_EQ(ToHex(sealed), c.packet);

  // And the other way: parse, remove protection, get the packet number and payload back.
  auto h = wire::ParseHeader(packet, c.kind == Kind::kShortHeader ? 0 : 8);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->pn_offset, pn_offset);
  // The vector holds a single packet, so the parsed length must reach the end of the buffer.
  EXPECT_EQ(h->packet_len, packet.size());
  auto receiver = PacketKeys::FromSecret(c.aead, secret);
  ASSERT_TRUE(receiver);
  // A.5's packet number is far from zero: the receiver has seen the one before it.
  auto u = UnprotectPacket(*receiver, packet, h->pn_offset, int64_t(c.pn) - 1);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->pn, c.pn);
  // Opening also removes the header protection in the caller's buffer, so the start of packet now
  // equals the plain header.
  EXPECT_EQ(ToHex(std::span(packet).first(header.size())), c.header);
  EXPECT_EQ(ToHex(u->payload), ToHex(payload));
}

INSTANTIATE_TEST_SUITE_P(Appendix, Rfc9001, ::testing::ValuesIn(kRfc9001),
                         [](const auto& info) { return std::string(info.param.name); });

// The convenience constructor picks the right side's secret.
TEST(InitialKeys, EachSideOpensThePeersPackets) {
  Vec dcid = FromHex(kDcid);
  auto client = PacketKeys::Initial(dcid, true);
  auto server_view = PacketKeys::Initial(dcid, true);
  auto server = PacketKeys::Initial(dcid, false);
  ASSERT_TRUE(client && server_view && server);
  Vec packet = FromHex(kClientPacket);
  EXPECT_TRUE(UnprotectPacket(*server_view, packet, 18, -1));
  // The successful open above changed the buffer, so the next attempt needs a fresh copy;
  // otherwise it would fail whatever keys it used.
  packet = FromHex(kClientPacket);
  // Keys from the server's secret must not open what the client's secret sealed. The failure has
  // to be the authentication error, not a length error.
  EXPECT_EQ(UnprotectPacket(*server, packet, 18, -1).error(), ErrAuthentication());
  EXPECT_EQ(DeriveInitialSecrets(dcid, 0x6b3343cf).error(), ErrUnsupportedVersion());
  EXPECT_TRUE(DeriveInitialSecrets(dcid, kVersionDraft29));
}

// One changed bit anywhere in a protected packet makes it fail, never pass with other contents.
TEST(Tamper, AnyChangedByteIsRefused) {
  struct Case {
    const char* what;
    size_t offset;
  };
  // Offsets into the A.2 packet, whose packet number starts at 18 and whose last tag byte is 1199.
  // The connection ID and length field are not encrypted, but they are authenticated as associated
  // data, so changing them must fail too.
  const Case cases[] = {
      {"first byte's protected bits", 0},
      {"destination id", 6},
      {"length field", 16},
      {"packet number", 18},
      {"payload", 100},
      {"tag", 1199},
  };
  auto keys = PacketKeys::Initial(FromHex(kDcid), true);
  ASSERT_TRUE(keys);
  for (const Case& c : cases) {
    Vec packet = FromHex(kClientPacket);
    packet[c.offset] ^= 0x01;
    auto u = UnprotectPacket(*keys, packet, 18, -1);
    EXPECT_FALSE(u) << c.what;
  }
}

TEST(Tamper, ShortPacketsAreRefusedWithoutReadingPastThem) {
  auto keys = PacketKeys::Initial(FromHex(kDcid), true);
  ASSERT_TRUE(keys);
  Vec full = FromHex(kClientPacket);
  // No room for the sample; room for the sample but not the tag cannot happen with a 4-byte
  // offset, so only the sample bound is reachable here.
  for (size_t len : {size_t{0}, size_t{18}, size_t{18 + 19}}) {
    // The header-protection sample starts 4 bytes after the packet number offset and is 16 bytes
    // long, so a packet needs 18 + 4 + 16 = 38 bytes. The longest case, 37, is one byte short.
    Vec packet(full.begin(), full.begin() + len);
    auto u = UnprotectPacket(*keys, packet, 18, -1);
    ASSERT_FALSE(u) << len;
    EXPECT_EQ(u.error(), ErrPacketTooShort()) << len;
  }
  Vec tiny(10);
  // The sender has the same bound: with the number at offset 5 the sample would end at 5 + 4 + 16
  // = 25, beyond these 10 bytes.
  EXPECT_EQ(ProtectPacket(*keys, tiny, 5, 1, 0), ErrPacketTooShort());
  // Default-constructed keys hold no key, and using them must return an error. The moved-from keys
  // below must behave the same way.
  PacketKeys empty;
  Vec buf(64);
  EXPECT_TRUE(empty.Seal(0, {}, buf));
  // Keys moved away leave none behind.
  PacketKeys moved = std::move(*keys);
  EXPECT_TRUE(moved.Installed());
  EXPECT_FALSE(keys->Installed());
  EXPECT_TRUE(keys->Seal(0, {}, buf));
  EXPECT_FALSE(keys->Next());
  std::array<uint8_t, 5> mask;
  EXPECT_TRUE(keys->Mask(std::span(buf).first(16), mask));
}

// Every AEAD, both directions, and re-keying a context in place.
TEST(RoundTrip, EveryAeadAndRekey) {
  const Aead aeads[] = {Aead::kAes128Gcm, Aead::kAes256Gcm, Aead::kChacha20Poly1305};
  for (Aead a : aeads) {
    // The secret must be as long as the output of the AEAD's hash, so the size is asked of the
    // hash instead of being fixed at 32.
    Vec secret(EVP_MD_get_size(HashOf(a)), 0x5a);
    auto tx = PacketKeys::FromSecret(a, secret);
    auto rx = PacketKeys::FromSecret(a, secret);
    ASSERT_TRUE(tx && rx);
    // Two bytes of the number travel in the packet, and for 1 << 40 both are zero. The receiver
    // can restore it because it is told that 2^40 - 1 was the largest seen; for number 0 that
    // argument is -1, meaning none yet.
    for (uint64_t pn : {uint64_t{0}, uint64_t{1} << 40}) {
      Vec packet = {0x41, 1, 2, 3, 4, 0, 0};  // 4-byte identifier, 2-byte packet number
      Vec payload(40, 0xab);
      packet.insert(packet.end(), payload.begin(), payload.end());
      packet.resize(packet.size() + kTagLen);
      ASSERT_FALSE(ProtectPacket(*tx, packet, 5, 2, pn));
      auto u = UnprotectPacket(*rx, packet, 5, int64_t(pn) - 1);
      ASSERT_TRUE(u) << int(a);
      EXPECT_EQ(u->pn, pn);
      EXPECT_EQ(Vec(u->payload.begin(), u->payload.end()), Vec(payload.begin(), payload.end()));
    }
    // Wrong-length secrets are refused; a context takes another key of its AEAD in place.
    EXPECT_TRUE(rx->Install(a, Vec(7)));
    Vec other(secret.size(), 0x11);
    ASSERT_FALSE(rx->Install(a, other));
    Vec packet(64, 0x41);
    ASSERT_FALSE(ProtectPacket(*tx, packet, 5, 4, 9));
    EXPECT_FALSE(UnprotectPacket(*rx, packet, 5, 8));
  }
  // A suite without a mapping gives an empty result, not a default AEAD.
  EXPECT_FALSE(AeadForSuite(0x1304));
  EXPECT_EQ(*AeadForSuite(0x1302), Aead::kAes256Gcm);
}

// The sender moves to the next key phase; the receiver follows, and a late packet of the old
// phase still opens with the previous keys until they are dropped.
TEST(KeyUpdate, ReceiverFollowsThePeer) {
  Vec secret(32, 0x33);
  auto k0 = PacketKeys::FromSecret(Aead::kAes128Gcm, secret);
  ASSERT_TRUE(k0);
  // Each generation's secret is derived from the one before. A QUIC key update leaves the
  // header-protection key unchanged, so the receiver can unmask the phase bit before it chooses
  // packet keys.
  auto k1 = k0->Next();
  auto k2 = k1->Next();
  ASSERT_TRUE(k1 && k2);
  auto rx = ReceiveKeyPhases::Start(*PacketKeys::FromSecret(Aead::kAes128Gcm, secret));
  ASSERT_TRUE(rx);

  // Builds a sealed short-header packet: one flag byte, a 2-byte connection ID, the packet number,
  // then 30 payload bytes and room for the tag. In 0x43 the low bits announce a 4-byte number, and
  // 0x04 is the key phase bit. Phase and number are set before sealing because the header is
  // authenticated.
  auto make = [](PacketKeys& keys, bool phase, uint64_t pn) {
    Vec p = {uint8_t(0x43 | (phase ? 0x04 : 0)), 9, 9, 0, 0, 0, 0};
    p[3] = uint8_t(pn >> 24);  // 4-byte packet number at offset 3
    p[4] = uint8_t(pn >> 16);
    p[5] = uint8_t(pn >> 8);
    p[6] = uint8_t(pn);
    p.resize(p.size() + 30 + kTagLen, 0x01);
    EXPECT_FALSE(ProtectPacket(keys, p, 3, 4, pn));
    return p;
  };
  // The phase is a single bit, so generations 0 and 2 look alike and keys must be given
  // separately. The packet number tells them apart: phase 1 began at 5, so number 3 belongs to the
  // previous keys, while 7 would have to be the next update and fails under generation 0's keys.
  struct Step {
    const char* what;
    int keys;  // 0, 1, 2: generation the sender used
    bool phase;
    uint64_t pn;
    bool opens;
    bool updated;
  };
  const Step steps[] = {
      {"phase 0", 0, false, 1, true, false},
      {"the peer updates", 1, true, 5, true, true},
      {"a reordered phase 0 packet", 0, false, 3, true, false},
      {"phase 1 goes on", 1, true, 6, true, false},
      {"a forged update with old keys", 0, false, 7, false, false},
      {"the next update", 2, false, 8, true, true},
  };
  PacketKeys* gens[] = {&*k0, &*k1, &*k2};
  int64_t largest = 0;
  for (const Step& s : steps) {
    Vec p = make(*gens[s.keys], s.phase, s.pn);
    auto o = rx->Open(p, 3, largest);
    // Fatal, because later steps depend on the state this one leaves in the receiver.
    ASSERT_EQ(bool(o), s.opens) << s.what;
    // A packet that failed to open must not move largest, the reference from which the next packet
    // numbers are decoded.
    if (!o) continue;
    EXPECT_EQ(o->packet.pn, s.pn) << s.what;
    EXPECT_EQ(o->key_updated, s.updated) << s.what;
    // The reordered packet 3 arrives after 5, so the maximum is kept: largest runs 1, 5, 5, 6, 6,
    // 8.
    largest = std::max<int64_t>(largest, int64_t(s.pn));
  }
  // Two updates flip the phase from false to true and back to false; the forged packet must not
  // have flipped it again.
  EXPECT_FALSE(rx->Phase());
  EXPECT_EQ(rx->AuthenticationFailures(), 1u);  // the forged update
  rx->DiscardPrevious();
  // Generation 1 is now the previous one. Its keys were just dropped, so a genuine late packet no
  // longer opens, and it counts as an authentication failure like the forged one.
  Vec late = make(*k1, true, 4);
  EXPECT_FALSE(rx->Open(late, 3, largest));
  EXPECT_EQ(rx->AuthenticationFailures(), 2u);
  EXPECT_FALSE(rx->IntegrityLimitReached());
  // The integrity limit bounds failed openings, the confidentiality limit the packets sealed with
  // one key.
  EXPECT_EQ(IntegrityLimit(Aead::kAes128Gcm), uint64_t{1} << 52);
  EXPECT_EQ(IntegrityLimit(Aead::kChacha20Poly1305), uint64_t{1} << 36);
  EXPECT_EQ(ConfidentialityLimit(Aead::kAes256Gcm), uint64_t{1} << 23);
}

TEST(Retry, AlteredPacketsAndOtherVersionsFail) {
  Vec odcid = FromHex(kDcid);
  Vec retry = FromHex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  // Steps through offsets 0, 7, 14, 21, 28 and 35 of the 36 bytes. The tag starts at 20, so three
  // changes hit the body and three hit the tag.
  for (size_t i = 0; i < retry.size(); i += 7) {
    Vec bad = retry;
    bad[i] ^= 0x80;
    EXPECT_FALSE(VerifyRetryIntegrity(odcid, bad)) << i;
  }
  Vec other_odcid = odcid;
  other_odcid[0] ^= 1;
  EXPECT_FALSE(VerifyRetryIntegrity(other_odcid, retry));
  // Shorter than the 16-byte tag, so there is no body to split off; this must be refused before
  // any size is subtracted.
  EXPECT_FALSE(VerifyRetryIntegrity(odcid, Vec(15)));
  // The Retry key and nonce are fixed per version, so a valid version 1 tag must not verify as
  // draft 29.
  EXPECT_FALSE(VerifyRetryIntegrity(odcid, retry, kVersionDraft29));
  // QUIC version 1 connection IDs have at most 20 bytes.
  EXPECT_FALSE(RetryIntegrityTag(Vec(21), retry));
}

TEST(StatelessReset, TokenIsHmacSha256OfTheConnectionId) {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
  Vec cid = FromHex("0102030405060708");
  std::array<uint8_t, 16> token, again, other;
  // Computed twice from the same input: the token must be repeatable, since an endpoint that lost
  // its connection state has to derive it again from the key and the connection ID.
  ASSERT_FALSE(StatelessResetToken(key, cid, token));
  ASSERT_FALSE(StatelessResetToken(key, cid, again));
  Vec cid2 = cid;
  cid2[7] ^= 1;
  ASSERT_FALSE(StatelessResetToken(key, cid2, other));
  unsigned char mac[32];
  unsigned len = 0;
  ::HMAC(EVP_sha256(), key.data(), int(key.size()), cid.data(), cid.size(), mac, &len);
  // The token is the first 16 of the 32 bytes of the MAC, which is computed here directly with
  // OpenSSL as an independent reference.
  EXPECT_EQ(ToHex(token), ToHex(std::span(mac, 16)));
  EXPECT_TRUE(TokensEqual(token, again));
  EXPECT_FALSE(TokensEqual(token, other));
}

}  // namespace
}  // namespace quarl::quic::protection
