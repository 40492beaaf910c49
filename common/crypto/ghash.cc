#include "common/crypto/ghash.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarl::crypto {

#if defined(__x86_64__)

namespace {

// The field elements are kept byte-reversed (the first byte of a block in the top byte), where
// GCM's bit order makes them bit-reflected polynomials. The carry-less product of two reflected
// operands is one bit short of the reflected product; the hash key carries a factor of x to make
// up for it, and the reduction then works on the low half (Gueron and Kounavis, "Intel
// Carry-Less Multiplication Instruction and its Usage for Computing the GCM Mode"). Every form
// here is held to GCM's bit-by-bit definition by the tests.
#define QUARL_GHASH_TARGET __attribute__((target("avx2,pclmul,vpclmulqdq")))

QUARL_GHASH_TARGET inline __m128i Reverse(__m128i v) {
  const __m128i m = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(v, m);
}

// The 256-bit product <h:l> reduced modulo x^128 + x^7 + x^2 + x + 1, in the reflected form: two
// folds of the low half by the polynomial's low terms (x^63 + x^62 + x^57 in the high half of
// `poly`).
QUARL_GHASH_TARGET inline __m128i Reduce(__m128i l, __m128i h) {
  const __m128i poly = _mm_set_epi64x(int64_t(0xc200000000000000), 0);
  l = _mm_xor_si128(_mm_shuffle_epi32(l, 0x4e), _mm_clmulepi64_si128(l, poly, 0x10));
  l = _mm_xor_si128(_mm_shuffle_epi32(l, 0x4e), _mm_clmulepi64_si128(l, poly, 0x10));
  return _mm_xor_si128(h, l);
}

QUARL_GHASH_TARGET inline __m128i Multiply(__m128i a, __m128i k) {
  const __m128i lo = _mm_clmulepi64_si128(a, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(a, k, 0x11);
  const __m128i mid =
      _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x01), _mm_clmulepi64_si128(a, k, 0x10));
  return Reduce(_mm_xor_si128(lo, _mm_slli_si128(mid, 8)),
                _mm_xor_si128(hi, _mm_srli_si128(mid, 8)));
}

// Adds the two lanes' products d·k to the sums <hi:mid:lo>, Karatsuba's way: the middle product
// is (d.lo + d.hi)·(k.lo + k.hi), from which the other two are taken once a round is summed.
QUARL_GHASH_TARGET inline void Accumulate(__m256i d, __m256i k, __m256i kk, __m256i& lo,
                                          __m256i& mid, __m256i& hi) {
  const __m256i folded = _mm256_xor_si256(d, _mm256_shuffle_epi32(d, 0x4e));
  lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(d, k, 0x00));
  hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(d, k, 0x11));
  mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(folded, kk, 0x00));
}

QUARL_GHASH_TARGET inline __m256i Load(const uint64_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

QUARL_GHASH_TARGET inline __m128i Fold(__m256i v) {
  return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Two blocks at `p`, each byte-reversed in its lane.
QUARL_GHASH_TARGET inline __m256i Pair(const std::byte* p, __m256i reverse) {
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), reverse);
}

// The sums of a round <hi:mid:lo>, two lanes each, made one product and reduced: Karatsuba's
// middle term taken out and spread over the halves while still two lanes wide, the lanes added.
QUARL_GHASH_TARGET inline __m128i Finish(__m256i lo, __m256i mid, __m256i hi) {
  mid = _mm256_xor_si256(mid, _mm256_xor_si256(lo, hi));
  lo = _mm256_xor_si256(lo, _mm256_slli_si256(mid, 8));
  hi = _mm256_xor_si256(hi, _mm256_srli_si256(mid, 8));
  return Reduce(Fold(lo), Fold(hi));
}

// (Y + X1)·H^n + X2·H^(n-1) + ... + Xn·H for n = 2 × `pairs` blocks at `p` (at most sixteen),
// against the last n powers.
QUARL_GHASH_TARGET inline __m128i Round(__m128i y, const std::byte* p, int pairs,
                                        const uint64_t (*powers)[2], const uint64_t (*karatsuba)[2],
                                        __m256i reverse) {
  const int first = Ghash::kPowers - 2 * pairs;  // the power of the round's first block
  __m256i lo = _mm256_setzero_si256(), mid = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
  for (int i = pairs - 1; i > 0; --i) {
    Accumulate(Pair(p + 32 * i, reverse), Load(powers[first + 2 * i]),
               Load(karatsuba[first + 2 * i]), lo, mid, hi);
  }
  // The state joins the first block, last, so that the next round waits on as little as it can.
  const __m256i head = _mm256_xor_si256(Pair(p, reverse), _mm256_zextsi128_si256(y));
  Accumulate(head, Load(powers[first]), Load(karatsuba[first]), lo, mid, hi);
  return Finish(lo, mid, hi);
}

