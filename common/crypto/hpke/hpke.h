#pragma once

// Hybrid public key encryption (RFC 9180), base mode: a sender who knows only the recipient's
// public key sets up an encryption context with it, and the recipient sets up the matching one
// from the sender's encapsulated key. Encrypted Client Hello seals the inner hello this way.
// OpenSSL 3.0 has no HPKE, so this is our own code over libcrypto (HKDF through HMAC, X25519
// through EVP_PKEY) and the AEADs of common/crypto.
//
// Suites: the KEM DHKEM(X25519, HKDF-SHA256); the KDFs HKDF-SHA256, -SHA384 and -SHA512; the
// AEADs AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305 and "export only" (a context that can only
// export secrets).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/errors/errors.h"

namespace quarl::crypto {
class AEAD;
}

namespace quarl::crypto::hpke {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Identifiers as the HPKE registry assigns them.
inline constexpr uint16_t kKemX25519HkdfSha256 = 0x0020;
inline constexpr uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t kKdfHkdfSha384 = 0x0002;
inline constexpr uint16_t kKdfHkdfSha512 = 0x0003;
inline constexpr uint16_t kAeadAes128Gcm = 0x0001;
inline constexpr uint16_t kAeadAes256Gcm = 0x0002;
inline constexpr uint16_t kAeadChacha20Poly1305 = 0x0003;
inline constexpr uint16_t kAeadExportOnly = 0xFFFF;

bool KemSupported(uint16_t kem_id);
bool KdfSupported(uint16_t kdf_id);
// The three sealing AEADs and export-only.
bool AeadSupported(uint16_t aead_id);

struct Suite {
  uint16_t kem_id = kKemX25519HkdfSha256;
  uint16_t kdf_id = kKdfHkdfSha256;
  uint16_t aead_id = kAeadAes128Gcm;
};

// Lengths of the KEM's public key (and encapsulated key) and private key, 0 for an unknown KEM.
size_t PublicKeySize(uint16_t kem_id);
size_t PrivateKeySize(uint16_t kem_id);
// The AEAD's tag length, 0 for export-only or an unknown AEAD.
size_t AeadOverhead(uint16_t aead_id);

// "hpke: unsupported suite": a KEM, KDF or AEAD id not listed above.
const Error& ErrUnsupported();
// "hpke: invalid key": a public or private key of the wrong length, or a public key of small order
// (the Diffie-Hellman result is all zeros).
const Error& ErrInvalidKey();
// "hpke: message limit reached": the context's sequence number is spent; it seals or opens nothing
// more.
const Error& ErrMessageLimit();
// "hpke: export-only context": Seal or Open on a context without an AEAD.
const Error& ErrExportOnly();
// "hpke: wrong role": Seal on a recipient's context or Open on a sender's.
const Error& ErrWrongRole();
// "hpke: export length too large": more than 255 hash lengths asked of Export.
const Error& ErrExportLength();
// Open of a message that is not authentic gives crypto::ErrOpen().

struct KeyPair {
  Bytes private_key;
  Bytes public_key;
};

// The key pair derived from input keying material (at least as long as the private key).
Result<KeyPair> DeriveKeyPair(uint16_t kem_id, ByteView ikm);
// A fresh random key pair.
Result<KeyPair> GenerateKeyPair(uint16_t kem_id);
// The public key of a private key.
Result<Bytes> PublicKeyOf(uint16_t kem_id, ByteView private_key);

struct Encapsulation {
  Bytes shared_secret;
  Bytes enc;  // the encapsulated key sent to the recipient
};
// A shared secret for the holder of `public_key_r`. The ephemeral key is fresh, or derived from
// `ikm_e` when it is not empty (for known-answer tests and cross-checks only: a fixed ephemeral
// key in use gives away every message).
Result<Encapsulation> Encap(uint16_t kem_id, ByteView public_key_r, ByteView ikm_e = {});
// The recipient's side of Encap.
Result<Bytes> Decap(uint16_t kem_id, ByteView enc, ByteView private_key_r);

// What the key schedule derives from the shared secret and the info.
struct Secrets {
  Bytes key;         // empty for export-only
  Bytes base_nonce;  // empty for export-only
  Bytes exporter_secret;
};

// One side of an established exchange: seals (sender) or opens (recipient) messages in order, each
// under the base nonce xor its sequence number, and exports secrets. Not safe for concurrent use.
class Context {
 public:
  enum class Role { kSender, kRecipient };

  // The key schedule of base mode over a shared secret from Encap or Decap.
  static Result<Context> FromSharedSecret(Suite suite, Role role, ByteView shared_secret,
                                          ByteView info);

  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  ~Context();

  // The ciphertext of the next message (plaintext plus the tag).
  Result<Bytes> Seal(ByteView aad, ByteView plaintext);
  // The plaintext of the next message. A message that fails authentication leaves the sequence
  // number where it was, so the right message may still follow.
  Result<Bytes> Open(ByteView aad, ByteView ciphertext);
  // A secret of `length` bytes bound to `exporter_context`.
  Result<Bytes> Export(ByteView exporter_context, size_t length) const;

  const Suite& suite() const { return suite_; }
  Role role() const { return role_; }
  const Secrets& secrets() const { return secrets_; }
  uint64_t Sequence() const { return seq_; }
  // Moves the sequence number, so that tests can reach the end of the sequence.
  void SetSequenceForTesting(uint64_t seq) { seq_ = seq; }

 private:
  Context(Suite suite, Role role, Secrets secrets, std::shared_ptr<AEAD> aead);
  Result<Bytes> NextNonce() const;

  Suite suite_;
  Role role_;
  Secrets secrets_;
  std::shared_ptr<AEAD> aead_;  // null for export-only
  uint64_t seq_ = 0;
};

struct SenderSetup {
  Bytes enc;
  Context context;
};
// SetupBaseS: encapsulates to `public_key_r` and runs the key schedule. `ikm_e` as for Encap.
Result<SenderSetup> SetupBaseS(Suite suite, ByteView public_key_r, ByteView info,
                               ByteView ikm_e = {});
// SetupBaseR: decapsulates `enc` with `private_key_r` and runs the key schedule.
Result<Context> SetupBaseR(Suite suite, ByteView enc, ByteView private_key_r, ByteView info);

struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};
// Single-shot: set up, seal one message.
Result<Sealed> SealBase(Suite suite, ByteView public_key_r, ByteView info, ByteView aad,
                        ByteView plaintext);
// Single-shot: set up, open one message.
Result<Bytes> OpenBase(Suite suite, ByteView enc, ByteView private_key_r, ByteView info,
                       ByteView aad, ByteView ciphertext);

}  // namespace quarl::crypto::hpke
