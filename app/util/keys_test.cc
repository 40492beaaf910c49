#include "app/util/keys.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "common/crypto/hpke/hpke.h"
#include "transport/security/tls/ech.h"

namespace quarl::util {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::array<uint8_t, 32> Key(std::string_view h) {
  Bytes b = Hex(h);
  std::array<uint8_t, 32> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// The public key of a private key, computed by the crypto library directly.
Bytes PublicOf(std::span<const uint8_t> priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  Bytes out(32);
  size_t len = out.size();
  EVP_PKEY_get_raw_public_key(k, out.data(), &len);
  EVP_PKEY_free(k);
  return out;
}

void Put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

TEST(ExecuteECH, LayoutOfTheConfigurationListAndTheKey) {
  const std::string long_name(255, 'x');
  for (std::string domain :
       {std::string("a"), std::string("Example.COM"), std::string(), long_name}) {
    SCOPED_TRACE(domain.size());
    auto set = ExecuteECH(domain);
    ASSERT_TRUE(set) << set.error().Message();
    const size_t n = domain.size();
    ASSERT_EQ(set->config_list.size(), 85 + n);
    ASSERT_EQ(set->key.size(), 119 + n);

    // The key: private key as drawn, then the configuration.
    ASSERT_EQ(set->key[0], 0x00);
    ASSERT_EQ(set->key[1], 0x20);
    Bytes priv(set->key.begin() + 2, set->key.begin() + 34);

    Bytes config = {0xfe, 0x0d};
    Put16(config, 83 + n - 4);
    config.push_back(0x00);  // config id
    Put16(config, 0x0020);   // DHKEM(X25519, HKDF-SHA256)
    Put16(config, 32);
    Bytes pub = PublicOf(priv);
    config.insert(config.end(), pub.begin(), pub.end());
    Put16(config, 36);
    for (int kdf = 1; kdf <= 3; ++kdf) {
      for (int aead = 1; aead <= 3; ++aead) {
        Put16(config, kdf);
        Put16(config, aead);
      }
    }
    config.push_back(0x00);  // maximum name length
    config.push_back(uint8_t(n));
    config.insert(config.end(), domain.begin(), domain.end());
    Put16(config, 0);  // no extensions
    ASSERT_EQ(config.size(), 83 + n);

    Bytes list;
    Put16(list, config.size());
    list.insert(list.end(), config.begin(), config.end());
    EXPECT_EQ(set->config_list, list);

    Bytes key = {0x00, 0x20};
    key.insert(key.end(), priv.begin(), priv.end());
    Put16(key, config.size());
    key.insert(key.end(), config.begin(), config.end());
    EXPECT_EQ(set->key, key);
  }
}

TEST(ExecuteECH, EveryCallMakesANewKey) {
  auto a = ExecuteECH("example.com");
  auto b = ExecuteECH("example.com");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key, b->key);
  EXPECT_NE(a->config_list, b->config_list);
}

// A generated key set works end to end: a client that chooses from the configuration list seals
// to its key, and the server's key from the key set list opens what the client sealed.
TEST(ExecuteECH, ClientAndServerOfTheKeySetAgree) {
  auto set = ExecuteECH("public.example.com");
  ASSERT_TRUE(set);
  auto choice = tls::SelectECHConfig(set->config_list);
  ASSERT_TRUE(choice) << choice.error().Message();
  EXPECT_EQ(choice->config.public_name, "public.example.com");
  auto keys = tls::ConvertToECHKeys(set->key);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].config, choice->config.raw);

  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), choice->config.raw.begin(), choice->config.raw.end());
  const Bytes inner(300, 0x16);
  auto sealed = crypto::hpke::SealBase(choice->suite, choice->config.public_key, info, {}, inner);
  ASSERT_TRUE(sealed);
  auto opened = crypto::hpke::OpenBase(choice->suite, sealed->enc, (*keys)[0].private_key, info, {},
                                       sealed->ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, inner);
}

TEST(ExecuteECH, APublicNameOver255BytesIsRefused) {
  auto set = ExecuteECH(std::string(256, 'x'));
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().Message().find("public name"), std::string::npos);

  ECHConfig c;
  c.public_name = std::string(300, 'y');
  EXPECT_FALSE(MarshalBinary(c));
}

TEST(GenerateECHKeySet, KeepsTheGivenValues) {
  auto set = GenerateECHKeySet(7, "MiXed.Case", 0x0010);
  ASSERT_TRUE(set);
  const ECHConfig& c = set->first;
  EXPECT_EQ(c.version, 0xfe0d);
  EXPECT_EQ(c.config_id, 7);
  EXPECT_EQ(c.kem_id, 0x0010);  // stored unchanged; the pair is X25519 all the same
  EXPECT_EQ(c.public_name, "MiXed.Case");
  EXPECT_EQ(c.public_key, PublicOf(set->second));
  ASSERT_EQ(c.cipher_suites.size(), 9u);
  EXPECT_EQ(c.cipher_suites[5].kdf_id, 2);
  EXPECT_EQ(c.cipher_suites[5].aead_id, 3);
}

