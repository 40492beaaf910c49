/*
 * Turns QUIC traffic secrets into packet keys and uses them to protect and open packets in place
 * through OpenSSL. A secret passes through ExpandLabel, HkdfExpand and Hmac to become a key, an IV
 * and a header protection key, which PacketKeys loads into long-lived cipher contexts. Sending
 * seals the payload first and masks the header second, because the mask is drawn from ciphertext;
 * receiving unmasks the header, recovers the packet number and then opens the payload.
 * ReceiveKeyPhases keeps previous, current and next keys on top of that and moves them on only
 * after a packet authenticates.
 */
#include "transport/quic/protection/protection.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/crypto/cipher.h"
#include "transport/quic/wire/header.h"

namespace quarl::quic::protection {

const Error& ErrPacketTooShort() {
  static const Error e = errors::New("quic: packet too short");
  return e;
}

// ReceiveKeyPhases::Open compares failures with this error to decide what to count, so a refused
// tag has to come back as exactly this one.
const Error& ErrAuthentication() {
  static const Error e = errors::New("quic: packet authentication failed");
  return e;
}

const Error& ErrUnsupportedVersion() {
  static const Error e = errors::New("quic: unsupported version");
  return e;
}

namespace {

Error CryptoError(std::string_view what) { return errors::New(fmt::format("quic: {}", what)); }

// Fetching walks the provider tables; once per process.
struct Algorithms {
  // A failed fetch leaves a null pointer here. Hmac and InstallParts test for that before use, and
  // the free functions accept null.
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_CIPHER* aes128_gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER* aes256_gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER* chacha_poly = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER* aes128_ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  EVP_CIPHER* aes256_ecb = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  ~Algorithms() {
    EVP_MAC_free(hmac);
    for (EVP_CIPHER* c : {aes128_gcm, aes256_gcm, chacha_poly, aes128_ecb, aes256_ecb, chacha}) {
      EVP_CIPHER_free(c);
    }
  }
};

const Algorithms& Algos() {
  static const Algorithms a;
  return a;
}

// One HMAC context per thread; its digest is set again only when it changes.
struct MacContext {
  EVP_MAC_CTX* ctx = Algos().hmac ? EVP_MAC_CTX_new(Algos().hmac) : nullptr;
  const EVP_MD* md = nullptr;
  ~MacContext() { EVP_MAC_CTX_free(ctx); }
};

// Feeds the parts one after another, so the result is the MAC of their concatenation and callers
// need not join them. A part may lie inside `out`, as HkdfExpand's previous block does: every part
// is read before EVP_MAC_final writes.
Error Hmac(const EVP_MD* md, Bytes key, std::initializer_list<Bytes> parts,
           std::span<uint8_t, EVP_MAX_MD_SIZE> out, size_t& out_len) {
  thread_local MacContext m;
  if (!m.ctx || !md) return CryptoError("HMAC unavailable");
  // Two end markers form an empty list, which leaves the context's digest as it was; the first is
  // overwritten only when the digest changes.
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
  if (m.md != md) {
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                 const_cast<char*>(EVP_MD_get0_name(md)), 0);
  }
  // An empty key still needs a valid pointer.
  static const uint8_t kNoKey = 0;
  // The pointer matters because a null key tells EVP_MAC_init to go on with the key it already
  // has, which would mix two callers' keys.
  if (EVP_MAC_init(m.ctx, key.empty() ? &kNoKey : key.data(), key.size(), params) != 1) {
    // After a failed init the context's digest is unknown; forgetting it makes the next call set
    // it again.
    m.md = nullptr;
    return CryptoError("HMAC failed");
  }
  m.md = md;
  for (Bytes p : parts) {
    if (!p.empty() && EVP_MAC_update(m.ctx, p.data(), p.size()) != 1) {
      return CryptoError("HMAC failed");
    }
  }
  if (EVP_MAC_final(m.ctx, out.data(), &out_len, out.size()) != 1)
    return CryptoError("HMAC failed");
  return {};
}

// Builds the output from chained blocks T(i) = HMAC(prk, T(i-1) | info | i). With SHA-256, 48
// bytes take two rounds: 32 bytes of T(1), then the first 16 of T(2). An empty `out` succeeds
// without running any round.
Error HkdfExpand(const EVP_MD* md, Bytes prk, Bytes info, MutableBytes out) {
  size_t hash_len = size_t(EVP_MD_get_size(md));
  if (out.size() > 255 * hash_len) return CryptoError("HKDF output too long");
  std::array<uint8_t, EVP_MAX_MD_SIZE> t;
  size_t t_len = 0;
  size_t done = 0;
  // The block number is a single byte starting at 1. The length check above caps the output at 255
  // blocks, so the loop ends before a wrapped counter could be used.
  for (uint8_t i = 1; done < out.size(); ++i) {
    uint8_t counter = i;
    // Empty in the first round, because t_len is still 0. The view fixes the old length before
    // Hmac overwrites t_len.
    Bytes prev(t.data(), t_len);
    if (Error e = Hmac(md, prk, {prev, info, Bytes(&counter, 1)}, t, t_len)) return e;
    size_t n = std::min(t_len, out.size() - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  OPENSSL_cleanse(t.data(), t.size());
  return {};
}

// RFC 9001, section 5.2.
constexpr uint8_t kSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                 0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// The last draft before version 1 that clients still send.
constexpr uint8_t kSaltDraft29[20] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                      0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
// RFC 9001, section 5.8: the fixed key and nonce of the Retry integrity tag.
constexpr uint8_t kRetryKeyV1[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                     0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonceV1[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                       0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

// The pointer is borrowed from Algos() and must not be freed; it is null when the fetch failed.
const EVP_CIPHER* AeadCipher(Aead a) {
  switch (a) {
    case Aead::kAes128Gcm:
      return Algos().aes128_gcm;
    case Aead::kAes256Gcm:
      return Algos().aes256_gcm;
    case Aead::kChacha20Poly1305:
      return Algos().chacha_poly;
  }
  return nullptr;
}

// Header protection encrypts one sample block, so AES runs as bare ECB, while ChaCha20 runs as a
// plain stream cipher without its authenticator.
const EVP_CIPHER* HpCipher(Aead a) {
  switch (a) {
    case Aead::kAes128Gcm:
      return Algos().aes128_ecb;
    case Aead::kAes256Gcm:
      return Algos().aes256_ecb;
    case Aead::kChacha20Poly1305:
      return Algos().chacha;
  }
  return nullptr;
}

}  // namespace

Result<Aead> AeadForSuite(uint16_t suite) {
  switch (suite) {
    case 0x1301:
      return Aead::kAes128Gcm;
    case 0x1302:
      return Aead::kAes256Gcm;
    case 0x1303:
      return Aead::kChacha20Poly1305;
    default:
      // The width of 6 includes the "0x", so suite 5 prints as 0x0005.
      return Err(CryptoError(fmt::format("cipher suite {:#06x} has no packet protection", suite)));
  }
}

// The digest's size is also the secret's length: 48 bytes for AES-256-GCM and 32 for the others.
// Install and NextSecret reject anything else.
const EVP_MD* HashOf(Aead a) { return a == Aead::kAes256Gcm ? EVP_sha384() : EVP_sha256(); }

// Holds for both the payload key and the header protection key, which have the same length in each
// suite.
size_t KeyLen(Aead a) { return a == Aead::kAes128Gcm ? 16 : 32; }

uint64_t ConfidentialityLimit(Aead a) {
  return a == Aead::kChacha20Poly1305 ? wire::kMaxVarint : uint64_t{1} << 23;
}

uint64_t IntegrityLimit(Aead a) {
  return a == Aead::kChacha20Poly1305 ? uint64_t{1} << 36 : uint64_t{1} << 52;
}

// Serialises the label structure and expands it: two bytes of output length, a length-prefixed
// label, a length-prefixed context. For "quic key" with 16 bytes of output and no context that is
// 00 10, 0e (6 + 8 = 14), "tls13 quic key", 00, or 18 bytes in all.
Error ExpandLabel(const EVP_MD* md, Bytes secret, std::string_view label, Bytes context,
                  MutableBytes out) {
  static constexpr std::string_view kPrefix = "tls13 ";
  std::array<uint8_t, 2 + 1 + 255 + 1 + 255> info;
  size_t label_len = kPrefix.size() + label.size();
  // These bounds keep each length within its field and the whole within `info`, whose size is the
  // sum of the largest fields. The prefix counts too, so a label may have at most 249 bytes.
  if (label_len > 255 || context.size() > 255 || out.size() > 0xffff) {
    return CryptoError("HKDF label too long");
  }
  size_t n = 0;
  info[n++] = uint8_t(out.size() >> 8);
  info[n++] = uint8_t(out.size());
  info[n++] = uint8_t(label_len);
  std::memcpy(&info[n], kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  if (!label.empty()) std::memcpy(&info[n], label.data(), label.size());
  n += label.size();
  info[n++] = uint8_t(context.size());
  if (!context.empty()) std::memcpy(&info[n], context.data(), context.size());
  n += context.size();
  return HkdfExpand(md, secret, Bytes(info.data(), n), out);
}

// The salt is the HMAC key and the input keying material is the message, not the other way round.
Error HkdfExtract(const EVP_MD* md, Bytes salt, Bytes ikm, MutableBytes out) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> prk;
  size_t len = 0;
  if (Error e = Hmac(md, salt, {ikm}, prk, len)) return e;
  // `out` must match the digest exactly; a longer or shorter buffer is refused and left untouched.
  if (out.size() != len) return CryptoError("HKDF-Extract output of the wrong length");
  std::memcpy(out.data(), prk.data(), len);
  OPENSSL_cleanse(prk.data(), prk.size());
  return {};
}

// Both sides can compute these secrets, since the inputs are a fixed salt and an identifier sent
// in the clear. The salt depends on the version, so the wrong version yields keys that fail
// authentication.
Result<InitialSecrets> DeriveInitialSecrets(Bytes client_dcid, uint32_t version) {
  Bytes salt;
  if (version == wire::kVersion1) {
    salt = kSaltV1;
  } else if (version == kVersionDraft29) {
    salt = kSaltDraft29;
  } else {
    return Err(ErrUnsupportedVersion());
  }
  std::array<uint8_t, 32> initial;
  InitialSecrets s;
  // Initial packets use SHA-256 whatever suite the handshake later picks, which is why the secrets
  // are 32 bytes.
  const EVP_MD* md = EVP_sha256();
  if (Error e = HkdfExtract(md, salt, client_dcid, initial)) return Err(e);
  if (Error e = ExpandLabel(md, initial, "client in", {}, s.client)) return Err(e);
  if (Error e = ExpandLabel(md, initial, "server in", {}, s.server)) return Err(e);
  OPENSSL_cleanse(initial.data(), initial.size());
  return s;
}

// Each phase's secret is derived from the one before, so phases can be stepped forward but not
// skipped or reversed.
Error NextSecret(Aead a, Bytes secret, MutableBytes out) {
  const EVP_MD* md = HashOf(a);
  if (secret.size() != size_t(EVP_MD_get_size(md)) || out.size() != secret.size()) {
    return CryptoError("secret of the wrong length");
  }
  return ExpandLabel(md, secret, "quic ku", {}, out);
}

// The contexts are working state that each packet changes, so one PacketKeys must not run Mask,
// Seal or Open on two threads at once.
struct PacketKeys::Contexts {
  EVP_CIPHER_CTX* aead = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* hp = EVP_CIPHER_CTX_new();
  // The payload's AEAD on the library that is fastest on this CPU (common/crypto chooses). Each
  // packet through OpenSSL's EVP pays three parameter look-ups (the nonce's length, the nonce, the
  // tag) that cost about as much as sealing a full packet; the EVP context stays as the fallback.
  std::shared_ptr<crypto::AEAD> fast;
  ~Contexts() {
    EVP_CIPHER_CTX_free(aead);
    EVP_CIPHER_CTX_free(hp);
  }
};

// Defined here, like the destructor, because the unique_ptr needs the complete Contexts type.
PacketKeys::PacketKeys() = default;
PacketKeys::~PacketKeys() {
  OPENSSL_cleanse(secret_.data(), secret_.size());
  OPENSSL_cleanse(hp_.data(), hp_.size());
}
// A moved-from PacketKeys has no contexts: it must read as having no keys, not fail inside
// OpenSSL.
PacketKeys::PacketKeys(PacketKeys&& o) noexcept { *this = std::move(o); }
// Takes over the contexts and copies the key material, then wipes the source's secret and header
// key. Clearing installed_ makes later calls on the source return "no keys installed" before they
// reach its null ctx_.
PacketKeys& PacketKeys::operator=(PacketKeys&& o) noexcept {
  if (this == &o) return *this;
  ctx_ = std::move(o.ctx_);
  aead_ = o.aead_;
  installed_ = o.installed_;
  secret_ = o.secret_;
  secret_len_ = o.secret_len_;
  hp_ = o.hp_;
  iv_ = o.iv_;
  o.installed_ = false;
  o.secret_len_ = 0;
  OPENSSL_cleanse(o.secret_.data(), o.secret_.size());
  OPENSSL_cleanse(o.hp_.data(), o.hp_.size());
  return *this;
}

// Derives the three parts and hands them to InstallParts. If the secret has the wrong length or a
// derivation fails, keys installed earlier stay usable.
Error PacketKeys::Install(Aead a, Bytes secret) {
  const EVP_MD* md = HashOf(a);
  if (secret.size() != size_t(EVP_MD_get_size(md)))
    return CryptoError("secret of the wrong length");
  size_t key_len = KeyLen(a);
  // Sized for the longest key; AES-128 fills only the first 16 bytes, and the views passed on are
  // cut to key_len.
  std::array<uint8_t, 32> key, hp;
  std::array<uint8_t, kIvLen> iv;
  // Errors are carried along rather than returned at once, so that the wipes at the end run on
  // every path from here.
  Error e = ExpandLabel(md, secret, "quic key", {}, MutableBytes(key.data(), key_len));
  if (!e) e = ExpandLabel(md, secret, "quic iv", {}, iv);
  if (!e) e = ExpandLabel(md, secret, "quic hp", {}, MutableBytes(hp.data(), key_len));
  if (!e) {
    e = InstallParts(a, secret, Bytes(key.data(), key_len), iv, Bytes(hp.data(), key_len));
  }
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(hp.data(), hp.size());
  return e;
}

Error PacketKeys::InstallParts(Aead a, Bytes secret, Bytes key, Bytes iv, Bytes hp) {
  const EVP_CIPHER* aead = AeadCipher(a);
  const EVP_CIPHER* hpc = HpCipher(a);
  if (!aead || !hpc) return CryptoError("cipher unavailable");
  if (!ctx_) ctx_ = std::make_unique<Contexts>();
  if (!ctx_->aead || !ctx_->hp) return CryptoError("out of memory");
  // From here the contexts may be half changed. A failure below leaves the object without
  // installed keys instead of pairing a new payload key with an old header key.
  installed_ = false;
  // A null cipher tells OpenSSL to keep the one it has and change only the key. Comparing pointers
  // works because Algos() fetches each cipher once.
  auto reuse = [](EVP_CIPHER_CTX* c, const EVP_CIPHER* cipher) {
    return EVP_CIPHER_CTX_get0_cipher(c) == cipher ? nullptr : cipher;
  };
  // The AEAD context keeps its key schedule; every packet gives only its nonce.
  if (EVP_CipherInit_ex2(ctx_->aead, reuse(ctx_->aead, aead), key.data(), nullptr, 1, nullptr) !=
      1) {
    return CryptoError("AEAD set-up failed");
  }
  // Always set to encrypt: both sender and receiver compute the mask by encrypting the sample.
  // Padding is switched off for AES because Mask passes exactly one block and never finishes the
  // operation; a stream cipher has no padding.
  if (EVP_CipherInit_ex2(ctx_->hp, reuse(ctx_->hp, hpc), hp.data(), nullptr, 1, nullptr) != 1 ||
      (a != Aead::kChacha20Poly1305 && EVP_CIPHER_CTX_set_padding(ctx_->hp, 0) != 1)) {
    return CryptoError("header protection set-up failed");
  }
  auto key_bytes = std::as_bytes(key);
  auto fast = a == Aead::kChacha20Poly1305 ? crypto::NewChacha20Poly1305(key_bytes)
                                           : crypto::NewAesGcm(key_bytes);
  // Replaced on every install, so an implementation holding the old key cannot outlive it. Null
  // sends Seal and Open to the EVP context.
  ctx_->fast = fast ? *fast : nullptr;
  aead_ = a;
  std::memcpy(secret_.data(), secret.data(), secret.size());
  secret_len_ = secret.size();
  std::memcpy(hp_.data(), hp.data(), hp.size());
  std::memcpy(iv_.data(), iv.data(), kIvLen);
  installed_ = true;
  return {};
}

Result<PacketKeys> PacketKeys::FromSecret(Aead a, Bytes secret) {
  PacketKeys k;
  if (Error e = k.Install(a, secret)) return Err(e);
  return k;
}

// Initial packets use AES-128-GCM whatever suite is negotiated later. `client_side` names the
// sender, not the caller: a server opening a client's Initial passes true.
Result<PacketKeys> PacketKeys::Initial(Bytes client_dcid, bool client_side, uint32_t version) {
  auto s = DeriveInitialSecrets(client_dcid, version);
  if (!s) return Err(s.error());
  auto k = FromSecret(Aead::kAes128Gcm, client_side ? Bytes(s->client) : Bytes(s->server));
  OPENSSL_cleanse(s->client.data(), s->client.size());
  OPENSSL_cleanse(s->server.data(), s->server.size());
  return k;
}

// Leaves this object as it is and returns a separate one with its own contexts. It calls
// InstallParts rather than Install because Install would derive a new header protection key, while
// that key stays the same across key updates.
Result<PacketKeys> PacketKeys::Next() const {
  if (!installed_) return Err(CryptoError("no keys installed"));
  const EVP_MD* md = HashOf(aead_);
  size_t key_len = KeyLen(aead_);
  std::array<uint8_t, kMaxSecretLen> next;
  MutableBytes next_secret(next.data(), secret_len_);
  std::array<uint8_t, 32> key;
  std::array<uint8_t, kIvLen> iv;
  PacketKeys k;
  Error e = NextSecret(aead_, Secret(), next_secret);
  if (!e) e = ExpandLabel(md, next_secret, "quic key", {}, MutableBytes(key.data(), key_len));
  if (!e) e = ExpandLabel(md, next_secret, "quic iv", {}, iv);
  if (!e) {
    e = k.InstallParts(aead_, next_secret, Bytes(key.data(), key_len), iv,
                       Bytes(hp_.data(), key_len));
  }
  OPENSSL_cleanse(next.data(), next.size());
  OPENSSL_cleanse(key.data(), key.size());
  if (e) return Err(e);
  return k;
}

Error PacketKeys::Nonce(uint64_t pn, std::span<uint8_t, kIvLen> out) const {
  std::memcpy(out.data(), iv_.data(), kIvLen);
  // XORs the packet number, big-endian, into the last 8 bytes of the IV. For 0x1234, out[11] is
  // XORed with 0x34 and out[10] with 0x12; the first 4 bytes never change.
  for (size_t i = 0; i < 8; ++i) out[kIvLen - 1 - i] ^= uint8_t(pn >> (8 * i));
  return {};
}

Error PacketKeys::Mask(Bytes sample, std::span<uint8_t, 5> mask) {
  if (!installed_) return CryptoError("no keys installed");
  if (sample.size() != kSampleLen) return ErrPacketTooShort();
  int n = 0;
  if (aead_ == Aead::kChacha20Poly1305) {
    // The sample is ChaCha20's 16-byte IV as OpenSSL takes it: a little-endian block counter,
    // then the nonce. The mask is the key stream's first 5 bytes.
    static const uint8_t kZeros[5] = {};
    // Encrypting zeros yields the bare key stream. The key stays loaded and only the IV is
    // replaced.
    if (EVP_CipherInit_ex2(ctx_->hp, nullptr, nullptr, sample.data(), 1, nullptr) != 1 ||
        EVP_CipherUpdate(ctx_->hp, mask.data(), &n, kZeros, 5) != 1 || n != 5) {
      return CryptoError("header protection failed");
    }
    return {};
  }
  std::array<uint8_t, 16> block;
  // ECB carries nothing from one block to the next, so no new init is needed for each sample.
  if (EVP_CipherUpdate(ctx_->hp, block.data(), &n, sample.data(), int(kSampleLen)) != 1 ||
      n != int(kSampleLen)) {
    return CryptoError("header protection failed");
  }
  std::memcpy(mask.data(), block.data(), 5);
  return {};
}

// A packet number must not be used twice with the same keys, since that would repeat the nonce;
// the caller has to see to it. Exactly 16 bytes is valid and seals an empty payload.
Error PacketKeys::Seal(uint64_t pn, Bytes aad, MutableBytes in_out) {
  if (!installed_) return CryptoError("no keys installed");
  if (in_out.size() < kTagLen) return ErrPacketTooShort();
  std::array<uint8_t, kIvLen> nonce;
  Nonce(pn, nonce);
  size_t plain = in_out.size() - kTagLen;
  if (ctx_->fast) {
    auto sealed = ctx_->fast->Seal(std::as_writable_bytes(in_out), std::as_bytes(std::span(nonce)),
                                   std::as_bytes(in_out.first(plain)), std::as_bytes(aad));
    if (!sealed || sealed->size() != in_out.size()) return CryptoError("encryption failed");
    return {};
  }
  int n = 0;
  EVP_CIPHER_CTX* c = ctx_->aead;
  // The order is fixed: nonce, associated data (marked by a null output), plaintext, final, and
  // only then can the tag be read. Empty inputs are skipped.
  if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(c, nullptr, &n, aad.data(), int(aad.size())) != 1) ||
      (plain > 0 && EVP_CipherUpdate(c, in_out.data(), &n, in_out.data(), int(plain)) != 1) ||
      EVP_CipherFinal_ex(c, in_out.data() + plain, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagLen), in_out.data() + plain) != 1) {
    return CryptoError("encryption failed");
  }
  return {};
}

// When this fails, `in_out` may already hold unauthenticated plaintext, so its contents must be
// dropped.
Error PacketKeys::Open(uint64_t pn, Bytes aad, MutableBytes in_out) {
  if (!installed_) return CryptoError("no keys installed");
  if (in_out.size() < kTagLen) return ErrPacketTooShort();
  std::array<uint8_t, kIvLen> nonce;
  Nonce(pn, nonce);
  size_t plain = in_out.size() - kTagLen;
  if (ctx_->fast) {
    auto opened = ctx_->fast->Open(std::as_writable_bytes(in_out.first(plain)),
                                   std::as_bytes(std::span(nonce)), std::as_bytes(in_out),
                                   std::as_bytes(aad));
    if (!opened || opened->size() != plain) return ErrAuthentication();
    return {};
  }
  int n = 0;
  EVP_CIPHER_CTX* c = ctx_->aead;
  // The direction flag is 0 here because InstallParts left the context set to encrypt.
  if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(c, nullptr, &n, aad.data(), int(aad.size())) != 1)) {
    return CryptoError("decryption set-up failed");
  }
  // The expected tag must be set before the final call, which is where it is compared; until then
  // the decrypted bytes prove nothing.
  if ((plain > 0 && EVP_CipherUpdate(c, in_out.data(), &n, in_out.data(), int(plain)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagLen), in_out.data() + plain) != 1 ||
      EVP_CipherFinal_ex(c, in_out.data() + plain, &n) != 1) {
    return ErrAuthentication();
  }
  return {};
}

