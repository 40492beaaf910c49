/*
 * Checks the AEADs and AES-CFB streams against published vectors, OpenSSL's EVP and a bit-by-bit
 * GHASH written here. One parameterised test walks the table of known answers, turning hex into
 * bytes, running a cipher and comparing the result as hex again. The later tests make their own
 * messages from fixed formulas or a seeded generator, so a failure comes back on the next run.
 * They push the same message through the whole, gathered, in-place and scattered forms, which must
 * agree byte for byte, and then damage it and expect ErrOpen(). Tests that need the wide GHASH ask
 * Ghash::Supported() first.
 */
#include "common/crypto/cipher.h"
#include "common/crypto/cpu.h"
#include "common/crypto/ghash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto/test_util.h"

namespace quarl::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

// Picks the branch a row takes: kAesCfb runs as a stream in both directions, while the other two
// go through MakeAead and the AEAD checks.
enum class Kind { kAesGcm, kChacha20Poly1305, kAesCfb };

// One row of the table, with every field but the name and kind in hex. The name becomes part of
// the test's name, so it must be unique and hold only letters, digits and underscores. A CFB row
// leaves aad empty, and its sealed text carries no tag.
struct KnownAnswer {
  std::string name;
  Kind kind;
  std::string key;
  std::string iv;  // the nonce of an AEAD
  std::string aad;
  std::string plaintext;
  std::string sealed;  // ciphertext followed by the tag
};

// These strings must stay above kKnownAnswers: globals of one source file are initialised in the
// order they are written, and the table copies them while it is being built.
const std::string kGcmPlain64 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// 120 hex digits are 60 bytes, so the last AES block holds only 12 and the vectors built on it
// cover a partial block.
const std::string kGcmPlain60 = kGcmPlain64.substr(0, 120);
const std::string kGcmAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
const std::string kGcmKey = "feffe9928665731c6d6a8f9467308308";
const std::string kGcmIv = "cafebabefacedbaddecaf888";

