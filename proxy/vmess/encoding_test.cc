/*
 * Checks the client side of VMess encoding with pinned values, with OpenSSL primitives applied by
 * hand, and with round trips against a peer built from the session's own keys. A request starts in
 * Request, where the account and RequestOptions settle security and option bits; a ClientSession
 * then encodes header and body, and NewBodyReader with RequestKeys reads the body back. Responses
 * run the other way: a header and a NewBodyWriter body made with ResponseKeys go through
 * DecodeResponseHeader and then DecodeResponseBody on one shared reader. Sessions take their
 * entropy as an argument, so padding and time are repeatable.
 */
#include "proxy/vmess/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/reader.h"
#include "common/buf/socket_conn.h"
#include "common/buf/test_util.h"
#include "common/buf/writer.h"
#include "common/context/context.h"
#include "common/crypto/primitives/checksum.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "proxy/vmess/account.h"
#include "proxy/vmess/client.h"
#include "proxy/vmess/testing.h"

namespace quarl::vmess {
namespace {

using testing::Bytes;
using ::testing::HasSubstr;
using testing::Hex;
using ST = protocol::SecurityType;
using kivo::proxy::vmess::SecurityType_AES128_GCM;
using kivo::proxy::vmess::SecurityType_AUTO;
using kivo::proxy::vmess::SecurityType_CHACHA20_POLY1305;
using kivo::proxy::vmess::SecurityType_LEGACY;
using kivo::proxy::vmess::SecurityType_NONE;
using kivo::proxy::vmess::SecurityType_UNKNOWN;
using kivo::proxy::vmess::SecurityType_ZERO;

const Key16 kZero16{};
const uuid::UUID kUser = uuid::StringToUUID("b831381d-6324-4d53-ad4f-8cda48b30811");

std::string HexOf(std::span<const uint8_t> b) { return Hex(b); }

// Pinned outputs catch a change that the round trips further down would miss, because there both
// ends use the same derivation and would drift together. They cover KDF with an empty path, KDF16
// with one label, and the command key that NewID derives from a UUID.
TEST(KDF, KnownAnswers) {
  EXPECT_EQ(HexOf(KDF(kZero16, {})),
            "535b8b438ba28aafe404ed294fca7f5203378d06771a7be2677fb2607cd96dd7");
  EXPECT_EQ(HexOf(KDF16(kZero16, {crypto::AsBytes(kAuthIDEncryptionLabel)})),
            "2114985832a5bad7b65a0f72c3c73329");
  EXPECT_EQ(HexOf(protocol::NewID(uuid::UUID()).CmdKey()), "5e20f3239545e3f48e0ff445aa7c4c3b");
}

// An auth ID is one AES block: 8 bytes of big-endian time, 4 random bytes and a CRC32 over those
// 12. The same inputs must give the same ID, and a change in one random byte must change it.
TEST(AuthID, DecryptsToTimeRandomAndCrc) {
  const Key16 cmd = protocol::NewID(kUser).CmdKey();
  const Key16 id = CreateAuthID(cmd, 1700000000, {1, 2, 3, 4});
  EXPECT_EQ(id, CreateAuthID(cmd, 1700000000, {1, 2, 3, 4}));
  EXPECT_NE(id, CreateAuthID(cmd, 1700000000, {1, 2, 3, 5}));

  // The block key is derived from the command key under its own label, not the command key itself,
  // so decryption has to repeat that step first.
  const Key16 key = KDF16(cmd, {crypto::AsBytes(kAuthIDEncryptionLabel)});
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // OpenSSL may write up to one block more than the input length in an update, hence 32 bytes of
  // room for a 16-byte block.
  uint8_t plain[32];
  int n = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  // With padding on, OpenSSL holds back the last block until the final call, so the update would
  // return 0 bytes instead of the 16 expected below.
  EVP_CIPHER_CTX_set_padding(c, 0);
  ASSERT_EQ(EVP_DecryptUpdate(c, plain, &n, id.data(), 16), 1);
  EVP_CIPHER_CTX_free(c);
  ASSERT_EQ(n, 16);
  // 1700000000 is 0x6553F100, so the upper four bytes of the 64-bit time are zero.
  const uint8_t want_time[8] = {0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00};
  EXPECT_EQ(0, std::memcmp(plain, want_time, 8));
  EXPECT_EQ(plain[8], 1);
  EXPECT_EQ(plain[11], 4);
  // The checksum covers bytes 0 to 11 and is stored high byte first in bytes 12 to 15; the two
  // ends of it are enough to pin the byte order.
  const uint32_t crc = crypto::Crc32(std::span<const uint8_t>(plain, 12));
  EXPECT_EQ(plain[12], uint8_t(crc >> 24));
  EXPECT_EQ(plain[15], uint8_t(crc));
}

// Takes a sealed header apart by offset: auth ID at 0 (16 bytes), sealed length at 16 (2 plus a
// 16-byte tag), nonce at 34 (8), sealed header at 42 (its length plus a 16-byte tag). The fixed
// cost is 16 + 18 + 8 + 16 = 58, so 49 bytes become 107.
TEST(SealHeader, LengthOpensAndFreshSealsDiffer) {
  const Key16 cmd = protocol::NewID(kUser).CmdKey();
  for (size_t len : {size_t(0), size_t(49), size_t(300)}) {
    Bytes header(len, 0x42);
    auto sealed =
        SealVMessAEADHeaderWith(cmd, header, 1700000000, {9, 9, 9, 9}, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), len + 58);
    // The ID and the nonce travel in the clear because the receiver needs both to derive the keys.
    // The ID is also the associated data of the two seals, so a header cannot be opened under
    // another ID.
    std::span<const uint8_t> id(sealed->data(), 16), nonce(sealed->data() + 34, 8);
    auto l = GcmOpen(KDF16(cmd, {crypto::AsBytes("VMess Header AEAD Key_Length"), id, nonce}),
                     KDF12(cmd, {crypto::AsBytes("VMess Header AEAD Nonce_Length"), id, nonce}),
                     std::span(sealed->data() + 16, 18), id);
    ASSERT_TRUE(l);
    // The length is big-endian and counts the plaintext without its tag: 300 is sent as 0x01 0x2C,
    // and 1 * 256 + 44 gives 300 again.
    EXPECT_EQ(size_t((*l)[0]) << 8 | (*l)[1], len);
    auto h = GcmOpen(KDF16(cmd, {crypto::AsBytes("VMess Header AEAD Key"), id, nonce}),
                     KDF12(cmd, {crypto::AsBytes("VMess Header AEAD Nonce"), id, nonce}),
                     std::span(sealed->data() + 42, len + 16), id);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, header);
  }
  // Here ID randomness and nonce come from the entropy source instead of the arguments, so sealing
  // the same header twice must give different bytes.
  auto a = SealVMessAEADHeader(cmd, Bytes(10, 1), DefaultEntropy());
  auto b = SealVMessAEADHeader(cmd, Bytes(10, 1), DefaultEntropy());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

protocol::RequestHeader Request(ST security, protocol::RequestCommand cmd, uint16_t alter = 0,
                                bool padding_setting = false) {
  // The account may replace the requested security with a concrete one, and RequestOptions may
  // change it again for sending (ZERO goes out as NONE). The header therefore takes the resolved
  // rs.security and not the argument.
  auto account = NewAccountOfID(kUser, alter, security);
  const RequestSecurity rs = RequestOptions(account->Security(), false, padding_setting);
  protocol::RequestHeader r;
  r.version = 1;
  r.command = cmd;
  r.address = net::Address::IPv4({10, 1, 2, 3});
  r.port = net::Port(443);
  r.security = rs.security;
  r.option = rs.option;
  r.account = account;
  return r;
}

// Pins the plaintext layout and both outer forms. The fields before the port take 38 bytes, port,
// type and IPv4 address take 7, and the checksum 4, which makes 49. The AEAD form adds 58 for 107;
// the legacy form adds a 16-byte hash for 65.
TEST(RequestHeader, SizesAndLayout) {
  // Every random byte 0: P = 0, time jitter -30.
  for (bool aead : {true, false}) {
    auto s = ClientSession::New(aead, protocol::DefaultIDHash, 1, testing::FixedEntropy(0, 1000));
    ASSERT_TRUE(s);
    auto r = Request(SecurityType_AES128_GCM, protocol::RequestCommand::TCP);
    auto h = (*s)->EncodeRequestHeaderBytes(r);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->plaintext.size(), 49u);
    EXPECT_EQ(h->wire.size(), aead ? 107u : 65u);
    const auto& p = h->plaintext;
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[34], 0x0D);
    // The high nibble is the padding length P and the low nibble the security, so 0 << 4 | 3
    // leaves plain 3.
    EXPECT_EQ(p[35], 3);
    EXPECT_EQ(p[37], 1);
    // Port 443 (01bb) comes before the address type (01) and the four address bytes 10.1.2.3.
    EXPECT_EQ(Hex(std::span(p).subspan(38, 7)), "01bb010a010203");
    // The FNV sum covers everything in front of it, 38 + 7 = 45 bytes here; padding would lie
    // before the sum and be covered too.
    const uint32_t fnv = Authenticate(std::span(p).first(45));
    EXPECT_EQ(p[45], uint8_t(fnv >> 24));
    EXPECT_EQ(p[48], uint8_t(fnv));
    if (!aead) {
      // Auth hash of the time less 30 seconds, then the plaintext through CFB under the command
      // key.
      const int64_t ts = 970;
      // The clock says 1000 and the jitter takes off 30, leaving 970, which is 3 * 256 + 202 or
      // 0x03CA.
      uint8_t t[8] = {0, 0, 0, 0, 0, 0, 0x03, 0xCA};
      ASSERT_EQ(int64_t(t[6]) << 8 | t[7], ts);
      uint8_t mac[16];
      unsigned int n = 0;
      // The hash is keyed with the raw 16 UUID bytes, while the encryption below uses the command
      // key derived from them.
      HMAC(EVP_md5(), kUser.Bytes().data(), 16, t, 8, mac, &n);
      EXPECT_EQ(Hex(std::span(h->wire).first(16)), Hex(std::span(mac, 16)));
      Bytes body(h->wire.begin() + 16, h->wire.end());
      // The CFB IV is derived from the same jittered time as the hash in front. A header whose two
      // parts used different times would pass the first check and decrypt to noise here.
      auto dec = testing::CfbDecrypter(protocol::NewID(kUser).CmdKey(), HashTimestamp(ts));
      auto b = std::as_writable_bytes(std::span(body));
      dec->XORKeyStream(b, b);
      EXPECT_EQ(body, p);
    }
  }
}