// Hashes `blocks` whole blocks at `p` into the state `y`: sixteen a round, then what is left in one
// round more (an odd block first, alone).
QUARL_GHASH_TARGET __m128i Blocks(__m128i y, const uint64_t (*powers)[2],
                                  const uint64_t (*karatsuba)[2], const std::byte* p,
                                  size_t blocks) {
  const __m256i reverse = _mm256_broadcastsi128_si256(
      _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  for (; blocks >= 16; blocks -= 16, p += 256) y = Round(y, p, 8, powers, karatsuba, reverse);
  if (blocks % 2 == 1) {
    const __m128i x = Reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    y = Multiply(_mm_xor_si128(y, x),
                 _mm_load_si128(reinterpret_cast<const __m128i*>(powers[Ghash::kPowers - 1])));
    --blocks;
    p += 16;
  }
  if (blocks > 0) y = Round(y, p, int(blocks / 2), powers, karatsuba, reverse);
  return y;
}

QUARL_GHASH_TARGET void Update(uint64_t state[2], const uint64_t (*powers)[2],
                               const uint64_t (*karatsuba)[2], const std::byte* p, size_t blocks) {
  __m128i y = _mm_load_si128(reinterpret_cast<const __m128i*>(state));
  y = Blocks(y, powers, karatsuba, p, blocks);
  _mm_store_si128(reinterpret_cast<__m128i*>(state), y);
}

QUARL_GHASH_TARGET void Powers(std::span<const std::byte, 16> key, uint64_t (*powers)[2],
                               uint64_t (*karatsuba)[2]) {
  // H·x: the byte-reversed key shifted left by one bit, reduced.
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) {
    hi = hi << 8 | uint64_t(key[size_t(i)]);
    lo = lo << 8 | uint64_t(key[size_t(8 + i)]);
  }
  const uint64_t carry = hi >> 63;
  const uint64_t shifted_lo = lo << 1 | carry;
  uint64_t shifted_hi = hi << 1 | lo >> 63;
  if (carry != 0) shifted_hi ^= uint64_t(0xc2) << 56;
  const __m128i h = _mm_set_epi64x(int64_t(shifted_hi), int64_t(shifted_lo));
  // H^k·x = (H^(k-1)·x)·(H·x)·x^-1, which the multiply gives; H^k goes to powers_[n - k].
  constexpr int n = Ghash::kPowers;
  __m128i p = h;
  for (int k = 1; k <= n; ++k) {
    _mm_store_si128(reinterpret_cast<__m128i*>(powers[n - k]), p);
    karatsuba[n - k][0] = karatsuba[n - k][1] = powers[n - k][0] ^ powers[n - k][1];
    p = Multiply(p, h);
  }
}

QUARL_GHASH_TARGET void Lengths(uint64_t state[2], const uint64_t (*powers)[2], uint64_t ad_bits,
                                uint64_t text_bits, std::byte out[16]) {
  __m128i y = _mm_load_si128(reinterpret_cast<const __m128i*>(state));
  // The lengths block, byte-reversed: its first half (the additional data's bits) on top.
  const __m128i len = _mm_set_epi64x(int64_t(ad_bits), int64_t(text_bits));
  y = Multiply(_mm_xor_si128(y, len),
               _mm_load_si128(reinterpret_cast<const __m128i*>(powers[Ghash::kPowers - 1])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Reverse(y));
}

}  // namespace

bool Ghash::Supported() {
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
                         __builtin_cpu_supports("vpclmulqdq");
  return ok;
}

Ghash::Ghash(std::span<const std::byte, 16> h) {
  if (!Supported()) std::abort();
  Powers(h, powers_, karatsuba_);
  Reset();
}

void Ghash::Update(std::span<const std::byte> bytes) {
  const std::byte* p = bytes.data();
  size_t n = bytes.size();
  if (held_len_ > 0) {
    const size_t take = std::min(n, 16 - held_len_);
    // An empty span may carry a null pointer, which memcpy must not see even for no bytes; Pad
    // comes here with none to flush its full block.
    if (take > 0) std::memcpy(held_ + held_len_, p, take);
    held_len_ += take;
    p += take;
    n -= take;
    if (held_len_ < 16) return;
    quarl::crypto::Update(state_, powers_, karatsuba_, held_, 1);
    held_len_ = 0;
  }
  const size_t whole = n / 16;
  if (whole > 0) quarl::crypto::Update(state_, powers_, karatsuba_, p, whole);
  held_len_ = n % 16;
  if (held_len_ > 0) std::memcpy(held_, p + whole * 16, held_len_);
}

void Ghash::Final(uint64_t ad_len, uint64_t text_len, std::byte out[16]) {
  Pad();
  Lengths(state_, powers_, ad_len * 8, text_len * 8, out);
}

#else

bool Ghash::Supported() { return false; }
Ghash::Ghash(std::span<const std::byte, 16>) { std::abort(); }
void Ghash::Update(std::span<const std::byte>) { std::abort(); }
void Ghash::Final(uint64_t, uint64_t, std::byte*) { std::abort(); }

#endif

Ghash::~Ghash() {
  OPENSSL_cleanse(powers_, sizeof powers_);
  OPENSSL_cleanse(karatsuba_, sizeof karatsuba_);
  OPENSSL_cleanse(state_, sizeof state_);
  OPENSSL_cleanse(held_, sizeof held_);
}

void Ghash::Reset() {
  state_[0] = state_[1] = 0;
  held_len_ = 0;
}

void Ghash::Pad() {
  if (held_len_ == 0) return;
  std::memset(held_ + held_len_, 0, 16 - held_len_);
  held_len_ = 16;
  Update({});
}

}  // namespace quarl::crypto
