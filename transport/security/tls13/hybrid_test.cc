// The hybrid post-quantum key shares: their layout and secrets against published ML-KEM-768 and
// X25519 answers put together in each group's order, the refusals, and a hello offering them.

#include "transport/security/tls13/hybrid.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "common/crypto/primitives/mlkem.h"
#include "transport/security/tls/test_certs.h"
#include "transport/security/tls13/handshake.h"
#include "transport/security/tls13/hello.h"
#include "transport/security/tls13/trace_replay.h"

namespace quarl::tls13 {
namespace {

using testing::Unhex;

// Reads lines of a name and a hex value; a repeated name keeps its last value. Tests look names up
// with operator[], so a misspelt or absent name gives an empty string, not an error, and shows up
// as a size or value mismatch.
std::map<std::string, std::string> Vectors() {
  std::map<std::string, std::string> v;
  std::ifstream in("testdata/hybrid-vectors.txt");
  EXPECT_TRUE(in.good()) << "testdata/hybrid-vectors.txt is missing";
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name, hex;
    words >> name >> hex;
    v[name] = Unhex(hex);
  }
  return v;
}

// Comparing hex rather than raw bytes makes a failed expectation readable.
std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The vector file's encapsulation key is used only for the ML-KEM group, so the draft's expected
// key is worked out with the primitive itself. A test using it therefore checks where the key is
// placed, not whether Kyber key generation is right.
std::string KyberEncapsKey(std::string_view seed) {
  namespace mlkem = crypto::mlkem768;
  std::string ek(mlkem::kEncapsKeySize, '\0');
  std::string dk(mlkem::kDecapsKeySize, '\0');
  EXPECT_TRUE(mlkem::KeyGenChecked(
      std::span(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()),
      std::span(reinterpret_cast<uint8_t*>(ek.data()), ek.size()),
      std::span(reinterpret_cast<uint8_t*>(dk.data()), dk.size()), mlkem::Variant::kKyberRound3));
  return ek;
}

// d and z form the 64-byte seed; with the 32-byte X25519 key after it the private input has the 96
// bytes that the hybrid factory wants. PrivateRaw must give back those same bytes.
TEST(HybridTest, ClientShareIsEncapsulationKeyThenX25519) {
  auto v = Vectors();
  auto k =
      MakeKeyExchange(kX25519MLKEM768, v["keygen_d"] + v["keygen_z"] + v["x25519_alice_private"]);
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ((*k)->Group(), kX25519MLKEM768);
  EXPECT_EQ(Hex((*k)->Public()), Hex(v["keygen_ek"] + v["x25519_alice_public"]));
  EXPECT_EQ((*k)->Public().size(), kHybridClientShareSize);
  EXPECT_EQ(Hex((*k)->PrivateRaw()),
            Hex(v["keygen_d"] + v["keygen_z"] + v["x25519_alice_private"]));
  EXPECT_EQ((*k)->Key(), nullptr);
}

// The same private parts as above in the opposite order, so a mix-up of the two layouts changes
// both the public and the private bytes.
TEST(HybridTest, KyberDraftClientShareIsX25519ThenEncapsulationKey) {
  auto v = Vectors();
  std::string seed = v["keygen_d"] + v["keygen_z"];
  auto k = MakeKeyExchange(kX25519Kyber768Draft00, v["x25519_alice_private"] + seed);
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(Hex((*k)->Public()), Hex(v["x25519_alice_public"] + KyberEncapsKey(seed)));
  EXPECT_EQ(Hex((*k)->PrivateRaw()), Hex(v["x25519_alice_private"] + seed));
}

// Fixing the ML-KEM message and the X25519 key makes the answer repeatable, so it can be held
// against known values byte for byte.
TEST(HybridTest, ServerAnswerIsCiphertextThenX25519) {
  auto v = Vectors();
  auto a = AnswerHybridShare(kX25519MLKEM768, v["encap_ek"] + v["x25519_alice_public"],
                             v["encap_m"] + v["x25519_bob_private"]);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(Hex(a->share), Hex(v["encap_c"] + v["x25519_bob_public"]));
  EXPECT_EQ(a->share.size(), kHybridServerShareSize);
  // ML-KEM secret first, then X25519's: 64 bytes.
  EXPECT_EQ(Hex(a->shared), Hex(v["encap_k"] + v["x25519_shared"]));
}

// Uses a seed and ciphertext of their own, apart from the encapsulation vector, so decapsulation
// is checked without leaning on AnswerHybridShare.
TEST(HybridTest, ClientSecretIsMlKemThenX25519) {
  auto v = Vectors();
  auto k = MakeKeyExchange(kX25519MLKEM768, v["decap_seed"] + v["x25519_alice_private"]);
  ASSERT_TRUE(k) << k.error().Message();
  auto s = (*k)->Shared(v["decap_c"] + v["x25519_bob_public"]);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Hex(*s), Hex(v["decap_k"] + v["x25519_shared"]));
}

