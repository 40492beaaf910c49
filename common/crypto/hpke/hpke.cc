/*
 * Turns a recipient's public key into a shared secret, and the secret into sealed, numbered
 * messages. Encap and Decap reach the same secret from opposite halves of the key exchange;
 * KeySchedule expands it into a key, a base nonce and an exporter secret, which a Context keeps
 * together with its AEAD and sequence number. The suite must pass SuiteSupported before
 * KeySchedule runs, because the derivation helpers take a known hash for granted. Seal and Open
 * step the sequence only on success, so the two sides stay matched as long as messages are opened
 * in the order they were sealed.
 */
#include "common/crypto/hpke/hpke.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "common/crypto/cipher.h"
#include "common/crypto/primitives/x25519.h"

namespace quarl::crypto::hpke {
namespace {

constexpr size_t kX25519Size = 32;
constexpr uint8_t kModeBase = 0x00;
constexpr std::string_view kVersionLabel = "HPKE-v1";

// Null doubles as the answer "unknown KDF", which is how KdfSupported asks. KeySchedule and Export
// use the result unchecked, relying on FromSharedSecret having refused such a suite. The digests
// belong to libcrypto and are not freed here.
const EVP_MD* KdfMd(uint16_t kdf_id) {
  switch (kdf_id) {
    case kKdfHkdfSha256:
      return EVP_sha256();
    case kKdfHkdfSha384:
      return EVP_sha384();
    case kKdfHkdfSha512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// 0 stands for both an unknown AEAD and export-only, since neither has a key; AeadSupported tells
// the two apart.
size_t AeadKeySize(uint16_t aead_id) {
  switch (aead_id) {
    case kAeadAes128Gcm:
      return 16;
    case kAeadAes256Gcm:
    case kAeadChacha20Poly1305:
      return 32;
    default:
      return 0;
  }
}

constexpr size_t kNonceSize = 12;

void Append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void Append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
// High byte first, the byte order HPKE hashes its numbers in: 0x0020 becomes 00 20.
void AppendU16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // HMAC wants a non-null key pointer even for an empty key.
  static const uint8_t kEmpty = 0;
  if (HMAC(md, key.empty() ? &kEmpty : key.data(), int(key.size()), data.data(), data.size(), out,
           &n) == nullptr) {
    // The derivations return plain Bytes, not a Result, so a failure inside HMAC leaves as an
    // exception.
    throw std::bad_alloc();
  }
  return Bytes(out, out + n);
}

// HKDF-Extract; an empty salt is hashed as the zeros of one hash length, which HMAC pads it to
// anyway.
Bytes Extract(const EVP_MD* md, ByteView salt, ByteView ikm) { return Hmac(md, salt, ikm); }

// HKDF-Expand: each block is the HMAC of the block before it, the info and a counter starting at
// 1; the first has no block before it. For 100 bytes of SHA-256 output the loop makes four blocks,
// 128 bytes, and cuts them to 100. The counter is one byte, so `length` must not exceed 255 hash
// lengths: past that it would wrap and the loop would go on repeating counter values. Export
// checks this for its callers; the other lengths used here are at most 64.
Bytes Expand(const EVP_MD* md, ByteView prk, ByteView info, size_t length) {
  Bytes out;
  // The last block overshoots by less than one hash length, so this room spares the appends a
  // reallocation.
  out.reserve(length + EVP_MAX_MD_SIZE);
  Bytes t;
  Bytes block;
  for (uint8_t i = 1; out.size() < length; ++i) {
    block.assign(t.begin(), t.end());
    Append(block, info);
    block.push_back(i);
    t = Hmac(md, prk, block);
    Append(out, t);
  }
  out.resize(length);
  return out;
}

// The suite ids that bind every derivation to its algorithms.
Bytes KemSuiteId(uint16_t kem_id) {
  // For X25519 this gives five bytes, "KEM" 00 20. The prefix differs from HpkeSuiteId's, which
  // keeps derivations inside the KEM apart from those of the key schedule.
  Bytes id;
  Append(id, std::string_view("KEM"));
  AppendU16(id, kem_id);
  return id;
}

// Ten bytes; the default Suite gives "HPKE" 00 20 00 01 00 01. Changing any of the three ids
// changes all that is derived under it.
Bytes HpkeSuiteId(const Suite& s) {
  Bytes id;
  Append(id, std::string_view("HPKE"));
  AppendU16(id, s.kem_id);
  AppendU16(id, s.kdf_id);
  AppendU16(id, s.aead_id);
  return id;
}

// The version, suite and label go in front of the input keying material; the salt is passed on as
// it is. The order of the pieces is part of the protocol, and a peer that joins them otherwise
// derives other secrets.
Bytes LabeledExtract(const EVP_MD* md, ByteView suite_id, ByteView salt, std::string_view label,
                     ByteView ikm) {
  Bytes labeled;
  Append(labeled, kVersionLabel);
  Append(labeled, suite_id);
  Append(labeled, label);
  Append(labeled, ikm);
  return Extract(md, salt, labeled);
}

Bytes LabeledExpand(const EVP_MD* md, ByteView suite_id, ByteView prk, std::string_view label,
                    ByteView info, size_t length) {
  Bytes labeled;
  // The length is hashed too, so asking for 16 bytes does not give the first half of what asking
  // for 32 gives. It must fit 16 bits; the longest Export allows, 255 * 64 = 16320, does.
  AppendU16(labeled, uint16_t(length));
  Append(labeled, kVersionLabel);
  Append(labeled, suite_id);
  Append(labeled, label);
  Append(labeled, info);
  return Expand(md, prk, labeled, length);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PctxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;

// libcrypto computes the public key when it loads a private key, so each private key is loaded
// once and serves both its public key and the Diffie-Hellman.
Result<PkeyPtr> LoadPrivate(ByteView private_key) {
  if (private_key.size() != kX25519Size) return Err(ErrInvalidKey());
  PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                         private_key.size()));
  if (!k) return Err(ErrInvalidKey());
  return k;
}

Result<Bytes> RawPublic(EVP_PKEY* k) {
  Bytes pub(kX25519Size);
  // In and out: the room in the buffer before the call, the bytes written after it.
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, pub.data(), &n) != 1 || n != kX25519Size) {
    return Err(ErrInvalidKey());
  }
  return pub;
}