// AES-GCM: test cases 1-4 (AES-128) and 13-16 (AES-256) of the GCM submission (McGrew, Viega).
// ChaCha20-Poly1305: RFC 8439 section 2.8.2. AES-CFB128: SP 800-38A F.3.13 (encryption) and
// F.3.14 (decryption) share one row, run both ways. All cross-checked with Python's cryptography.
const std::vector<KnownAnswer> kKnownAnswers = {
    {"Gcm128Case1", Kind::kAesGcm, std::string(32, '0'), std::string(24, '0'), "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"Gcm128Case2", Kind::kAesGcm, std::string(32, '0'), std::string(24, '0'), "",
     std::string(32, '0'), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
    {"Gcm128Case3", Kind::kAesGcm, kGcmKey, kGcmIv, "", kGcmPlain64,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"Gcm128Case4", Kind::kAesGcm, kGcmKey, kGcmIv, kGcmAad, kGcmPlain60,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091"
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"Gcm256Case13", Kind::kAesGcm, std::string(64, '0'), std::string(24, '0'), "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"Gcm256Case14", Kind::kAesGcm, std::string(64, '0'), std::string(24, '0'), "",
     std::string(32, '0'), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"Gcm256Case15", Kind::kAesGcm, kGcmKey + kGcmKey, kGcmIv, "", kGcmPlain64,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"Gcm256Case16", Kind::kAesGcm, kGcmKey + kGcmKey, kGcmIv, kGcmAad, kGcmPlain60,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"Rfc8439Aead", Kind::kChacha20Poly1305,
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
     "50515253c0c1c2c3c4c5c6c7",
     ToHex("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
           "future, sunscreen would be it."),
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
     "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
     "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
     "3ff4def08e4b7a9de576d26586cec64b6116"
     "1ae10b594f09e26a7e902ecbd0600691"},
    {"Cfb128Aes128", Kind::kAesCfb, "2b7e151628aed2a6abf7158809cf4f3c",
     "000102030405060708090a0b0c0d0e0f", "",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
};

// Carries no state of its own; each table row becomes one run of the test body below, which reads
// it through GetParam().
class KnownAnswerTest : public ::testing::TestWithParam<KnownAnswer> {};

// Any kind other than kAesGcm gets ChaCha20-Poly1305, so CFB rows must be handled before this is
// called. A refused key is reported here and gives null, which the caller has to check before
// using the object.
std::shared_ptr<AEAD> MakeAead(const KnownAnswer& c) {
  auto key = Hex(c.key);
  auto aead = c.kind == Kind::kAesGcm ? NewAesGcm(key) : NewChacha20Poly1305(key);
  EXPECT_TRUE(aead) << aead.error().Message();
  return aead ? *aead : nullptr;
}

TEST_P(KnownAnswerTest, SealsAndOpens) {
  const KnownAnswer& c = GetParam();
  const auto iv = Hex(c.iv);
  const auto aad = Hex(c.aad);
  const auto plain = Hex(c.plaintext);
  const auto sealed = Hex(c.sealed);

  // CFB has no tag or additional data, so this branch does its own checks and returns before an
  // AEAD is made.
  if (c.kind == Kind::kAesCfb) {
    // Encryption and decryption, each fed in uneven slices: the key stream must carry on across
    // calls exactly as over one call.
    for (bool encrypt : {true, false}) {
      auto stream =
          encrypt ? NewAesEncryptionStream(Hex(c.key), iv) : NewAesDecryptionStream(Hex(c.key), iv);
      ASSERT_TRUE(stream) << stream.error().Message();
      // The buffer is transformed in place: source and destination are the same bytes, which
      // XORKeyStream allows.
      std::vector<std::byte> data = encrypt ? plain : sealed;
      std::span<std::byte> rest(data);
      // The slices end at bytes 1, 16, 33 and 36, so calls stop inside a 16-byte block as well as
      // on its edge, and the remaining 28 of the 64 bytes go in one last call. A CFB row therefore
      // needs at least 36 bytes, or first(slice) would run past the end.
      for (size_t slice : {1, 15, 17, 3}) {
        (*stream)->XORKeyStream(rest.first(slice), rest.first(slice));
        rest = rest.subspan(slice);
      }
      (*stream)->XORKeyStream(rest, rest);
      EXPECT_EQ(ToHex(data), encrypt ? c.sealed : c.plaintext) << (encrypt ? "encrypt" : "decrypt");
    }
    return;
  }

  auto aead = MakeAead(c);
  ASSERT_TRUE(aead);
  EXPECT_EQ(aead->NonceSize(), 12);
  EXPECT_EQ(aead->Overhead(), 16);

  // Into a separate destination.
  std::vector<std::byte> out(plain.size() + 16);
  auto s = aead->Seal(out, iv, plain, aad);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(ToHex(*s), c.sealed);

  // From fragments where they lie, split unevenly (one empty): the same message.
  {
    std::vector<std::byte> dst(plain.size() + 16);
    // A 60-byte plaintext is cut into 7, 0, 33 and 20 bytes. The min() keeps the cuts inside
    // shorter messages: 16 bytes give 7, 0, 9 and 0, and an empty one gives four empty fragments.
    const size_t a = std::min<size_t>(plain.size(), 7), b = std::min<size_t>(plain.size(), 40);
    const std::span<const std::byte> fragments[] = {
        std::span(plain).first(a), std::span(plain).subspan(a, 0),
        std::span(plain).subspan(a, b - a), std::span(plain).subspan(b)};
    auto p = aead->SealGathered(dst, iv, fragments, aad);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(ToHex(*p), c.sealed);

    // Opened from fragments too, one of them cutting the tag in two.
    const size_t t = sealed.size() - 5;
    const std::span<const std::byte> sealed_fragments[] = {std::span(sealed).first(a),
                                                           std::span(sealed).subspan(a, t - a),
                                                           std::span(sealed).subspan(t)};
    // Room for the plaintext alone. The joining OpenGathered of the base class would also need
    // space for the tag here, so this holds the ciphers to a form of their own.
    std::vector<std::byte> opened(plain.size());
    auto o = aead->OpenGathered(opened, iv, sealed_fragments, aad);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(ToHex(*o), c.plaintext);
    std::vector<std::byte> bad = sealed;
    // The flipped bit is in the tag's last byte, which lies in the second fragment, so the check
    // must cover the part of the tag that comes after the cut.
    bad.back() ^= std::byte{0x80};
    const std::span<const std::byte> bad_fragments[] = {std::span(bad).first(t),
                                                        std::span(bad).subspan(t)};
    EXPECT_EQ(aead->OpenGathered(opened, iv, bad_fragments, aad).error(), ErrOpen());
  }

  // Sealed where its fragments lie, and opened into scattered destinations, by the cipher's own
  // forms and by the base class's joining ones: the same message either way.
  for (bool own : {true, false}) {
    std::shared_ptr<AEAD> a = own ? aead : std::make_shared<testing::OnePieceAead>(aead);
    const char* form = own ? "own" : "joining";
    std::vector<std::byte> data = plain;
    const size_t a1 = std::min<size_t>(data.size(), 9), a2 = std::min<size_t>(data.size(), 30);
    const std::span<std::byte> pieces[] = {
        std::span(data).first(a1), std::span(data).subspan(a1, 0),
        std::span(data).subspan(a1, a2 - a1), std::span(data).subspan(a2)};
    std::vector<std::byte> tag(16);
    // SealInPlace gives an Error, which is true when something failed, so success is the false
    // case here, unlike the Result of the other calls.
    ASSERT_FALSE(a->SealInPlace(iv, pieces, aad, tag)) << form;
    data.insert(data.end(), tag.begin(), tag.end());
    EXPECT_EQ(ToHex(data), c.sealed) << form;

    // Destinations cut elsewhere than the sealed fragments, with room to spare at the end.
    std::vector<std::byte> out(plain.size() + 3);
    // With 60 bytes of plaintext, out has 63 and is cut into 5, 0, 28 and 30. With none it has 3,
    // all in the first destination. The three spare bytes are why the returned length, and not the
    // size of out, says where the plaintext ends.
    const size_t d1 = std::min<size_t>(out.size(), 5), d2 = std::min<size_t>(out.size(), 33);
    const std::span<std::byte> dsts[] = {std::span(out).first(d1), std::span(out).subspan(d1, 0),
                                         std::span(out).subspan(d1, d2 - d1),
                                         std::span(out).subspan(d2)};
    const size_t t = sealed.size() - 5;
    const std::span<const std::byte> sealed_fragments[] = {
        std::span(sealed).first(std::min<size_t>(t, 11)),
        std::span(sealed).subspan(std::min<size_t>(t, 11), t - std::min<size_t>(t, 11)),
        std::span(sealed).subspan(t)};
    // The fragments here end at byte 11 and five bytes before the end, while the destinations end
    // at 5 and 33, so input and output edges fall at different places and the cipher has to step
    // through both lists separately.
    auto n = a->OpenScattered(dsts, iv, sealed_fragments, aad);
    ASSERT_TRUE(n) << form << ": " << n.error().Message();
    EXPECT_EQ(*n, plain.size()) << form;
    EXPECT_EQ(ToHex(std::span(out).first(*n)), c.plaintext) << form;

    std::vector<std::byte> bad = sealed;
    // For a row without plaintext byte 0 is already the first byte of the tag; otherwise it is
    // ciphertext. Both must be refused.
    bad[0] ^= std::byte{0x01};
    const std::span<const std::byte> bad_fragments[] = {std::span(bad)};
    EXPECT_EQ(a->OpenScattered(dsts, iv, bad_fragments, aad).error(), ErrOpen()) << form;
    const std::span<std::byte> small[] = {std::span(out).first(plain.size() / 2)};
    // Half of an empty plaintext is still enough room for it, so the refusal can only be expected
    // when there is something to write.
    if (!plain.empty()) {
      EXPECT_FALSE(a->OpenScattered(small, iv, sealed_fragments, aad)) << form << ": no room";
    }
    std::vector<std::byte> short_tag(15);
    EXPECT_TRUE(a->SealInPlace(iv, pieces, aad, short_tag)) << form << ": no room for the tag";
  }

  // In place, sealed and opened on the same object (one context serves both directions).
  std::vector<std::byte> buf = plain;
  // The extra 16 bytes make room for the tag behind the plaintext. Seal then reads the first
  // plain.size() bytes and writes from the same start, the one kind of overlap the interface
  // allows.
  buf.resize(plain.size() + 16);
  s = aead->Seal(buf, iv, std::span(buf).first(plain.size()), aad);
  ASSERT_TRUE(s);
  EXPECT_EQ(ToHex(*s), c.sealed);
  // The destination is the whole sealed buffer, 16 bytes more than the plaintext needs, so the
  // result must be the shorter prefix and not all of buf.
  auto o = aead->Open(buf, iv, buf, aad);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(ToHex(*o), c.plaintext);

  // Any change to the message, its tag or its additional data fails authentication.
  for (size_t flip : {size_t(0), sealed.size() - 1}) {
    std::vector<std::byte> bad = sealed;
    bad[flip] ^= std::byte{0x01};
    EXPECT_EQ(aead->Open(bad, iv, bad, aad).error(), ErrOpen()) << "flipped byte " << flip;
  }
  std::vector<std::byte> other_aad = aad;
  // A zero byte is the hardest change to notice, because both AEADs pad the additional data with
  // zeros to 16 bytes. Going from 20 to 21 bytes leaves the padded blocks equal, and only the
  // length that is authenticated at the end tells the two apart.
  other_aad.push_back(std::byte{0});
  std::vector<std::byte> copy = sealed;
  EXPECT_EQ(aead->Open(copy, iv, copy, other_aad).error(), ErrOpen());
  // A message shorter than a tag cannot be authentic.
  EXPECT_EQ(aead->Open(copy, iv, std::span(copy).first(15), aad).error(), ErrOpen());
  // The context is still usable after a failure.
  copy = sealed;
  EXPECT_TRUE(aead->Open(copy, iv, copy, aad));
}

// The lambda names each run after its row, so a failure shows as, for example,
// Vectors/KnownAnswerTest.SealsAndOpens/Gcm128Case3 instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Vectors, KnownAnswerTest, ::testing::ValuesIn(kKnownAnswers),
                         [](const auto& info) { return info.param.name; });

TEST(CipherTest, RefusedKeysAndIvs) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  std::vector<std::byte> k15(15), k16(16), k31(31), iv16(16), iv12(12);
  // Reduces any Result to its Error, whatever type it holds, so AEADs and streams fit in one
  // table. A key that is wrongly accepted becomes an empty Error, which the ASSERT_TRUE in the
  // loop then catches.
  auto err = [](auto r) { return r ? Error() : r.error(); };
  // The factories all run while this array is built, before the first check. The GHASH row is not
  // guarded by Ghash::Supported(), so a bad key length has to be reported with this same text even
  // on a CPU that cannot run that backend.
  const Case cases[] = {
      {"gcm key 15", err(NewAesGcm(k15)), "crypto/aes: invalid key size 15"},
      {"gcm key 15 on openssl", err(NewAesGcmOn(AesGcmBackend::kOpenssl, k15)),
       "crypto/aes: invalid key size 15"},
      {"gcm key 31 on libgcrypt", err(NewAesGcmOn(AesGcmBackend::kGcrypt, k31)),
       "crypto/aes: invalid key size 31"},
      {"gcm key 15 on libgcrypt with GHASH", err(NewAesGcmOn(AesGcmBackend::kGcryptGhash, k15)),
       "crypto/aes: invalid key size 15"},
      {"chacha key 31", err(NewChacha20Poly1305(k31)), "chacha20poly1305: bad key length"},
      {"cfb key 15", err(NewAesEncryptionStream(k15, iv16)), "crypto/aes: invalid key size 15"},
      {"cfb iv 12", err(NewAesDecryptionStream(k16, iv12)), "IV length must equal block size: 12"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    // The texts are compared in full, so rewording an error message means changing this table too.
    EXPECT_EQ(c.err.Message(), c.want) << c.name;
  }
}

// OpenSSL's own ChaCha20-Poly1305 mode, as an independent reference.
std::vector<std::byte> OpenSslChachaPolySeal(std::span<const std::byte> key,
                                             std::span<const std::byte> nonce,
                                             std::span<const std::byte> plain,
                                             std::span<const std::byte> aad) {
  auto u = [](auto s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::vector<std::byte> out(plain.size() + 16);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // Key and nonce go in together. EVP's defaults for this cipher are already a 12-byte nonce and a
  // 16-byte tag, so no lengths are set.
  EXPECT_EQ(EVP_EncryptInit_ex2(c, EVP_chacha20_poly1305(), u(key), u(nonce), nullptr), 1);
  if (!aad.empty()) {
    // A null output pointer tells EVP that these bytes are additional data and not plaintext. They
    // must be given before any plaintext.
    EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &len, u(aad), int(aad.size())), 1);
  }
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(c, o, &len, u(plain), int(plain.size())), 1);
  }
  // Final writes no bytes for this cipher but completes the MAC, so it has to come before the tag
  // is fetched. That is also why pointing it at the start of the ciphertext does no harm.
  EXPECT_EQ(EVP_EncryptFinal_ex(c, o, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, o + plain.size()), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Around every block edge of the key stream (64 bytes) and of the MAC (16), with and without
// additional data, whole and in uneven slices: the same bytes as OpenSSL's own mode, and every
// message opens on one object that also seals.
TEST(CipherTest, ChachaPolyMatchesOpenSslsOwnMode) {
  std::vector<std::byte> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = std::byte(i * 7 + 1);
  auto aead = NewChacha20Poly1305(key);
  ASSERT_TRUE(aead) << aead.error().Message();
  // Gives each message its own nonce: 16 lengths times 4 sizes of additional data make 64
  // messages, so the 8-bit counter does not wrap.
  uint8_t counter = 0;
  for (size_t n : {0, 1, 2, 15, 16, 17, 63, 64, 65, 127, 128, 200, 1000, 8132, 16383, 16417}) {
    for (size_t ad_len : {0, 1, 16, 31}) {
      std::vector<std::byte> nonce(12, std::byte{0x42});
      nonce[0] = std::byte(++counter);
      std::vector<std::byte> plain(n), aad(ad_len);
      for (size_t i = 0; i < n; ++i) plain[i] = std::byte(i * 13 + n);
      for (size_t i = 0; i < ad_len; ++i) aad[i] = std::byte(i + 100);
      const auto want = OpenSslChachaPolySeal(key, nonce, plain, aad);
      const std::string where = "n=" + std::to_string(n) + " ad=" + std::to_string(ad_len);

      std::vector<std::byte> out(n + 16);
      auto sealed = (*aead)->Seal(out, nonce, plain, aad);
      ASSERT_TRUE(sealed) << where;
      EXPECT_EQ(ToHex(*sealed), ToHex(want)) << where;

      // The cuts at 3 and 70 fall inside the first and second 64-byte blocks of key stream, and
      // neither is on a 16-byte edge of the MAC. A 2-byte message gives pieces of 2, 0 and 0.
      const size_t a = std::min<size_t>(n, 3), b = std::min<size_t>(n, 70);
      std::vector<std::byte> data = plain;
      const std::span<std::byte> pieces[] = {
          std::span(data).first(a), std::span(data).subspan(a, b - a), std::span(data).subspan(b)};
      std::vector<std::byte> tag(16);
      ASSERT_FALSE((*aead)->SealInPlace(nonce, pieces, aad, tag)) << where;
      data.insert(data.end(), tag.begin(), tag.end());
      EXPECT_EQ(ToHex(data), ToHex(want)) << where << " in slices";

      std::vector<std::byte> opened(n);
      auto o = (*aead)->Open(opened, nonce, want, aad);
      ASSERT_TRUE(o) << where << ": " << o.error().Message();
      EXPECT_EQ(ToHex(*o), ToHex(plain)) << where;
      std::vector<std::byte> bad = want;
      // For n = 0 this is the first byte of the tag; for any longer message n / 2 is below n, so
      // it is ciphertext.
      bad[n / 2] ^= std::byte{0x10};
      EXPECT_EQ((*aead)->Open(opened, nonce, bad, aad).error(), ErrOpen()) << where;
    }
  }
}

// Messages gathered from fragments cut at every kind of place (inside a 64-byte block, on one,
// fragments shorter than a block, empty ones, a block put together from three of them) seal to the
// bytes of the one-piece form and open back from such fragments, for both AEADs.
TEST(CipherTest, GatheredFragmentsCutAnywhere) {
  // One way to cut a message, applied to every length below.
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // fragment lengths; the last fragment takes the rest
  };
  // The lengths are added up to find the cuts: {60, 2, 1} ends at byte 63, so the first 64-byte
  // block takes its last byte from the fragment that holds the rest. {70, 5, 0, 9, 33} ends at 70,
  // 75, 75, 84 and 117, all but the first two cuts' gap lying within or across one block edge at
  // 64 and 128.
  const Case cases[] = {
      {"one piece", {}},
      {"the tail of a read buffer, then the next", {82}},
      {"cut on a block", {64}},
      {"cut on two blocks", {128, 4096}},
      {"inside the first block", {1}},
      {"a block from three fragments", {60, 2, 1}},
      {"short middle fragments", {70, 5, 0, 9, 33}},
      {"many cuts", {3, 100, 61, 64, 65, 127, 1000}},
  };
  std::vector<std::byte> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = std::byte(i * 5 + 3);
  auto chacha = NewChacha20Poly1305(key);
  auto gcm = NewAesGcm(std::span(key).first(16));
  ASSERT_TRUE(chacha && gcm);
  std::vector<std::byte> nonce(12, std::byte{0x24});
  std::vector<std::byte> aad(13, std::byte{0x61});
  for (size_t n : {0, 100, 8051, 8111}) {
    std::vector<std::byte> plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = std::byte(i * 31 + 7);
    for (const Case& c : cases) {
      std::vector<std::span<const std::byte>> fragments;
      size_t at = 0;
      for (size_t len : c.cuts) {
        // Cuts beyond the message shrink to what is left: for n = 100 the cuts {128, 4096} give
        // 100 and 0, and the final fragment is empty too. Since at never passes n, the subtraction
        // cannot wrap.
        const size_t take = std::min(len, n - at);
        fragments.push_back(std::span(plain).subspan(at, take));
        at += take;
      }
      fragments.push_back(std::span(plain).subspan(at));
      // Pointers to the two shared_ptrs inside the Results, so comparing with &*chacha tells which
      // cipher is running.
      for (auto* aead : {&*chacha, &*gcm}) {
        const std::string where = std::string(c.name) + " n=" + std::to_string(n) +
                                  (aead == &*chacha ? " chacha" : " gcm");
        std::vector<std::byte> want(n + 16), got(n + 16);
        auto one = (*aead)->Seal(want, nonce, plain, aad);
        ASSERT_TRUE(one) << where;
        // Only ChaCha20-Poly1305 is held to OpenSSL here; for AES-GCM the one-piece form is the
        // reference, and other tests compare that form with published vectors.
        if (aead == &*chacha) {
          EXPECT_EQ(ToHex(*one), ToHex(OpenSslChachaPolySeal(key, nonce, plain, aad))) << where;
        }
        auto gathered = (*aead)->SealGathered(got, nonce, fragments, aad);
        ASSERT_TRUE(gathered) << where << ": " << gathered.error().Message();
        EXPECT_EQ(ToHex(*gathered), ToHex(*one)) << where;

        // The sealed message cut the same way, the tag its own fragment.
        std::vector<std::span<const std::byte>> sealed;
        size_t from = 0;
        for (auto f : fragments) {
          // The fragments are views into want, with the plaintext's own lengths. Those add up to
          // n, so the tag is exactly what remains behind them.
          sealed.push_back(std::span(want).subspan(from, f.size()));
          from += f.size();
        }
        sealed.push_back(std::span(want).subspan(n));
        std::vector<std::byte> opened(n);
        auto o = (*aead)->OpenGathered(opened, nonce, sealed, aad);
        ASSERT_TRUE(o) << where << ": " << o.error().Message();
        EXPECT_EQ(ToHex(*o), ToHex(plain)) << where;
        // An empty message has no ciphertext byte at n - 1 to damage.
        if (n > 0) {
          std::vector<std::byte> bad = want;
          bad[n - 1] ^= std::byte{0x01};
          std::vector<std::span<const std::byte>> bad_sealed;
          from = 0;
          // Walks sealed, not fragments, because sealed already ends with the tag's piece; the
          // damaged copy is thus covered in full, n + 16 bytes.
          for (auto f : sealed) {
            bad_sealed.push_back(std::span(bad).subspan(from, f.size()));
            from += f.size();
          }
          EXPECT_EQ((*aead)->OpenGathered(opened, nonce, bad_sealed, aad).error(), ErrOpen())
              << where;
        }
      }
    }
  }
}

