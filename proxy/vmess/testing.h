#pragma once

// Test helpers: fixed randomness and time for sessions, byte conversions, and the response
// header a server sends, built straight from the key derivation.

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/crypto/cipher.h"
#include "common/crypto/primitives/nested_hmac.h"
#include "proxy/vmess/aead.h"
#include "proxy/vmess/encoding.h"

namespace quarl::vmess::testing {

using Bytes = std::vector<uint8_t>;

inline std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

inline std::string Str(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes BytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every random byte is `fill`; the clock stands at `now`.
inline Entropy FixedEntropy(uint8_t fill, int64_t now) {
  return Entropy{[fill](std::span<uint8_t> out) {
                   std::memset(out.data(), fill, out.size());
                   return Error();
                 },
                 [now] { return now; }};
}

// A seeded stream of random bytes; the clock stands at `now`.
inline Entropy SeededEntropy(uint32_t seed, int64_t now) {
  auto gen = std::make_shared<std::mt19937>(seed);
  return Entropy{[gen](std::span<uint8_t> out) {
                   for (auto& b : out) b = uint8_t((*gen)());
                   return Error();
                 },
                 [now] { return now; }};
}

// A response header plaintext: check byte, option, command and its data.
inline Bytes ResponsePlain(uint8_t check, uint8_t option, uint8_t cmd, const Bytes& data) {
  Bytes p{check, option, cmd, uint8_t(data.size())};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// The AEAD response header: sealed length, then sealed header.
inline Bytes SealResponseHeader(const Key16& key, const Key16& iv, const Bytes& plain) {
  const uint8_t len[2] = {uint8_t(plain.size() >> 8), uint8_t(plain.size())};
  auto l = GcmSeal(KDF16(key, {crypto::AsBytes("AEAD Resp Header Len Key")}),
                   KDF12(iv, {crypto::AsBytes("AEAD Resp Header Len IV")}), len);
  auto h = GcmSeal(KDF16(key, {crypto::AsBytes("AEAD Resp Header Key")}),
                   KDF12(iv, {crypto::AsBytes("AEAD Resp Header IV")}), plain);
  Bytes out = *l;
  out.insert(out.end(), h->begin(), h->end());
  return out;
}

// The CFB encrypter of a direction; the legacy response header and body share one.
inline std::shared_ptr<crypto::StreamCipher> CfbEncrypter(const Key16& key, const Key16& iv) {
  return *crypto::NewAesEncryptionStream(std::as_bytes(std::span(key)),
                                         std::as_bytes(std::span(iv)));
}
inline std::shared_ptr<crypto::StreamCipher> CfbDecrypter(const Key16& key, const Key16& iv) {
  return *crypto::NewAesDecryptionStream(std::as_bytes(std::span(key)),
                                         std::as_bytes(std::span(iv)));
}

// A switch-account command's data: hash, then the payload.
inline Bytes SwitchAccountData(std::string_view host, uint16_t port, const Bytes& id16,
                               uint16_t alter, uint8_t level, uint8_t valid_min) {
  Bytes p{uint8_t(host.size())};
  p.insert(p.end(), host.begin(), host.end());
  p.push_back(uint8_t(port >> 8));
  p.push_back(uint8_t(port));
  p.insert(p.end(), id16.begin(), id16.end());
  p.push_back(uint8_t(alter >> 8));
  p.push_back(uint8_t(alter));
  p.push_back(level);
  p.push_back(valid_min);
  const uint32_t h = Authenticate(p);
  Bytes out{uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace quarl::vmess::testing