// Runs on fresh random keys, with no vectors: whatever the two sides draw, they must reach the
// same 64 bytes.
TEST(HybridTest, BothGroupsAgreeBothWays) {
  for (uint16_t group : {kX25519MLKEM768, kX25519Kyber768Draft00}) {
    SCOPED_TRACE(group);
    auto client = MakeKeyExchange(group);
    ASSERT_TRUE(client) << client.error().Message();
    auto answer = AnswerHybridShare(group, (*client)->Public());
    ASSERT_TRUE(answer) << answer.error().Message();
    auto shared = (*client)->Shared(answer->share);
    ASSERT_TRUE(shared) << shared.error().Message();
    EXPECT_EQ(shared->size(), 64u);
    EXPECT_EQ(Hex(*shared), Hex(answer->shared));
    // Two fresh keys differ.
    auto other = MakeKeyExchange(group);
    ASSERT_TRUE(other);
    EXPECT_NE((*other)->Public(), (*client)->Public());
  }
}

// The X25519 part in the Kyber draft's order, and the X25519 secret's place in the secret.
TEST(HybridTest, KyberDraftOrderOfSecret) {
  auto v = Vectors();
  std::string seed = v["keygen_d"] + v["keygen_z"];
  auto k = MakeKeyExchange(kX25519Kyber768Draft00, v["x25519_alice_private"] + seed);
  ASSERT_TRUE(k);
  // The server's fixed randomness follows the draft's order too: X25519 key first, then the
  // message.
  auto a = AnswerHybridShare(kX25519Kyber768Draft00, (*k)->Public(),
                             v["x25519_bob_private"] + v["encap_m"]);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(Hex(a->share.substr(0, 32)), Hex(v["x25519_bob_public"]));
  EXPECT_EQ(Hex(a->shared.substr(0, 32)), Hex(v["x25519_shared"]));
  // There is no known value here for the Kyber half of the secret, so it is checked by having the
  // client reach the same one.
  auto s = (*k)->Shared(a->share);
  ASSERT_TRUE(s);
  EXPECT_EQ(Hex(*s), Hex(a->shared));
}

// A changed ciphertext is not refused (the client cannot tell): its ML-KEM part becomes the
// implicit-rejection secret and the handshake fails later, at Finished.
TEST(HybridTest, ChangedCiphertextChangesOnlyTheMlKemPart) {
  for (uint16_t group : {kX25519MLKEM768, kX25519Kyber768Draft00}) {
    SCOPED_TRACE(group);
    auto client = MakeKeyExchange(group);
    ASSERT_TRUE(client);
    auto answer = AnswerHybridShare(group, (*client)->Public());
    ASSERT_TRUE(answer);
    std::string share = answer->share;
    // The ciphertext starts at 0, or at 32 behind the draft's X25519 key. Byte 100 of it is then
    // index 100 or 132, well clear of the X25519 part in both layouts.
    const size_t ct_at = group == kX25519MLKEM768 ? 0 : 32;
    share[ct_at + 100] ^= 0x04;
    auto s = (*client)->Shared(share);
    ASSERT_TRUE(s) << s.error().Message();
    const size_t k_at = group == kX25519MLKEM768 ? 0 : 32;
    // The secret is two 32-byte halves, so one at 0 puts the other at 32 and the reverse.
    const size_t x_at = 32 - k_at;
    EXPECT_NE(Hex(s->substr(k_at, 32)), Hex(answer->shared.substr(k_at, 32)));
    // The X25519 half must be untouched, which shows that the flipped bit reached the KEM alone.
    EXPECT_EQ(Hex(s->substr(x_at, 32)), Hex(answer->shared.substr(x_at, 32)));
  }
}