// RFC 7748, sections 5.2 and 6.1.
TEST(X25519, MatchesTheRfcVectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // One round of the iteration, from k = u = 9.
      {"0900000000000000000000000000000000000000000000000000000000000000",
       "0900000000000000000000000000000000000000000000000000000000000000",
       "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
      // Alice's and Bob's public keys.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "0900000000000000000000000000000000000000000000000000000000000000",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "0900000000000000000000000000000000000000000000000000000000000000",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    auto out = X25519(Key(c.scalar), Key(c.u));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(Bytes(out->begin(), out->end()), Hex(c.out));
  }
  // The shared secret is the same from both sides.
  auto ab = X25519(Key(cases[2].scalar), Key(cases[3].out));
  auto ba = X25519(Key(cases[3].scalar), Key(cases[2].out));
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(Bytes(ab->begin(), ab->end()),
            Hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
}

TEST(X25519, APointOfSmallOrderFails) {
  std::array<uint8_t, 32> zero{};
  EXPECT_FALSE(X25519(Key(std::string(64, '1')), zero));
}

// Base64 by the crypto library, for comparison.
std::string B64(const Bytes& b, bool std_encoding) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), int(b.size()));
  out.resize(size_t(n));
  if (!std_encoding) {
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
  }
  return out;
}

TEST(Curve25519Genkey, GivenKeys) {
  const Bytes alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes alice_clamped = alice;
  alice_clamped[0] &= 0xf8;
  alice_clamped[31] = (alice_clamped[31] & 0x7f) | 0x40;
  const Bytes alice_pub = Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Bytes ff = alice_clamped;
  ff[0] = 0xff;
  Bytes ff_clamped = alice_clamped;
  ff_clamped[0] = 0xf8;

  struct Case {
    const char* name;
    bool std_encoding;
    Bytes given;
    Bytes want_private;
  } cases[] = {
      {"url-safe, clamped on the way", false, alice, alice_clamped},
      {"standard, clamped on the way", true, alice, alice_clamped},
      {"already clamped stays", false, alice_clamped, alice_clamped},
      {"first byte 0xff", false, ff, ff_clamped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = Curve25519Genkey(c.std_encoding, B64(c.given, c.std_encoding));
    ASSERT_TRUE(pair) << pair.error().Message();
    EXPECT_EQ(pair->private_key, B64(c.want_private, c.std_encoding));
    EXPECT_EQ(pair->public_key, B64(PublicOf(c.want_private), c.std_encoding));
  }
  // Clamping does not change the public key of the RFC's key.
  auto pair = Curve25519Genkey(false, B64(alice, false));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->public_key, B64(alice_pub, false));
}

TEST(Curve25519Genkey, BadKeys) {
  struct Case {
    const char* name;
    bool std_encoding;
    std::string text;
    std::string want;  // empty: any decoding error
  } cases[] = {
      {"31 bytes", false, B64(Bytes(31, 1), false), "invalid length of private key"},
      {"33 bytes", false, B64(Bytes(33, 1), false), "invalid length of private key"},
      {"33 bytes, standard", true, B64(Bytes(33, 1), true), "invalid length of private key"},
      {"padding in url-safe text", false, B64(Bytes(32, 1), true), ""},
      {"no padding in standard text", true, B64(Bytes(32, 1), false), ""},
      {"not base64", false, "!!!!", ""},
      {"standard alphabet in url-safe text", false, "+/+/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = Curve25519Genkey(c.std_encoding, c.text);
    ASSERT_FALSE(pair);
    if (!c.want.empty()) {
      EXPECT_EQ(pair.error().Message(), c.want);
    } else {
      EXPECT_NE(pair.error().Message().find("illegal base64"), std::string::npos)
          << pair.error().Message();
    }
  }
}

TEST(Curve25519Genkey, NewPairs) {
  auto a = Curve25519Genkey(false, "");
  auto b = Curve25519Genkey(false, "");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->public_key.size(), 43u);
  EXPECT_EQ(a->private_key.size(), 43u);
  EXPECT_NE(a->private_key, b->private_key);
  // The private key comes back clamped, so it gives itself back.
  auto again = Curve25519Genkey(false, a->private_key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->private_key, a->private_key);
  EXPECT_EQ(again->public_key, a->public_key);

  auto s = Curve25519Genkey(true, "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->public_key.size(), 44u);
  EXPECT_EQ(s->public_key.back(), '=');
}

}  // namespace
}  // namespace quarl::util