TEST(CipherTest, AeadRefusesWrongNonceAndShortDestination) {
  auto aead = NewAesGcm(std::vector<std::byte>(16));
  ASSERT_TRUE(aead);
  // The destination of 21 bytes fits 5 bytes of plaintext and the 16-byte tag exactly, while 6
  // bytes would need 22. The last two checks sit on either side of that limit.
  std::vector<std::byte> nonce8(8), nonce12(12), dst(21), plain5(5), plain6(6);
  EXPECT_FALSE((*aead)->Seal(dst, nonce8, plain5, {}));
  EXPECT_FALSE((*aead)->Open(dst, nonce8, dst, {}));
  EXPECT_TRUE((*aead)->Seal(dst, nonce12, plain5, {}));
  EXPECT_FALSE((*aead)->Seal(dst, nonce12, plain6, {}));
}

// ---- AES-GCM on each library ----

struct GcmVector {
  std::string name;
  std::string key, nonce, aad, plaintext, sealed;  // hex; sealed is the ciphertext and the tag
};

// The AES-GCM rows of kKnownAnswers, and the TLS 1.3 records of RFC 8448 section 3 (testdata).
std::vector<GcmVector> PublishedGcmVectors() {
  std::vector<GcmVector> all;
  for (const KnownAnswer& c : kKnownAnswers) {
    if (c.kind == Kind::kAesGcm) all.push_back({c.name, c.key, c.iv, c.aad, c.plaintext, c.sealed});
  }
  // The path is relative, so the test must run in the directory that holds testdata. Without the
  // file the loop reads nothing, and the caller's count of vectors fails as well.
  std::ifstream in("testdata/aes_gcm/rfc8448_records.txt");
  EXPECT_TRUE(in) << "testdata missing";
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    GcmVector v;
    std::string lines;
    // The columns are separated by white space, so none of the seven may be left empty or the
    // later ones would move up. The second is read only to step over it, and checking the last one
    // for being empty catches a row that is too short.
    ls >> v.name >> lines >> v.key >> v.nonce >> v.aad >> v.plaintext >> v.sealed;
    EXPECT_FALSE(v.sealed.empty()) << line;
    v.name = "Rfc8448_" + v.name;
    all.push_back(std::move(v));
  }
  return all;
}

