#include "common/protocol/quic/quic.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "common/bytespool/bytespool.h"
#include "common/protocol/tls/tls.h"

namespace quarl::quic {

const Error& ErrNotInitialPacket() {
  static const Error e = errors::New("not initial packet");
  return e;
}

const Error& ErrNotQuic() {
  static const Error e = errors::New("not quic");
  return e;
}

const Error& ErrShortBuffer() {
  static const Error e = errors::New("short buffer");
  return e;
}

const Error& ErrUnexpectedEof() {
  static const Error e = errors::New("unexpected EOF");
  return e;
}

const Error& ErrDecryption() {
  static const Error e = errors::New("cipher: message authentication failed");
  return e;
}

namespace {

constexpr uint32_t kVersion1 = 0x00000001;
constexpr uint32_t kVersionDraft29 = 0xff00001d;

// RFC 9001, section 5.2.
constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                             0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                             0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// draft-ietf-quic-tls-29, section 5.2.
constexpr std::array<uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2,
                                                  0x4c, 0x9e, 0x97, 0x86, 0xf1, 0x9c, 0x61,
                                                  0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

// The reassembly area: 32767 bytes asked for, the pool's 32768-byte class received; every byte
// of the block may hold CRYPTO data.
constexpr size_t kCryptoAsk = 32767;
constexpr size_t kTagLen = 16;
constexpr size_t kSampleLen = 16;
constexpr size_t kNonceLen = 12;

// Fetching an algorithm walks the provider tables; do it once per process.
struct Algorithms {
  EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  ~Algorithms() {
    EVP_KDF_free(hkdf);
    EVP_CIPHER_free(ecb);
    EVP_CIPHER_free(gcm);
    EVP_MD_free(sha256);
  }
  bool Ok() const { return hkdf && ecb && gcm && sha256; }
};

const Algorithms& Algos() {
  static const Algorithms a;
  return a;
}

// Contexts are re-keyed for every packet; one set per thread spares an allocation each time.
struct Contexts {
  EVP_KDF_CTX* kdf = Algos().hkdf ? EVP_KDF_CTX_new(Algos().hkdf) : nullptr;
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  // The digest the KDF context holds: setting it looks the algorithm up by name, so it is set
  // only when it changes. Every other parameter is given anew with each derivation.
  const EVP_MD* kdf_hash = nullptr;
  ~Contexts() {
    EVP_KDF_CTX_free(kdf);
    EVP_CIPHER_CTX_free(ecb);
    EVP_CIPHER_CTX_free(gcm);
  }
  bool Ok() const { return kdf && ecb && gcm; }
};

Contexts& Ctx() {
  thread_local Contexts c;
  return c;
}

Error CryptoError(std::string_view what) { return errors::New(fmt::format("quic: {}", what)); }

// One HKDF step (extract or expand) over the thread's context.
Error Hkdf(const EVP_MD* hash, int mode, std::span<const std::byte> key,
           std::span<const std::byte> salt_or_info, std::span<std::byte> out) {
  Contexts& c = Ctx();
  if (!c.Ok()) return CryptoError("HKDF unavailable");
  std::array<OSSL_PARAM, 5> params;
  size_t n = 0;
  if (c.kdf_hash != hash) {
    c.kdf_hash = nullptr;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                   const_cast<char*>(EVP_MD_get0_name(hash)), 0);
  }
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<std::byte*>(key.data()), key.size());
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::byte*>(salt_or_info.data()), salt_or_info.size());
  } else {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::byte*>(salt_or_info.data()), salt_or_info.size());
  }
  params[n++] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(c.kdf, reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     params.data()) != 1) {
    return CryptoError("HKDF failed");
  }
  c.kdf_hash = hash;
  return {};
}