namespace {

// The header form bit is never masked, so sender and receiver pick the same set of bits before and
// after protection.
uint8_t ProtectedBits(uint8_t first) {
  return (first & wire::kLongHeaderBit) ? wire::kLongProtectedBits : wire::kShortProtectedBits;
}

}  // namespace

// Expects the packet number bytes already written and the first byte's low two bits equal to
// pn_len - 1, because the receiver reads the length from there. Neither is checked.
Error ProtectPacket(PacketKeys& keys, MutableBytes packet, size_t pn_offset, size_t pn_len,
                    uint64_t pn) {
  if (pn_len < 1 || pn_len > 4 || pn_offset == 0) return wire::ErrProtocolViolation();
  size_t header_len = pn_offset + pn_len;
  // The sample starts 4 bytes after the packet number's start and needs 16 bytes.
  if (packet.size() < header_len + kTagLen || packet.size() < pn_offset + 4 + kSampleLen) {
    return ErrPacketTooShort();
  }
  // The associated data is the header before masking, so sealing has to come first; the sample
  // below is also taken from the finished ciphertext.
  if (Error e = keys.Seal(pn, packet.first(header_len), packet.subspan(header_len))) return e;
  std::array<uint8_t, 5> mask;
  if (Error e = keys.Mask(packet.subspan(pn_offset + 4, kSampleLen), mask)) return e;
  packet[0] ^= mask[0] & ProtectedBits(packet[0]);
  for (size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return {};
}

// Must run once per packet, because a second run would XOR the mask back into the first byte. The
// sample position assumes a 4-byte packet number, as the real length is still hidden.
Result<HeaderInfo> RemoveHeaderProtection(PacketKeys& keys, MutableBytes packet, size_t pn_offset) {
  if (pn_offset == 0 || packet.size() < pn_offset + 4 + kSampleLen) return Err(ErrPacketTooShort());
  std::array<uint8_t, 5> mask;
  if (Error e = keys.Mask(packet.subspan(pn_offset + 4, kSampleLen), mask)) return Err(e);
  HeaderInfo h;
  packet[0] ^= mask[0] & ProtectedBits(packet[0]);
  h.first_byte = packet[0];
  // Readable only after the first byte is unmasked. Low bits 01 give a length of 2, and packet
  // number bytes 12 34 then give a truncated_pn of 0x1234.
  h.pn_len = (h.first_byte & 0x03) + 1;
  for (size_t i = 0; i < h.pn_len; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
    h.truncated_pn = h.truncated_pn << 8 | packet[pn_offset + i];
  }
  h.header_len = pn_offset + h.pn_len;
  return h;
}

Result<MutableBytes> OpenPayload(PacketKeys& keys, MutableBytes packet, const HeaderInfo& h,
                                 uint64_t pn) {
  // After RemoveHeaderProtection on the same packet this always holds, as pn_len is at most 4 and
  // the sample check covered pn_offset + 20 bytes. It guards against a HeaderInfo used with
  // another, shorter packet.
  if (packet.size() < h.header_len + kTagLen) return Err(ErrPacketTooShort());
  MutableBytes body = packet.subspan(h.header_len);
  if (Error e = keys.Open(pn, packet.first(h.header_len), body)) return Err(e);
  return body.first(body.size() - kTagLen);
}

Result<Unprotected> UnprotectPacket(PacketKeys& keys, MutableBytes packet, size_t pn_offset,
                                    int64_t largest_pn) {
  auto h = RemoveHeaderProtection(keys, packet, pn_offset);
  if (!h) return Err(h.error());
  Unprotected u;
  u.header = *h;
  // The nonce needs the full number, so it is rebuilt before anything is authenticated. A wrong
  // guess gives the wrong nonce and shows up as an authentication failure.
  u.pn = wire::DecodePacketNumber(largest_pn, h->truncated_pn, h->pn_len);
  auto payload = OpenPayload(keys, packet, *h, u.pn);
  if (!payload) return Err(payload.error());
  u.payload = *payload;
  return u;
}

Result<ReceiveKeyPhases> ReceiveKeyPhases::Start(PacketKeys keys) {
  // Derived before `keys` is moved from. Having the next phase ready means the first updated
  // packet needs no derivation before it is tried.
  auto next = keys.Next();
  if (!next) return Err(next.error());
  ReceiveKeyPhases r;
  r.current_ = std::move(keys);
  r.next_ = std::move(*next);
  return r;
}

Result<ReceiveKeyPhases::Opened> ReceiveKeyPhases::Open(MutableBytes packet, size_t pn_offset,
                                                        int64_t largest_pn) {
  // Every phase shares the header protection key.
  auto h = RemoveHeaderProtection(current_, packet, pn_offset);
  if (!h) return Err(h.error());
  Opened o;
  o.packet.header = *h;
  o.packet.pn = wire::DecodePacketNumber(largest_pn, h->truncated_pn, h->pn_len);
  bool bit = (h->first_byte & wire::kKeyPhaseBit) != 0;
  PacketKeys* keys = &current_;
  bool update = false;
  // A differing bit means either the phase before or the one after, and the packet number decides.
  // If packet 100 started the current phase, packet 98 with the old bit goes to the previous keys
  // and packet 150 with that bit to the next. Once the previous keys are discarded, both are tried
  // with the next keys.
  if (bit != phase_) {
    if (previous_ && o.packet.pn < current_first_pn_) {
      keys = &*previous_;
    } else {
      keys = &next_;
      update = true;
    }
  }
  auto payload = OpenPayload(*keys, packet, *h, o.packet.pn);
  if (!payload) {
    // Packets that are too short or fail for internal reasons are not counted. The total runs
    // across key phases and is never reset by an update.
    if (payload.error() == ErrAuthentication()) ++auth_failures_;
    return Err(payload.error());
  }
  o.packet.payload = *payload;
  if (update) {
    // The phase moves only now that the packet has authenticated, so an altered key phase bit
    // changes nothing. Deriving the following keys before any move leaves all phases intact if it
    // fails.
    auto after = next_.Next();
    if (!after) return Err(after.error());
    // The order matters: each slot is emptied into the older one before it is refilled. Previous
    // keys still held from an earlier update are replaced here.
    previous_ = std::move(current_);
    current_ = std::move(next_);
    next_ = std::move(*after);
    phase_ = !phase_;
    current_first_pn_ = o.packet.pn;
    o.key_updated = true;
  } else if (keys == &current_ && o.packet.pn < current_first_pn_) {
    // A packet of the current phase arrived out of order. If 100 triggered the update and 99 then
    // opens with the same keys, the boundary drops to 99, and 98 with the old bit still finds the
    // previous keys.
    current_first_pn_ = o.packet.pn;
  }
  return o;
}

Result<std::array<uint8_t, 16>> RetryIntegrityTag(Bytes original_dcid, Bytes retry_without_tag,
                                                  uint32_t version) {
  // The fixed key and nonce belong to version 1, so draft 29 is refused here although
  // DeriveInitialSecrets accepts it.
  if (version != wire::kVersion1) return Err(ErrUnsupportedVersion());
  if (original_dcid.size() > wire::kMaxConnectionIdLen) return Err(wire::ErrProtocolViolation());
  // The pseudo-packet is the associated data of an empty plaintext.
  std::vector<uint8_t> pseudo;
  pseudo.reserve(1 + original_dcid.size() + retry_without_tag.size());
  // The length goes in as one byte, which the limit above guarantees it fits. An 8-byte identifier
  // and a 100-byte Retry packet make 109 bytes.
  pseudo.push_back(uint8_t(original_dcid.size()));
  pseudo.insert(pseudo.end(), original_dcid.begin(), original_dcid.end());
  pseudo.insert(pseudo.end(), retry_without_tag.begin(), retry_without_tag.end());
  thread_local EVP_CIPHER_CTX* ctx = nullptr;
  // Frees the thread's context when the thread exits, as a plain pointer would not.
  thread_local struct Free {
    ~Free() { EVP_CIPHER_CTX_free(ctx); }
  } free_ctx;
  if (!ctx) {
    ctx = EVP_CIPHER_CTX_new();
    if (!ctx ||
        EVP_CipherInit_ex2(ctx, Algos().aes128_gcm, kRetryKeyV1, nullptr, 1, nullptr) != 1) {
      // Resetting to null makes the next call start afresh instead of using a context without a
      // key.
      EVP_CIPHER_CTX_free(ctx);
      ctx = nullptr;
      return Err(CryptoError("Retry integrity set-up failed"));
    }
  }
  std::array<uint8_t, 16> tag;
  int n = 0;
  // The nonce is the same every time but has to be given again, because that is what restarts the
  // context for a new message. The key stays loaded.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, kRetryNonceV1, 1, nullptr) != 1 ||
      EVP_CipherUpdate(ctx, nullptr, &n, pseudo.data(), int(pseudo.size())) != 1 ||
      EVP_CipherFinal_ex(ctx, tag.data(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) != 1) {
    return Err(CryptoError("Retry integrity tag failed"));
  }
  return tag;
}

bool VerifyRetryIntegrity(Bytes original_dcid, Bytes retry_packet, uint32_t version) {
  // Keeps the subtraction below from wrapping around on a short packet.
  if (retry_packet.size() < wire::kRetryIntegrityTagLen) return false;
  size_t body = retry_packet.size() - wire::kRetryIntegrityTagLen;
  auto tag = RetryIntegrityTag(original_dcid, retry_packet.first(body), version);
  // An unsupported version or an OpenSSL failure counts as a mismatch, so callers cannot tell it
  // from a wrong tag.
  if (!tag) return false;
  return CRYPTO_memcmp(tag->data(), retry_packet.data() + body, 16) == 0;
}

// Keeps the first 16 of the MAC's 32 bytes. The same key and identifier always give the same
// token, so nothing has to be stored; an empty identifier is accepted and gives one fixed token
// per key.
Error StatelessResetToken(std::span<const uint8_t, 32> key, Bytes cid, std::span<uint8_t, 16> out) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac;
  size_t len = 0;
  if (Error e = Hmac(EVP_sha256(), key, {cid}, mac, len)) return e;
  std::memcpy(out.data(), mac.data(), 16);
  return {};
}

// The fixed-size spans settle both lengths at compile time, so no length check is needed.
bool TokensEqual(std::span<const uint8_t, 16> a, std::span<const uint8_t, 16> b) {
  return CRYPTO_memcmp(a.data(), b.data(), 16) == 0;
}

}  // namespace quarl::quic::protection