Result<Bytes> X25519Public(ByteView private_key) {
  QUARL_ASSIGN_OR_RETURN(PkeyPtr k, LoadPrivate(private_key));
  return RawPublic(k.get());
}

// No shared value, as with a peer key of small order, becomes ErrInvalidKey, the same error Encap
// and Decap give for a key of the wrong length.
Result<Bytes> X25519Dh(EVP_PKEY* ours, ByteView public_key) {
  auto shared = X25519Shared(ours, public_key);
  if (!shared) return Err(ErrInvalidKey());
  return Bytes(shared->begin(), shared->end());
}

// The DHKEM's ExtractAndExpand: the shared secret from the Diffie-Hellman result, bound to both
// public keys.
Bytes ExtractAndExpand(uint16_t kem_id, ByteView dh, ByteView kem_context) {
  // The KEM's own hash, SHA-256 whatever KDF the suite names; only the key schedule follows
  // kdf_id.
  const EVP_MD* md = EVP_sha256();
  const Bytes suite_id = KemSuiteId(kem_id);
  const Bytes eae_prk = LabeledExtract(md, suite_id, {}, "eae_prk", dh);
  return LabeledExpand(md, suite_id, eae_prk, "shared_secret", kem_context, 32);
}

// Needs a supported suite. The context that binds the key, nonce and exporter secret is the mode
// byte and two hashes, 1 + 32 + 32 = 65 bytes with SHA-256, so a long info costs no more in the
// later expansions than a short one.
Result<Secrets> KeySchedule(const Suite& s, ByteView shared_secret, ByteView info) {
  const EVP_MD* md = KdfMd(s.kdf_id);
  const Bytes suite_id = HpkeSuiteId(s);
  // Base mode has no pre-shared key, yet its empty id is still hashed, as the context has a fixed
  // place for it.
  const Bytes psk_id_hash = LabeledExtract(md, suite_id, {}, "psk_id_hash", {});
  const Bytes info_hash = LabeledExtract(md, suite_id, {}, "info_hash", info);
  Bytes context;
  context.push_back(kModeBase);
  Append(context, psk_id_hash);
  Append(context, info_hash);
  // The shared secret goes in as the salt; the keying material is the pre-shared key, empty in
  // base mode.
  const Bytes secret = LabeledExtract(md, suite_id, shared_secret, "secret", {});
  Secrets out;
  if (s.aead_id != kAeadExportOnly) {
    out.key = LabeledExpand(md, suite_id, secret, "key", context, AeadKeySize(s.aead_id));
    out.base_nonce = LabeledExpand(md, suite_id, secret, "base_nonce", context, kNonceSize);
  }
  // As long as the KDF's hash: 32, 48 or 64 bytes. It is derived for export-only suites too.
  out.exporter_secret =
      LabeledExpand(md, suite_id, secret, "exp", context, size_t(EVP_MD_get_size(md)));
  return out;
}