// Request sets an address, yet a Mux header must leave port and address out: 38 fixed bytes, 7 of
// padding and 4 of checksum. A reader that expected an address would take padding for it.
TEST(RequestHeader, MuxHasNoAddressAndNibbleCarriesSentSecurity) {
  auto s = ClientSession::New(true, protocol::DefaultIDHash, 1, testing::FixedEntropy(0x07, 1000));
  ASSERT_TRUE(s);
  auto r = Request(SecurityType_ZERO, protocol::RequestCommand::Mux);
  auto h = (*s)->EncodeRequestHeaderBytes(r);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->plaintext.size(), 38u + 7 + 4);  // P = 7
  // P = 7 in the high nibble and NONE (5) in the low one give 0x75. The account was made with
  // ZERO, so this shows that the replacement security is what reaches the wire.
  EXPECT_EQ(h->plaintext[35], uint8_t(7 << 4 | 5));
  EXPECT_EQ(h->plaintext[34], 0x00);
  EXPECT_EQ(h->plaintext[37], 3);
}

// The domain length is sent in one byte, so 300 characters cannot be stated. Encoding must fail as
// a whole instead of sending a cut length that would shift the fields behind it.
TEST(RequestHeader, LongDomainIsRefused) {
  auto s = ClientSession::New(true, protocol::DefaultIDHash, 1, testing::FixedEntropy(0, 1000));
  auto r = Request(SecurityType_AES128_GCM, protocol::RequestCommand::TCP);
  r.address = net::Address::Domain(std::string(300, 'a'));
  auto h = (*s)->EncodeRequestHeaderBytes(r);
  ASSERT_FALSE(h);
  // Matching the prefix leaves the underlying cause, which follows it, free to vary.
  EXPECT_THAT(h.error().Message(), ::testing::StartsWith("failed to writer address and port"));
}

