#include "transport/quic/protection/protection.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "common/crypto/primitives/test_hex.h"
#include "transport/quic/wire/header.h"

namespace quarl::quic::protection {
namespace {

using crypto::test_hex::FromHex;
using crypto::test_hex::ToHex;
using Vec = std::vector<uint8_t>;

// RFC 9001, Appendix A: every value below is copied from the appendix (A.2 client Initial, A.3
// server Initial, A.4 Retry, A.5 ChaCha20-Poly1305 short header).
constexpr std::string_view kDcid = "8394c8f03e515708";

// A.2: the client's CRYPTO frame; the payload is padded with zeros to a 1200-byte datagram.
constexpr std::string_view kClientCrypto =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff";
constexpr std::string_view kClientPacket =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11"
    "d242b123dc9bd8bab936b47d92ec356c0bab7df5976d27cd449f63300099f399"
    "1c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df6212"
    "30c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5"
    "457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec"
    "4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760b7bad1db4ba3"
    "485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c"
    "7b4378e846d29f37ed7b4ea9ec5d82e7961b7f25a9323851f681d582363aa5f8"
    "9937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c74"
    "68449a13d8e3b95811a198f3491de3e7fe942b330407abf82a4ed7c1b311663a"
    "c69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632"
    "291d6a418211cc2962e20fe47feb3edf330f2c603a9d48c0fcb5699dbfe58964"
    "25c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ff"
    "ef132eef2fa09346aee33c28eb130ff28f5b766953334113211996d20011a198"
    "e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73"
    "203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da510b0ff20dcc0c77f"
    "cb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03ade"
    "a2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e724047"
    "90a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f4"
    "40591f355e12d439ff150aab7613499dbd49adabc8676eef023b15b65bfc5ca0"
    "6948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0"
    "be79e2fb8f5d5fbbe2e30ecadd220723c8c0aea8078cdfcb3868263ff8f09400"
    "54da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9"
    "f96f3ca9ec1dde434da7d2d392b905ddf3d1f9af93d1af5950bd493f5aa731b4"
    "056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241"
    "e221af44860018ab0856972e194cd934";

enum class Kind { kClientInitial, kServerInitial, kRetry, kShortHeader };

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

std::string Expand(Aead a, const Vec& secret, std::string_view label, size_t len) {
  Vec out(len);
  EXPECT_FALSE(ExpandLabel(HashOf(a), secret, label, {}, out));
  return ToHex(out);
}

TEST_P(Rfc9001, ByteForByte) {
  const RfcCase& c = GetParam();
  Vec packet = FromHex(c.packet);
  if (c.kind == Kind::kRetry) {
    Vec odcid = FromHex(kDcid);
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
    EXPECT_EQ(ToHex(secret), c.secret);
  }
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
  if (c.payload_len) payload.resize(c.payload_len, 0);
  Vec plain = header;
  plain.insert(plain.end(), payload.begin(), payload.end());
  Vec sealed = plain;
  sealed.resize(plain.size() + kTagLen);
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
  EXPECT_EQ(h->packet_len, packet.size());
  auto receiver = PacketKeys::FromSecret(c.aead, secret);
  ASSERT_TRUE(receiver);
  // A.5's packet number is far from zero: the receiver has seen the one before it.
  auto u = UnprotectPacket(*receiver, packet, h->pn_offset, int64_t(c.pn) - 1);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->pn, c.pn);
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
  packet = FromHex(kClientPacket);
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
    Vec packet(full.begin(), full.begin() + len);
    auto u = UnprotectPacket(*keys, packet, 18, -1);
    ASSERT_FALSE(u) << len;
    EXPECT_EQ(u.error(), ErrPacketTooShort()) << len;
  }
  Vec tiny(10);
  EXPECT_EQ(ProtectPacket(*keys, tiny, 5, 1, 0), ErrPacketTooShort());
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
    Vec secret(EVP_MD_get_size(HashOf(a)), 0x5a);
    auto tx = PacketKeys::FromSecret(a, secret);
    auto rx = PacketKeys::FromSecret(a, secret);
    ASSERT_TRUE(tx && rx);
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
  EXPECT_FALSE(AeadForSuite(0x1304));
  EXPECT_EQ(*AeadForSuite(0x1302), Aead::kAes256Gcm);
}

