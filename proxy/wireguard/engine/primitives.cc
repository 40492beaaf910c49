/*
 * Supplies the handshake's cryptography on top of OpenSSL and the common crypto wrappers: BLAKE2s
 * hashing, its keyed MAC, HMAC and the key derivation built on it, the two AEADs, and X25519
 * private keys. Kdf is layered on Hmac, and Hmac on the same per-thread digest context that Hash
 * uses, so one digest must be finished before the next begins. Seal and Open build their nonce
 * from a counter, while XSeal and XOpen take a full 24-byte nonce from the caller. The sealing
 * functions return an empty Error on success.
 */
#include "proxy/wireguard/engine/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "common/crypto/cipher.h"
#include "common/crypto/primitives/x25519.h"
#include "common/crypto/xchacha.h"

namespace quarl::wireguard::engine {
namespace {

constexpr size_t kBlockSize = 64;  // BLAKE2s's block, HMAC's pad length

EVP_MD* Blake2s() {
  // Fetched once and kept for the life of the process, as a fetch is a costly lookup; initialising
  // a static local is thread-safe.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return mac;
}

// One digest context per thread, reset for every hash: a handshake hashes a dozen times.
EVP_MD_CTX* DigestContext() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Runs when the thread exits, so each thread frees its own context.
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder h;
  return h.ctx;
}

std::span<const std::byte> AsBytes(Bytes b) { return std::as_bytes(b); }

}  // namespace

Key Hash(std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* ctx = DigestContext();
  Key out{};
  unsigned n = 0;
  // Starting anew discards whatever the last use of the shared context left behind.
  EVP_DigestInit_ex2(ctx, Blake2s(), nullptr);
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  return out;
}

Mac16 Mac(Bytes key, Bytes data) {
  Mac16 out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  // Asks for a 16-byte digest. BLAKE2s mixes the output length into its starting state, so this is
  // not the first half of a 32-byte MAC. The key may be a 32-byte MAC1 key or a 16-byte cookie.
  size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  size_t n = 0;
  if (ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1) {
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, out.data(), &n, out.size());
  }
  EVP_MAC_CTX_free(ctx);
  return out;
}

Key Hmac(Bytes key, std::initializer_list<Bytes> parts) {
  std::array<uint8_t, kBlockSize> pad{};
  // HMAC's key rule: more than 64 bytes are hashed down to 32, fewer are padded with zeros. This
  // happens before the inner digest starts, because Hash would reset the shared context.
  if (key.size() > kBlockSize) {
    Key k = Hash({key});
    std::memcpy(pad.data(), k.data(), k.size());
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  std::array<uint8_t, kBlockSize> ipad, opad;
  for (size_t i = 0; i < kBlockSize; ++i) {
    ipad[i] = pad[i] ^ 0x36;
    opad[i] = pad[i] ^ 0x5c;
  }
  EVP_MD_CTX* ctx = DigestContext();
  Key inner{};
  unsigned n = 0;
  EVP_DigestInit_ex2(ctx, Blake2s(), nullptr);
  EVP_DigestUpdate(ctx, ipad.data(), ipad.size());
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, inner.data(), &n);
  // The inner digest is final by now, so Hash may take over the context.
  Key out = Hash({opad, inner});
  Wipe(pad);
  Wipe(ipad);
  Wipe(opad);
  return out;
}

void Kdf(const Key& chaining, Bytes input, std::span<Key* const> outs) {
  // `chaining` is read only here, before any output is written, so a caller may pass the same key
  // as input and as first output.
  Key t0 = Hmac(chaining, {input});
  Key prev{};
  for (size_t i = 0; i < outs.size(); ++i) {
    const uint8_t counter = static_cast<uint8_t>(i + 1);
    Bytes c(&counter, 1);
    // Each output chains on the one before: T1 = Hmac(t0, 1), T2 = Hmac(t0, T1 then 2), T3 =
    // Hmac(t0, T2 then 3). Asking for more outputs therefore leaves the earlier ones unchanged.
    // The counter is one byte, which limits a call to 255 outputs.
    prev = i == 0 ? Hmac(t0, {c}) : Hmac(t0, {prev, c});
    *outs[i] = prev;
  }
  Wipe(t0);
  Wipe(prev);
}

