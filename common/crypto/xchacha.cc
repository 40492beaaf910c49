/*
 * Builds the long-nonce AEAD out of the ordinary ChaCha20-Poly1305. For each Seal or Open,
 * HChacha20 mixes the key with the first 16 nonce bytes into a subkey, and the remaining 8 go into
 * a 12-byte nonce for a cipher made from that subkey. The object itself holds nothing but the
 * long-term key, which no call changes.
 */
#include "common/crypto/xchacha.h"

#include <cstring>

#include "common/crypto/primitives/bytes_le.h"

namespace quarl::crypto {

namespace {

// `n` must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined; the callers
// pass 16, 12, 8 and 7.
inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b;
  d = Rotl(d ^ a, 16);
  c += d;
  b = Rotl(b ^ c, 12);
  a += b;
  d = Rotl(d ^ a, 8);
  c += d;
  b = Rotl(b ^ c, 7);
}

class XChacha20Poly1305 final : public AEAD {
 public:
  // Copies a full key's length whatever the span holds, so the length must be checked beforehand,
  // as NewXChacha20Poly1305 does.
  explicit XChacha20Poly1305(std::span<const std::byte> key) {
    std::memcpy(key_.data(), key.data(), key_.size());
  }
  ~XChacha20Poly1305() override { Wipe(); }

  int NonceSize() const override { return int(kXChachaNonceSize); }
  int Overhead() const override { return 16; }

  Result<std::span<std::byte>> Seal(std::span<std::byte> dst, std::span<const std::byte> nonce,
                                    std::span<const std::byte> plaintext,
                                    std::span<const std::byte> additional_data) override {
    std::array<std::byte, 12> inner_nonce{};
    auto inner = Inner(nonce, inner_nonce);
    if (!inner) return Err(inner.error());
    return (*inner)->Seal(dst, inner_nonce, plaintext, additional_data);
  }

  Result<std::span<std::byte>> Open(std::span<std::byte> dst, std::span<const std::byte> nonce,
                                    std::span<const std::byte> ciphertext,
                                    std::span<const std::byte> additional_data) override {
    std::array<std::byte, 12> inner_nonce{};
    auto inner = Inner(nonce, inner_nonce);
    if (!inner) return Err(inner.error());
    return (*inner)->Open(dst, inner_nonce, ciphertext, additional_data);
  }

 private:
  // The ChaCha20-Poly1305 of this nonce's subkey, and its 12-byte nonce in `inner_nonce`.
  Result<std::shared_ptr<AEAD>> Inner(std::span<const std::byte> nonce,
                                      std::array<std::byte, 12>& inner_nonce) const {
    // Must come before the fixed-size span and the copy below, which read nonce bytes 0 to 23
    // without checking.
    if (nonce.size() != kXChachaNonceSize) {
      return Err(errors::New("chacha20poly1305: bad nonce length passed to XChaCha20-Poly1305"));
    }
    const auto* n = reinterpret_cast<const uint8_t*>(nonce.data());
    std::array<uint8_t, 32> subkey = HChacha20(key_, std::span<const uint8_t, 16>(n, 16));
    // Nonce bytes 16 to 23 land at positions 4 to 11. The first four bytes are not written here
    // and rely on the callers' zero initialisation; other values there would break
    // interoperability.
    std::memcpy(inner_nonce.data() + 4, nonce.data() + 16, 8);
    auto aead = NewChacha20Poly1305(std::as_bytes(std::span(subkey)));
    std::memset(subkey.data(), 0, subkey.size());
    return aead;
  }

  void Wipe() {
    // Writing through a volatile pointer keeps the compiler from dropping the stores as dead,
    // since the key is not read again before the object ends.
    volatile uint8_t* p = key_.data();
    for (size_t i = 0; i < key_.size(); ++i) p[i] = 0;
  }

  std::array<uint8_t, kXChachaKeySize> key_{};
};

}  // namespace

std::array<uint8_t, 32> HChacha20(std::span<const uint8_t, 32> key,
                                  std::span<const uint8_t, 16> nonce) noexcept {
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  // The state is four constant words, eight key words, then four nonce words, all loaded
  // little-endian.
  for (int i = 0; i < 8; ++i) s[4 + i] = detail::LoadLE32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = detail::LoadLE32(nonce.data() + 4 * i);
  // Each pass does four column and then four diagonal quarter rounds, so ten passes make the 20
  // rounds.
  for (int round = 0; round < 10; ++round) {
    QuarterRound(s[0], s[4], s[8], s[12]);
    QuarterRound(s[1], s[5], s[9], s[13]);
    QuarterRound(s[2], s[6], s[10], s[14]);
    QuarterRound(s[3], s[7], s[11], s[15]);
    QuarterRound(s[0], s[5], s[10], s[15]);
    QuarterRound(s[1], s[6], s[11], s[12]);
    QuarterRound(s[2], s[7], s[8], s[13]);
    QuarterRound(s[3], s[4], s[9], s[14]);
  }
  // Unlike the block function, no feed-forward: the first and last rows are the subkey.
  std::array<uint8_t, 32> out{};
  // Words 0 to 3 become output bytes 0 to 15, and words 12 to 15 become bytes 16 to 31.
  for (int i = 0; i < 4; ++i) detail::StoreLE32(out.data() + 4 * i, s[i]);
  for (int i = 0; i < 4; ++i) detail::StoreLE32(out.data() + 16 + 4 * i, s[12 + i]);
  return out;
}

Result<std::shared_ptr<AEAD>> NewXChacha20Poly1305(std::span<const std::byte> key) {
  if (key.size() != kXChachaKeySize) return Err(errors::New("chacha20poly1305: bad key length"));
  return std::make_shared<XChacha20Poly1305>(key);
}

}  // namespace quarl::crypto
