/*
 * Two separate sources serve the callers. The fast functions all step one xoshiro generator per
 * thread, reached through Local and seeded on that thread's first use, so they need no lock. The
 * cryptographic ones end in CryptoFill, which loops over RAND_bytes and turns its failure into an
 * Error; CryptoFillBuffered puts a per-thread block in front of it for small requests.
 */
#include "common/rand/rand.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

namespace quarl::rand {

namespace {

uint64_t SplitMix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// xoshiro256++: fast, 256 bits of state, good statistical quality; not for secrets.
struct Xoshiro {
  uint64_t s[4];

  Xoshiro() {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
      // No entropy yet (early boot): still give every thread its own sequence.
      static std::atomic<uint64_t> counter{0};
      seed = static_cast<uint64_t>(
                 std::chrono::high_resolution_clock::now().time_since_epoch().count()) ^
             std::hash<std::thread::id>()(std::this_thread::get_id()) ^
             (counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
    }
    // An all-zero state would yield zeros forever. SplitMix64 is one to one in its state, which
    // differs at each of the four steps, so at most one word can be zero.
    for (auto& w : s) w = SplitMix64(seed);
  }

  uint64_t Next() {
    uint64_t result = Rotl(s[0] + s[3], 23) + s[0];
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = Rotl(s[3], 45);
    return result;
  }
};

Xoshiro& Local() {
  thread_local Xoshiro gen;
  return gen;
}

}  // namespace

uint64_t Uint64() noexcept { return Local().Next(); }

uint32_t Uint32() noexcept { return static_cast<uint32_t>(Local().Next() >> 32); }

int64_t Int63() noexcept { return static_cast<int64_t>(Local().Next() >> 1); }

int64_t Intn(int64_t n) noexcept {
  if (n <= 0) return 0;
  // Lemire's multiply-and-reject: unbiased, one multiplication in the common case.
  uint64_t bound = static_cast<uint64_t>(n);
  auto& g = Local();
  __uint128_t m = static_cast<__uint128_t>(g.Next()) * bound;
  uint64_t low = static_cast<uint64_t>(m);
  // Of the 2^64 possible draws, 2^64 mod bound must be rejected to leave equal shares; for n = 7
  // that is 2, so a low of 0 or 1 is drawn again. The threshold is below bound, so a low of at
  // least bound skips the division.
  if (low < bound) {
    uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      m = static_cast<__uint128_t>(g.Next()) * bound;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<int64_t>(m >> 64);
}

// 53 bits fit a double exactly, so the largest result is 1 - 2^-53 and rounding can't reach 1.
double Float64() noexcept { return static_cast<double>(Local().Next() >> 11) * 0x1.0p-53; }

void Fill(std::span<uint8_t> out) noexcept {
  auto& g = Local();
  size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    uint64_t v = g.Next();
    std::memcpy(out.data() + i, &v, 8);
  }
  if (i < out.size()) {
    uint64_t v = g.Next();
    std::memcpy(out.data() + i, &v, out.size() - i);
  }
}

Error CryptoFill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    size_t n = std::min<size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      unsigned long code = ERR_get_error();
      char text[256] = "unknown error";
      if (code != 0) ERR_error_string_n(code, text, sizeof text);
      // Drops whatever else is queued, so a later OpenSSL call on this thread isn't blamed for it.
      ERR_clear_error();
      return errors::New(std::string("crypto random source failed: ") + text);
    }
    done += n;
  }
  return {};
}

namespace {

struct CryptoBuffer {
  std::array<uint8_t, kCryptoBufferedBlock> bytes;
  size_t used = kCryptoBufferedBlock;  // the bytes before this one were handed out
};

}  // namespace

Error CryptoFillBuffered(std::span<uint8_t> out) {
  if (out.size() >= kCryptoBufferedBlock) return CryptoFill(out);
  thread_local CryptoBuffer b;
  size_t done = 0;
  while (done < out.size()) {
    // The position returns to 0 only after a successful refill, so a failed one leaves the block
    // counted as spent and the next call tries again. With used at 4090, a request for 10 takes 6
    // bytes, refills and takes 4.
    if (b.used == b.bytes.size()) {
      if (Error err = CryptoFill(b.bytes)) return err;
      b.used = 0;
    }
    const size_t n = std::min(out.size() - done, b.bytes.size() - b.used);
    std::memcpy(out.data() + done, b.bytes.data() + b.used, n);
    b.used += n;
    done += n;
  }
  return {};
}

Result<uint64_t> CryptoUint64() {
  uint64_t v = 0;
  if (Error err = CryptoFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v))) {
    return Err(err);
  }
  return v;
}

}  // namespace quarl::rand