std::array<uint8_t, 12> CounterNonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  // The first four bytes stay zero and the counter follows in little-endian order: 258 (0x0102)
  // puts 02 in byte 4 and 01 in byte 5. A counter must not repeat under the same key.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

Error Seal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, std::span<uint8_t> out) {
  auto aead = crypto::NewChacha20Poly1305(AsBytes(key));
  if (!aead) return aead.error();
  auto nonce = CounterNonce(counter);
  auto r = (*aead)->Seal(std::as_writable_bytes(out), AsBytes(nonce), AsBytes(plain), AsBytes(ad));
  return r ? Error() : r.error();
}

Error Open(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, std::span<uint8_t> out) {
  // Input too short to hold a tag gets the error for a failed opening, before any cipher is set
  // up.
  if (sealed.size() < kTagSize) return crypto::ErrOpen();
  auto aead = crypto::NewChacha20Poly1305(AsBytes(key));
  if (!aead) return aead.error();
  auto nonce = CounterNonce(counter);
  auto r = (*aead)->Open(std::as_writable_bytes(out), AsBytes(nonce), AsBytes(sealed), AsBytes(ad));
  return r ? Error() : r.error();
}

// For cookies, whose 24-byte nonce travels in the message, so no counter has to be kept.
Error XSeal(const Key& key, Bytes nonce24, Bytes plain, Bytes ad, std::span<uint8_t> out) {
  auto aead = crypto::NewXChacha20Poly1305(AsBytes(key));
  if (!aead) return aead.error();
  auto r =
      (*aead)->Seal(std::as_writable_bytes(out), AsBytes(nonce24), AsBytes(plain), AsBytes(ad));
  return r ? Error() : r.error();
}

Error XOpen(const Key& key, Bytes nonce24, Bytes sealed, Bytes ad, std::span<uint8_t> out) {
  if (sealed.size() < kTagSize) return crypto::ErrOpen();
  auto aead = crypto::NewXChacha20Poly1305(AsBytes(key));
  if (!aead) return aead.error();
  auto r =
      (*aead)->Open(std::as_writable_bytes(out), AsBytes(nonce24), AsBytes(sealed), AsBytes(ad));
  return r ? Error() : r.error();
}

void PrivateKey::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Result<PrivateKey> PrivateKey::FromBytes(Bytes raw) {
  if (raw.size() != 32) return Err(errors::New("wireguard: a private key has 32 bytes"));
  PrivateKey k;
  k.pkey_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
  size_t n = k.public_.size();
  // The public half is derived once and stored beside the key. A failed derivation or an
  // unexpected length rejects the key as a whole.
  if (!k.pkey_ || EVP_PKEY_get_raw_public_key(k.pkey_.get(), k.public_.data(), &n) != 1 ||
      n != k.public_.size()) {
    return Err(errors::New("wireguard: invalid private key"));
  }
  return k;
}

std::optional<Key> PrivateKey::Shared(Bytes peer_public) const {
  // A default-constructed or moved-from key has no handle; callers see the same empty result as
  // for a peer key that yields no secret.
  if (!pkey_) return std::nullopt;
  return crypto::X25519Shared(pkey_.get(), peer_public);
}

bool Equal(Bytes a, Bytes b) {
  // Lengths are compared first because CRYPTO_memcmp reads `a.size()` bytes from both. Its running
  // time doesn't depend on where the bytes differ, which a plain memcmp would reveal.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// OPENSSL_cleanse is used because a compiler may drop a memset on a buffer that is not read again.
void Wipe(std::span<uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace quarl::wireguard::engine
