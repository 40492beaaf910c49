/*
 * Makes X25519 key pairs as base64 text and ECH key sets as length-prefixed binary. Both start
 * from 32 private bytes and multiply the curve's base point by them to get the public half.
 * ExecuteECH serialises the generated config once and uses the same bytes twice, in the config
 * list and behind the private key. Curve25519Genkey can take the private key from its caller
 * instead of drawing a random one. No state is kept between calls, and a failing step ends the
 * call with its error.
 */
#include "app/util/keys.h"

#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

#include "common/rand/rand.h"

namespace quarl::util {
namespace {

// Appends v high byte first: 300 becomes 0x01 0x2c. A value above 0xffff would be cut, so
// MarshalBinary checks its lengths before writing them.
void Put16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Lets unique_ptr own the OpenSSL handle, so the early returns in X25519 free it.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The point u = 9 in little-endian order; the other 31 bytes are zero.
constexpr std::array<uint8_t, 32> kBasePoint = {9};

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Only the standard form is padded. A 32-byte key is ten groups of three and a tail of two, so 43
// characters, or 44 with padding.
std::string Base64Encode(std::span<const uint8_t> in, bool std_encoding) {
  const char* abc = std_encoding ? kStdAlphabet : kUrlAlphabet;
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(abc[(v >> s) & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    // Absent bytes count as zero, so the spare bits of the last character are zero, as
    // Base64Decode demands.
    uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    if (rest == 2) out.push_back(abc[(v >> 6) & 63]);
    if (std_encoding) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Strict: the standard form must be padded to a multiple of four, while the URL form must not be
// padded, since '=' is not in its alphabet. Spaces and line breaks are refused as well. Empty
// input gives no bytes.
Result<std::vector<uint8_t>> Base64Decode(std::string_view in, bool std_encoding) {
  const char* abc = std_encoding ? kStdAlphabet : kUrlAlphabet;
  auto bad = [](size_t at) {
    return Err(errors::New(fmt::format("illegal base64 data at input byte {}", at)));
  };
  size_t data_len = in.size();
  if (std_encoding) {
    // Reports the start of the incomplete group: 10 characters give byte 8.
    if (in.size() % 4 != 0) return bad(in.size() - in.size() % 4);
    while (data_len > 0 && in[data_len - 1] == '=' && in.size() - data_len < 2) --data_len;
  }
  // A lone last character holds 6 bits, too few for a byte.
  if (data_len % 4 == 1) return bad(data_len);
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    const char* p = std::char_traits<char>::find(abc, 64, in[i]);
    if (p == nullptr) return bad(i);
    acc = acc << 6 | static_cast<uint32_t>(p - abc);
    bits += 6;
    // Over a group of four, bits goes 6, 12 to 4, 10 to 2, 8 to 0, which yields three bytes. The
    // mask keeps just the unwritten bits, which the check after the loop relies on.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Bits left over must be zero, as a canonical encoder writes them.
  if (acc != 0) return bad(data_len - 1);
  return out;
}

}  // namespace

// Multiplies the point u by scalar, done as a key agreement with u as the peer's public key. With
// kBasePoint as u, the result is scalar's own public key.
Result<std::array<uint8_t, 32>> X25519(std::span<const uint8_t, 32> scalar,
                                       std::span<const uint8_t, 32> u) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()));
  if (!priv || !peer) return Err(errors::New("x25519: bad key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  // OpenSSL fails the derivation when the shared result is all zero, as a low order point makes
  // it.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size()) {
    return Err(errors::New("x25519: bad input point: low order point"));
  }
  return out;
}

Result<std::pair<ECHConfig, std::array<uint8_t, 32>>> GenerateECHKeySet(uint8_t config_id,
                                                                        std::string_view domain,
                                                                        uint16_t kem_id) {
  // The name's length is later written in a single byte.
  if (domain.size() > 255) {
    return Err(
        errors::New(fmt::format("public name too long: {} bytes, at most 255", domain.size())));
  }
  std::array<uint8_t, 32> priv{};
  if (Error err = rand::CryptoFill(priv)) return Err(err);
  auto pub = X25519(priv, kBasePoint);
  if (!pub) return Err(pub.error());
  ECHConfig c;
  c.config_id = config_id;
  c.kem_id = kem_id;
  c.public_key.assign(pub->begin(), pub->end());
  // Offers each KDF from 1 to 3 with each AEAD from 1 to 3: nine suites, 36 bytes when serialised.
  for (uint16_t kdf = 1; kdf <= 3; ++kdf) {
    for (uint16_t aead = 1; aead <= 3; ++aead) c.cipher_suites.push_back({kdf, aead});
  }
  c.public_name = std::string(domain);
  return std::pair{std::move(c), priv};
}

Result<std::vector<uint8_t>> MarshalBinary(const ECHConfig& c) {
  if (c.public_name.size() > 255) return Err(errors::New("public name too long"));
  if (c.public_key.size() > 0xffff || c.cipher_suites.size() * 4 > 0xffff ||
      c.extensions.size() > 0xffff) {
    return Err(errors::New("ech config field too long"));
  }
  // Built apart from out, because its length goes in front of it. A 32-byte key, nine suites, an
  // 11-byte name and no extensions make a body of 90 bytes and a result of 94.
  std::vector<uint8_t> body;
  body.push_back(c.config_id);
  Put16(body, c.kem_id);
  Put16(body, c.public_key.size());
  body.insert(body.end(), c.public_key.begin(), c.public_key.end());
  Put16(body, c.cipher_suites.size() * 4);
  for (const auto& s : c.cipher_suites) {
    Put16(body, s.kdf_id);
    Put16(body, s.aead_id);
  }
  body.push_back(c.max_name_length);
  body.push_back(static_cast<uint8_t>(c.public_name.size()));
  body.insert(body.end(), c.public_name.begin(), c.public_name.end());
  Put16(body, c.extensions.size());
  body.insert(body.end(), c.extensions.begin(), c.extensions.end());
  // Fields that fit one by one can still add up to more than the 16-bit length holds.
  if (body.size() > 0xffff) return Err(errors::New("ech config too long"));
  std::vector<uint8_t> out;
  Put16(out, c.version);
  Put16(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Each part gets a 16-bit length in front. A config of 94 bytes gives a list of 96 and a key of
// 130: 2 + 32 for the private key, 2 + 94 for the config.
Result<ECHKeySet> ExecuteECH(std::string_view domain) {
  auto set = GenerateECHKeySet(0, domain, kKemX25519HkdfSha256);
  if (!set) return Err(set.error());
  auto config = MarshalBinary(set->first);
  if (!config) return Err(config.error());
  ECHKeySet out;
  Put16(out.config_list, config->size());
  out.config_list.insert(out.config_list.end(), config->begin(), config->end());
  Put16(out.key, set->second.size());
  out.key.insert(out.key.end(), set->second.begin(), set->second.end());
  Put16(out.key, config->size());
  out.key.insert(out.key.end(), config->begin(), config->end());
  return out;
}

Result<X25519KeyPair> Curve25519Genkey(bool std_encoding, std::string_view private_key) {
  std::array<uint8_t, 32> priv{};
  if (!private_key.empty()) {
    auto raw = Base64Decode(private_key, std_encoding);
    if (!raw) return Err(raw.error());
    if (raw->size() != priv.size()) return Err(errors::New("invalid length of private key"));
    std::copy(raw->begin(), raw->end(), priv.begin());
  } else if (Error err = rand::CryptoFill(priv)) {
    return Err(err);
  }
  // Clears the low three bits and the top bit and sets bit 254: a first byte of 0xff becomes 0xf8,
  // a last byte of 0x00 becomes 0x40. X25519 applies the same change internally, so the public key
  // is unaffected, but the private key returned can differ from the one passed in.
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  auto pub = X25519(priv, kBasePoint);
  if (!pub) return Err(pub.error());
  return X25519KeyPair{Base64Encode(*pub, std_encoding), Base64Encode(priv, std_encoding)};
}

}  // namespace quarl::util
