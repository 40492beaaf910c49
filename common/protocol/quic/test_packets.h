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
inline const Bytes kRfcCryptoFrame = FromHex(
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff");

// The protected 1200-byte client Initial of Appendix A.2.
inline const Bytes kRfcInitial = FromHex(
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11"
    "d242b123dc9bd8bab936b47d92ec356c0bab7df5976d27cd449f63300099f399"
    "1c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df6212"
    "30c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5"
    "457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec"
    "4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760b7bad1db4ba3"
    "485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c"
    "7b4378e846d29f37ed7b4ea9ec5d82e7961b7f25a9323851f681d582363aa5f8"
    "9937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c74"
    "68449a13d8e3b95811a198f3491de3e7fe942b330407abf82a4ed7c1b311663a"
    "c69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632"
    "291d6a418211cc2962e20fe47feb3edf330f2c603a9d48c0fcb5699dbfe58964"
    "25c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ff"
    "ef132eef2fa09346aee33c28eb130ff28f5b766953334113211996d20011a198"
    "e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73"
    "203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da510b0ff20dcc0c77f"
    "cb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03ade"
    "a2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e724047"
    "90a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f4"
    "40591f355e12d439ff150aab7613499dbd49adabc8676eef023b15b65bfc5ca0"
    "6948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0"
    "be79e2fb8f5d5fbbe2e30ecadd220723c8c0aea8078cdfcb3868263ff8f09400"
    "54da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9"
    "f96f3ca9ec1dde434da7d2d392b905ddf3d1f9af93d1af5950bd493f5aa731b4"
    "056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241"
    "e221af44860018ab0856972e194cd934");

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
