#pragma once

// Test-only QUIC client Initials: the packet of RFC 9001, Appendix A.2, and an encoder that
// protects any payload with the Initial keys of its destination connection identifier, for the
// unit tests, the benchmark and the fuzzing corpus.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/quic/quic.h"
#include "transport/quic/protection/rfc9001_a2.h"

namespace quarl::quicsniff::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::span<const std::byte> AsBytes(const Bytes& b) { return std::as_bytes(std::span(b)); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline constexpr uint32_t kV1 = 0x00000001;
inline constexpr uint32_t kDraft29 = 0xff00001d;
inline constexpr uint32_t kV2 = 0x6b3343cf;

// RFC 9001, Appendix A.
inline const Bytes kRfcDcid = FromHex("8394c8f03e515708");

// The CRYPTO frame of the RFC's client Initial (Appendix A.2).
inline const Bytes kRfcCryptoFrame = FromHex(quic::protection::testdata::kClientCrypto);

// The protected 1200-byte client Initial of Appendix A.2.
inline const Bytes kRfcInitial = FromHex(quic::protection::testdata::kClientPacket);

inline Bytes Varint(uint64_t v) {
  if (v < 0x40) return {uint8_t(v)};
  if (v < 0x4000) return {uint8_t(0x40 | v >> 8), uint8_t(v)};
  if (v < 0x40000000) {
    return {uint8_t(0x80 | v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  }
  Bytes out{uint8_t(0xc0 | v >> 56)};
  for (int s = 48; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  return out;
}

inline Bytes CryptoFrame(uint64_t offset, std::span<const uint8_t> data) {
  Bytes out = Concat({{0x06}, Varint(offset), Varint(data.size())});
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A ClientHello handshake message naming `sni`, with a key-share-like extension of `filler`
// bytes ahead of the name so that the message can be made to span packets.
inline Bytes ClientHello(std::string_view sni, size_t filler) {
  Bytes ext;
  auto u16 = [](size_t v) { return Bytes{uint8_t(v >> 8), uint8_t(v)}; };
  ext = Concat({u16(0x0033), u16(filler), Bytes(filler, 0x5a)});
  Bytes name(sni.begin(), sni.end());
  Bytes list = Concat({{0x00}, u16(name.size()), name});
  ext = Concat({ext, u16(0x0000), u16(list.size() + 2), u16(list.size()), list});
  Bytes body = Concat({{0x03, 0x03},
                       Bytes(32, 0x11),
                       {0x00},
                       u16(2),
                       {0x13, 0x01},
                       {0x01, 0x00},
                       u16(ext.size()),
                       ext});
  return Concat(
      {{0x01, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())}, body});
}

struct Keys {
  Bytes key, iv, hp;
};

inline Keys ClientKeys(uint32_t version, std::span<const uint8_t> dcid) {
  Bytes salt = version == kDraft29 ? FromHex("afbfec289993d24c9e9786f19c6111e04390a899")
                                   : FromHex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  // HKDF-Extract is one HMAC; computed apart from the code under test.
  Bytes initial(32);
  unsigned len = 0;
  HMAC(EVP_sha256(), salt.data(), int(salt.size()), dcid.data(), dcid.size(), initial.data(), &len);
  auto expand = [](const Bytes& secret, std::string_view label, size_t n) {
    Bytes out(n);
    Error e = HkdfExpandLabel(EVP_sha256(), AsBytes(secret), {}, label,
                              std::as_writable_bytes(std::span(out)));
    if (e) throw std::runtime_error(e.Message());
    return out;
  };
  Bytes client = expand(initial, "client in", 32);
  return {expand(client, "quic key", 16), expand(client, "quic iv", 12),
          expand(client, "quic hp", 16)};
}

struct PacketOptions {
  uint32_t version = kV1;
  Bytes dcid = kRfcDcid;
  uint64_t pn = 2;
  size_t pn_len = 4;
  // Zeros (PADDING) added behind the frames so that the packet takes this many bytes.
  size_t pad_to = 0;
};

// A protected client Initial carrying `frames`.
inline Bytes SealInitial(const Bytes& frames, const PacketOptions& o = {}) {
  Keys k = ClientKeys(o.version, o.dcid);
  Bytes head = Concat({{uint8_t(0xc0 | (o.pn_len - 1)), uint8_t(o.version >> 24),
                        uint8_t(o.version >> 16), uint8_t(o.version >> 8), uint8_t(o.version)},
                       {uint8_t(o.dcid.size())},
                       o.dcid,
                       {0x00, 0x00}});
  Bytes payload = frames;
  // Header so far, 2 bytes of length, the packet number, the tag.
  size_t fixed = head.size() + 2 + o.pn_len + 16;
  if (o.pad_to > fixed + payload.size()) payload.resize(o.pad_to - fixed, 0);
  size_t length = o.pn_len + payload.size() + 16;
  head = Concat({head, {uint8_t(0x40 | length >> 8), uint8_t(length)}});
  size_t pn_off = head.size();
  for (size_t i = 0; i < o.pn_len; ++i) head.push_back(uint8_t(o.pn >> (8 * (o.pn_len - 1 - i))));

  Bytes nonce = k.iv;
  for (size_t i = 0; i < 8; ++i) nonce[11 - i] ^= uint8_t(o.pn >> (8 * i));
  Bytes out = head;
  out.resize(head.size() + payload.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, k.key.data(), nonce.data());
  EVP_EncryptUpdate(c, nullptr, &n, head.data(), int(head.size()));
  EVP_EncryptUpdate(c, out.data() + head.size(), &n, payload.data(), int(payload.size()));
  EVP_EncryptFinal_ex(c, out.data() + head.size() + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + head.size() + payload.size());
  EVP_CIPHER_CTX_free(c);

  uint8_t mask[32];
  c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, k.hp.data(), nullptr);
  EVP_EncryptUpdate(c, mask, &n, out.data() + pn_off + 4, 16);
  EVP_CIPHER_CTX_free(c);
  out[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < o.pn_len; ++i) out[pn_off + i] ^= mask[1 + i];
  return out;
}

// A long-header packet of another type (2: Handshake) whose body is opaque filler.
inline Bytes OtherLongPacket(uint8_t type, size_t body) {
  Bytes out = Concat(
      {{uint8_t(0xc0 | type << 4), 0, 0, 0, 1, 4, 1, 2, 3, 4, 0}, Varint(body), Bytes(body, 0xab)});
  return out;
}

}  // namespace quarl::quicsniff::testing