TEST(HybridTest, Refusals) {
  auto v = Vectors();
  for (uint16_t group : {kX25519MLKEM768, kX25519Kyber768Draft00}) {
    SCOPED_TRACE(group);
    auto client = MakeKeyExchange(group);
    ASSERT_TRUE(client);
    auto answer = AnswerHybridShare(group, (*client)->Public());
    ASSERT_TRUE(answer);
    const std::string& good = answer->share;
    // In a server share the X25519 part follows the 1088 bytes of ciphertext, or leads in the
    // draft.
    const size_t x_at = group == kX25519MLKEM768 ? 1088 : 0;
    std::string zero_x = good;
    zero_x.replace(x_at, 32, std::string(32, '\0'));  // a small-order point: all-zero secret
    struct Case {
      const char* what;
      std::string share;
    } cases[] = {
        {"empty", ""},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"one byte long", good + "x"},
        {"a client-sized share", good + std::string(96, '\0')},
        {"an X25519 part giving an all-zero secret", zero_x},
    };
    // One client key serves all the cases. The single message for every refusal means the peer's
    // fault is not told apart by kind.
    for (const auto& c : cases) {
      auto s = (*client)->Shared(c.share);
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().Message(), "tls: handshake: bad key share") << c.what;
    }
    // The server side refuses a key share of the wrong size and a key failing the modulus check.
    EXPECT_FALSE(AnswerHybridShare(group, (*client)->Public().substr(1)));
    std::string unreduced = (*client)->Public();
    const size_t ek_at = group == kX25519MLKEM768 ? 0 : 32;
    // ML-KEM packs 12-bit coefficients low bits first: the first is byte 0 plus the low four bits
    // of byte 1 times 256, here 255 + 15 * 256 = 4095, while q is 3329. The length stays right, so
    // only the modulus check can refuse this key.
    unreduced[ek_at] = '\xff';
    unreduced[ek_at + 1] = '\x0f';  // first coefficient 4095 >= q
    EXPECT_FALSE(AnswerHybridShare(group, unreduced));
  }
  // One byte short of the 96 that a fixed private key needs.
  EXPECT_FALSE(MakeKeyExchange(kX25519MLKEM768, std::string(95, '\x01')));
  // The size is right for a hybrid share, so it is the group check that refuses this.
  EXPECT_FALSE(AnswerHybridShare(kX25519, std::string(kHybridClientShareSize, '\0')));
}

// A hello can offer the hybrid share beside X25519, as browsers do; the hybrid share comes first,
// whole, and the hello exposes the plain X25519 key as before.
TEST(HybridTest, HelloOffersHybridBesideX25519) {
  for (uint16_t group : {kX25519MLKEM768, kX25519Kyber768Draft00}) {
    SCOPED_TRACE(group);
    HelloTemplate tmpl = DefaultHelloTemplate();
    // secp256r1 is offered as a group but gets no key share, so the list parsed below must end
    // after two entries.
    tmpl.supported_groups = {group, kX25519, kSecp256r1};
    tmpl.key_share_groups = {group, kX25519};
    HelloParams p;
    p.server_name = "a.test";
    std::vector<std::pair<uint16_t, uint16_t>> grease;
    auto h = BuildHello(tmpl, p, grease);
    ASSERT_TRUE(h) << h.error().Message();
    const KeyExchange* k = h->Share(group);
    ASSERT_NE(k, nullptr);
    const Extension* ks = h->Find(kExtKeyShare);
    ASSERT_NE(ks, nullptr);
    // The extension body is a list with a 16-bit length; each entry is a group number followed by
    // a key with its own 16-bit length. Reading entry by entry also checks the order.
    Reader r(ks->body);
    std::string_view list, share;
    uint16_t g = 0;
    ASSERT_TRUE(r.Vec16(list));
    Reader lr(list);
    ASSERT_TRUE(lr.U16(g) && lr.Vec16(share));
    EXPECT_EQ(g, group);
    EXPECT_EQ(share, k->Public());
    ASSERT_TRUE(lr.U16(g) && lr.Vec16(share));
    EXPECT_EQ(g, kX25519);
    EXPECT_EQ(share.size(), 32u);
    EXPECT_TRUE(lr.Empty());
    EXPECT_EQ(h->X25519PrivateKey().size(), 32u);
    // Groups in supported_groups: the hybrid first.
    const Extension* sg = h->Find(kExtSupportedGroups);
    ASSERT_NE(sg, nullptr);
    // Bytes 0..1 are the length of the list, so the first group is at 2..3.
    EXPECT_EQ(Hex(sg->body.substr(2, 2)), fmt::format("{:04x}", group));
  }
}

