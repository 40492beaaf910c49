#include "common/crypto/primitives/shake128.h"

#include "common/crypto/primitives/bytes_le.h"

#include <algorithm>
#include <bit>

namespace quarl::crypto {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rho offsets and pi destinations in the order the lane walk of rho-pi visits them, starting at
// lane 1.
constexpr int kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                          27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                         15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

constexpr size_t kRateLanes = Shake128::kRate / 8;

void KeccakF1600(std::array<uint64_t, 25>& lanes) noexcept {
  // Working on a local copy with every loop unrolled turns the index tables into constants and
  // lets the lanes live in registers; the rolled form runs several times slower.
  uint64_t a[25];
  std::copy(lanes.begin(), lanes.end(), a);
  for (uint64_t rc : kRoundConstants) {
    uint64_t c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    uint64_t carried = a[1];
#pragma GCC unroll 24
    for (int i = 0; i < 24; ++i) {
      uint64_t next = a[kPi[i]];
      a[kPi[i]] = std::rotl(carried, kRho[i]);
      carried = next;
    }
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
      uint64_t row[5];
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= rc;
  }
  std::copy(a, a + 25, lanes.begin());
}

void XorBlock(std::array<uint64_t, 25>& lanes, const uint8_t* block) noexcept {
  for (size_t i = 0; i < kRateLanes; ++i) lanes[i] ^= detail::LoadLE64(block + 8 * i);
  KeccakF1600(lanes);
}

}  // namespace

void Shake128::Absorb(std::span<const uint8_t> data) noexcept {
  if (used_ > 0) {
    size_t n = std::min(data.size(), kRate - used_);
    std::copy_n(data.data(), n, block_.data() + used_);
    used_ += n;
    data = data.subspan(n);
    if (used_ < kRate) return;
    XorBlock(lanes_, block_.data());
    used_ = 0;
  }
  // Whole blocks go straight from the caller's memory.
  while (data.size() >= kRate) {
    XorBlock(lanes_, data.data());
    data = data.subspan(kRate);
  }
  std::copy(data.begin(), data.end(), block_.begin());
  used_ = data.size();
}

Shake128Reader Shake128::Finish() && noexcept {
  // The SHAKE domain bits 1111 and the first bit of pad10*1; the last bit of the pad closes the
  // rate. With one free byte both land in it (0x9F).
  std::fill(block_.begin() + used_, block_.end(), 0);
  block_[used_] ^= 0x1F;
  block_[kRate - 1] ^= 0x80;
  XorBlock(lanes_, block_.data());
  return Shake128Reader(lanes_);
}

Shake128Reader::Shake128Reader(const std::array<uint64_t, 25>& lanes) noexcept : lanes_(lanes) {
  for (size_t i = 0; i < kRateLanes; ++i) detail::StoreLE64(block_.data() + 8 * i, lanes_[i]);
  next_ = 0;
}

Shake128Reader Shake128Reader::Of(std::span<const uint8_t> data) noexcept {
  Shake128 s;
  s.Absorb(data);
  return std::move(s).Finish();
}

void Shake128Reader::Refill() noexcept {
  KeccakF1600(lanes_);
  for (size_t i = 0; i < kRateLanes; ++i) detail::StoreLE64(block_.data() + 8 * i, lanes_[i]);
  next_ = 0;
}

void Shake128Reader::Read(std::span<uint8_t> out) noexcept {
  while (!out.empty()) {
    if (next_ == Shake128::kRate) Refill();
    size_t n = std::min(out.size(), Shake128::kRate - next_);
    std::copy_n(block_.data() + next_, n, out.data());
    next_ += n;
    out = out.subspan(n);
  }
}

}  // namespace quarl::crypto