// DeriveKeyPair's private half: for X25519 any 32 bytes are a key, so no rejection loop.
Result<Bytes> DerivePrivate(uint16_t kem_id, ByteView ikm) {
  if (kem_id != kKemX25519HkdfSha256) return Err(ErrUnsupported());
  // Longer material is fine, since the extract condenses it to one hash; less than 32 bytes is
  // refused.
  if (ikm.size() < kX25519Size) return Err(ErrInvalidKey());
  const EVP_MD* md = EVP_sha256();
  const Bytes suite_id = KemSuiteId(kem_id);
  const Bytes dkp_prk = LabeledExtract(md, suite_id, {}, "dkp_prk", ikm);
  return LabeledExpand(md, suite_id, dkp_prk, "sk", {}, kX25519Size);
}

bool SuiteSupported(const Suite& s) {
  return KemSupported(s.kem_id) && KdfSupported(s.kdf_id) && AeadSupported(s.aead_id);
}

// A view, not a copy: the bytes must outlive its use.
std::span<const std::byte> AsBytes(ByteView b) { return std::as_bytes(b); }

}  // namespace

bool KemSupported(uint16_t kem_id) { return kem_id == kKemX25519HkdfSha256; }
bool KdfSupported(uint16_t kdf_id) { return KdfMd(kdf_id) != nullptr; }
// Export-only has to be named, because its key size is 0 like an unknown id's.
bool AeadSupported(uint16_t aead_id) {
  return AeadKeySize(aead_id) != 0 || aead_id == kAeadExportOnly;
}

size_t PublicKeySize(uint16_t kem_id) { return KemSupported(kem_id) ? kX25519Size : 0; }
size_t PrivateKeySize(uint16_t kem_id) { return KemSupported(kem_id) ? kX25519Size : 0; }
size_t AeadOverhead(uint16_t aead_id) { return AeadKeySize(aead_id) != 0 ? 16 : 0; }

// Built on the first call and kept for the life of the program, so references to it stay valid;
// the errors below work the same way.
const Error& ErrUnsupported() {
  static const Error e = errors::New("hpke: unsupported suite");
  return e;
}
const Error& ErrInvalidKey() {
  static const Error e = errors::New("hpke: invalid key");
  return e;
}
const Error& ErrMessageLimit() {
  static const Error e = errors::New("hpke: message limit reached");
  return e;
}
const Error& ErrExportOnly() {
  static const Error e = errors::New("hpke: export-only context");
  return e;
}
const Error& ErrWrongRole() {
  static const Error e = errors::New("hpke: wrong role");
  return e;
}
const Error& ErrExportLength() {
  static const Error e = errors::New("hpke: export length too large");
  return e;
}

// Deterministic: the same material gives the same pair. DerivePrivate checks the KEM and the
// length.
Result<KeyPair> DeriveKeyPair(uint16_t kem_id, ByteView ikm) {
  KeyPair kp;
  QUARL_ASSIGN_OR_RETURN(kp.private_key, DerivePrivate(kem_id, ikm));
  QUARL_ASSIGN_OR_RETURN(kp.public_key, X25519Public(kp.private_key));
  return kp;
}

Result<KeyPair> GenerateKeyPair(uint16_t kem_id) {
  if (!KemSupported(kem_id)) return Err(ErrUnsupported());
  KeyPair kp;
  kp.private_key.resize(kX25519Size);
  // X25519 takes any 32 bytes as a private key, so the random bytes are used as drawn.
  if (RAND_bytes(kp.private_key.data(), int(kp.private_key.size())) != 1) {
    return Err(errors::New("hpke: random source failed"));
  }
  QUARL_ASSIGN_OR_RETURN(kp.public_key, X25519Public(kp.private_key));
  return kp;
}

Result<Bytes> PublicKeyOf(uint16_t kem_id, ByteView private_key) {
  if (!KemSupported(kem_id)) return Err(ErrUnsupported());
  return X25519Public(private_key);
}