bool ReadVarint(std::span<const std::byte> b, size_t& off, uint64_t& v) {
  if (off >= b.size()) return false;
  size_t len = size_t(1) << (uint8_t(b[off]) >> 6);
  if (b.size() - off < len) return false;
  v = uint8_t(b[off]) & 0x3f;
  for (size_t i = 1; i < len; ++i) v = v << 8 | uint8_t(b[off + i]);
  off += len;
  return true;
}

// Reads `count` variable-length integers; false when one is missing.
bool SkipVarints(std::span<const std::byte> b, size_t& off, uint64_t count) {
  uint64_t v;
  for (uint64_t i = 0; i < count; ++i) {
    if (!ReadVarint(b, off, v)) return false;
  }
  return true;
}

struct InitialKeys {
  std::array<std::byte, 16> key;
  std::array<std::byte, 12> iv;
  std::array<std::byte, 16> hp;
};

Result<InitialKeys> DeriveKeys(std::span<const uint8_t> salt, std::span<const std::byte> dcid) {
  const EVP_MD* sha256 = Algos().sha256;
  if (!Algos().Ok()) return Err(CryptoError("algorithms unavailable"));
  std::array<std::byte, 32> initial;
  if (Error e = Hkdf(sha256, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, dcid, std::as_bytes(salt), initial))
    return Err(e);
  std::array<std::byte, 32> client;
  InitialKeys k;
  if (Error e = HkdfExpandLabel(sha256, initial, {}, "client in", client)) return Err(e);
  if (Error e = HkdfExpandLabel(sha256, client, {}, "quic key", k.key)) return Err(e);
  if (Error e = HkdfExpandLabel(sha256, client, {}, "quic iv", k.iv)) return Err(e);
  if (Error e = HkdfExpandLabel(sha256, client, {}, "quic hp", k.hp)) return Err(e);
  return k;
}

// The cipher to initialise `c` with: none once it holds it already, which re-keys the context it
// has instead of building a new one for every packet.
const EVP_CIPHER* Reuse(EVP_CIPHER_CTX* c, const EVP_CIPHER* cipher) {
  return EVP_CIPHER_CTX_get0_cipher(c) == cipher ? nullptr : cipher;
}

Error HeaderMask(std::span<const std::byte, 16> hp, std::span<const std::byte> sample,
                 std::span<std::byte> mask) {
  EVP_CIPHER_CTX* c = Ctx().ecb;
  int n = 0;
  if (EVP_EncryptInit_ex2(c, Reuse(c, Algos().ecb),
                          reinterpret_cast<const unsigned char*>(hp.data()), nullptr,
                          nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c, 0) != 1 ||
      EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(mask.data()), &n,
                        reinterpret_cast<const unsigned char*>(sample.data()),
                        int(sample.size())) != 1 ||
      n != int(kSampleLen)) {
    return CryptoError("header protection failed");
  }
  return {};
}

// Decrypts `ct` (tag at its end) in place; the plaintext is its first ct.size() - 16 bytes.
Error Open(std::span<const std::byte, 16> key, std::span<const std::byte> nonce,
           std::span<const std::byte> aad, std::span<std::byte> ct) {
  EVP_CIPHER_CTX* c = Ctx().gcm;
  auto u = [](auto p) { return reinterpret_cast<unsigned char*>(const_cast<std::byte*>(p)); };
  size_t plain = ct.size() - kTagLen;
  int n = 0;
  // The nonce has GCM's default length of 12 bytes, so key and nonce go in with one call.
  if (nonce.size() != kNonceLen ||
      EVP_DecryptInit_ex2(c, Reuse(c, Algos().gcm), u(key.data()), u(nonce.data()), nullptr) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &n, u(aad.data()), int(aad.size())) != 1) {
    return CryptoError("decryption set-up failed");
  }
  if (EVP_DecryptUpdate(c, u(ct.data()), &n, u(ct.data()), int(plain)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, int(kTagLen), u(ct.data() + plain)) != 1 ||
      EVP_DecryptFinal_ex(c, u(ct.data() + n), &n) != 1) {
    return ErrDecryption();
  }
  return {};
}