// The backends this CPU runs: the GHASH of our own needs AVX2 and VPCLMULQDQ.
std::vector<AesGcmBackend> GcmBackends() {
  std::vector<AesGcmBackend> all = {AesGcmBackend::kOpenssl, AesGcmBackend::kGcrypt};
  if (Ghash::Supported()) all.push_back(AesGcmBackend::kGcryptGhash);
  return all;
}

// Used only in failure messages. The switch has no default, so a compiler that warns about
// unhandled enumerators will point here when a backend is added.
const char* BackendName(AesGcmBackend b) {
  switch (b) {
    case AesGcmBackend::kOpenssl:
      return "openssl";
    case AesGcmBackend::kGcrypt:
      return "libgcrypt";
    case AesGcmBackend::kGcryptGhash:
      return "libgcrypt with GHASH";
  }
  return "?";
}

// Makes the cipher on one chosen backend; a refusal is reported under the backend's name and gives
// null, so callers assert on the result before they use it.
std::shared_ptr<AEAD> GcmOn(AesGcmBackend b, std::span<const std::byte> key) {
  auto aead = NewAesGcmOn(b, key);
  EXPECT_TRUE(aead) << BackendName(b) << ": " << aead.error().Message();
  return aead ? *aead : nullptr;
}

// Every published vector on each library, whole and in pieces: the same sealed bytes, opened
// back, and any damage to the tag, the ciphertext or the additional data refused.
TEST(AesGcmBackendsTest, PublishedVectorsOnEachLibrary) {
  const auto vectors = PublishedGcmVectors();
  // Eight AES-GCM rows of the table and six records from the file. Adding a vector to either means
  // raising this number, which is there to notice rows that silently went missing.
  ASSERT_EQ(vectors.size(), 14u);
  for (AesGcmBackend backend : GcmBackends()) {
    for (const GcmVector& v : vectors) {
      SCOPED_TRACE(std::string(BackendName(backend)) + " " + v.name);
      auto aead = GcmOn(backend, Hex(v.key));
      ASSERT_TRUE(aead);
      const auto nonce = Hex(v.nonce), aad = Hex(v.aad), plain = Hex(v.plaintext),
                 sealed = Hex(v.sealed);

      std::vector<std::byte> out(plain.size() + 16);
      auto s = aead->Seal(out, nonce, plain, aad);
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(ToHex(*s), v.sealed);

      // Sealed where it lies in uneven pieces, and opened from pieces with the tag cut in two.
      std::vector<std::byte> data = plain;
      // Byte 17 is one past an AES block and 100 is four bytes into the seventh, so a piece's end
      // leaves key stream and GHASH in the middle of a block.
      const size_t a = std::min<size_t>(data.size(), 17), b = std::min<size_t>(data.size(), 100);
      const std::span<std::byte> pieces[] = {
          std::span(data).first(a), std::span(data).subspan(a, b - a), std::span(data).subspan(b)};
      std::vector<std::byte> tag(16);
      ASSERT_FALSE(aead->SealInPlace(nonce, pieces, aad, tag));
      data.insert(data.end(), tag.begin(), tag.end());
      EXPECT_EQ(ToHex(data), v.sealed);
      // Leaves 9 bytes of the tag with the ciphertext and 7 in a fragment of their own.
      const size_t t = sealed.size() - 7;
      const std::span<const std::byte> fragments[] = {std::span(sealed).first(a),
                                                      std::span(sealed).subspan(a, t - a),
                                                      std::span(sealed).subspan(t)};
      std::vector<std::byte> opened(plain.size());
      auto o = aead->OpenGathered(opened, nonce, fragments, aad);
      ASSERT_TRUE(o) << o.error().Message();
      EXPECT_EQ(ToHex(*o), v.plaintext);

      struct Damage {
        const char* what;
        size_t at;  // the byte of the sealed message flipped
      };
      // The ciphertext is as long as the plaintext, so plain.size() is the index of the tag's
      // first byte. Both ends are tried so that a comparison of only part of the tag would show.
      std::vector<Damage> damages = {{"tag, last byte", sealed.size() - 1},
                                     {"tag, first byte", plain.size()}};
      if (!plain.empty()) damages.push_back({"ciphertext", plain.size() / 2});
      for (const Damage& d : damages) {
        std::vector<std::byte> bad = sealed;
        bad[d.at] ^= std::byte{0x04};
        EXPECT_EQ(aead->Open(opened, nonce, bad, aad).error(), ErrOpen()) << d.what;
      }
      std::vector<std::byte> other_aad = aad;
      other_aad.push_back(std::byte{0x17});
      EXPECT_EQ(aead->Open(opened, nonce, sealed, other_aad).error(), ErrOpen()) << "aad";
      // Still good after the failures, in place.
      std::vector<std::byte> copy = sealed;
      auto again = aead->Open(copy, nonce, copy, aad);
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(ToHex(*again), v.plaintext);
    }
  }
}