// The bits are 0x01 for chunks, 0x04 for masked sizes and 0x08 for padding, so 0x0D is the three
// together. NONE gets padding on request (0x05 becomes 0x0D), LEGACY stays at 0x01, and ZERO turns
// into NONE with no bits at all, even when padding is asked for.
TEST(Options, TableOfSecurities) {
  struct Case {
    ST in;
    bool padding;
    ST sent;
    uint8_t option;
  };
  for (const Case& c : std::vector<Case>{
           {SecurityType_LEGACY, false, SecurityType_LEGACY, 0x01},
           {SecurityType_AES128_GCM, false, SecurityType_AES128_GCM, 0x0D},
           {SecurityType_CHACHA20_POLY1305, false, SecurityType_CHACHA20_POLY1305, 0x0D},
           {SecurityType_NONE, false, SecurityType_NONE, 0x05},
           {SecurityType_NONE, true, SecurityType_NONE, 0x0D},
           {SecurityType_ZERO, false, SecurityType_NONE, 0x00},
           {SecurityType_ZERO, true, SecurityType_NONE, 0x00},
           {SecurityType_LEGACY, true, SecurityType_LEGACY, 0x01},
       }) {
    auto r = RequestOptions(c.in, false, c.padding);
    EXPECT_EQ(r.security, c.sent) << c.in;
    EXPECT_EQ(r.option.Value(), c.option) << c.in << " padding " << c.padding;
  }
  // The second argument adds the authenticated length bit: 0x0D | 0x10 = 0x1D.
  EXPECT_EQ(RequestOptions(SecurityType_AES128_GCM, true, false).option.Value(), 0x1D);
  // AUTO and UNKNOWN never reach a request: the account resolves them.
  for (ST s : {SecurityType_AUTO, SecurityType_UNKNOWN}) {
    auto a = NewAccountOfID(kUser, 0, s);
    // Either AEAD cipher is accepted because the pick is left to GetSecurityType; the next check
    // ties the account to that same pick.
    EXPECT_TRUE(a->Security() == SecurityType_AES128_GCM ||
                a->Security() == SecurityType_CHACHA20_POLY1305);
    EXPECT_EQ(a->Security(), protocol::GetSecurityType(s));
  }
}

// A setting is looked up by its dotted name first and then in upper case with underscores. The
// AEAD switch needs the exact text true, so 1 does not turn it on.
TEST(EnvSettings, ExactThenNormalisedName) {
  auto env = [](std::map<std::string, std::string> m) {
    // The lambda owns a copy of the map, so the returned pointers stay valid while the lookup
    // function lives. A null pointer means the name is not set, which differs from a name set to
    // something else.
    return ReadEnvSettings([m](const char* n) -> const char* {
      auto it = m.find(n);
      return it == m.end() ? nullptr : it->second.c_str();
    });
  };
  EXPECT_FALSE(env({}).aead_disabled);
  EXPECT_FALSE(env({}).padding);
  EXPECT_TRUE(env({{"d2ave.aead.disabled", "true"}}).aead_disabled);
  EXPECT_TRUE(env({{"D2AVE_AEAD_DISABLED", "true"}}).aead_disabled);
  EXPECT_FALSE(env({{"d2ave.aead.disabled", "1"}}).aead_disabled);
  // The dotted name is present, so the lookup stops there, and the true under the normalised name
  // is not consulted.
  EXPECT_FALSE(env({{"d2ave.aead.disabled", ""}, {"D2AVE_AEAD_DISABLED", "true"}}).aead_disabled);
  EXPECT_TRUE(env({{"D2AVE_PADDING", ""}}).padding);
  // Padding does not depend on the text true as the AEAD switch does, but this marker text counts
  // as not set.
  EXPECT_FALSE(env({{"d2ave.padding", "NOT_DEFINED_AT_ALL"}}).padding);
}

TEST(BodyPieces, ShakeTwinsChunkNoncesChachaKeyFnv) {
  const Bytes iv(16, 0x11);
  // Both parsers draw their masks from a stream seeded by the same IV. Encode moves one and Decode
  // the other, so the calls must pair up in number and order; one extra call on either side would
  // unmask later sizes wrongly.
  ShakeSizeParser a(iv), b(iv);
  for (uint16_t size : {uint16_t(0), uint16_t(1), uint16_t(1000), uint16_t(65535)}) {
    std::array<std::byte, 2> f;
    ASSERT_TRUE(a.Encode(size, f));
    EXPECT_EQ(*b.Decode(f), size);
  }
  // Padding lengths come from the same stream as the size masks, so this holds only because both
  // parsers have made the same number of draws so far.
  EXPECT_EQ(a.NextPaddingLen(), b.NextPaddingLen());
  EXPECT_LT(a.NextPaddingLen(), 64);

  Bytes iv2(16);
  for (size_t i = 0; i < 16; ++i) iv2[i] = uint8_t(i + 1);
  // The first two bytes of a nonce are a 16-bit counter from 0 and the other ten are IV bytes 2 to
  // 11. With the IV 01 to 10 hex, that gives 0000 followed by 03 to 0c.
  auto gen = GenerateChunkNonce(iv2, 12);
  auto first = gen();
  EXPECT_EQ(Hex(testing::BytesOf(std::string(reinterpret_cast<const char*>(first.data()), 12))),
            "0000030405060708090a0b0c");
  // The first call used counter 0 and this loop uses 1 to 65535. The call after it finds the
  // counter wrapped to 0, so the nonce sequence repeats after 65536 chunks.
  for (int i = 1; i < 65536; ++i) gen();
  auto again = gen();
  EXPECT_EQ(uint8_t(again[0]), 0);
  EXPECT_EQ(uint8_t(again[1]), 0);

  // The 32-byte key is built from a 16-byte one: its MD5, followed by the MD5 of that digest. The
  // second half hashes the first half, not the input again.
  auto k = GenerateChacha20Poly1305Key(kZero16);
  uint8_t md[16];
  unsigned int n = 0;
  EVP_Digest(kZero16.data(), 16, md, &n, EVP_md5(), nullptr);
  EXPECT_EQ(Hex(std::span(k).first(16)), Hex(std::span(md, 16)));
  uint8_t md2[16];
  EVP_Digest(md, 16, md2, &n, EVP_md5(), nullptr);
  EXPECT_EQ(Hex(std::span(k).last(16)), Hex(std::span(md2, 16)));

  FnvAuthenticator fnv;
  // Three bytes are fewer than the 4-byte sum, so Open must refuse them before it tries to read
  // the sum.
  std::array<std::byte, 3> tiny{};
  auto bad = fnv.Open(tiny, tiny);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid authentication");
  std::array<std::byte, 8> buf{};
  // The data starts 4 bytes in, which leaves room for the sum in front of it. One byte of data
  // thus makes a sealed chunk of 5 bytes, the length passed to the last Open below.
  buf[4] = std::byte{'a'};
  auto sealed = fnv.Seal(buf, std::span(buf).subspan(4, 1));
  ASSERT_TRUE(sealed);
  auto opened = fnv.Open(buf, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 1u);
  // Byte 0 belongs to the sum, so this damages the check value while the data byte stays as it
  // was.
  buf[0] ^= std::byte{1};
  EXPECT_FALSE(fnv.Open(buf, std::span(buf).first(5)));
}

