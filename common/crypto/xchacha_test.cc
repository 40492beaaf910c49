/*
 * Checks HChacha20 and the AEAD from NewXChacha20Poly1305 against known answers: vectors written
 * out in hex, then a table of 315 cases read from testdata. Hex turns text into bytes, the cipher
 * seals or opens into a buffer that the test allocated, and ToHex turns the returned span back
 * into text for the comparison. The table's path is relative, so the test has to run from the
 * directory that holds testdata.
 */
#include "common/crypto/xchacha.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto/test_util.h"

namespace quarl::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

// Hex gives std::byte while HChacha20 takes spans of uint8_t, so the bytes are copied over one by
// one.
std::vector<uint8_t> U8(const std::vector<std::byte>& b) {
  std::vector<uint8_t> out(b.size());
  for (size_t i = 0; i < b.size(); ++i) out[i] = uint8_t(b[i]);
  return out;
}

// draft-irtf-cfrg-xchacha-03 section 2.2.1 (/work/shared/vectors/chacha/, line 242).
TEST(HChacha20, DraftVector) {
  auto key = U8(Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  auto nonce = U8(Hex("000000090000004a0000000031415927"));
  // A span of fixed extent needs a count equal to that extent; the 64 and 32 hex digits above give
  // exactly 32 and 16 bytes.
  auto subkey = HChacha20(std::span<const uint8_t, 32>(key.data(), 32),
                          std::span<const uint8_t, 16>(nonce.data(), 16));
  std::vector<std::byte> got(32);
  std::memcpy(got.data(), subkey.data(), 32);
  EXPECT_EQ(ToHex(got), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// draft-irtf-cfrg-xchacha-03 appendix A.3.1 (/work/shared/vectors/chacha/, line 796).
TEST(XChacha20Poly1305, DraftAeadVector) {
  const std::string plain =
      "4c616469657320616e642047656e746c656d656e206f662074686520636c6173"
      "73206f66202739393a204966204920636f756c64206f6666657220796f75206f"
      "6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73"
      "637265656e20776f756c642062652069742e";
  const std::string sealed =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  auto aead =
      NewXChacha20Poly1305(Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
  ASSERT_TRUE(aead);
  auto nonce = Hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto aad = Hex("50515253c0c1c2c3c4c5c6c7");
  auto pt = Hex(plain);
  // Seal adds a 16-byte tag, so the 114 bytes of plaintext need 130 bytes of room.
  std::vector<std::byte> out(pt.size() + 16);
  auto s = (*aead)->Seal(out, nonce, pt, aad);
  ASSERT_TRUE(s);
  EXPECT_EQ(ToHex(*s), sealed);
  std::vector<std::byte> back(pt.size());
  auto o = (*aead)->Open(back, nonce, Hex(sealed), aad);
  ASSERT_TRUE(o);
  EXPECT_EQ(ToHex(*o), plain);
}

TEST(XChacha20Poly1305, RefusesBadKeyAndNonce) {
  EXPECT_FALSE(NewXChacha20Poly1305(std::vector<std::byte>(16)));
  auto aead = NewXChacha20Poly1305(std::vector<std::byte>(32));
  ASSERT_TRUE(aead);
  // An empty message seals to the 16-byte tag alone, so 32 bytes are room enough and the refusal
  // must come from the 12-byte nonce.
  std::vector<std::byte> out(32);
  std::vector<std::byte> nonce(12);
  EXPECT_FALSE((*aead)->Seal(out, nonce, {}, {}));
}

// Every test of Wycheproof's xchacha20_poly1305_test.json (copied as a table into testdata).
// Groups with a nonce other than 24 bytes must be refused; the rest seal to `ct`||`tag` when
// valid, and fail to open when invalid.
TEST(XChacha20Poly1305, Wycheproof) {
  std::ifstream in("testdata/xchacha/wycheproof_xchacha20_poly1305.txt");
  ASSERT_TRUE(in) << "testdata missing";
  std::string line;
  int valid = 0, invalid = 0;
  // Columns are split at white space, so an empty value is written as a dash to keep the later
  // columns in place.
  auto field = [](const std::string& s) { return s == "-" ? std::string() : s; };
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string id, result, key, iv, aad, msg, ct, tag;
    ls >> id >> result >> key >> iv >> aad >> msg >> ct >> tag;
    SCOPED_TRACE("tcId " + id);
    auto aead = NewXChacha20Poly1305(Hex(field(key)));
    ASSERT_TRUE(aead);
    auto nonce = Hex(field(iv));
    auto pt = Hex(field(msg));
    auto sealed = Hex(field(ct) + field(tag));
    // Sized for ciphertext and tag together, which is more than the plaintext needs, so a failed
    // Open is not due to a short buffer.
    std::vector<std::byte> back(sealed.size());
    auto opened = (*aead)->Open(back, nonce, sealed, Hex(field(aad)));
    if (result == "valid") {
      ++valid;
      ASSERT_TRUE(opened) << opened.error().Message();
      EXPECT_EQ(ToHex(*opened), field(msg));
      std::vector<std::byte> out(pt.size() + 16);
      auto s = (*aead)->Seal(out, nonce, pt, Hex(field(aad)));
      ASSERT_TRUE(s);
      EXPECT_EQ(ToHex(*s), field(ct) + field(tag));
    } else {
      ++invalid;
      EXPECT_FALSE(opened);
    }
  }
  // The loop accepts any number of rows; the total catches a table that was cut short.
  EXPECT_EQ(valid + invalid, 315);
}

}  // namespace
}  // namespace quarl::crypto