// Around the edges of AES's block and of the libraries' wide strides, for every key size: each
// library seals the same bytes as OpenSSL (whole, or gathered from pieces), opens what the other
// sealed (into scattered destinations too), and refuses it with a damaged tag.
TEST(AesGcmBackendsTest, EachOpensWhatTheOtherSeals) {
  // Each key seals 60 messages per backend, 20 lengths times 3 sizes of additional data. The
  // counter may wrap over the whole test, but 60 values in a row are always distinct, so no nonce
  // repeats for different messages on one keyed object.
  uint8_t counter = 0;
  for (AesGcmBackend other : GcmBackends()) {
    // OpenSSL is the fixed partner of every pair, so pairing it with itself would prove nothing.
    if (other == AesGcmBackend::kOpenssl) continue;
    for (size_t key_len : {16, 24, 32}) {
      SCOPED_TRACE(BackendName(other));
      std::vector<std::byte> key(key_len);
      for (size_t i = 0; i < key_len; ++i) key[i] = std::byte(i * 11 + key_len);
      auto openssl = GcmOn(AesGcmBackend::kOpenssl, key);
      auto gcrypt = GcmOn(other, key);
      ASSERT_TRUE(openssl && gcrypt);
      for (size_t n : {0,   1,   2,   15,  16,   17,   63,   64,    65,    127,
                       128, 255, 256, 257, 1024, 4095, 8114, 16383, 16385, 16401}) {
        for (size_t ad_len : {0, 5, 13}) {
          std::vector<std::byte> nonce(12, std::byte{0x5a});
          nonce[11] = std::byte(++counter);
          std::vector<std::byte> plain(n), aad(ad_len);
          for (size_t i = 0; i < n; ++i) plain[i] = std::byte(i * 29 + n);
          for (size_t i = 0; i < ad_len; ++i) aad[i] = std::byte(0x17 + i);
          const std::string where = "key=" + std::to_string(key_len) + " n=" + std::to_string(n) +
                                    " ad=" + std::to_string(ad_len);
          // Both directions run on the same two objects, so each of them seals and opens in turn
          // under one key.
          for (bool openssl_seals : {true, false}) {
            AEAD& sealer = openssl_seals ? *openssl : *gcrypt;
            AEAD& opener = openssl_seals ? *gcrypt : *openssl;
            const std::string dir =
                where + (openssl_seals ? " openssl->libgcrypt" : " libgcrypt->openssl");

            std::vector<std::byte> sealed(n + 16);
            ASSERT_TRUE(sealer.Seal(sealed, nonce, plain, aad)) << dir;
            // The opener's own seal, gathered from pieces cut off AES's block: the same bytes.
            const size_t a = std::min<size_t>(n, 5), b = std::min<size_t>(n, 200);
            // With n of 200 or more, the pieces are 5, 195 and the rest. The result must match
            // what the other library sealed from one piece.
            const std::span<const std::byte> pieces[] = {std::span(plain).first(a),
                                                         std::span(plain).subspan(a, b - a),
                                                         std::span(plain).subspan(b)};
            std::vector<std::byte> own(n + 16);
            auto gathered = opener.SealGathered(own, nonce, pieces, aad);
            ASSERT_TRUE(gathered) << dir;
            EXPECT_EQ(ToHex(own), ToHex(sealed)) << dir;

            std::vector<std::byte> opened(n);
            auto o = opener.Open(opened, nonce, sealed, aad);
            ASSERT_TRUE(o) << dir << ": " << o.error().Message();
            EXPECT_EQ(ToHex(*o), ToHex(plain)) << dir;
            std::vector<std::byte> out(n + 9);
            // 33 is one byte into the third AES block, so for longer messages the output changes
            // buffer in mid-block. For n = 0, out has 9 bytes, all in the first destination.
            const size_t d = std::min<size_t>(out.size(), 33);
            const std::span<std::byte> dsts[] = {std::span(out).first(d),
                                                 std::span(out).subspan(d)};
            const std::span<const std::byte> whole[] = {sealed};
            auto scattered = opener.OpenScattered(dsts, nonce, whole, aad);
            ASSERT_TRUE(scattered) << dir;
            EXPECT_EQ(ToHex(std::span(out).first(*scattered)), ToHex(plain)) << dir;

            std::vector<std::byte> bad = sealed;
            // The damaged byte is always in the tag, but which one depends on n: for n = 16 it is
            // index 31, the tag's last byte, and for n = 17 index 31 again, now its byte 14.
            bad[n + 15 - (n % 16)] ^= std::byte{0x80};
            EXPECT_EQ(opener.Open(opened, nonce, bad, aad).error(), ErrOpen()) << dir << " bad tag";
            EXPECT_EQ(sealer.Open(opened, nonce, bad, aad).error(), ErrOpen()) << dir << " bad tag";
            // One byte short, the last 16 bytes are no longer the tag: they are the final
            // ciphertext byte and the first 15 of the tag. For n = 0 the message is shorter than a
            // tag.
            EXPECT_EQ(opener.Open(opened, nonce, std::span(sealed).first(n + 15), aad).error(),
                      ErrOpen())
                << dir << " cut short";
          }
        }
      }
    }
  }
}