// Command data starts with a 4-byte FNV sum over the rest. The cases cover the three kinds of host
// (IP, domain, absent), then each refusal with its own message, which tells which check stopped
// the parse.
TEST(Command, UnmarshalCases) {
  const Bytes id(16, 0xAB);
  auto ok = UnmarshalCommand(1, testing::SwitchAccountData("192.0.2.9", 8443, id, 4, 1, 30));
  ASSERT_TRUE(ok);
  // The pointer borrows from the result, so `ok` has to outlive the checks on it.
  auto* c = dynamic_cast<const protocol::CommandSwitchAccount*>(ok->get());
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->host.IsIPv4());
  EXPECT_EQ(c->port.Value(), 8443);
  EXPECT_EQ(c->alter_ids, 4);
  EXPECT_EQ(c->valid_min, 30);
  auto dom = UnmarshalCommand(1, testing::SwitchAccountData("vm.example", 1, id, 0, 0, 1));
  ASSERT_TRUE(dom);
  EXPECT_TRUE(dynamic_cast<const protocol::CommandSwitchAccount*>(dom->get())->host.IsDomain());
  auto nohost = UnmarshalCommand(1, testing::SwitchAccountData("", 1, id, 0, 0, 1));
  ASSERT_TRUE(nohost);
  EXPECT_FALSE(dynamic_cast<const protocol::CommandSwitchAccount*>(nohost->get())->host);

  // Four bytes leave nothing behind the sum. The message shows that the length is tested before
  // the sum, which would not match here either.
  EXPECT_EQ(UnmarshalCommand(1, Bytes{1, 2, 3, 4}).error().Message(), "Insufficient length.");
  Bytes bad = testing::SwitchAccountData("h", 1, id, 0, 0, 1);
  // Changing the stored sum and leaving the payload whole makes the sum check the one that fails.
  bad[0] ^= 1;
  EXPECT_EQ(UnmarshalCommand(1, bad).error().Message(), "Invalid auth.");
  EXPECT_EQ(UnmarshalCommand(2, testing::SwitchAccountData("h", 1, id, 0, 0, 1)).error().Message(),
            "Unknown command.");
  // Cut before ValidMin: the hash still matches the shortened payload.
  Bytes cut = testing::SwitchAccountData("h", 1, id, 0, 0, 1);
  // Skips the old sum (4 bytes) and drops the last byte. Without a new sum over the shorter
  // payload the parse would stop at Invalid auth and not get as far as the field that is missing.
  Bytes payload(cut.begin() + 4, cut.end() - 1);
  const uint32_t h = Authenticate(payload);
  Bytes short_data{uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
  short_data.insert(short_data.end(), payload.begin(), payload.end());
  EXPECT_EQ(UnmarshalCommand(1, short_data).error().Message(), "Insufficient length.");
}

// ---- response header ----

class ResponseHeaderTest : public testutil::LeakCheck {
 protected:
  // Seeded entropy makes keys and check byte the same on each run. The check is EXPECT and not
  // ASSERT because gtest allows ASSERT only in functions that return void.
  std::shared_ptr<ClientSession> Session(bool aead) {
    auto s = ClientSession::New(aead, protocol::DefaultIDHash, 42, testing::SeededEntropy(5, 1000));
    EXPECT_TRUE(s);
    return *s;
  }
  // The header as the server would send it, in the session's form.
  Bytes Response(ClientSession& s, const Bytes& plain) {
    // The response keys are used in both forms, and the legacy cipher is created anew on each
    // call. Several responses built for one session therefore each start at the beginning of the
    // keystream, as separate connections would.
    if (s.IsAEAD())
      return testing::SealResponseHeader(s.ResponseBodyKey(), s.ResponseBodyIV(), plain);
    Bytes out = plain;
    auto enc = testing::CfbEncrypter(s.ResponseBodyKey(), s.ResponseBodyIV());
    auto b = std::as_writable_bytes(std::span(out));
    enc->XORKeyStream(b, b);
    return out;
  }
  // Each call reads from its own source, so bytes left over from one response cannot leak into the
  // next; RunCo drives the coroutine to its result.
  Result<protocol::ResponseHeader> Decode(ClientSession& s, const Bytes& wire) {
    auto r = std::make_shared<buf::testing::TextReader>(testing::Str(wire));
    return testutil::RunCo(s.DecodeResponseHeader(r));
  }
};

TEST_F(ResponseHeaderTest, AcceptsBothFormsWithAndWithoutCommand) {
  for (bool aead : {true, false}) {
    auto s = Session(aead);
    auto h = Decode(*s, Response(*s, testing::ResponsePlain(s->ResponseHeaderByte(), 0x01, 0, {})));
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->option.Value(), 0x01);
    EXPECT_FALSE(h->command);

    const Bytes data = testing::SwitchAccountData("", 9000, Bytes(16, 1), 0, 0, 5);
    h = Decode(*s, Response(*s, testing::ResponsePlain(s->ResponseHeaderByte(), 0, 1, data)));
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_TRUE(h->command);

    Bytes damaged = data;
    // Bytes 0 to 3 are the command's own sum, so byte 6 is in its payload. The damage is done
    // before the header is sealed: the seal still opens and only the inner sum fails, which must
    // drop the command and keep the header.
    damaged[6] ^= 0x40;
    h = Decode(*s, Response(*s, testing::ResponsePlain(s->ResponseHeaderByte(), 0, 1, damaged)));
    ASSERT_TRUE(h) << "a damaged command leaves the header accepted";
    EXPECT_FALSE(h->command);
  }
}

