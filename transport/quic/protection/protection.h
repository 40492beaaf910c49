#pragma once

// QUIC packet protection: the HKDF labels that turn a TLS traffic secret into packet keys, the
// Initial secrets every endpoint can derive from the client's first destination connection
// identifier, AEAD protection of payloads and header protection of the first byte and packet
// number (AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305), the Retry integrity tag, the next key
// phase's secret, a receiver that follows the peer's key updates, and stateless-reset tokens.
//
// A `PacketKeys` is one direction of one encryption level. Its OpenSSL contexts are made once and
// keep their key schedules; each packet sets only the nonce. Everything works in place on the
// caller's packet bytes.
//
// This package includes only the wire layer and libcrypto, so the QUIC sniffer, which reads
// Initials before any routing, decrypts them with the same code.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/errors/errors.h"
#include "transport/quic/wire/wire.h"

namespace quarl::quic::protection {

using wire::Bytes;
using wire::MutableBytes;

enum class Aead : uint8_t { kAes128Gcm, kAes256Gcm, kChacha20Poly1305 };

inline constexpr size_t kTagLen = 16;
inline constexpr size_t kIvLen = 12;
inline constexpr size_t kSampleLen = 16;
inline constexpr size_t kMaxSecretLen = 48;  // SHA-384
inline constexpr uint32_t kVersionDraft29 = 0xff00001d;

// The packet AEAD of a TLS 1.3 cipher suite (0x1301, 0x1302, 0x1303); an error for any other.
Result<Aead> AeadForSuite(uint16_t suite);
// The hash the suite's secrets are expanded with: SHA-384 for AES-256-GCM, else SHA-256.
const EVP_MD* HashOf(Aead a);
size_t KeyLen(Aead a);

// How many packets one key may protect before the sender must move to the next key phase, and how
// many forged packets a connection may see across its 1-RTT keys before it closes with
// AEAD_LIMIT_REACHED (2^23 and 2^52 for AES-GCM; no practical bound and 2^36 for ChaCha20).
uint64_t ConfidentialityLimit(Aead a);
uint64_t IntegrityLimit(Aead a);

// "quic: packet too short": the packet cannot hold a header-protection sample or an AEAD tag.
const Error& ErrPacketTooShort();
// "quic: packet authentication failed": the AEAD refused the packet (wrong keys or altered bytes).
const Error& ErrAuthentication();
// "quic: unsupported version": Initial secrets of a version without a known salt.
const Error& ErrUnsupportedVersion();

// HKDF-Expand-Label of TLS 1.3 ("tls13 " + label, context), filling `out`.
Error ExpandLabel(const EVP_MD* md, Bytes secret, std::string_view label, Bytes context,
                  MutableBytes out);
// HKDF-Extract into `out` (the hash's length).
Error HkdfExtract(const EVP_MD* md, Bytes salt, Bytes ikm, MutableBytes out);

// The client's and the server's Initial secrets (SHA-256, 32 bytes each) for the client's first
// destination connection identifier; version 1 and draft 29 are known.
struct InitialSecrets {
  std::array<uint8_t, 32> client{};
  std::array<uint8_t, 32> server{};
};
Result<InitialSecrets> DeriveInitialSecrets(Bytes client_dcid, uint32_t version = wire::kVersion1);

// The secret of the next key phase: HKDF-Expand-Label(secret, "quic ku", "", hash length).
Error NextSecret(Aead a, Bytes secret, MutableBytes out);

// What header protection removal reveals.
struct HeaderInfo {
  uint8_t first_byte = 0;  // unprotected
  size_t pn_len = 0;       // 1 to 4
  uint64_t truncated_pn = 0;
  size_t header_len = 0;  // pn_offset + pn_len: the AEAD's associated data
};

class PacketKeys {
 public:
  PacketKeys();
  ~PacketKeys();
  PacketKeys(PacketKeys&&) noexcept;
  PacketKeys& operator=(PacketKeys&&) noexcept;

  // Keys from a traffic secret ("quic key", "quic iv", "quic hp"). The OpenSSL contexts are kept
  // when the AEAD stays the same; the payload's AEAD is made anew for each key.
  Error Install(Aead a, Bytes secret);
  static Result<PacketKeys> FromSecret(Aead a, Bytes secret);
  // The Initial keys protecting the client's packets (`client_side`) or the server's.
  static Result<PacketKeys> Initial(Bytes client_dcid, bool client_side,
                                    uint32_t version = wire::kVersion1);
  // The keys of the next key phase: AEAD key and IV from the next secret, the same header
  // protection key.
  Result<PacketKeys> Next() const;

  bool Installed() const { return installed_; }
  Aead GetAead() const { return aead_; }
  Bytes Secret() const { return Bytes(secret_.data(), secret_len_); }

