#pragma once

// SHAKE128 as a stream: absorb any number of slices, then read the output in slices of any size.
// OpenSSL 3.0 can only squeeze once per context, and the chunk-length masks read the stream two
// bytes at a time, so this is our own sponge.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarl::crypto {

class Shake128Reader;

// The absorbing half. Finish it (which consumes it) to get the reader; that way nothing can be
// absorbed once output has been read.
class Shake128 {
 public:
  // 1344-bit rate of SHAKE128.
  static constexpr size_t kRate = 168;

  Shake128() = default;

  void Absorb(std::span<const uint8_t> data) noexcept;

  // Pads the input and returns the output stream positioned at its first byte.
  Shake128Reader Finish() && noexcept;

 private:
  friend class Shake128Reader;
  std::array<uint64_t, 25> lanes_{};
  std::array<uint8_t, kRate> block_{};
  size_t used_ = 0;  // bytes of block_ filled
};

// The squeezing half. Reads of any sizes concatenate to the same bytes as one long read.
class Shake128Reader {
 public:
  // The stream of SHAKE128 over `data` alone.
  static Shake128Reader Of(std::span<const uint8_t> data) noexcept;

  void Read(std::span<uint8_t> out) noexcept;

 private:
  friend class Shake128;
  explicit Shake128Reader(const std::array<uint64_t, 25>& lanes) noexcept;
  void Refill() noexcept;

  std::array<uint64_t, 25> lanes_;
  std::array<uint8_t, Shake128::kRate> block_{};
  size_t next_ = Shake128::kRate;  // first unread byte of block_; kRate when it is spent
};

}  // namespace quarl::crypto