TEST_F(ResponseHeaderTest, WrongCheckByteIsRefused) {
  for (bool aead : {true, false}) {
    auto s = Session(aead);
    // The cast wraps 255 to 0, so the value differs from the expected byte in each case.
    const uint8_t wrong = uint8_t(s->ResponseHeaderByte() + 1);
    auto h = Decode(*s, Response(*s, testing::ResponsePlain(wrong, 0, 0, {})));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Message(),
              fmt::format("unexpected response header. Expecting {} but actually {}",
                          int(s->ResponseHeaderByte()), int(wrong)));
  }
}

// The sealed length takes the first 18 bytes. Keeping 10 cuts inside it and byte 3 damages it;
// byte 20 is in the sealed header behind it, and dropping 3 bytes from the end cuts that header's
// tag.
TEST_F(ResponseHeaderTest, DamagedAeadHeaderDrainsThenFails) {
  struct Case {
    const char* name;
    std::function<Bytes(Bytes)> damage;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"short length", [](Bytes b) { return Bytes(b.begin(), b.begin() + 10); },
            "Unable to Read Header Len"},
           {"length",
            [](Bytes b) {
              b[3] ^= 1;
              return b;
            },
            "Failed To Decrypt Length"},
           {"short header", [](Bytes b) { return Bytes(b.begin(), b.end() - 3); },
            "Unable to Read Header Data"},
           {"header",
            [](Bytes b) {
              b[20] ^= 1;
              return b;
            },
            "Failed To Decrypt Payload"},
       }) {
    auto s = Session(true);
    // The damage is applied to sealed bytes, so it is the AEAD check or the read itself that
    // fails, not the parse of the plaintext.
    Bytes wire = c.damage(Response(*s, testing::ResponsePlain(s->ResponseHeaderByte(), 0, 0, {})));
    const size_t sent = wire.size();
    // Plenty behind it: the drain reads its whole budget and stops.
    Bytes with_tail = wire;
    // The budget is at most 18 + 3265 + 63 = 3346, so 5000 extra bytes cover it whatever was
    // drawn. The two short cases go without the tail: their input ends before the header is
    // complete, so the drain fails too.
    with_tail.resize(wire.size() + 5000, 0x33);
    auto in = std::make_shared<buf::testing::TextReader>(
        testing::Str(c.name == std::string("short length") || c.name == std::string("short header")
                         ? wire
                         : with_tail),
        7);
    auto h = testutil::RunCo(s->DecodeResponseHeader(in));
    ASSERT_FALSE(h) << c.name;
    EXPECT_THAT(h.error().Message(), HasSubstr(c.text)) << c.name;
    if (std::string(c.name).starts_with("short")) {
      EXPECT_THAT(h.error().Message(), HasSubstr("unable to drain connection")) << c.name;
    } else {
      EXPECT_THAT(h.error().Message(), HasSubstr("drained connection")) << c.name;
      // Exactly the budget was read: what is left is the tail beyond it.
      size_t left = 0;
      std::array<std::byte, 512> sink;
      for (;;) {
        auto n = testutil::RunCo(in->Read(sink));
        if (!n) break;
        left += *n;
      }
      // The budget counts from the start of the response, including header bytes read before the
      // failure. With 5038 bytes in and a budget of 1000, 4038 must be left; draining 1000 more
      // after the failure would leave fewer.
      EXPECT_EQ(left, with_tail.size() - size_t(s->DrainBudget())) << c.name << " sent " << sent;
    }
    EXPECT_GE(s->DrainBudget(), 18);
    EXPECT_LT(s->DrainBudget(), 18 + 3266 + 64);
  }
}

TEST(Drain, BudgetIsFixedPerSeedBesidesItsRandomPart) {
  // Same seed, so the seed-dependent part is equal and only the random part, 0 to 63, can differ
  // between the two.
  Drainer a(77, 18, 3266, 64), b(77, 18, 3266, 64);
  EXPECT_LE(std::abs(a.Budget() - b.Budget()), 63);
  // Ranges of 1 leave 0 as the sole draw for both parts, so the budget is the base of 18.
  Drainer none(1, 18, 1, 1);
  EXPECT_EQ(none.Budget(), 18);
  EXPECT_NE(BehaviorSeed(kUser), BehaviorSeed(uuid::UUID()));
  EXPECT_EQ(kBehaviorSeedLabel.size(), 7u);
}

// ---- bodies ----

struct BodyCase {
  ST security;
  protocol::RequestCommand command;
  bool authenticated_length = false;
};

std::string Name(const BodyCase& c) {
  return fmt::format("security {} command {}{}", int(c.security), int(c.command),
                     c.authenticated_length ? " authenticated length" : "");
}

class BodyTest : public testutil::LeakCheck {};

// Sixteen cases: five securities with TCP and UDP, then three of them again with the authenticated
// length. NONE is among those three to show that the option leaves it readable.
std::vector<BodyCase> AllBodies() {
  std::vector<BodyCase> out;
  for (ST s : {SecurityType_AES128_GCM, SecurityType_CHACHA20_POLY1305, SecurityType_NONE,
               SecurityType_ZERO, SecurityType_LEGACY}) {
    for (auto cmd : {protocol::RequestCommand::TCP, protocol::RequestCommand::UDP}) {
      out.push_back({s, cmd});
    }
  }
  // The authenticated length, which this client never asks for but a peer may; it changes only
  // the two AEAD types.
  for (ST s : {SecurityType_AES128_GCM, SecurityType_CHACHA20_POLY1305, SecurityType_NONE}) {
    for (auto cmd : {protocol::RequestCommand::TCP, protocol::RequestCommand::UDP}) {
      out.push_back({s, cmd, true});
    }
  }
  return out;
}

// Writes the parts through `writer` (and the end marker when chunked).
void WriteParts(buf::Writer& w, const std::vector<std::string>& parts, bool chunked) {
  // Each part is its own write, so the writer sees the boundaries between them. An Error that
  // tests false means success, hence ASSERT_FALSE.
  for (const auto& p : parts) {
    ASSERT_FALSE(testutil::RunCo(w.WriteMultiBuffer(testutil::FromText(p))));
  }
  // An empty write becomes the end marker of a chunked body. Without chunks there is no marker to
  // send, and the end of the connection ends the body.
  if (chunked) {
    ASSERT_FALSE(testutil::RunCo(w.WriteMultiBuffer(buf::MultiBuffer())));
  }
}