// Makes or derives the ephemeral private key, combines it with the recipient's public key, and
// hashes the result together with both public keys.
Result<Encapsulation> Encap(uint16_t kem_id, ByteView public_key_r, ByteView ikm_e) {
  if (!KemSupported(kem_id)) return Err(ErrUnsupported());
  if (public_key_r.size() != kX25519Size) return Err(ErrInvalidKey());
  Bytes sk_e(kX25519Size);
  if (ikm_e.empty()) {
    if (RAND_bytes(sk_e.data(), int(sk_e.size())) != 1) {
      return Err(errors::New("hpke: random source failed"));
    }
  } else {
    QUARL_ASSIGN_OR_RETURN(sk_e, DerivePrivate(kem_id, ikm_e));
  }
  auto eph = LoadPrivate(sk_e);
  // Wiped before the load is checked, so the raw key is cleared whether or not it loaded.
  OPENSSL_cleanse(sk_e.data(), sk_e.size());
  if (!eph) return Err(eph.error());
  QUARL_ASSIGN_OR_RETURN(Bytes enc, RawPublic(eph->get()));
  QUARL_ASSIGN_OR_RETURN(Bytes dh, X25519Dh(eph->get(), public_key_r));
  // A copy, because enc itself is returned below. The order is the encapsulated key, then the
  // recipient's, 64 bytes in all; Decap must join them the same way to reach the same secret.
  Bytes kem_context = enc;
  Append(kem_context, public_key_r);
  Encapsulation out;
  out.shared_secret = ExtractAndExpand(kem_id, dh, kem_context);
  OPENSSL_cleanse(dh.data(), dh.size());
  out.enc = std::move(enc);
  return out;
}

Result<Bytes> Decap(uint16_t kem_id, ByteView enc, ByteView private_key_r) {
  if (!KemSupported(kem_id)) return Err(ErrUnsupported());
  if (enc.size() != kX25519Size) return Err(ErrInvalidKey());
  QUARL_ASSIGN_OR_RETURN(PkeyPtr sk_r, LoadPrivate(private_key_r));
  QUARL_ASSIGN_OR_RETURN(Bytes dh, X25519Dh(sk_r.get(), enc));
  // The caller passes only the private key, so the recipient's public half of the context is
  // computed from it.
  QUARL_ASSIGN_OR_RETURN(Bytes pk_r, RawPublic(sk_r.get()));
  Bytes kem_context(enc.begin(), enc.end());
  Append(kem_context, pk_r);
  Bytes secret = ExtractAndExpand(kem_id, dh, kem_context);
  OPENSSL_cleanse(dh.data(), dh.size());
  return secret;
}

Context::Context(Suite suite, Role role, Secrets secrets, std::shared_ptr<AEAD> aead)
    : suite_(suite), role_(role), secrets_(std::move(secrets)), aead_(std::move(aead)) {}
// Declaring the moves removes the copies: two copies of a sender would count separately and seal
// different messages under one nonce. A moved-from context has no AEAD left, so its Seal and Open
// give ErrExportOnly.
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;
Context::~Context() {
  OPENSSL_cleanse(secrets_.key.data(), secrets_.key.size());
  OPENSSL_cleanse(secrets_.exporter_secret.data(), secrets_.exporter_secret.size());
}

Result<Context> Context::FromSharedSecret(Suite suite, Role role, ByteView shared_secret,
                                          ByteView info) {
  if (!SuiteSupported(suite)) return Err(ErrUnsupported());
  QUARL_ASSIGN_OR_RETURN(Secrets secrets, KeySchedule(suite, shared_secret, info));
  // Stays null for export-only, which is what Seal and Open test.
  std::shared_ptr<AEAD> aead;
  if (suite.aead_id == kAeadChacha20Poly1305) {
    QUARL_ASSIGN_OR_RETURN(aead, NewChacha20Poly1305(AsBytes(secrets.key)));
  } else if (suite.aead_id != kAeadExportOnly) {
    // Only the key's length, 16 or 32 bytes from KeySchedule, tells AES-128 from AES-256 here.
    QUARL_ASSIGN_OR_RETURN(aead, NewAesGcm(AsBytes(secrets.key)));
  }
  return Context(suite, role, std::move(secrets), std::move(aead));
}

// The nonce of the current sequence number. The sequence is a 64-bit count, far short of the
// nonce's 96 bits; its last value is kept back so that the count can never wrap to a nonce used
// before.
Result<Bytes> Context::NextNonce() const {
  if (seq_ == std::numeric_limits<uint64_t>::max()) return Err(ErrMessageLimit());
  Bytes nonce = secrets_.base_nonce;
  // The count is xored big-endian into the last eight bytes; the first four never change. Sequence
  // 0 gives the base nonce itself, and 0x0102 changes byte 11 by 02 and byte 10 by 01.
  for (size_t i = 0; i < 8; ++i) nonce[kNonceSize - 1 - i] ^= uint8_t(seq_ >> (8 * i));
  return nonce;
}