  // The 5-byte header-protection mask of a 16-byte sample.
  Error Mask(Bytes sample, std::span<uint8_t, 5> mask);
  // Encrypts `in_out`'s first in_out.size() - 16 bytes in place and writes the tag into its last
  // 16 bytes; the nonce is the IV with the packet number folded in.
  Error Seal(uint64_t pn, Bytes aad, MutableBytes in_out);
  // Decrypts and checks `in_out` (ciphertext then tag) in place; the plaintext is its first
  // in_out.size() - 16 bytes.
  Error Open(uint64_t pn, Bytes aad, MutableBytes in_out);

 private:
  struct Contexts;
  Error Nonce(uint64_t pn, std::span<uint8_t, kIvLen> out) const;
  Error InstallParts(Aead a, Bytes secret, Bytes key, Bytes iv, Bytes hp);

  std::unique_ptr<Contexts> ctx_;
  Aead aead_ = Aead::kAes128Gcm;
  bool installed_ = false;
  std::array<uint8_t, kMaxSecretLen> secret_{};
  size_t secret_len_ = 0;
  std::array<uint8_t, 32> hp_{};  // kept for Next()
  std::array<uint8_t, kIvLen> iv_{};
};

// Whole packets. `packet` holds one packet: its header (the truncated packet number written at
// `pn_offset` in `pn_len` bytes; for long headers the Length field final), the plaintext payload,
// and 16 spare bytes at the end for the tag. Encrypts the payload, writes the tag and applies
// header protection. The packet must be long enough for the sample (ErrPacketTooShort): packet
// number and payload together at least 4 bytes.
Error ProtectPacket(PacketKeys& keys, MutableBytes packet, size_t pn_offset, size_t pn_len,
                    uint64_t pn);
// Removes header protection from the packet at the front of `packet` in place.
Result<HeaderInfo> RemoveHeaderProtection(PacketKeys& keys, MutableBytes packet, size_t pn_offset);
// Decrypts the payload after RemoveHeaderProtection, in place; the plaintext payload.
Result<MutableBytes> OpenPayload(PacketKeys& keys, MutableBytes packet, const HeaderInfo& h,
                                 uint64_t pn);
struct Unprotected {
  HeaderInfo header;
  uint64_t pn = 0;
  MutableBytes payload;
};
// Both steps, with the packet number recovered against the largest one received (-1 for none).
// Once header protection is off the packet is changed even when the AEAD refuses it.
Result<Unprotected> UnprotectPacket(PacketKeys& keys, MutableBytes packet, size_t pn_offset,
                                    int64_t largest_pn);

// Follows the peer's key updates on 1-RTT packets: a packet whose key phase bit differs from the
// current one is tried with the next phase's keys, and on success they become current (the
// previous ones stay for reordered packets until `DiscardPrevious`). Sending an update is the
// connection's job.
class ReceiveKeyPhases {
 public:
  // `keys` are the first 1-RTT keys (key phase 0).
  static Result<ReceiveKeyPhases> Start(PacketKeys keys);

  struct Opened {
    Unprotected packet;
    bool key_updated = false;  // this packet moved the phase on
  };
  Result<Opened> Open(MutableBytes packet, size_t pn_offset, int64_t largest_pn);
  // Drops the previous phase's keys (three PTOs after an update).
  void DiscardPrevious() { previous_.reset(); }
  bool Phase() const { return phase_; }
  bool HasPrevious() const { return previous_.has_value(); }
  // Packets that failed authentication so far; at IntegrityLimit the connection must close.
  uint64_t AuthenticationFailures() const { return auth_failures_; }
  bool IntegrityLimitReached() const {
    return auth_failures_ >= IntegrityLimit(current_.GetAead());
  }

 private:
  PacketKeys current_;
  PacketKeys next_;
  std::optional<PacketKeys> previous_;
  bool phase_ = false;
  // The smallest packet number opened with the current keys: older ones of the other phase
  // belong to the previous keys.
  uint64_t current_first_pn_ = 0;
  uint64_t auth_failures_ = 0;
};

// The Retry integrity tag over the pseudo-packet (original destination connection identifier,
// then the Retry packet without its tag).
Result<std::array<uint8_t, 16>> RetryIntegrityTag(Bytes original_dcid, Bytes retry_without_tag,
                                                  uint32_t version = wire::kVersion1);
// Whether the last 16 bytes of `retry_packet` are its integrity tag for `original_dcid`.
bool VerifyRetryIntegrity(Bytes original_dcid, Bytes retry_packet,
                          uint32_t version = wire::kVersion1);

// The stateless-reset token of a connection identifier under a 32-byte key: the first 16 bytes of
// HMAC-SHA256(key, cid), so any server holding the key answers for any connection it issued.
Error StatelessResetToken(std::span<const uint8_t, 32> key, Bytes cid, std::span<uint8_t, 16> out);
// Constant-time comparison of two tokens.
bool TokensEqual(std::span<const uint8_t, 16> a, std::span<const uint8_t, 16> b);

}  // namespace quarl::quic::protection
