#pragma once

// The Shadowsocks 2022 byte layout written straight from the protocol document, for the client's
// tests: AEADs from OpenSSL's EVP, key derivation through the vector-checked BLAKE3, nothing from
// the code under test but the method object that tests hand to it.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/crypto/primitives/blake3.h"
#include "common/crypto/xchacha.h"
#include "proxy/shadowsocks2022/protocol.h"

namespace quarl::shadowsocks2022::testing {

using Bytes = std::vector<uint8_t>;

// ---- the document's codec ----

struct Doc {
  std::string method;
  size_t key_len;
  bool chacha;
};

inline void PrintTo(const Doc& d, std::ostream* os) { *os << d.method; }

inline const Doc kDocs[] = {
    {"2022-blake3-aes-128-gcm", 16, false},
    {"2022-blake3-aes-256-gcm", 32, false},
    {"2022-blake3-chacha20-poly1305", 32, true},
};

inline Bytes Seq(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

inline Bytes Derive(const Bytes& psk, const Bytes& salt) {
  Bytes material = psk;
  material.insert(material.end(), salt.begin(), salt.end());
  Bytes out(psk.size());
  crypto::Blake3DeriveKey("shadowsocks 2022 session subkey", material, out);
  return out;
}

inline const EVP_CIPHER* AeadOf(const Doc& d, size_t key_len) {
  if (d.chacha) return EVP_chacha20_poly1305();
  return key_len == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

inline Bytes Nonce(uint64_t counter) {
  Bytes n(12);
  for (int i = 0; i < 8; ++i) n[i] = uint8_t(counter >> (8 * i));
  return n;
}

inline Bytes DocSeal(const Doc& d, const Bytes& key, const Bytes& nonce, const Bytes& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, AeadOf(d, key.size()), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, int(nonce.size()), nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
  Bytes out(plain.size() + 16);
  int n = 0;
  EVP_EncryptUpdate(c, out.data(), &n, plain.data(), int(plain.size()));
  int f = 0;
  EVP_EncryptFinal_ex(c, out.data() + n, &f);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

inline std::optional<Bytes> DocOpen(const Doc& d, const Bytes& key, const Bytes& nonce,
                                    const uint8_t* sealed, size_t len) {
  if (len < 16) return std::nullopt;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, AeadOf(d, key.size()), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, int(nonce.size()), nullptr);
  EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
  Bytes out(len - 16);
  int n = 0;
  EVP_DecryptUpdate(c, out.data(), &n, sealed, int(len - 16));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(sealed + len - 16));
  int f = 0;
  bool ok = EVP_DecryptFinal_ex(c, out.data() + n, &f) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

inline void Ecb(const Bytes& key, uint8_t* block, bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr,
                    key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(c, 0);
  uint8_t out[16];
  int n = 0;
  EVP_CipherUpdate(c, out, &n, block, 16);
  EVP_CIPHER_CTX_free(c);
  std::memcpy(block, out, 16);
}

inline uint64_t U64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline void PutU64(Bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void PutU16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

inline Method MethodOf(const Doc& d, const Bytes& psk) {
  auto m = NewMethod(d.method, EncodeBase64(psk));
  EXPECT_TRUE(m) << m.error().Message();
  return *m;
}

inline std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes BytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Decodes a request stream as a server would: salt, fixed header, variable header, then pairs.
struct DocRequest {
  uint8_t type = 0xFF;
  uint64_t timestamp = 0;
  Bytes address_port;
  size_t padding = 0;
  Bytes payload;  // initial payload and every later chunk, joined
  bool ok = false;
};

inline DocRequest DecodeRequest(const Doc& d, const Bytes& psk, const Bytes& wire,
                                size_t addr_len) {
  DocRequest r;
  const size_t n = d.key_len;
  if (wire.size() < n + 11 + 16) return r;
  Bytes salt(wire.begin(), wire.begin() + long(n));
  Bytes key = Derive(psk, salt);
  uint64_t counter = 0;
  size_t at = n;
  auto fixed = DocOpen(d, key, Nonce(counter++), wire.data() + at, 11 + 16);
  if (!fixed) return r;
  at += 11 + 16;
  r.type = (*fixed)[0];
  r.timestamp = U64(fixed->data() + 1);
  size_t len = size_t((*fixed)[9]) << 8 | (*fixed)[10];
  auto var = DocOpen(d, key, Nonce(counter++), wire.data() + at, len + 16);
  if (!var) return r;
  at += len + 16;
  r.address_port.assign(var->begin(), var->begin() + long(addr_len));
  r.padding = size_t((*var)[addr_len]) << 8 | (*var)[addr_len + 1];
  r.payload.assign(var->begin() + long(addr_len + 2 + r.padding), var->end());
  while (at < wire.size()) {
    auto l = DocOpen(d, key, Nonce(counter++), wire.data() + at, 2 + 16);
    if (!l) return r;
    at += 18;
    size_t pl = size_t((*l)[0]) << 8 | (*l)[1];
    auto p = DocOpen(d, key, Nonce(counter++), wire.data() + at, pl + 16);
    if (!p) return r;
    at += pl + 16;
    r.payload.insert(r.payload.end(), p->begin(), p->end());
  }
  r.ok = true;
  return r;
}

struct DocResponse {
  uint8_t type = 1;
  int64_t time_offset = 0;
  bool wrong_salt = false;
};

inline Bytes EncodeResponse(const Doc& d, const Bytes& psk, const Bytes& request_salt,
                            const std::vector<std::string>& chunks, DocResponse opt) {
  Bytes salt = Seq(d.key_len, 77);
  Bytes key = Derive(psk, salt);
  uint64_t counter = 0;
  Bytes wire = salt;
  Bytes fixed = {opt.type};
  PutU64(fixed, uint64_t(clock::UnixSeconds() + opt.time_offset));
  Bytes rs = request_salt;
  if (opt.wrong_salt) rs[0] ^= 1;
  fixed.insert(fixed.end(), rs.begin(), rs.end());
  PutU16(fixed, uint16_t(chunks[0].size()));
  auto append = [&](const Bytes& plain) {
    Bytes s = DocSeal(d, key, Nonce(counter++), plain);
    wire.insert(wire.end(), s.begin(), s.end());
  };
  append(fixed);
  append(BytesOf(chunks[0]));
  for (size_t i = 1; i < chunks.size(); ++i) {
    Bytes len;
    PutU16(len, uint16_t(chunks[i].size()));
    append(len);
    append(BytesOf(chunks[i]));
  }
  return wire;
}

struct DocClientPacket {
  uint64_t session = 0, packet = 0;
  uint8_t type = 0xFF;
  uint64_t timestamp = 0;
  size_t padding = 0;
  Bytes rest;  // address, port, payload
  bool ok = false;
};

inline DocClientPacket DecodeClientPacket(const Doc& d, const Bytes& psk, Bytes p) {
  DocClientPacket r;
  Bytes body;
  if (d.chacha) {
    if (p.size() < 24 + 16) return r;
    auto aead = crypto::NewXChacha20Poly1305(std::as_bytes(std::span(psk)));
    std::vector<std::byte> out(p.size() - 24 - 16);
    auto opened = (*aead)->Open(out, std::as_bytes(std::span(p).first(24)),
                                std::as_bytes(std::span(p).subspan(24)), {});
    if (!opened) return r;
    body.assign(reinterpret_cast<uint8_t*>(out.data()),
                reinterpret_cast<uint8_t*>(out.data()) + out.size());
    r.session = U64(body.data());
    r.packet = U64(body.data() + 8);
    body.erase(body.begin(), body.begin() + 16);
  } else {
    Ecb(psk, p.data(), false);
    r.session = U64(p.data());
    r.packet = U64(p.data() + 8);
    Bytes key = Derive(psk, Bytes(p.begin(), p.begin() + 8));
    auto opened =
        DocOpen(d, key, Bytes(p.begin() + 4, p.begin() + 16), p.data() + 16, p.size() - 16);
    if (!opened) return r;
    body = *opened;
  }
  r.type = body[0];
  r.timestamp = U64(body.data() + 1);
  r.padding = size_t(body[9]) << 8 | body[10];
  r.rest.assign(body.begin() + 11 + long(r.padding), body.end());
  r.ok = true;
  return r;
}

struct DocServerPacket {
  uint64_t server_session = 0x5EC0000000000001;
  uint64_t packet = 0;
  uint8_t type = 1;
  int64_t time_offset = 0;
  uint64_t client_session = 0;
  std::string payload = "answer";
};

inline Bytes EncodeServerPacket(const Doc& d, const Bytes& psk, const DocServerPacket& s) {
  Bytes header;
  PutU64(header, s.server_session);
  PutU64(header, s.packet);
  Bytes body = {s.type};
  PutU64(body, uint64_t(clock::UnixSeconds() + s.time_offset));
  PutU64(body, s.client_session);
  PutU16(body, 3);
  body.insert(body.end(), {0xAA, 0xBB, 0xCC});      // padding
  body.insert(body.end(), {1, 8, 8, 4, 4, 0, 53});  // 8.8.4.4:53
  body.insert(body.end(), s.payload.begin(), s.payload.end());
  if (d.chacha) {
    Bytes plain = header;
    plain.insert(plain.end(), body.begin(), body.end());
    Bytes nonce = Seq(24, uint8_t(s.packet));
    auto aead = crypto::NewXChacha20Poly1305(std::as_bytes(std::span(psk)));
    std::vector<std::byte> out(plain.size() + 16);
    auto sealed =
        (*aead)->Seal(out, std::as_bytes(std::span(nonce)), std::as_bytes(std::span(plain)), {});
    EXPECT_TRUE(sealed);
    Bytes wire = nonce;
    for (auto b : out) wire.push_back(uint8_t(b));
    return wire;
  }
  Bytes key = Derive(psk, Bytes(header.begin(), header.begin() + 8));
  Bytes sealed = DocSeal(d, key, Bytes(header.begin() + 4, header.end()), body);
  Ecb(psk, header.data(), true);
  header.insert(header.end(), sealed.begin(), sealed.end());
  return header;
}

}  // namespace quarl::shadowsocks2022::testing
