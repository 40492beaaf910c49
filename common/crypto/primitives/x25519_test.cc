/*
 * Checks X25519Shared against a published key pair and secret, then against peer keys it must turn
 * down. Private keys are loaded from hex into owning pointers, and the tests lend the raw pointer
 * to the call.
 */
#include "common/crypto/primitives/x25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "common/crypto/primitives/test_hex.h"

namespace quarl::crypto {
namespace {

using test_hex::FromHex;
using test_hex::ToHex;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The result is null when libcrypto rejects the key, which is why the tests assert on it before
// use.
std::unique_ptr<EVP_PKEY, PkeyFree> Private(std::string_view hex) {
  auto raw = FromHex(hex);
  return std::unique_ptr<EVP_PKEY, PkeyFree>(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
}

// RFC 7748 section 6.1: Alice's private key, Bob's public key and their shared secret.
TEST(X25519Shared, KnownAnswer) {
  auto alice = Private("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  ASSERT_NE(alice, nullptr);
  auto bob = FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto shared = X25519Shared(alice.get(), bob);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(ToHex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(X25519Shared, RefusesBadPeerKeys) {
  auto ours = Private("88227494038f2bb811d47805bcdf04a2ac585ada7f2f23389bfd4658f9ddd45e");
  ASSERT_NE(ours, nullptr);
  // Wycheproof x25519_test.json tcId 32: the zero point gives an all-zero secret.
  EXPECT_FALSE(X25519Shared(ours.get(), std::vector<uint8_t>(32, 0)).has_value());
  // One byte short and one byte long: the non-zero filling keeps these apart from the all-zero
  // case above, leaving the length as the reason for refusal.
  EXPECT_FALSE(X25519Shared(ours.get(), std::vector<uint8_t>(31, 9)).has_value());
  EXPECT_FALSE(X25519Shared(ours.get(), std::vector<uint8_t>(33, 9)).has_value());
  // An empty span must be refused by its size before its data pointer matters.
  EXPECT_FALSE(X25519Shared(ours.get(), {}).has_value());
}

}  // namespace
}  // namespace quarl::crypto