// The library NewAesGcm takes is one of the two, fixed for the process, and seals as both do.
TEST(AesGcmBackendsTest, PreferredLibraryIsStable) {
  const AesGcmBackend preferred = PreferredAesGcmBackend();
  EXPECT_EQ(PreferredAesGcmBackend(), preferred);
#if !defined(__x86_64__)
  EXPECT_EQ(preferred, AesGcmBackend::kOpenssl) << "only x86_64 CPUs were measured faster";
#else
  // Missing any one of the three CPU features must leave the choice at OpenSSL. Having them all
  // demands nothing, since OpenSSL may still be the preferred one.
  if (!__builtin_cpu_supports("avx2") || !CpuHasVaes() || !__builtin_cpu_supports("vpclmulqdq")) {
    EXPECT_EQ(preferred, AesGcmBackend::kOpenssl);
  }
  if (preferred != AesGcmBackend::kOpenssl) {
    // Once libgcrypt is chosen, the GHASH variant must be taken exactly when the CPU supports it,
    // and plain libgcrypt otherwise.
    EXPECT_EQ(preferred == AesGcmBackend::kGcryptGhash, Ghash::Supported());
  }
#endif
  std::vector<std::byte> key(16, std::byte{9}), nonce(12), plain(100, std::byte{1});
  auto chosen = NewAesGcm(key);
  ASSERT_TRUE(chosen);
  std::vector<std::byte> a(116), b(116);
  ASSERT_TRUE((*chosen)->Seal(a, nonce, plain, {}));
  ASSERT_TRUE(GcmOn(AesGcmBackend::kOpenssl, key)->Seal(b, nonce, plain, {}));
  EXPECT_EQ(ToHex(a), ToHex(b));
}