// Walks the frames of a decrypted Initial, placing CRYPTO data at its offset in `crypto`.
Error ReadFrames(std::span<const std::byte> p, std::span<std::byte> crypto, size_t& crypto_len) {
  size_t off = 0;
  while (off < p.size()) {
    // Clients pad their first datagram to 1200 bytes: skip a run at once, not frame by frame.
    if (p[off] == std::byte{0}) {
      while (off < p.size() && p[off] == std::byte{0}) ++off;
      continue;
    }
    uint64_t type;
    if (!ReadVarint(p, off, type)) return ErrUnexpectedEof();
    switch (type) {
      case 0x00:  // PADDING, in a longer encoding of its type
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {  // ACK: largest, delay, range count, first range, ranges, ECN counts
        uint64_t ranges;
        if (!SkipVarints(p, off, 2) || !ReadVarint(p, off, ranges) || !SkipVarints(p, off, 1)) {
          return ErrUnexpectedEof();
        }
        // A gap and a length per range; a count beyond the payload fails at its end.
        if (ranges > p.size() || !SkipVarints(p, off, ranges * 2)) return ErrUnexpectedEof();
        if (type == 0x03 && !SkipVarints(p, off, 3)) return ErrUnexpectedEof();
        break;
      }
      case 0x06: {  // CRYPTO
        uint64_t at, len;
        if (!ReadVarint(p, off, at) || !ReadVarint(p, off, len) || len > p.size() - off) {
          return ErrUnexpectedEof();
        }
        if (at > crypto.size() || len > crypto.size() - at) return ErrShortBuffer();
        std::memcpy(crypto.data() + at, p.data() + off, len);
        crypto_len = std::max(crypto_len, size_t(at + len));
        off += len;
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE: error code, frame type, reason
        uint64_t len;
        if (!SkipVarints(p, off, 2) || !ReadVarint(p, off, len) || len > p.size() - off) {
          return ErrUnexpectedEof();
        }
        off += len;
        break;
      }
      default:
        return ErrNotInitialPacket();
    }
  }
  return {};
}

}  // namespace

