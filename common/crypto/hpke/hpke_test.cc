/*
 * Checks HPKE against published vectors, against itself and against BoringSSL. The vector test
 * compares each stage of the derivation with known values, so a mismatch shows which stage went
 * wrong. The tests after it make their own keys and cover round trips, altered messages, the end
 * of the sequence, bad inputs and fresh ephemeral keys. The agreement test writes random cases to
 * a file, runs a peer program over them and compares its answers line by line; without the peer at
 * build time, a skipped test of the same name takes its place.
 */
#include "common/crypto/hpke/hpke.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto/cipher.h"
#include "common/crypto/primitives/test_hex.h"

namespace quarl::crypto::hpke {
namespace {

using test_hex::FromHex;
using test_hex::ToHex;

// The path is relative, so the tests must run from the directory that holds testdata. A missing
// file is recorded as a failure and gives an empty list, which the caller's size check then stops
// on.
std::vector<nlohmann::json> LoadVectors() {
  std::ifstream in("testdata/rfc9180-base-x25519.json");
  EXPECT_TRUE(in.good()) << "testdata/rfc9180-base-x25519.json is missing";
  if (!in.good()) return {};
  return nlohmann::json::parse(in).get<std::vector<nlohmann::json>>();
}

// A field that is absent throws from at() and fails the test, so a misspelt name cannot pass as an
// empty value.
std::string S(const nlohmann::json& j, const char* field) { return j.at(field).get<std::string>(); }
Bytes H(const nlohmann::json& j, const char* field) { return FromHex(S(j, field)); }

// Every base-mode entry for DHKEM(X25519, HKDF-SHA256): the derived key pairs, the encapsulation,
// the key schedule, all 257 sealed messages of each sealing suite (opened back in the same order)
// and the exported values, on both sides.
TEST(HpkeVectors, BaseModeX25519) {
  const auto vectors = LoadVectors();
  // The exact count matters: the loop below would pass without complaint over a file with fewer
  // entries.
  ASSERT_EQ(vectors.size(), 8u);
  for (const auto& v : vectors) {
    const Suite suite{v.at("kem_id").get<uint16_t>(), v.at("kdf_id").get<uint16_t>(),
                      v.at("aead_id").get<uint16_t>()};
    SCOPED_TRACE(testing::Message() << "kdf " << suite.kdf_id << " aead " << suite.aead_id);
    ASSERT_EQ(v.at("mode").get<int>(), 0);

    auto r = DeriveKeyPair(suite.kem_id, H(v, "ikmR"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(ToHex(r->private_key), S(v, "skRm"));
    EXPECT_EQ(ToHex(r->public_key), S(v, "pkRm"));
    auto e = DeriveKeyPair(suite.kem_id, H(v, "ikmE"));
    ASSERT_TRUE(e);
    EXPECT_EQ(ToHex(e->private_key), S(v, "skEm"));
    EXPECT_EQ(ToHex(e->public_key), S(v, "pkEm"));

    // Passing ikmE fixes the ephemeral key; with a random one neither the encapsulated key nor the
    // secret could be compared with the file.
    auto encap = Encap(suite.kem_id, H(v, "pkRm"), H(v, "ikmE"));
    ASSERT_TRUE(encap);
    EXPECT_EQ(ToHex(encap->enc), S(v, "enc"));
    EXPECT_EQ(ToHex(encap->shared_secret), S(v, "shared_secret"));
    // Fed from the file and not from encap, so that an error shared by both sides cannot cancel
    // out.
    auto decap = Decap(suite.kem_id, H(v, "enc"), H(v, "skRm"));
    ASSERT_TRUE(decap);
    EXPECT_EQ(ToHex(*decap), S(v, "shared_secret"));

    auto sender = SetupBaseS(suite, H(v, "pkRm"), H(v, "info"), H(v, "ikmE"));
    ASSERT_TRUE(sender) << sender.error().Message();
    EXPECT_EQ(ToHex(sender->enc), S(v, "enc"));
    auto& s = sender->context;
    const bool export_only = suite.aead_id == kAeadExportOnly;
    // An export-only context must hold no key and no base nonce, so these are compared with the
    // empty string and the file's fields are not read.
    EXPECT_EQ(ToHex(s.secrets().key), export_only ? "" : S(v, "key"));
    EXPECT_EQ(ToHex(s.secrets().base_nonce), export_only ? "" : S(v, "base_nonce"));
    EXPECT_EQ(ToHex(s.secrets().exporter_secret), S(v, "exporter_secret"));

    auto recipient = SetupBaseR(suite, H(v, "enc"), H(v, "skRm"), H(v, "info"));
    ASSERT_TRUE(recipient);

    const auto& encryptions = v.at("encryptions");
    // Messages 0 to 256: the last has sequence 0x0100, the first whose number reaches the nonce's
    // second-last byte, so the byte order in NextNonce is tested too.
    EXPECT_EQ(encryptions.size(), export_only ? 0u : 257u);
    for (size_t i = 0; i < encryptions.size(); ++i) {
      const auto& m = encryptions[i];
      auto ct = s.Seal(H(m, "aad"), H(m, "pt"));
      ASSERT_TRUE(ct) << i;
      ASSERT_EQ(ToHex(*ct), S(m, "ct")) << "message " << i;
      // Opens the file's ciphertext. Both contexts step once a round, which keeps their sequence
      // numbers equal to i.
      auto pt = recipient->Open(H(m, "aad"), H(m, "ct"));
      ASSERT_TRUE(pt) << i;
      ASSERT_EQ(ToHex(*pt), S(m, "pt")) << "message " << i;
    }
    EXPECT_EQ(s.Sequence(), encryptions.size());
    // Nothing was sealed above for such a suite, so the refusal is tested here; the recipient's 16
    // bytes would be long enough for a tag, leaving the absent AEAD as the reason.
    if (export_only) {
      EXPECT_EQ(s.Seal({}, FromHex("00")).error(), ErrExportOnly());
      EXPECT_EQ(recipient->Open({}, Bytes(16)).error(), ErrExportOnly());
    }

    // Sender and recipient must export the same value, as both hold the same exporter secret.
    for (const auto& x : v.at("exports")) {
      const size_t len = x.at("L").get<size_t>();
      auto a = s.Export(H(x, "exporter_context"), len);
      auto b = recipient->Export(H(x, "exporter_context"), len);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(ToHex(*a), S(x, "exported_value"));
      EXPECT_EQ(ToHex(*b), S(x, "exported_value"));
    }
  }
}

// The three KDFs with each of the three sealing AEADs. Export-only is left out, having nothing to
// seal.
const Suite kAllSuites[] = {
    {kKemX25519HkdfSha256, kKdfHkdfSha256, kAeadAes128Gcm},
    {kKemX25519HkdfSha256, kKdfHkdfSha256, kAeadAes256Gcm},
    {kKemX25519HkdfSha256, kKdfHkdfSha256, kAeadChacha20Poly1305},
    {kKemX25519HkdfSha256, kKdfHkdfSha384, kAeadAes128Gcm},
    {kKemX25519HkdfSha256, kKdfHkdfSha384, kAeadAes256Gcm},
    {kKemX25519HkdfSha256, kKdfHkdfSha384, kAeadChacha20Poly1305},
    {kKemX25519HkdfSha256, kKdfHkdfSha512, kAeadAes128Gcm},
    {kKemX25519HkdfSha256, kKdfHkdfSha512, kAeadAes256Gcm},
    {kKemX25519HkdfSha256, kKdfHkdfSha512, kAeadChacha20Poly1305},
};

// Single-shot seal and open in every suite, HKDF-SHA384 included (the published file has no
// entries for it), with key lengths and exporter lengths of the suite's hash.
TEST(Hpke, SingleShotEverySuite) {
  auto r = GenerateKeyPair(kKemX25519HkdfSha256);
  ASSERT_TRUE(r);
  const Bytes info = FromHex("0102"), aad = FromHex("aa"), pt = Bytes(300, 0x42);
  for (const Suite& suite : kAllSuites) {
    SCOPED_TRACE(testing::Message() << "kdf " << suite.kdf_id << " aead " << suite.aead_id);
    auto sealed = SealBase(suite, r->public_key, info, aad, pt);
    ASSERT_TRUE(sealed);
    // All three AEADs add a 16-byte tag: 300 bytes become 316.
    EXPECT_EQ(sealed->ciphertext.size(), pt.size() + 16);
    auto opened = OpenBase(suite, sealed->enc, r->private_key, info, aad, sealed->ciphertext);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, pt);
    // Decapsulation keeps no state, so the same encapsulated key can set up a second context, here
    // to look at its secrets.
    auto ctx = SetupBaseR(suite, sealed->enc, r->private_key, info);
    ASSERT_TRUE(ctx);
    const size_t hash_len = suite.kdf_id == kKdfHkdfSha256   ? 32
                            : suite.kdf_id == kKdfHkdfSha384 ? 48
                                                             : 64;
    EXPECT_EQ(ctx->secrets().exporter_secret.size(), hash_len);
    EXPECT_EQ(ctx->secrets().key.size(), suite.aead_id == kAeadAes128Gcm ? 16u : 32u);
    // The longest export allowed is 8160, 12240 or 16320 bytes, depending on the hash; one byte
    // more must fail.
    EXPECT_TRUE(ctx->Export({}, 255 * hash_len));
    EXPECT_EQ(ctx->Export({}, 255 * hash_len + 1).error(), ErrExportLength());
  }
}

// Whatever part of a sealed message is changed, Open refuses it, and a refusal does not move the
// sequence: the genuine message still opens afterwards.
TEST(Hpke, TamperedMessagesFailOpen) {
  auto r = GenerateKeyPair(kKemX25519HkdfSha256);
  ASSERT_TRUE(r);
  const Suite suite{kKemX25519HkdfSha256, kKdfHkdfSha256, kAeadAes128Gcm};
  const Bytes info = FromHex("696e666f"), aad = FromHex("616164"), pt = FromHex("706c61696e");
  auto s = SetupBaseS(suite, r->public_key, info);
  ASSERT_TRUE(s);
  auto ct = s->context.Seal(aad, pt);
  ASSERT_TRUE(ct);

  auto recipient = SetupBaseR(suite, s->enc, r->private_key, info);
  ASSERT_TRUE(recipient);
  // Flips one bit in each of the 21 bytes in turn, 5 of ciphertext and 16 of tag.
  for (size_t i = 0; i < ct->size(); ++i) {
    Bytes bad = *ct;
    bad[i] ^= 0x01;
    EXPECT_EQ(recipient->Open(aad, bad).error(), ErrOpen()) << "byte " << i;
  }
  // The message is intact but its additional data differs in the last byte; the tag covers both.
  EXPECT_EQ(recipient->Open(FromHex("616165"), *ct).error(), ErrOpen());
  EXPECT_EQ(recipient->Open(aad, Bytes(ct->begin(), ct->end() - 1)).error(), ErrOpen());
  // One byte short of a tag: Open refuses it on length alone, with the same error as a failed tag.
  EXPECT_EQ(recipient->Open(aad, Bytes(15)).error(), ErrOpen());
  // After 24 refusals the next number is still 0, which the genuine message needs.
  EXPECT_EQ(recipient->Sequence(), 0u);
  auto good = recipient->Open(aad, *ct);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, pt);
  // The same message again is out of sequence.
  EXPECT_EQ(recipient->Open(aad, *ct).error(), ErrOpen());

  // Another info or another encapsulated key gives another key.
  auto other_info = OpenBase(suite, s->enc, r->private_key, FromHex("00"), aad, *ct);
  EXPECT_EQ(other_info.error(), ErrOpen());
  Bytes enc = s->enc;
  enc[0] ^= 0x80;
  // Only failure is asked for, not a particular error: the altered key could be refused in the key
  // exchange or, having led to another secret, by the AEAD.
  auto other_enc = OpenBase(suite, enc, r->private_key, info, aad, *ct);
  ASSERT_FALSE(other_enc);
}

// The sequence number's last value is never used: the message before it is the last one sealed
// and opened, and the context refuses anything after.
TEST(Hpke, SequenceOverflowRefused) {
  auto r = GenerateKeyPair(kKemX25519HkdfSha256);
  ASSERT_TRUE(r);
  const Suite suite{kKemX25519HkdfSha256, kKdfHkdfSha256, kAeadChacha20Poly1305};
  auto s = SetupBaseS(suite, r->public_key, {});
  ASSERT_TRUE(s);
  auto recipient = SetupBaseR(suite, s->enc, r->private_key, {});
  ASSERT_TRUE(recipient);
  // 2^64 - 2, the last number NextNonce accepts. Using it moves the count to 2^64 - 1, which is
  // refused.
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max() - 1;
  // Both sides must jump to the same number, or their nonces would differ and Open would fail.
  s->context.SetSequenceForTesting(kLast);
  recipient->SetSequenceForTesting(kLast);
  auto ct = s->context.Seal({}, FromHex("6c617374"));
  ASSERT_TRUE(ct);
  auto pt = recipient->Open({}, *ct);
  ASSERT_TRUE(pt);
  EXPECT_EQ(ToHex(*pt), "6c617374");
  EXPECT_EQ(s->context.Seal({}, FromHex("6d6f7265")).error(), ErrMessageLimit());
  // This ciphertext was genuine a moment ago, but the limit is checked before the AEAD sees it, so
  // the error is not ErrOpen.
  EXPECT_EQ(recipient->Open({}, *ct).error(), ErrMessageLimit());
  // Exporting needs no nonce and still works.
  EXPECT_TRUE(s->context.Export({}, 32));
}

TEST(Hpke, BadInputsAreErrors) {
  auto r = GenerateKeyPair(kKemX25519HkdfSha256);
  ASSERT_TRUE(r);
  const Suite good{};
  struct Case {
    const char* name;
    Suite suite;
    Bytes public_key;
    // A reference is enough: the errors are function-local statics and outlive the table.
    const Error& want;
  };
  // Each row has one thing wrong and the rest valid, so the error can only come from that. The key
  // lengths 31 and 33 sit on either side of the accepted 32.
  const Case cases[] = {
      {"unknown KEM", {0x0010, kKdfHkdfSha256, kAeadAes128Gcm}, r->public_key, ErrUnsupported()},
      {"unknown KDF",
       {kKemX25519HkdfSha256, 0x0004, kAeadAes128Gcm},
       r->public_key,
       ErrUnsupported()},
      {"unknown AEAD",
       {kKemX25519HkdfSha256, kKdfHkdfSha256, 0x0004},
       r->public_key,
       ErrUnsupported()},
      {"short public key", good, Bytes(31, 9), ErrInvalidKey()},
      {"long public key", good, Bytes(33, 9), ErrInvalidKey()},
      {"empty public key", good, Bytes(), ErrInvalidKey()},
      // Points of small order give an all-zero Diffie-Hellman result.
      {"zero point", good, Bytes(32, 0), ErrInvalidKey()},
      {"point of order 8", good,
       FromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
       ErrInvalidKey()},
  };
  for (const auto& c : cases) {
    auto s = SetupBaseS(c.suite, c.public_key, {});
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), c.want) << c.name << ": " << s.error().Message();
  }
  // The recipient's side of the same checks: an encapsulated key that is a zero point, a private
  // key of 16 bytes, and keying material one byte under the minimum.
  EXPECT_EQ(SetupBaseR(good, Bytes(32, 0), r->private_key, {}).error(), ErrInvalidKey());
  EXPECT_EQ(SetupBaseR(good, r->public_key, Bytes(16, 1), {}).error(), ErrInvalidKey());
  EXPECT_EQ(DeriveKeyPair(kKemX25519HkdfSha256, Bytes(31, 1)).error(), ErrInvalidKey());

