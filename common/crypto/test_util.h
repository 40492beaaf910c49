#pragma once

// Hex converters and stream doubles for the tests, the fuzzer and the benchmark of this package.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/auth.h"

namespace quarl::crypto::testing {

// Passes on only the one-piece operations of `inner`, so that the base class's joining forms of
// the fragment operations run over them; a double that watches some of those derives from it.
class OnePieceAead : public AEAD {
 public:
  explicit OnePieceAead(std::shared_ptr<AEAD> inner) : inner_(std::move(inner)) {}
  int NonceSize() const override { return inner_->NonceSize(); }
  int Overhead() const override { return inner_->Overhead(); }
  Result<std::span<std::byte>> Seal(std::span<std::byte> dst, std::span<const std::byte> nonce,
                                    std::span<const std::byte> plaintext,
                                    std::span<const std::byte> ad) override {
    return inner_->Seal(dst, nonce, plaintext, ad);
  }
  Result<std::span<std::byte>> Open(std::span<std::byte> dst, std::span<const std::byte> nonce,
                                    std::span<const std::byte> ciphertext,
                                    std::span<const std::byte> ad) override {
    return inner_->Open(dst, nonce, ciphertext, ad);
  }

 protected:
  std::shared_ptr<AEAD> inner_;
};

// Padding lengths 0..64 in a fixed order, the same on both sides of a stream.
class SteppedPadding : public PaddingLengthGenerator {
 public:
  uint16_t MaxPaddingLen() override { return 64; }
  uint16_t NextPaddingLen() override { return uint16_t((++calls * 37) % 65); }
  int calls = 0;
};

// A decoder that counts how often a size field is decoded and notes every size it decodes.
class CountingDecoder : public ChunkSizeDecoder {
 public:
  explicit CountingDecoder(std::shared_ptr<ChunkSizeDecoder> inner) : inner_(std::move(inner)) {}
  int32_t SizeBytes() const override { return inner_->SizeBytes(); }
  Result<uint16_t> Decode(std::span<std::byte> field) override {
    ++decodes;
    auto size = inner_->Decode(field);
    if (size) sizes.push_back(*size);
    return size;
  }
  int decodes = 0;
  std::vector<int> sizes;

 private:
  std::shared_ptr<ChunkSizeDecoder> inner_;
};

inline std::vector<std::byte> Hex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<std::byte> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = std::byte((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
  return out;
}

inline std::string ToHex(std::span<const std::byte> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::byte x : b) {
    s += kDigits[uint8_t(x) >> 4];
    s += kDigits[uint8_t(x) & 15];
  }
  return s;
}
inline std::string ToHex(std::string_view text) {
  return ToHex(std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace quarl::crypto::testing