Error HkdfExpandLabel(const EVP_MD* hash, std::span<const std::byte> secret,
                      std::span<const std::byte> context, std::string_view label,
                      std::span<std::byte> out) {
  static constexpr std::string_view kPrefix = "tls13 ";
  // 2 bytes length, then label and context each behind a length byte.
  std::array<std::byte, 2 + 1 + 255 + 1 + 255> info;
  size_t label_len = kPrefix.size() + label.size();
  if (label_len > 255 || context.size() > 255 || out.size() > 0xffff) {
    return errors::New("quic: HKDF label too long");
  }
  size_t n = 0;
  info[n++] = std::byte(out.size() >> 8);
  info[n++] = std::byte(out.size());
  info[n++] = std::byte(label_len);
  std::memcpy(&info[n], kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(&info[n], label.data(), label.size());
  n += label.size();
  info[n++] = std::byte(context.size());
  if (!context.empty()) std::memcpy(&info[n], context.data(), context.size());
  n += context.size();
  return Hkdf(hash, EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, std::span(info).first(n), out);
}

Result<SniffHeader> SniffQUIC(std::span<const std::byte> b) {
  if (b.empty()) return Err(protocol::ErrNoClue());
  // Removing header protection and decrypting change bytes: work on a copy so that the next pass
  // sees the packets as they arrived.
  bytespool::Block copy_block(b.size());
  auto data = copy_block.Bytes().first(b.size());
  std::memcpy(data.data(), b.data(), b.size());
  // Bytes never received must read as zeros: the ClientHello reader takes a name holding a zero
  // for one that is still incomplete.
  bytespool::Block crypto_block(kCryptoAsk);
  auto crypto = crypto_block.Bytes();
  std::memset(crypto.data(), 0, crypto.size());
  size_t crypto_len = 0;
  bytespool::Block scratch_block(kSampleLen + kNonceLen);
  auto scratch_bytes = scratch_block.Bytes().first(kSampleLen + kNonceLen);
  std::memset(scratch_bytes.data(), 0, scratch_bytes.size());
  auto mask = scratch_bytes.first(kSampleLen);
  auto nonce = scratch_bytes.subspan(kSampleLen, kNonceLen);

  size_t pos = 0;
  while (pos < data.size()) {
    auto p = data.subspan(pos);
    uint8_t first = uint8_t(p[0]);
    if ((first & 0xc0) != 0xc0) return Err(ErrNotInitialPacket());
    size_t off = 1;
    if (p.size() - off < 4) return Err(ErrNotQuic());
    uint32_t version =
        uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8 | uint32_t(p[4]);
    off += 4;
    std::span<const uint8_t> salt;
    if (version == kVersion1) {
      salt = kSaltV1;
    } else if (version == kVersionDraft29) {
      salt = kSaltDraft29;
    } else {
      return Err(ErrNotQuic());
    }
    if (off >= p.size()) return Err(ErrNotQuic());
    size_t dcid_len = uint8_t(p[off++]);
    if (p.size() - off < dcid_len) return Err(ErrNotQuic());
    auto dcid = p.subspan(off, dcid_len);
    off += dcid_len;
    if (off >= p.size()) return Err(ErrNotQuic());
    size_t scid_len = uint8_t(p[off++]);
    if (p.size() - off < scid_len) return Err(ErrNotQuic());
    off += scid_len;

    bool initial = (first & 0x30) == 0;
    if (initial) {
      uint64_t token_len;
      if (!ReadVarint(p, off, token_len) || token_len > p.size() || token_len > p.size() - off) {
        return Err(ErrNotQuic());
      }
      off += token_len;
    }
    uint64_t length;
    if (!ReadVarint(p, off, length) || length < 4) return Err(ErrNotQuic());
    size_t header_len = off;
    if (length > p.size() - header_len) return Err(protocol::ErrNoClue());
    size_t packet_len = header_len + size_t(length);
    pos += packet_len;
    if (!initial) continue;

    auto packet = p.first(packet_len);
    // The sample starts 4 bytes into the packet number field; a packet too short for it cannot
    // be unprotected (RFC 9001 has it discarded), and reading on would leave the packet.
    if (length < 4 + kSampleLen) return Err(ErrNotQuic());
    QUARL_ASSIGN_OR_RETURN(InitialKeys keys, DeriveKeys(salt, dcid));
    if (Error e = HeaderMask(keys.hp, packet.subspan(header_len + 4, kSampleLen), mask)) {
      return Err(e);
    }
    packet[0] ^= mask[0] & std::byte{0x0f};
    size_t pn_len = (uint8_t(packet[0]) & 0x03) + 1;
    for (size_t i = 0; i < pn_len; ++i) packet[header_len + i] ^= mask[1 + i];
    std::memset(nonce.data(), 0, nonce.size());
    std::memcpy(nonce.data() + kNonceLen - pn_len, packet.data() + header_len, pn_len);
    for (size_t i = 0; i < kNonceLen; ++i) nonce[i] ^= keys.iv[i];
    // length >= 20 and pn_len <= 4 leave at least the tag behind the packet number.
    auto ct = packet.subspan(header_len + pn_len);
    if (Error e = Open(keys.key, nonce, packet.first(header_len + pn_len), ct)) return Err(e);
    if (Error e = ReadFrames(ct.first(ct.size() - kTagLen), crypto, crypto_len)) return Err(e);

    tls::SniffHeader hello;
    if (!tls::ReadClientHello(crypto.first(crypto_len), &hello)) {
      SniffHeader h;
      h.domain = std::move(hello.domain);
      return h;
    }
  }
  return Err(protocol::ErrProtoNeedMoreData());
}

}  // namespace quarl::quic