// In packet mode each buffer is one datagram and gets its own entry. Otherwise the pieces are
// joined into a single entry, present even when nothing was read, so callers can use at(0). An end
// other than Eof is reported as a failure.
std::vector<std::string> ReadAll(buf::Reader& r, bool packets) {
  std::vector<std::string> out;
  std::string stream;
  for (;;) {
    auto mb = testutil::RunCo(r.ReadMultiBuffer());
    if (!mb) {
      EXPECT_TRUE(errors::Is(mb.error(), errors::Eof())) << mb.error().Message();
      break;
    }
    if (packets) {
      for (auto& b : *mb) out.push_back(testutil::Text(b));
    } else {
      stream += testutil::Text(*mb);
    }
    mb->Release();
  }
  if (!packets) out.push_back(stream);
  return out;
}

TEST_F(BodyTest, RequestAndResponseRoundTripForEverySecurity) {
  const std::vector<std::string> stream_parts = {"hello", std::string(20000, 'z'), "end"};
  // A datagram is one chunk: each fits one.
  const std::vector<std::string> packet_parts = {"hello", std::string(1400, 'p'), "end"};
  for (bool aead : {true, false}) {
    for (const BodyCase& c : AllBodies()) {
      const auto& parts = c.command == protocol::RequestCommand::UDP ? packet_parts : stream_parts;
      SCOPED_TRACE(Name(c) + (aead ? " aead" : " legacy"));
      auto s = *ClientSession::New(aead, protocol::DefaultIDHash, 1, testing::SeededEntropy(3, 9));
      auto r = Request(c.security, c.command);
      // Set on the finished request, since Request asks RequestOptions for no authenticated
      // length. Writer and reader both take their format from r, so the bit has to be in place
      // before either is built.
      if (c.authenticated_length) r.option.Set(kOptionAuthenticatedLength);
      const bool chunked = r.option.Has(kOptionChunkStream);
      // UDP keeps its packet boundaries only when there are chunks to carry them. UDP with ZERO
      // has none, so it is compared as one joined stream.
      const bool packets = c.command == protocol::RequestCommand::UDP && chunked;

      // Request: the client writes, a peer with the request keys reads.
      auto sink = std::make_shared<buf::testing::TextWriter>();
      auto bw = std::make_shared<buf::BufferedWriter>(buf::NewWriter(sink));
      // Unbuffered, so the bytes are in the sink as soon as a write returns; the peer reads a copy
      // of sink->text taken right after the writes.
      ASSERT_FALSE(testutil::RunCo(bw->SetBuffered(false)));
      auto w = s->EncodeRequestBody(r, bw);
      ASSERT_TRUE(w) << w.error().Message();
      WriteParts(**w, parts, chunked);
      auto peer_in = std::make_shared<buf::BufferedReader>(
          buf::NewReader(std::make_shared<buf::testing::TextReader>(sink->text, 1000)));
      auto pr = NewBodyReader(context::Background(), r, s->RequestKeys(), peer_in);
      ASSERT_TRUE(pr);
      auto got = ReadAll(**pr, packets);
      if (packets) {
        EXPECT_EQ(got, parts);
      } else {
        EXPECT_EQ(got.at(0), parts[0] + parts[1] + parts[2]);
      }

      // Response: a peer writes header and body, the client reads.
      auto out = std::make_shared<buf::testing::TextWriter>();
      auto obw = std::make_shared<buf::BufferedWriter>(buf::NewWriter(out));
      ASSERT_FALSE(testutil::RunCo(obw->SetBuffered(false)));
      Bytes head = testing::ResponsePlain(s->ResponseHeaderByte(), 0, 0, {});
      std::shared_ptr<crypto::StreamCipher> legacy;
      if (aead) {
        head = testing::SealResponseHeader(s->ResponseBodyKey(), s->ResponseBodyIV(), head);
      } else {
        // The legacy header and a CFB body share one keystream. The cipher that encrypted the
        // header is handed on to NewBodyWriter so that the body goes on where the header stopped;
        // a new cipher would start over and not match the client.
        legacy = testing::CfbEncrypter(s->ResponseBodyKey(), s->ResponseBodyIV());
        auto b = std::as_writable_bytes(std::span(head));
        legacy->XORKeyStream(b, b);
      }
      // Puts the header in the sink before the body is written, so the body is appended behind it.
      out->text = testing::Str(head);
      auto pw = NewBodyWriter(r, s->ResponseKeys(), obw, legacy);
      ASSERT_TRUE(pw);
      WriteParts(**pw, parts, chunked);
      // Header and body are read through this one reader, in that order. Body bytes that arrived
      // in the same read as the header stay in it; a second reader for the body would lose them.
      auto client_in = std::make_shared<buf::BufferedReader>(
          buf::NewReader(std::make_shared<buf::testing::TextReader>(out->text, 777)));
      auto h = testutil::RunCo(s->DecodeResponseHeader(client_in));
      ASSERT_TRUE(h) << h.error().Message();
      auto cr = s->DecodeResponseBody(context::Background(), r, client_in);
      ASSERT_TRUE(cr);
      got = ReadAll(**cr, packets);
      if (packets) {
        EXPECT_EQ(got, parts);
      } else {
        EXPECT_EQ(got.at(0), parts[0] + parts[1] + parts[2]);
      }
    }
  }
}

// Pairs the writer and reader that work on byte spans with each other. UDP is left out because a
// byte stream has no packet boundaries to keep.
TEST_F(BodyTest, ByteStreamTwinsMatchTheBufferForms) {
  for (const BodyCase& c : AllBodies()) {
    if (c.command == protocol::RequestCommand::UDP) continue;
    SCOPED_TRACE(Name(c));
    auto s1 = *ClientSession::New(true, protocol::DefaultIDHash, 1, testing::SeededEntropy(8, 9));
    auto r = Request(c.security, c.command);
    const bool chunked = r.option.Has(kOptionChunkStream);
    auto sink = std::make_shared<buf::testing::TextWriter>();
    auto w = s1->EncodeRequestBodyIO(r, sink);
    ASSERT_TRUE(w);
    const std::string data(5000, 'q');
    ASSERT_TRUE(testutil::RunCo((*w)->Write(testutil::BytesOf(data))));
    if (chunked) {
      // An empty span is the end marker here, as an empty MultiBuffer is in the buffer form.
      ASSERT_TRUE(testutil::RunCo((*w)->Write({})));
    }
    auto rd = NewBodyReaderIO(r, s1->RequestKeys(),
                              std::make_shared<buf::testing::TextReader>(sink->text, 333));
    ASSERT_TRUE(rd);
    std::string got;
    std::array<std::byte, 700> tmp;
    // Any error ends the loop, an early one too; the comparison with the full data is what catches
    // a body that stopped short.
    for (;;) {
      auto n = testutil::RunCo((*rd)->Read(tmp));
      if (!n) break;
      got.append(reinterpret_cast<const char*>(tmp.data()), *n);
    }
    EXPECT_EQ(got, data);
  }
}