  auto s = SetupBaseS(good, r->public_key, {});
  ASSERT_TRUE(s);
  auto recipient = SetupBaseR(good, s->enc, r->private_key, {});
  ASSERT_TRUE(recipient);
  // The suite has an AEAD, so the calls get past the export-only check and reach the one on the
  // role.
  EXPECT_EQ(recipient->Seal({}, {}).error(), ErrWrongRole());
  EXPECT_EQ(s->context.Open({}, Bytes(16)).error(), ErrWrongRole());
}

// Two sealings to one key never share an ephemeral key.
TEST(Hpke, FreshEphemeralEachTime) {
  auto r = GenerateKeyPair(kKemX25519HkdfSha256);
  ASSERT_TRUE(r);
  // The inputs are identical, so the ephemeral key is all that can make the two results differ.
  auto a = SealBase({}, r->public_key, {}, {}, FromHex("00"));
  auto b = SealBase({}, r->public_key, {}, {}, FromHex("00"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->enc, b->enc);
  EXPECT_NE(a->ciphertext, b->ciphertext);
}

#ifdef KIVO_BSSL_HPKE_PEER

// The length is drawn from 0 to max_len inclusive, so empty inputs turn up as well.
Bytes RandomBytes(std::mt19937_64& rng, size_t max_len) {
  Bytes b(std::uniform_int_distribution<size_t>(0, max_len)(rng));
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// The peer's lines are split at spaces, where an empty field would vanish and shift the ones after
// it; "-" holds its place. Unfield undoes this.
std::string Field(const Bytes& b) { return b.empty() ? "-" : ToHex(b); }
Bytes Unfield(const std::string& s) { return s == "-" ? Bytes() : FromHex(s); }

// On 1,000 random cases our HPKE and BoringSSL's give the same public key, encapsulated key, two
// sealed messages and exported value, and each opens what the other sealed with a fresh
// ephemeral key. BoringSSL has only HKDF-SHA256 as KDF, so the other KDFs rest on the vectors.
TEST(HpkeAgreement, BoringSslOnRandomInputs) {
  constexpr int kCases = 1000;
  // A new seed each run; the trace prints it with any failure, so the same cases can be generated
  // again.
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);

  // What one case must be compared with later: the peer runs once, after all the cases are made.
  struct Ours {
    Suite suite;
    Bytes sk_r, pk_r, enc, ct0, ct1, exported, other_pt;
    Bytes info, aad, pt;
  };
  std::vector<Ours> ours;
  std::string input;
  for (int i = 0; i < kCases; ++i) {
    Ours o;
    const uint16_t aeads[] = {kAeadAes128Gcm, kAeadAes256Gcm, kAeadChacha20Poly1305};
    // Takes the AEADs in turn: 334 cases for the first, 333 for each of the others.
    o.suite = {kKemX25519HkdfSha256, kKdfHkdfSha256, aeads[i % 3]};
    Bytes ikm_r(32), ikm_e(32);
    for (auto& x : ikm_r) x = uint8_t(rng());
    for (auto& x : ikm_e) x = uint8_t(rng());
    auto r = DeriveKeyPair(kKemX25519HkdfSha256, ikm_r);
    auto e = DeriveKeyPair(kKemX25519HkdfSha256, ikm_e);
    ASSERT_TRUE(r && e);
    o.sk_r = r->private_key;
    o.pk_r = r->public_key;
    o.info = RandomBytes(rng, 64);
    o.aad = RandomBytes(rng, 64);
    o.pt = RandomBytes(rng, 400);
    const Bytes exp_ctx = RandomBytes(rng, 32);
    // Up to 128 bytes, four SHA-256 blocks, so exports of one block and of several are both
    // covered.
    const size_t exp_len = std::uniform_int_distribution<size_t>(1, 128)(rng);

    // The ephemeral key is derived from ikm_e, and the peer gets the matching private key below,
    // so both can arrive at the same encapsulated key.
    auto s = SetupBaseS(o.suite, o.pk_r, o.info, ikm_e);
    ASSERT_TRUE(s);
    o.enc = s->enc;
    auto ct0 = s->context.Seal(o.aad, o.pt);
    // The same inputs again: only the sequence number, now 1, sets this message apart from ct0.
    auto ct1 = s->context.Seal(o.aad, o.pt);
    auto exported = s->context.Export(exp_ctx, exp_len);
    ASSERT_TRUE(ct0 && ct1 && exported);
    o.ct0 = *ct0;
    o.ct1 = *ct1;
    o.exported = *exported;
    // Sealed with a fresh ephemeral key; the peer is given only the result and has to open it.
    auto other = SealBase(o.suite, o.pk_r, o.info, o.aad, o.pt);
    ASSERT_TRUE(other);

    // One line a case, ten fields divided by spaces. The peer reads them by position, so a change
    // of order here must be made there too.
    input += std::to_string(o.suite.aead_id) + " " + Field(o.sk_r) + " " + Field(e->private_key) +
             " " + Field(o.info) + " " + Field(o.aad) + " " + Field(o.pt) + " " + Field(exp_ctx) +
             " " + std::to_string(exp_len) + " " + Field(other->enc) + " " +
             Field(other->ciphertext) + "\n";
    ours.push_back(std::move(o));
  }

  // The process id in the name keeps test runs at the same time out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("hpke_agreement_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "in") << input; }
  // The input stream was a temporary, flushed and closed at the end of its statement, so the peer
  // finds the whole file. The quotes allow for spaces in the paths.
  const std::string cmd = std::string("\"") + KIVO_BSSL_HPKE_PEER + "\" < \"" +
                          (dir / "in").string() + "\" > \"" + (dir / "out").string() + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream out(dir / "out");
  std::string line;
  int n = 0;
  int agreed = 0;
  while (std::getline(out, line)) {
    // Answers are matched to cases by position; this keeps an extra line from indexing past the
    // end of ours.
    ASSERT_LT(n, kCases);
    const Ours& o = ours[size_t(n)];
    SCOPED_TRACE(testing::Message() << "case " << n);
    std::istringstream fields(line);
    std::string pk_r, enc, ct0, ct1, exported, opened;
    ASSERT_TRUE(fields >> pk_r >> enc >> ct0 >> ct1 >> exported >> opened) << line;
    EXPECT_EQ(pk_r, Field(o.pk_r));
    EXPECT_EQ(enc, Field(o.enc));
    EXPECT_EQ(ct0, Field(o.ct0));
    EXPECT_EQ(ct1, Field(o.ct1));
    EXPECT_EQ(exported, Field(o.exported));
    EXPECT_EQ(opened, Field(o.pt)) << "BoringSSL failed to open our message";
    // And ours opens BoringSSL's.
    auto mine = OpenBase(o.suite, Unfield(enc), o.sk_r, o.info, o.aad, Unfield(ct0));
    ASSERT_TRUE(mine);
    EXPECT_EQ(*mine, o.pt);
    // HasFailure covers the whole test so far, so after the first mismatch no later case counts:
    // agreed is then the number of cases before it.
    if (!HasFailure()) ++agreed;
    ++n;
  }
  // Catches a peer that stopped early, which the loop alone would not notice.
  EXPECT_EQ(n, kCases);
  EXPECT_EQ(agreed, kCases);
  // Reached also when an EXPECT has failed; a failed ASSERT returns earlier and leaves the
  // directory in place.
  std::filesystem::remove_all(dir);
}

#else

// Has the same name as the real test, so a build without the peer reports a skip where the test
// would otherwise silently be absent.
TEST(HpkeAgreement, BoringSslOnRandomInputs) {
  GTEST_SKIP() << "BoringSSL's HPKE (Debian package android-libboringssl-dev) was not found at "
                  "configure time; the agreement test needs it";
}

#endif

}  // namespace
}  // namespace quarl::crypto::hpke