// GCM's multiply bit by bit, as its definition gives it: the reference the wide GHASH is held to.
std::array<uint8_t, 16> ReferenceMultiply(const std::array<uint8_t, 16>& x,
                                          const std::array<uint8_t, 16>& y) {
  // z gathers the product while v holds y multiplied by one more power at each step. With x[0] =
  // 0x80 and the rest zero, only the first step adds v, so the result is y itself.
  std::array<uint8_t, 16> z{}, v = y;
  for (int i = 0; i < 128; ++i) {
    // GCM counts bits from the top of byte 0, so i = 0 tests 0x80 of x[0] and i = 127 tests the
    // lowest bit of x[15].
    if (x[size_t(i / 8)] >> (7 - i % 8) & 1) {
      for (size_t j = 0; j < 16; ++j) z[j] ^= v[j];
    }
    // Kept before the shift, which drops this bit; it decides whether the product has to be
    // reduced.
    const bool low = v[15] & 1;
    // Runs from the last byte down so that v[j - 1] still has its old value when its lowest bit
    // moves into v[j]. Byte 0 has no neighbour to draw from and is shifted last.
    for (size_t j = 15; j > 0; --j) v[j] = uint8_t(v[j] >> 1 | v[j - 1] << 7);
    v[0] >>= 1;
    // Folds the dropped bit back in: GCM's polynomial has the terms 1, x, x^2 and x^7 below x^128,
    // which in this bit order are the bits 11100001 of the first byte.
    if (low) v[0] ^= 0xe1;
  }
  return z;
}

std::array<uint8_t, 16> ReferenceGhash(const std::array<uint8_t, 16>& h,
                                       const std::vector<uint8_t>& ad,
                                       const std::vector<uint8_t>& text) {
  std::array<uint8_t, 16> y{};
  // XORs each block into y and multiplies by the key. A short last block leaves the remaining
  // bytes of y as they are, which equals padding with zeros, and empty input absorbs no block at
  // all.
  auto absorb = [&](const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at < bytes.size(); at += 16) {
      for (size_t j = 0; j < 16 && at + j < bytes.size(); ++j) y[j] ^= bytes[at + j];
      y = ReferenceMultiply(y, h);
    }
  };
  absorb(ad);
  absorb(text);
  std::vector<uint8_t> lengths(16);
  for (int i = 0; i < 8; ++i) {
    // Both lengths are stored in bits, most significant byte first: additional data in bytes 0 to
    // 7, text in 8 to 15. A text of 1000 bytes is 8000 bits, or 0x1f40, so byte 14 becomes 0x1f
    // and byte 15 becomes 0x40.
    lengths[size_t(7 - i)] = uint8_t((uint64_t(ad.size()) * 8) >> (8 * i));
    lengths[size_t(15 - i)] = uint8_t((uint64_t(text.size()) * 8) >> (8 * i));
  }
  absorb(lengths);
  return y;
}

// The wide GHASH against the bit-by-bit one: keys with the top and the bottom bit set (the carry
// of the key's shift), lengths around its rounds of eight blocks, the text fed in uneven updates
// (a block cut between them), and one object reused for every message.
TEST(GhashTest, MatchesTheDefinition) {
  if (!Ghash::Supported()) GTEST_SKIP() << "no AVX2 and VPCLMULQDQ";
  std::array<uint8_t, 16> keys[3] = {};
  for (size_t i = 0; i < 16; ++i) {
    // The first key has the top bit set in every byte and the second has it clear in every byte;
    // the third is zero but for the very last bit, so its first shift already needs the reduction.
    keys[0][i] = uint8_t(0x80 | (i * 37 + 5));
    keys[1][i] = uint8_t((i * 91 + 3) & 0x7f);
    keys[2][i] = i == 15 ? 1 : 0;
  }
  uint32_t seed = 7;
  // A linear congruential generator with a fixed seed, the same sequence on every run. The low
  // eight bits are dropped because they repeat after short periods in such a generator.
  auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return seed >> 8;
  };
  for (const auto& key : keys) {
    Ghash g(std::span<const std::byte, 16>(reinterpret_cast<const std::byte*>(key.data()), 16));
    for (size_t n : {0, 1, 15, 16, 17, 112, 127, 128, 129, 143, 255, 256, 257, 1000, 16401}) {
      for (size_t ad_len : {0, 5, 13, 16, 200}) {
        std::vector<uint8_t> ad(ad_len), text(n);
        for (auto& b : ad) b = uint8_t(next());
        for (auto& b : text) b = uint8_t(next());
        // Starts a new message under the same key. Without it the state of the previous message
        // would carry over into this one.
        g.Reset();
        g.Update({reinterpret_cast<const std::byte*>(ad.data()), ad.size()});
        // Closes the last block of the additional data, so that the text starts on a new block as
        // in the reference, where the two are absorbed separately.
        g.Pad();
        for (size_t at = 0; at < n;) {
          // A piece can be 0 to 299 bytes long. A zero gives an empty update and the loop simply
          // draws again; min() stops the last piece at the end of the text.
          const size_t piece = std::min<size_t>(n - at, next() % 300);
          g.Update({reinterpret_cast<const std::byte*>(text.data() + at), piece});
          at += piece;
        }
        std::array<std::byte, 16> got;
        // The text is not padded first, so Final itself must close a partial last block. It takes
        // both lengths in bytes, as the reference does.
        g.Final(ad_len, n, got.data());
        const auto want = ReferenceGhash(key, ad, text);
        EXPECT_EQ(ToHex(got), ToHex(std::span(reinterpret_cast<const std::byte*>(want.data()), 16)))
            << "n=" << n << " ad=" << ad_len;
      }
    }
  }
}

