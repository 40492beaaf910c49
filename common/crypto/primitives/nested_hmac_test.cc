#include "common/crypto/primitives/nested_hmac.h"

#include "common/crypto/primitives/test_hex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

namespace quarl::crypto {
namespace {

using test_hex::ToHex;
using Bytes = std::vector<uint8_t>;

Bytes Of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

Bytes OpenSslHmacSha256(const Bytes& key, const Bytes& msg) {
  Bytes out(32);
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(),
       &n);
  EXPECT_EQ(n, 32u);
  return out;
}

// RFC 2104 written out on whole messages, with OpenSSL's HMAC-SHA256 at the bottom: the shape is
// unlike the streaming code under test (no instances, no incremental updates).
Bytes Reference(const std::vector<Bytes>& keys, const Bytes& msg) {
  if (keys.size() == 1) return OpenSslHmacSha256(keys[0], msg);
  std::vector<Bytes> below(keys.begin(), keys.end() - 1);
  Bytes key = keys.back();
  if (key.size() > 64) key = Reference(below, key);
  key.resize(64, 0);
  Bytes ipad(64), opad(64);
  for (size_t i = 0; i < 64; ++i) {
    ipad[i] = key[i] ^ 0x36;
    opad[i] = key[i] ^ 0x5C;
  }
  return Reference(below, Concat(opad, Reference(below, Concat(ipad, msg))));
}

Bytes Filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

// The two forms the derivation is defined by, computed directly.
TEST(VMessKDF, EmptyPathAndOneLevelMatchDirectHmac) {
  const Bytes key = Filled(16, 1);
  const Bytes salt = Of("VMess AEAD KDF");

  EXPECT_EQ(ToHex(VMessKDF(key, {})), ToHex(OpenSslHmacSha256(salt, key)));

  // One path element p: HMAC keyed with p whose hash is HMAC-SHA256 keyed with the salt.
  const Bytes p = Of("AES Auth ID Encryption");
  Bytes padded = p;
  padded.resize(64, 0);
  Bytes ipad(64), opad(64);
  for (size_t i = 0; i < 64; ++i) {
    ipad[i] = padded[i] ^ 0x36;
    opad[i] = padded[i] ^ 0x5C;
  }
  Bytes inner = OpenSslHmacSha256(salt, Concat(ipad, key));
  Bytes want = OpenSslHmacSha256(salt, Concat(opad, inner));
  EXPECT_EQ(ToHex(VMessKDF(key, {AsBytes("AES Auth ID Encryption")})), ToHex(want));
}

// Deeper paths, element sizes on both sides of the HMAC block (a longer key is hashed by the
// level below, not by SHA-256), empty elements and long messages, against the reference.
TEST(VMessKDF, PathsAgainstReference) {
  struct Case {
    std::string name;
    std::vector<Bytes> path;
    Bytes key;
  } cases[] = {
      {"header length key",
       {Of("VMess Header AEAD Key_Length"), Filled(16, 7), Filled(8, 9)},
       Filled(16, 1)},
      {"response label", {Of("AEAD Resp Header Len IV")}, Filled(16, 2)},
      {"empty element", {Bytes{}}, Filled(16, 3)},
      {"element of exactly one block", {Filled(64, 4)}, Filled(16, 3)},
      {"element one past the block", {Of("x"), Filled(65, 5)}, Filled(16, 3)},
      {"long element at the first level", {Filled(200, 6), Of("y")}, Filled(16, 3)},
      {"message longer than a block", {Of("auth_len")}, Filled(300, 8)},
      {"empty message", {Of("a"), Of("b")}, Bytes{}},
      {"five levels", {Of("1"), Of("2"), Of("3"), Of("4"), Of("5")}, Filled(33, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::span<const uint8_t>> path(c.path.begin(), c.path.end());
    std::vector<Bytes> keys{Of("VMess AEAD KDF")};
    keys.insert(keys.end(), c.path.begin(), c.path.end());
    EXPECT_EQ(ToHex(VMessKDF(c.key, path)), ToHex(Reference(keys, c.key)));
  }
}

// The path is ordered: swapping two elements, or moving a byte from one to the next, must give a
// different key.
TEST(VMessKDF, PathOrderAndBoundariesMatter) {
  const Bytes key = Filled(16, 1);
  auto a = VMessKDF(key, {AsBytes("ab"), AsBytes("c")});
  EXPECT_NE(a, VMessKDF(key, {AsBytes("c"), AsBytes("ab")}));
  EXPECT_NE(a, VMessKDF(key, {AsBytes("a"), AsBytes("bc")}));
  EXPECT_NE(a, VMessKDF(key, {AsBytes("abc")}));
}

// The generic form with no keys is SHA-256 itself.
TEST(NestedHmacSha256, NoKeysIsSha256) {
  const Bytes msg = Of("abc");
  auto got = NestedHmacSha256({}, msg);
  EXPECT_EQ(ToHex(got), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quarl::crypto