// The sender moves to the next key phase; the receiver follows, and a late packet of the old
// phase still opens with the previous keys until they are dropped.
TEST(KeyUpdate, ReceiverFollowsThePeer) {
  Vec secret(32, 0x33);
  auto k0 = PacketKeys::FromSecret(Aead::kAes128Gcm, secret);
  ASSERT_TRUE(k0);
  auto k1 = k0->Next();
  auto k2 = k1->Next();
  ASSERT_TRUE(k1 && k2);
  auto rx = ReceiveKeyPhases::Start(*PacketKeys::FromSecret(Aead::kAes128Gcm, secret));
  ASSERT_TRUE(rx);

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
    ASSERT_EQ(bool(o), s.opens) << s.what;
    if (!o) continue;
    EXPECT_EQ(o->packet.pn, s.pn) << s.what;
    EXPECT_EQ(o->key_updated, s.updated) << s.what;
    largest = std::max<int64_t>(largest, int64_t(s.pn));
  }
  EXPECT_FALSE(rx->Phase());
  EXPECT_EQ(rx->AuthenticationFailures(), 1u);  // the forged update
  rx->DiscardPrevious();
  Vec late = make(*k1, true, 4);
  EXPECT_FALSE(rx->Open(late, 3, largest));
  EXPECT_EQ(rx->AuthenticationFailures(), 2u);
  EXPECT_FALSE(rx->IntegrityLimitReached());
  EXPECT_EQ(IntegrityLimit(Aead::kAes128Gcm), uint64_t{1} << 52);
  EXPECT_EQ(IntegrityLimit(Aead::kChacha20Poly1305), uint64_t{1} << 36);
  EXPECT_EQ(ConfidentialityLimit(Aead::kAes256Gcm), uint64_t{1} << 23);
}

TEST(Retry, AlteredPacketsAndOtherVersionsFail) {
  Vec odcid = FromHex(kDcid);
  Vec retry = FromHex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  for (size_t i = 0; i < retry.size(); i += 7) {
    Vec bad = retry;
    bad[i] ^= 0x80;
    EXPECT_FALSE(VerifyRetryIntegrity(odcid, bad)) << i;
  }
  Vec other_odcid = odcid;
  other_odcid[0] ^= 1;
  EXPECT_FALSE(VerifyRetryIntegrity(other_odcid, retry));
  EXPECT_FALSE(VerifyRetryIntegrity(odcid, Vec(15)));
  EXPECT_FALSE(VerifyRetryIntegrity(odcid, retry, kVersionDraft29));
  EXPECT_FALSE(RetryIntegrityTag(Vec(21), retry));
}

TEST(StatelessReset, TokenIsHmacSha256OfTheConnectionId) {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
  Vec cid = FromHex("0102030405060708");
  std::array<uint8_t, 16> token, again, other;
  ASSERT_FALSE(StatelessResetToken(key, cid, token));
  ASSERT_FALSE(StatelessResetToken(key, cid, again));
  Vec cid2 = cid;
  cid2[7] ^= 1;
  ASSERT_FALSE(StatelessResetToken(key, cid2, other));
  unsigned char mac[32];
  unsigned len = 0;
  ::HMAC(EVP_sha256(), key.data(), int(key.size()), cid.data(), cid.size(), mac, &len);
  EXPECT_EQ(ToHex(token), ToHex(std::span(mac, 16)));
  EXPECT_TRUE(TokensEqual(token, again));
  EXPECT_FALSE(TokensEqual(token, other));
}

}  // namespace
}  // namespace quarl::quic::protection