TEST_F(BodyTest, BadOptionsAreRefusedBeforeAnyByte) {
  auto s = *ClientSession::New(true, protocol::DefaultIDHash, 1, testing::SeededEntropy(1, 1));
  auto r = Request(SecurityType_AES128_GCM, protocol::RequestCommand::TCP);
  // Padding lengths are drawn from the stream that masks the sizes, so padding without masking has
  // no source for them and is refused.
  r.option = protocol::Bitmask(kOptionChunkStream | kOptionGlobalPadding);
  auto sink = std::make_shared<buf::testing::TextWriter>();
  auto w = s->EncodeRequestBodyIO(r, sink);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "invalid option: RequestOptionGlobalPadding");
  r = Request(SecurityType_AES128_GCM, protocol::RequestCommand::TCP);
  // Set past the account, which would have resolved AUTO to a real cipher; this shows that the
  // encoder has its own check.
  r.security = SecurityType_AUTO;
  w = s->EncodeRequestBodyIO(r, sink);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "invalid option: Security");
  // One sink serves both attempts, so this covers the two refusals together.
  EXPECT_TRUE(sink->text.empty());
}

// Keeps what it is given.
class HoldingWriter final : public buf::Writer {
 public:
  // Moves the buffers and does not copy their bytes, so the test can compare addresses with those
  // it noted before the write.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    for (buf::Buffer& b : mb) held.PushBack(std::move(b));
    co_return Error();
  }
  buf::MultiBuffer held;
};

// A bulk upload comes in socket reads of kReadFill bytes a buffer; each one is sealed as one chunk
// where it lies (its size field in the buffer's headroom, tag and padding behind its data), never
// copied into a buffer of its own, and the chunks still read back.
TEST_F(BodyTest, ASocketReadBufferIsSealedWhereItLies) {
  constexpr int32_t kFill = buf::TcpConn::kReadFill;
  for (ST sec : {SecurityType_AES128_GCM, SecurityType_CHACHA20_POLY1305}) {
    SCOPED_TRACE(int(sec));
    auto s = *ClientSession::New(true, protocol::DefaultIDHash, 1, testing::SeededEntropy(4, 9));
    auto r = Request(sec, protocol::RequestCommand::TCP);
    ASSERT_TRUE(r.option.Has(kOptionGlobalPadding));  // the largest chunks: padding up to 63
    auto held = std::make_shared<HoldingWriter>();
    auto bw = std::make_shared<buf::BufferedWriter>(held);
    ASSERT_FALSE(testutil::RunCo(bw->SetBuffered(false)));
    auto w = s->EncodeRequestBody(r, bw);
    ASSERT_TRUE(w) << w.error().Message();

    buf::MultiBuffer mb;
    std::string data;
    std::vector<const std::byte*> starts;
    for (int i = 0; i < 6; ++i) {
      const std::string part(size_t(kFill), char('a' + i));
      buf::Buffer b = buf::Buffer::New();
      b.Write(testutil::BytesOf(part));
      // Noted before the buffer moves into mb: the move passes on the same memory, so a chunk
      // sealed in place can be recognised by this address later.
      starts.push_back(b.Bytes().data());
      mb.PushBack(std::move(b));
      data += part;
    }
    ASSERT_FALSE(testutil::RunCo((*w)->WriteMultiBuffer(std::move(mb))));

    // One chunk for each of the six buffers. The count is taken before the end marker is written,
    // which would add another.
    ASSERT_EQ(held->held.Size(), starts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
      const buf::Buffer& chunk = held->held[i];
      // The chunk begins with its 2-byte size field, placed just before the plaintext, so its data
      // starts where the plaintext did. A chunk built in another buffer would have another
      // address.
      EXPECT_EQ(chunk.Bytes().data() + 2, starts[i]) << "chunk " << i << " was copied";
      // Size field, data and tag are fixed at 2 + kFill + 16; padding adds 0 to 63 behind them.
      EXPECT_GE(chunk.Len(), 2 + kFill + 16);
      EXPECT_LE(chunk.Len(), 2 + kFill + 16 + 63);
    }
    // The end marker, so that the reader stops.
    ASSERT_FALSE(testutil::RunCo((*w)->WriteMultiBuffer(buf::MultiBuffer())));
    // The text is copied out before the held buffers are released.
    const std::string wire = testutil::Text(held->held);
    held->held.Release();
    auto in = std::make_shared<buf::BufferedReader>(
        buf::NewReader(std::make_shared<buf::testing::TextReader>(wire, 5000)));
    auto rd = NewBodyReader(context::Background(), r, s->RequestKeys(), in);
    ASSERT_TRUE(rd);
    EXPECT_EQ(ReadAll(**rd, false).at(0), data);
  }
}

// Serves `wire` in reads of pooled buffers, 4 a read, each cut at the next of `cuts` (the last one
// repeated), and notes their blocks.
class CutReader final : public buf::Reader {
 public:
  // cuts must have at least one entry, and the last must not be 0: it is repeated to the end of
  // the wire, and a cut of 0 would not move forward.
  CutReader(std::string wire, std::vector<size_t> cuts)
      : wire_(std::move(wire)), cuts_(std::move(cuts)) {}
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (at_ == wire_.size()) co_return Err(errors::Eof());
    buf::MultiBuffer mb;
    for (int i = 0; i < 4 && at_ < wire_.size(); ++i) {
      // The inner min stays on the last entry once next_ has passed it, and the outer one trims
      // the final buffer to what is left of the wire.
      const size_t n = std::min(cuts_[std::min(next_++, cuts_.size() - 1)], wire_.size() - at_);
      buf::Buffer b = buf::Buffer::New();
      b.Write(testutil::BytesOf(std::string_view(wire_).substr(at_, n)));
      // Notes the start of the whole block and not of the data, since a reader that steps over a
      // size field moves the data start but not the block.
      blocks.insert(b.Block().data());
      mb.PushBack(std::move(b));
      at_ += n;
    }
    co_return mb;
  }
  std::set<const std::byte*> blocks;

 private:
  std::string wire_;
  std::vector<size_t> cuts_;
  size_t next_ = 0;
  size_t at_ = 0;
};