Result<Bytes> Context::Seal(ByteView aad, ByteView plaintext) {
  // Tested before the role, so an export-only context gives ErrExportOnly on either side.
  if (!aead_) return Err(ErrExportOnly());
  if (role_ != Role::kSender) return Err(ErrWrongRole());
  QUARL_ASSIGN_OR_RETURN(Bytes nonce, NextNonce());
  Bytes out(plaintext.size() + size_t(aead_->Overhead()));
  auto dst = std::as_writable_bytes(std::span(out));
  QUARL_ASSIGN_OR_RETURN(auto sealed,
                         aead_->Seal(dst, AsBytes(nonce), AsBytes(plaintext), AsBytes(aad)));
  out.resize(sealed.size());
  // Reached only once the message is sealed; an error above leaves the number for the next call.
  ++seq_;
  return out;
}

Result<Bytes> Context::Open(ByteView aad, ByteView ciphertext) {
  if (!aead_) return Err(ErrExportOnly());
  if (role_ != Role::kRecipient) return Err(ErrWrongRole());
  QUARL_ASSIGN_OR_RETURN(Bytes nonce, NextNonce());
  // Must come before the subtraction below, which is unsigned: 15 bytes less a 16-byte tag would
  // wrap to a huge size. A message of just the tag passes and opens to an empty plaintext.
  if (ciphertext.size() < size_t(aead_->Overhead())) return Err(ErrOpen());
  Bytes out(ciphertext.size() - size_t(aead_->Overhead()));
  auto dst = std::as_writable_bytes(std::span(out));
  QUARL_ASSIGN_OR_RETURN(auto opened,
                         aead_->Open(dst, AsBytes(nonce), AsBytes(ciphertext), AsBytes(aad)));
  out.resize(opened.size());
  ++seq_;
  return out;
}

Result<Bytes> Context::Export(ByteView exporter_context, size_t length) const {
  const EVP_MD* md = KdfMd(suite_.kdf_id);
  // The limit of Expand's one-byte counter: 8160 bytes for SHA-256, 16320 for SHA-512. No nonce or
  // AEAD is involved, so either role may export, even after the sequence is spent.
  if (length > 255 * size_t(EVP_MD_get_size(md))) return Err(ErrExportLength());
  return LabeledExpand(md, HpkeSuiteId(suite_), secrets_.exporter_secret, "sec", exporter_context,
                       length);
}

Result<SenderSetup> SetupBaseS(Suite suite, ByteView public_key_r, ByteView info, ByteView ikm_e) {
  // Checked ahead of Encap, so that a bad KDF or AEAD id fails before any key is made.
  if (!SuiteSupported(suite)) return Err(ErrUnsupported());
  QUARL_ASSIGN_OR_RETURN(Encapsulation e, Encap(suite.kem_id, public_key_r, ikm_e));
  QUARL_ASSIGN_OR_RETURN(
      Context ctx, Context::FromSharedSecret(suite, Context::Role::kSender, e.shared_secret, info));
  OPENSSL_cleanse(e.shared_secret.data(), e.shared_secret.size());
  return SenderSetup{std::move(e.enc), std::move(ctx)};
}

Result<Context> SetupBaseR(Suite suite, ByteView enc, ByteView private_key_r, ByteView info) {
  if (!SuiteSupported(suite)) return Err(ErrUnsupported());
  QUARL_ASSIGN_OR_RETURN(Bytes shared_secret, Decap(suite.kem_id, enc, private_key_r));
  // Kept as a Result and not unwrapped, so the shared secret is wiped on the next line whether
  // this succeeded or not.
  auto ctx = Context::FromSharedSecret(suite, Context::Role::kRecipient, shared_secret, info);
  OPENSSL_cleanse(shared_secret.data(), shared_secret.size());
  return ctx;
}

// Each call encapsulates afresh, so its one message has sequence 0 under a key of its own.
Result<Sealed> SealBase(Suite suite, ByteView public_key_r, ByteView info, ByteView aad,
                        ByteView plaintext) {
  QUARL_ASSIGN_OR_RETURN(SenderSetup s, SetupBaseS(suite, public_key_r, info));
  QUARL_ASSIGN_OR_RETURN(Bytes ct, s.context.Seal(aad, plaintext));
  return Sealed{std::move(s.enc), std::move(ct)};
}

// Opens only the first message of a sender's context, as the new recipient context starts at
// sequence 0; later ones need SetupBaseR and a context that is kept.
Result<Bytes> OpenBase(Suite suite, ByteView enc, ByteView private_key_r, ByteView info,
                       ByteView aad, ByteView ciphertext) {
  QUARL_ASSIGN_OR_RETURN(Context ctx, SetupBaseR(suite, enc, private_key_r, info));
  return ctx.Open(aad, ciphertext);
}

}  // namespace quarl::crypto::hpke
