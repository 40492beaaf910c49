/*
 * Derives an X25519 shared secret through libcrypto's EVP interface, reporting every failure as an
 * empty optional. `ours` is borrowed and stays the caller's to free, while the peer key and the
 * context are released on each return path.
 */
#include "common/crypto/primitives/x25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace quarl::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PctxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

std::optional<std::array<uint8_t, kX25519KeySize>> X25519Shared(EVP_PKEY* ours,
                                                                std::span<const uint8_t> peer) {
  if (peer.size() != kX25519KeySize) return std::nullopt;
  std::unique_ptr<EVP_PKEY, PkeyFree> p(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!p) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PctxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
  std::array<uint8_t, kX25519KeySize> out{};
  // Goes in as the capacity of `out` and comes back as the length written, hence the comparison
  // with the key size afterwards.
  size_t n = out.size();
  // libcrypto refuses an all-zero result itself; the check below keeps that true whatever it does.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), p.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != kX25519KeySize) {
    return std::nullopt;
  }
  static constexpr uint8_t kZeros[kX25519KeySize] = {};
  // CRYPTO_memcmp takes time independent of the contents, so the comparison doesn't reveal how
  // many leading bytes of the secret are zero.
  if (CRYPTO_memcmp(out.data(), kZeros, kX25519KeySize) == 0) return std::nullopt;
  return out;
}

}  // namespace quarl::crypto