// Empty updates (an empty span's pointer may be null) and pads on a block's edge or with nothing
// held change nothing; run under the sanitizers, they also touch no null pointer.
TEST(GhashTest, EmptyUpdatesAndPadsChangeNothing) {
  if (!Ghash::Supported()) GTEST_SKIP() << "no AVX2 and VPCLMULQDQ";
  std::array<uint8_t, 16> key;
  for (size_t i = 0; i < 16; ++i) key[i] = uint8_t(i * 29 + 1);
  // The sizes are chosen for the calls below: 16 bytes fill one block exactly, and 21 leave 5
  // bytes over.
  std::vector<uint8_t> ad(16, 0x5a), text(21, 0xa5);
  auto bytes = [](const std::vector<uint8_t>& v, size_t from, size_t n) {
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(v.data()) + from, n);
  };
  Ghash g(std::span<const std::byte, 16>(reinterpret_cast<const std::byte*>(key.data()), 16));
  // Comes straight after construction, without Reset(), so a new object must already be ready for
  // a message.
  g.Update(std::span<const std::byte>());
  g.Pad();
  g.Update(bytes(ad, 0, 16));
  g.Update(std::span<const std::byte>());
  // The additional data has just filled its block, so this pad has nothing to add. An extra block
  // of zeros here would change the result.
  g.Pad();
  g.Update(bytes(text, 0, 5));
  g.Update(std::span<const std::byte>());
  // Five bytes are waiting from before the empty update. Eleven of these 16 complete that block
  // and the other five are held, for the first of the two pads to close; the second finds nothing
  // left.
  g.Update(bytes(text, 5, 16));
  g.Pad();
  g.Pad();
  std::array<std::byte, 16> got;
  g.Final(ad.size(), text.size(), got.data());
  const auto want = ReferenceGhash(key, ad, text);
  EXPECT_EQ(ToHex(got), ToHex(std::span(reinterpret_cast<const std::byte*>(want.data()), 16)));
}

// Records sealed where they lie in pieces cut at random bytes, as pooled buffers cut them, then
// opened from other random pieces into scattered destinations, one object per direction for many
// messages: the same bytes as OpenSSL seals whole, and the plaintext back.
TEST(AesGcmBackendsTest, RandomPiecesMatchOpenssl) {
  std::vector<std::byte> key(16);
  for (size_t i = 0; i < key.size(); ++i) key[i] = std::byte(i * 7 + 1);
  auto openssl = GcmOn(AesGcmBackend::kOpenssl, key);
  ASSERT_TRUE(openssl);
  // The generator is shared by all backends and not reset between them, so each one gets different
  // messages. Leaving out a backend or adding a draw changes everything after it.
  uint32_t seed = 11;
  auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return seed >> 8;
  };
  // Splits n bytes into random sizes from 1 to 9000 that add up to n. No size is zero, so the loop
  // always moves on; n = 0 gives an empty list, and the ciphers are then called without any piece.
  auto cut = [&](size_t n) {
    std::vector<size_t> sizes;
    for (size_t at = 0; at < n;) {
      const size_t piece = std::min<size_t>(n - at, 1 + next() % 9000);
      sizes.push_back(piece);
      at += piece;
    }
    return sizes;
  };
  for (AesGcmBackend backend : GcmBackends()) {
    SCOPED_TRACE(BackendName(backend));
    auto sealer = GcmOn(backend, key);
    auto opener = GcmOn(backend, key);
    ASSERT_TRUE(sealer && opener);
    for (int m = 0; m < 60; ++m) {
      // The first three messages have 0, 1 and 2 bytes, which random lengths below 40000 would
      // seldom hit.
      const size_t n = m < 3 ? size_t(m) : next() % 40000;
      std::vector<std::byte> nonce(12), aad(5), plain(n);
      for (auto& b : nonce) b = std::byte(next());
      for (auto& b : aad) b = std::byte(next());
      for (auto& b : plain) b = std::byte(next());
      std::vector<std::byte> want(n + 16);
      ASSERT_TRUE(openssl->Seal(want, nonce, plain, aad));

      std::vector<std::byte> data = plain;
      std::vector<std::span<std::byte>> pieces;
      size_t at = 0;
      for (size_t piece : cut(n)) {
        pieces.push_back(std::span(data).subspan(at, piece));
        at += piece;
      }
      std::vector<std::byte> tag(16);
      ASSERT_FALSE(sealer->SealInPlace(nonce, pieces, aad, tag)) << "n=" << n;
      data.insert(data.end(), tag.begin(), tag.end());
      ASSERT_EQ(ToHex(data), ToHex(want)) << "n=" << n;

      std::vector<std::span<const std::byte>> fragments;
      at = 0;
      // Cut over the ciphertext and tag together, so a fragment may hold the end of one and the
      // start of the other, or the tag may be split.
      for (size_t piece : cut(n + 16)) {
        fragments.push_back(std::span<const std::byte>(want).subspan(at, piece));
        at += piece;
      }
      std::vector<std::byte> out(n);
      std::vector<std::span<std::byte>> dsts;
      at = 0;
      // A fresh cut, independent of the fragments above, so input and output edges rarely meet.
      // The destinations add up to exactly n, with no spare room for the tag.
      for (size_t piece : cut(n)) {
        dsts.push_back(std::span(out).subspan(at, piece));
        at += piece;
      }
      auto opened = opener->OpenScattered(dsts, nonce, fragments, aad);
      ASSERT_TRUE(opened) << "n=" << n;
      EXPECT_EQ(*opened, n);
      EXPECT_EQ(ToHex(out), ToHex(plain)) << "n=" << n;
    }
  }
}

}  // namespace
}  // namespace quarl::crypto
