#pragma once

// BLAKE3 in its three modes (hash, keyed hash, key derivation) with output of any length.
// Portable code, one chunk at a time: the inputs here are keys, short texts and addresses, and
// OpenSSL 3.0 has no BLAKE3.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quarl::crypto {

class Blake3 {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kOutSize = 32;  // the default output length

  // Plain hash.
  Blake3() noexcept;
  // Keyed hash (a MAC / PRF) under a 32-byte key.
  static Blake3 Keyed(std::span<const uint8_t, kKeySize> key) noexcept;
  // Key derivation: the context string picks the purpose, the key material is then fed with
  // Update.
  static Blake3 DeriveKey(std::string_view context) noexcept;

  void Update(std::span<const uint8_t> data) noexcept;
  void Update(std::string_view data) noexcept {
    Update(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }

  // Writes the first out.size() bytes of the output stream. Does not change the state: more
  // input may follow, and a longer output begins with a shorter one.
  void Finalize(std::span<uint8_t> out) const noexcept;

 private:
  static constexpr size_t kBlockSize = 64;
  static constexpr size_t kChunkSize = 1024;
  // Enough for 2^54 chunks, more input than a 64-bit byte count can name.
  static constexpr size_t kMaxDepth = 54;

  Blake3(const std::array<uint32_t, 8>& key, uint32_t flags) noexcept;
  void FinishChunk() noexcept;

  std::array<uint32_t, 8> key_;
  uint32_t flags_;

  // The chunk being filled.
  std::array<uint32_t, 8> chunk_cv_;
  uint64_t chunk_counter_ = 0;
  std::array<uint8_t, kBlockSize> block_{};
  size_t block_len_ = 0;
  size_t blocks_compressed_ = 0;

  // Chaining values of finished subtrees, largest first.
  std::array<std::array<uint32_t, 8>, kMaxDepth> stack_{};
  size_t stack_len_ = 0;
};

// One-shot forms.
void Blake3Hash(std::span<const uint8_t> data, std::span<uint8_t> out) noexcept;
void Blake3KeyedHash(std::span<const uint8_t, Blake3::kKeySize> key, std::span<const uint8_t> data,
                     std::span<uint8_t> out) noexcept;
void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> key_material,
                     std::span<uint8_t> out) noexcept;

}  // namespace quarl::crypto