// A message with its 4-byte handshake header.
std::string Message(uint8_t type, const std::string& body) {
  std::string m;
  Put8(m, type);
  Put24(m, uint32_t(body.size()));
  return m + body;
}

// The server's side of a whole handshake, scripted on the I/O-free client: it answers the
// client's hybrid share with its own (and its certificate, a P-256 key), and the client must
// finish with the same key schedule. With `tamper`, one ciphertext bit of the server's share is
// flipped on the way: the client's secret is then the implicit-rejection one, and it must refuse
// the server's Finished.
void ScriptedServer(uint16_t group, bool tamper) {
  {
    auto ca = tls::testing::MakeCert({.name = "Hybrid Root", .ca = true});
    auto leaf = tls::testing::MakeCert({.name = "a.test"}, &ca);
    auto config = std::make_shared<ClientConfig>();
    config->server_name = "a.test";
    // The root made above is not handed to the config, so the client has no way to build trust in
    // this leaf.
    config->insecure_skip_verify = true;
    config->hello.supported_groups = {group, kX25519, kSecp256r1};
    config->hello.key_share_groups = {group, kX25519};
    ClientHandshake client(config);
    ASSERT_FALSE(client.Start());
    ASSERT_FALSE(client.Events().empty());
    // Copied, since the events are cleared next, and kept with its handshake header because the
    // transcript covers whole messages.
    const std::string ch = client.Events().front().data;
    client.Events().clear();

    // The client's share for the group, from the hello's key_share extension.
    std::string client_share;
    for (const auto& e : client.Hello().extensions) {
      if (e.type != kExtKeyShare) continue;
      Reader r(e.body);
      std::string_view list;
      ASSERT_TRUE(r.Vec16(list));
      Reader lr(list);
      uint16_t g = 0;
      std::string_view share;
      while (lr.U16(g) && lr.Vec16(share)) {
        if (g == group) client_share = std::string(share);
      }
    }
    ASSERT_EQ(client_share.size(), kHybridClientShareSize);
    auto answer = AnswerHybridShare(group, client_share);
    ASSERT_TRUE(answer) << answer.error().Message();

    // A ServerHello body by hand: legacy version, random, echoed session id, suite, null
    // compression, extensions. A TLS 1.3 client must refuse a session id that differs from the one
    // it sent. The random may be any value except the one reserved for a HelloRetryRequest.
    std::string sh;
    Put16(sh, 0x0303);
    sh += std::string(32, '\x42');
    Put8(sh, uint8_t(client.Hello().session_id.size()));
    sh += client.Hello().session_id;
    Put16(sh, kAes128GcmSha256);
    Put8(sh, 0);
    std::string exts;
    Put16(exts, kExtSupportedVersions);
    Put16(exts, 2);
    Put16(exts, 0x0304);
    Put16(exts, kExtKeyShare);
    // Two bytes of group and two of length come before the share: 4 + 1120 = 1124.
    Put16(exts, uint16_t(4 + answer->share.size()));
    Put16(exts, group);
    Put16(exts, uint16_t(answer->share.size()));
    std::string sent_share = answer->share;
    // Both offsets are byte 500 of the ciphertext, as 532 = 32 + 500. Only the copy being sent
    // changes: answer->shared still belongs to the original ciphertext, while the transcript takes
    // in the changed message. Both sides thus hash the same bytes and differ in the secret alone.
    if (tamper) sent_share[group == kX25519MLKEM768 ? 500 : 532] ^= 0x01;
    exts += sent_share;
    Put16(sh, uint16_t(exts.size()));
    sh += exts;
    sh = Message(2, sh);

    const EVP_MD* md = EVP_sha256();
    Transcript t;
    t.SetHash(md);
    t.Add(ch);
    t.Add(sh);
    // No pre-shared key is in use, so HkdfExtract turns both empty inputs into zeros. The hybrid
    // secret enters at the next extract, whole, where a plain group's secret would go.
    std::string early = HkdfExtract(md, "", "");
    std::string derived = DeriveSecret(md, early, "derived", Digest(md, ""));
    std::string hs = HkdfExtract(md, derived, answer->shared);
    // Both traffic secrets must be taken now, while the transcript holds just the two hellos;
    // adding another message first would change them.
    std::string s_hs = DeriveSecret(md, hs, "s hs traffic", t.Sum());
    std::string c_hs = DeriveSecret(md, hs, "c hs traffic", t.Sum());

    // EncryptedExtensions with nothing in it: the two zero bytes are the length of an empty list.
    std::string ee = Message(8, std::string(2, '\0'));
    t.Add(ee);
    std::string cert_body;
    Put8(cert_body, 0);  // no request context
    std::string entries;
    // A certificate entry is a 24-bit length, the DER bytes and a 16-bit length of extensions,
    // here zero.
    Put24(entries, uint32_t(leaf.der.size()));
    entries += leaf.der;
    Put16(entries, 0);
    Put24(cert_body, uint32_t(entries.size()));
    cert_body += entries;
    std::string cert = Message(11, cert_body);
    t.Add(cert);
    // TLS 1.3 signs 64 spaces, the context string, a zero byte and the transcript hash. The hash
    // must be taken here, after Certificate is added and before CertificateVerify is.
    std::string signed_content =
        std::string(64, ' ') + "TLS 1.3, server CertificateVerify" + '\0' + t.Sum();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestSignInit(sctx.get(), nullptr, md, nullptr, leaf.key), 1);
    size_t sig_len = 0;
    // The call with no buffer gives the largest possible size. A DER-encoded ECDSA signature can
    // be shorter, so the real length from the second call cuts the string.
    ASSERT_EQ(EVP_DigestSign(sctx.get(), nullptr, &sig_len,
                             reinterpret_cast<const unsigned char*>(signed_content.data()),
                             signed_content.size()),
              1);
    std::string sig(sig_len, '\0');
    ASSERT_EQ(EVP_DigestSign(sctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                             reinterpret_cast<const unsigned char*>(signed_content.data()),
                             signed_content.size()),
              1);
    sig.resize(sig_len);
    std::string cv_body;
    // The code for ECDSA on P-256 with SHA-256, which must match the leaf's key and `md`.
    Put16(cv_body, 0x0403);
    Put16(cv_body, uint16_t(sig.size()));
    cv_body += sig;
    std::string cv = Message(15, cv_body);
    t.Add(cv);
    // The MAC covers everything up to CertificateVerify; Finished itself is added afterwards,
    // because the client's own Finished covers it.
    std::string s_fin_key = ExpandLabel(md, s_hs, "finished", "", 32);
    std::string fin = Message(20, Hmac(md, s_fin_key, t.Sum()));
    t.Add(fin);

    // The client takes handshake messages, not records, so nothing is encrypted. ServerHello has
    // to go in first and by itself, at the initial level, as the later messages belong to the
    // handshake level.
    ASSERT_FALSE(client.Provide(Level::kInitial, sh));
    Error err = client.Provide(Level::kHandshake, ee + cert + cv + fin);
    if (tamper) {
      // The handshake keys differ: the server's Finished does not verify.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "tls: handshake: digest check failed");
      EXPECT_EQ(client.Alert(), alert::kDecryptError);
      EXPECT_FALSE(client.Done());
      return;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(client.Done());
    EXPECT_EQ(client.KeyShareGroup(), group);
    // Equal handshake secrets show that the client fed the joined secret in the same order as the
    // server.
    EXPECT_EQ(Hex(client.KeySchedule().handshake), Hex(hs));
    // The client's Finished is the one this server expects.
    std::string c_fin_key = ExpandLabel(md, c_hs, "finished", "", 32);
    std::string want_fin = Message(20, Hmac(md, c_fin_key, t.Sum()));
    // Without this flag the loop would pass even if the client had sent no Finished at all.
    bool sent_fin = false;
    for (const auto& e : client.Events()) {
      if (e.kind == Event::kSend && e.level == Level::kHandshake) {
        EXPECT_EQ(Hex(e.data), Hex(want_fin));
        sent_fin = true;
      }
    }
    EXPECT_TRUE(sent_fin);
  }
}

TEST(HybridTest, ServerSelectingHybridCompletesTheHandshake) {
  for (uint16_t group : {kX25519MLKEM768, kX25519Kyber768Draft00}) {
    SCOPED_TRACE(group);
    ScriptedServer(group, false);
  }
}

// Shared() accepts the changed share, so it is the handshake as a whole that must fail here.
TEST(HybridTest, ChangedCiphertextFailsTheHandshake) {
  for (uint16_t group : {kX25519MLKEM768, kX25519Kyber768Draft00}) {
    SCOPED_TRACE(group);
    ScriptedServer(group, true);
  }
}

}  // namespace
}  // namespace quarl::tls13