// The response body of a bulk download with the client's options (masked sizes, padding). In
// reads that each hold one chunk, every chunk is opened where it lies and its read buffer handed
// on. In socket reads of kReadFill bytes nearly every chunk lies across two buffers, the size
// masks and padding lengths included, and it still reads back. A bit changed in a chunk across
// two reads fails the read.
TEST_F(BodyTest, AResponseChunkIsOpenedWhereItLies) {
  constexpr size_t kFill = size_t(buf::TcpConn::kReadFill);
  for (ST sec : {SecurityType_AES128_GCM, SecurityType_CHACHA20_POLY1305}) {
    SCOPED_TRACE(int(sec));
    auto s = *ClientSession::New(true, protocol::DefaultIDHash, 1, testing::SeededEntropy(5, 9));
    auto r = Request(sec, protocol::RequestCommand::TCP);
    ASSERT_TRUE(r.option.Has(kOptionChunkMasking));
    ASSERT_TRUE(r.option.Has(kOptionGlobalPadding));
    auto held = std::make_shared<HoldingWriter>();
    auto bw = std::make_shared<buf::BufferedWriter>(held);
    ASSERT_FALSE(testutil::RunCo(bw->SetBuffered(false)));
    // The server's side of the response: one chunk per buffer written.
    auto w = NewBodyWriter(r, s->ResponseKeys(), bw);
    ASSERT_TRUE(w) << w.error().Message();
    buf::MultiBuffer mb;
    std::string data;
    for (int i = 0; i < 12; ++i) {
      // Each part is 300 bytes shorter than the one before, down to kFill - 3300. Chunk ends thus
      // drift against reads of kFill bytes and the splits fall at different places in the chunks.
      const std::string part(kFill - size_t(i) * 300, char('A' + i));
      mb.PushBack(testutil::BufferOf(part));
      data += part;
    }
    ASSERT_FALSE(testutil::RunCo((*w)->WriteMultiBuffer(std::move(mb))));
    ASSERT_FALSE(testutil::RunCo((*w)->WriteMultiBuffer(buf::MultiBuffer())));
    std::vector<size_t> chunk_cuts;
    // The lengths include size field, tag and padding, so cutting the wire at them puts exactly
    // one chunk in each read buffer.
    for (const buf::Buffer& b : held->held) chunk_cuts.push_back(size_t(b.Len()));
    ASSERT_EQ(chunk_cuts.size(), 13u) << "a chunk per buffer, and the end marker";
    const std::string wire = testutil::Text(held->held);
    held->held.Release();

    struct Case {
      const char* name;
      std::vector<size_t> cuts;
      bool damaged;
    };
    for (const Case& c : {Case{"a read per chunk", chunk_cuts, false},
                          Case{"socket reads", {kFill}, false}, Case{"damaged", {kFill}, true}}) {
      SCOPED_TRACE(c.name);
      std::string in = wire;
      // Inside the second chunk's sealed payload, in the second read buffer.
      if (c.damaged) in[kFill + 100] ^= 0x04;
      auto src = std::make_shared<CutReader>(in, c.cuts);
      auto rd = NewBodyReader(context::Background(), r, s->ResponseKeys(),
                              std::make_shared<buf::BufferedReader>(src));
      ASSERT_TRUE(rd);
      std::string got;
      size_t copied = 0;
      size_t read_buffers = 0;
      Error err;
      for (;;) {
        auto res = testutil::RunCo((*rd)->ReadMultiBuffer());
        if (!res) {
          err = res.error();
          break;
        }
        for (buf::Buffer& b : *res) {
          got += testutil::Text(b);
          // Plaintext in a block that CutReader handed out was opened in place; bytes in some
          // other block count as copied.
          if (src->blocks.count(b.Block().data()) != 0) {
            ++read_buffers;
          } else {
            copied += size_t(b.Len());
          }
        }
        res->Release();
      }
      if (c.damaged) {
        EXPECT_EQ(err.Message(), "cipher: message authentication failed");
        // The first chunk alone carries kFill bytes, so a smaller total means that even this
        // intact chunk was not handed over whole when the second one failed.
        EXPECT_LT(got.size(), kFill) << "plaintext behind the damage";
        continue;
      }
      EXPECT_TRUE(errors::Is(err, errors::Eof())) << err.Message();
      EXPECT_TRUE(got == data) << "the plaintext differs";
      // Only the per-chunk list has more than one cut. In socket reads a chunk split over two
      // buffers may be joined elsewhere, so copies are not counted there. Twelve buffers and not
      // 13, as the end marker carries no plaintext.
      if (c.cuts.size() > 1) {
        EXPECT_EQ(copied, 0u);
        EXPECT_EQ(read_buffers, 12u);
      }
    }
  }
}

TEST_F(BodyTest, DamagedChunkFailsTheRead) {
  // The first two bytes are the size field, so byte 3 is in the sealed part. The two AEAD ciphers
  // detect the change by their tag; LEGACY has its FNV sum at that place, and the sum no longer
  // matches the data.
  for (ST sec : {SecurityType_AES128_GCM, SecurityType_CHACHA20_POLY1305, SecurityType_LEGACY}) {
    auto s = *ClientSession::New(true, protocol::DefaultIDHash, 1, testing::SeededEntropy(2, 9));
    auto r = Request(sec, protocol::RequestCommand::TCP);
    auto sink = std::make_shared<buf::testing::TextWriter>();
    auto bw = std::make_shared<buf::BufferedWriter>(buf::NewWriter(sink));
    ASSERT_FALSE(testutil::RunCo(bw->SetBuffered(false)));
    WriteParts(**s->EncodeRequestBody(r, bw), {"some payload"}, true);
    std::string wire = sink->text;
    wire[3] ^= 0x20;  // inside the first chunk's sealed payload (the padding is not sealed)
    auto in = std::make_shared<buf::BufferedReader>(
        buf::NewReader(std::make_shared<buf::testing::TextReader>(wire)));
    auto rd = NewBodyReader(context::Background(), r, s->RequestKeys(), in);
    auto mb = testutil::RunCo((*rd)->ReadMultiBuffer());
    EXPECT_FALSE(mb) << sec;
  }
}

}  // namespace
}  // namespace quarl::vmess
