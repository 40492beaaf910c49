#include "common/crypto/primitives/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "common/crypto/primitives/shake128.h"

// Values computed from secrets that are public by design (the matrix seed, which is sent inside
// the encapsulation key) are declared so to Valgrind's memcheck, which a test uses to show that
// no branch or memory index depends on the secrets. Outside valgrind this costs a few no-op
// instructions.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define MLKEM_DECLASSIFY(p, n) VALGRIND_MAKE_MEM_DEFINED(p, n)
#else
#define MLKEM_DECLASSIFY(p, n) ((void)0)
#endif

namespace quarl::crypto::mlkem768 {

namespace {

constexpr int kK = 3;
constexpr int kN = 256;
constexpr int16_t kQ = 3329;
constexpr int kEta = 2;  // eta1 = eta2 = 2 for the 768 parameter set
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;
constexpr size_t kVecBytes = kK * kPolyBytes;       // 1152
constexpr size_t kCompressedU = kK * kN * kDu / 8;  // 960

using Poly = std::array<int16_t, kN>;
using Vec = std::array<Poly, kK>;

// Montgomery arithmetic with R = 2^16: q^-1 mod R, R mod q and R^2 / 128 mod q.
constexpr int16_t kQinv = -3327;
constexpr int16_t kMont = 2285;
constexpr int16_t kInvNttScale = 1441;
constexpr int16_t kRSquared = 1353;  // R^2 mod q, turns a plain value into Montgomery form

constexpr int16_t MontgomeryReduce(int32_t a) {
  int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * kQinv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

constexpr int16_t FqMul(int16_t a, int16_t b) { return MontgomeryReduce(int32_t(a) * b); }

// The representative of a in (-q/2, q/2].
constexpr int16_t BarrettReduce(int16_t a) {
  constexpr int16_t v = ((1 << 26) + kQ / 2) / kQ;
  int16_t t = static_cast<int16_t>((int32_t(v) * a + (1 << 25)) >> 26);
  return static_cast<int16_t>(a - t * kQ);
}

// floor(x / q) by a multiplication, exact for x < 2^23 (the compressions stay below 2^22); a
// division instruction takes data-dependent time on some processors.
constexpr uint32_t DivQ(uint32_t x) {
  constexpr uint64_t kM = ((uint64_t(1) << 35) + kQ - 1) / kQ;
  return static_cast<uint32_t>((uint64_t(x) * kM) >> 35);
}

constexpr uint8_t BitRev7(uint8_t i) {
  uint8_t r = 0;
  for (int b = 0; b < 7; ++b) r |= static_cast<uint8_t>(((i >> b) & 1) << (6 - b));
  return r;
}

// The powers of the root of unity 17 in bit-reversed order, in Montgomery form, centred.
constexpr std::array<int16_t, 128> MakeZetas() {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    int64_t p = 1;
    for (int e = 0; e < BitRev7(uint8_t(i)); ++e) p = p * 17 % kQ;
    int64_t m = p * (1 << 16) % kQ;
    if (m > kQ / 2) m -= kQ;
    z[i] = static_cast<int16_t>(m);
  }
  return z;
}
constexpr std::array<int16_t, 128> kZetas = MakeZetas();
static_assert(kZetas[0] == -1044 && kZetas[1] == -758 && kZetas[127] == 1628);
static_assert(kMont == (1 << 16) % kQ);

void Ntt(Poly& r) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        int16_t t = FqMul(zeta, r[j + len]);
        r[j + len] = static_cast<int16_t>(r[j] - t);
        r[j] = static_cast<int16_t>(r[j] + t);
      }
    }
  }
  for (auto& c : r) c = BarrettReduce(c);
}

// The inverse transform; the result is multiplied by R (Montgomery form).
void InvNtt(Poly& r) {
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        int16_t t = r[j];
        r[j] = BarrettReduce(static_cast<int16_t>(t + r[j + len]));
        r[j + len] = static_cast<int16_t>(r[j + len] - t);
        r[j + len] = FqMul(zeta, r[j + len]);
      }
    }
  }
  for (auto& c : r) c = FqMul(c, kInvNttScale);
}

// r += a * b in the NTT domain (products carry a factor R^-1).
void MulAcc(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN / 4; ++i) {
    int16_t zeta = kZetas[64 + i];
    for (int h = 0; h < 2; ++h) {
      int16_t z = h == 0 ? zeta : static_cast<int16_t>(-zeta);
      const int o = 4 * i + 2 * h;
      int16_t a0 = a[o], a1 = a[o + 1], b0 = b[o], b1 = b[o + 1];
      int16_t r0 = FqMul(FqMul(a1, b1), z);
      r0 = static_cast<int16_t>(r0 + FqMul(a0, b0));
      int16_t r1 = static_cast<int16_t>(FqMul(a0, b1) + FqMul(a1, b0));
      r[o] = static_cast<int16_t>(r[o] + r0);
      r[o + 1] = static_cast<int16_t>(r[o + 1] + r1);
    }
  }
}

void Reduce(Poly& r) {
  for (auto& c : r) c = BarrettReduce(c);
}

// The dot product of two vectors in the NTT domain, reduced.
Poly Dot(const Vec& a, const Vec& b) {
  Poly r{};
  for (int i = 0; i < kK; ++i) {
    MulAcc(r, a[i], b[i]);
    // Each product is below q in size; three of them cannot overflow, but keep it bounded anyway.
    Reduce(r);
  }
  return r;
}

// The canonical representative in [0, q) of a value in (-q, q).
constexpr uint16_t Canonical(int16_t a) { return static_cast<uint16_t>(a + ((a >> 15) & kQ)); }

void ToBytes(const Poly& a, uint8_t* r) {
  for (int i = 0; i < kN / 2; ++i) {
    uint16_t t0 = Canonical(a[2 * i]);
    uint16_t t1 = Canonical(a[2 * i + 1]);
    r[3 * i] = static_cast<uint8_t>(t0);
    r[3 * i + 1] = static_cast<uint8_t>((t0 >> 8) | (t1 << 4));
    r[3 * i + 2] = static_cast<uint8_t>(t1 >> 4);
  }
}

void FromBytes(const uint8_t* a, Poly& r) {
  for (int i = 0; i < kN / 2; ++i) {
    r[2 * i] = static_cast<int16_t>((a[3 * i] | (uint16_t(a[3 * i + 1]) << 8)) & 0xfff);
    r[2 * i + 1] = static_cast<int16_t>(((a[3 * i + 1] >> 4) | (uint16_t(a[3 * i + 2]) << 4)));
  }
}

// Compress_d of a value in (-q, q).
constexpr uint32_t Compress(int16_t a, int d) {
  uint32_t x = Canonical(a);
  return DivQ((x << d) + kQ / 2) & ((1u << d) - 1);
}

constexpr int16_t Decompress(uint32_t y, int d) {
  return static_cast<int16_t>((y * kQ + (1u << (d - 1))) >> d);
}

// Writes the d-bit values of `a` little-endian bit by bit (d = 4 or 10, so groups of 8 values
// fill whole bytes).
void PackBits(const Poly& a, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= Compress(a[i], d) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void UnpackBits(const uint8_t* in, int d, Poly& r) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t(*in++) << bits;
      bits += 8;
    }
    r[i] = Decompress(acc & ((1u << d) - 1), d);
    acc >>= d;
    bits -= d;
  }
}

void FromMessage(const uint8_t* msg, Poly& r) {
  for (int i = 0; i < kN; ++i) {
    int16_t mask = static_cast<int16_t>(-int16_t((msg[i / 8] >> (i % 8)) & 1));
    r[i] = static_cast<int16_t>(mask & ((kQ + 1) / 2));
  }
}

void ToMessage(const Poly& a, uint8_t* msg) {
  std::memset(msg, 0, kMessageSize);
  for (int i = 0; i < kN; ++i) {
    msg[i / 8] |= static_cast<uint8_t>(Compress(a[i], 1) << (i % 8));
  }
}

// The centred binomial distribution with eta = 2 over 128 bytes of PRF output.
void Cbd2(const uint8_t* buf, Poly& r) {
  for (int i = 0; i < kN / 8; ++i) {
    uint32_t t = uint32_t(buf[4 * i]) | uint32_t(buf[4 * i + 1]) << 8 |
                 uint32_t(buf[4 * i + 2]) << 16 | uint32_t(buf[4 * i + 3]) << 24;
    uint32_t d = (t & 0x55555555) + ((t >> 1) & 0x55555555);
    for (int j = 0; j < 8; ++j) {
      int16_t a = static_cast<int16_t>((d >> (4 * j)) & 3);
      int16_t b = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      r[8 * i + j] = static_cast<int16_t>(a - b);
    }
  }
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

void Hash(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out,
          size_t out_len) {
  // One context per thread, reset for each use: a fresh context per hash costs more than the
  // hash itself for these short inputs.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx.get(), out, out_len);
  } else {
    EVP_DigestFinal_ex(ctx.get(), out, nullptr);
  }
}

const EVP_MD* Sha3_256() {
  static const EVP_MD* md = EVP_sha3_256();
  return md;
}
const EVP_MD* Sha3_512() {
  static const EVP_MD* md = EVP_sha3_512();
  return md;
}
const EVP_MD* Shake256() {
  static const EVP_MD* md = EVP_shake256();
  return md;
}

void H(std::span<const uint8_t> in, uint8_t* out) { Hash(Sha3_256(), {in}, out, 32); }

void G(std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
  Hash(Sha3_512(), parts, out, 64);
}

// PRF_eta(s, b) sampled straight into a polynomial.
void SampleNoise(const uint8_t* seed, uint8_t nonce, Poly& r) {
  uint8_t buf[64 * kEta];
  Hash(Shake256(), {std::span<const uint8_t>(seed, 32), std::span<const uint8_t>(&nonce, 1)}, buf,
       sizeof buf);
  Cbd2(buf, r);
  OPENSSL_cleanse(buf, sizeof buf);
}

// SampleNTT: rejection sampling from SHAKE128(rho || x || y). The seed is public.
void SampleUniform(const uint8_t* rho, uint8_t x, uint8_t y, Poly& r) {
  Shake128 xof;
  xof.Absorb(std::span<const uint8_t>(rho, 32));
  uint8_t xy[2] = {x, y};
  xof.Absorb(xy);
  Shake128Reader reader = std::move(xof).Finish();
  uint8_t buf[Shake128::kRate];
  int n = 0;
  while (n < kN) {
    reader.Read(buf);
    for (size_t i = 0; i + 3 <= sizeof buf && n < kN; i += 3) {
      uint16_t d1 = static_cast<uint16_t>(buf[i] | (uint16_t(buf[i + 1] & 0x0f) << 8));
      uint16_t d2 = static_cast<uint16_t>((buf[i + 1] >> 4) | (uint16_t(buf[i + 2]) << 4));
      if (d1 < kQ) r[n++] = static_cast<int16_t>(d1);
      if (d2 < kQ && n < kN) r[n++] = static_cast<int16_t>(d2);
    }
  }
}

// Row i of A (transposed: column i), in the NTT domain.
void MatrixRow(const uint8_t* rho, int i, bool transposed, Vec& row) {
  for (int j = 0; j < kK; ++j) {
    if (transposed) {
      SampleUniform(rho, uint8_t(i), uint8_t(j), row[j]);
    } else {
      SampleUniform(rho, uint8_t(j), uint8_t(i), row[j]);
    }
  }
}

// K-PKE.KeyGen from (rho, sigma): writes the encryption key and the secret vector's encoding.
void PkeKeyGen(const uint8_t* rho, const uint8_t* sigma, uint8_t* ek, uint8_t* dk_pke) {
  Vec s, e;
  uint8_t nonce = 0;
  for (auto& p : s) SampleNoise(sigma, nonce++, p);
  for (auto& p : e) SampleNoise(sigma, nonce++, p);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    Vec row;
    MatrixRow(rho, i, false, row);
    Poly t = Dot(row, s);
    // The products carry R^-1; bring them back before adding e.
    for (auto& c : t) c = MontgomeryReduce(int32_t(c) * kRSquared);
    for (int n = 0; n < kN; ++n) t[n] = BarrettReduce(static_cast<int16_t>(t[n] + e[i][n]));
    ToBytes(t, ek + i * kPolyBytes);
    ToBytes(s[i], dk_pke + i * kPolyBytes);
  }
  std::memcpy(ek + kVecBytes, rho, 32);
  OPENSSL_cleanse(s.data(), sizeof s);
  OPENSSL_cleanse(e.data(), sizeof e);
}

// K-PKE.Encrypt of message `m` with coins `r`.
void PkeEncrypt(const uint8_t* ek, const uint8_t* m, const uint8_t* coins, uint8_t* ct) {
  const uint8_t* rho = ek + kVecBytes;
  Vec t;
  for (int i = 0; i < kK; ++i) FromBytes(ek + i * kPolyBytes, t[i]);
  Vec y, e1;
  Poly e2;
  uint8_t nonce = 0;
  for (auto& p : y) SampleNoise(coins, nonce++, p);
  for (auto& p : e1) SampleNoise(coins, nonce++, p);
  SampleNoise(coins, nonce++, e2);
  for (auto& p : y) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    Vec col;
    MatrixRow(rho, i, true, col);
    Poly u = Dot(col, y);
    InvNtt(u);
    for (int n = 0; n < kN; ++n) u[n] = BarrettReduce(static_cast<int16_t>(u[n] + e1[i][n]));
    PackBits(u, kDu, ct + i * (kN * kDu / 8));
  }
  Poly v = Dot(t, y);
  InvNtt(v);
  Poly mu;
  FromMessage(m, mu);
  for (int n = 0; n < kN; ++n) {
    v[n] = BarrettReduce(static_cast<int16_t>(v[n] + e2[n]));
    v[n] = BarrettReduce(static_cast<int16_t>(v[n] + mu[n]));
  }
  PackBits(v, kDv, ct + kCompressedU);
  OPENSSL_cleanse(y.data(), sizeof y);
  OPENSSL_cleanse(e1.data(), sizeof e1);
  OPENSSL_cleanse(e2.data(), sizeof e2);
  OPENSSL_cleanse(mu.data(), sizeof mu);
  OPENSSL_cleanse(v.data(), sizeof v);
}

void PkeDecrypt(const uint8_t* dk_pke, const uint8_t* ct, uint8_t* m) {
  Vec u, s;
  for (int i = 0; i < kK; ++i) {
    UnpackBits(ct + i * (kN * kDu / 8), kDu, u[i]);
    Ntt(u[i]);
    FromBytes(dk_pke + i * kPolyBytes, s[i]);
  }
  Poly v;
  UnpackBits(ct + kCompressedU, kDv, v);
  Poly w = Dot(s, u);
  InvNtt(w);
  for (int n = 0; n < kN; ++n) w[n] = BarrettReduce(static_cast<int16_t>(v[n] - w[n]));
  ToMessage(w, m);
  OPENSSL_cleanse(s.data(), sizeof s);
  OPENSSL_cleanse(w.data(), sizeof w);
}

// Round 3 derives the shared secret as SHAKE256(K' || H(c)).
void KyberKdf(const uint8_t* kbar, std::span<const uint8_t> ct, uint8_t* out) {
  uint8_t hc[32];
  H(ct, hc);
  Hash(Shake256(), {std::span<const uint8_t>(kbar, 32), std::span<const uint8_t>(hc)}, out, 32);
}

}  // namespace

void KeyGen(Seed seed, std::span<uint8_t, kEncapsKeySize> ek, std::span<uint8_t, kDecapsKeySize> dk,
            Variant v) noexcept {
  uint8_t rho_sigma[64];
  const uint8_t k = kK;
  if (v == Variant::kMlKem) {
    G({seed.first<32>(), std::span<const uint8_t>(&k, 1)}, rho_sigma);
  } else {
    G({seed.first<32>()}, rho_sigma);
  }
  MLKEM_DECLASSIFY(rho_sigma, 32);
  PkeKeyGen(rho_sigma, rho_sigma + 32, ek.data(), dk.data());
  uint8_t* p = dk.data() + kVecBytes;
  std::memcpy(p, ek.data(), kEncapsKeySize);
  p += kEncapsKeySize;
  H(ek, p);
  std::memcpy(p + 32, seed.data() + 32, 32);
  OPENSSL_cleanse(rho_sigma, sizeof rho_sigma);
}

bool CheckEncapsKey(EncapsKey ek) noexcept {
  for (size_t i = 0; i < kVecBytes; i += 3) {
    uint16_t d1 = static_cast<uint16_t>(ek[i] | (uint16_t(ek[i + 1] & 0x0f) << 8));
    uint16_t d2 = static_cast<uint16_t>((ek[i + 1] >> 4) | (uint16_t(ek[i + 2]) << 4));
    if (d1 >= kQ || d2 >= kQ) return false;
  }
  return true;
}

bool CheckDecapsKey(DecapsKey dk) noexcept {
  uint8_t h[32];
  H(dk.subspan(kVecBytes, kEncapsKeySize), h);
  return CRYPTO_memcmp(h, dk.data() + kVecBytes + kEncapsKeySize, 32) == 0;
}

bool Encaps(EncapsKey ek, Message m, std::span<uint8_t, kCiphertextSize> ct,
            std::span<uint8_t, kSharedSize> shared, Variant v) noexcept {
  if (!CheckEncapsKey(ek)) return false;
  uint8_t msg[32];
  if (v == Variant::kMlKem) {
    std::memcpy(msg, m.data(), 32);
  } else {
    H(m, msg);
  }
  uint8_t hek[32];
  H(ek, hek);
  uint8_t kr[64];
  G({std::span<const uint8_t>(msg), std::span<const uint8_t>(hek)}, kr);
  PkeEncrypt(ek.data(), msg, kr + 32, ct.data());
  if (v == Variant::kMlKem) {
    std::memcpy(shared.data(), kr, 32);
  } else {
    KyberKdf(kr, ct, shared.data());
  }
  OPENSSL_cleanse(msg, sizeof msg);
  OPENSSL_cleanse(kr, sizeof kr);
  return true;
}

void Decaps(DecapsKey dk, Ciphertext ct, std::span<uint8_t, kSharedSize> shared,
            Variant v) noexcept {
  const uint8_t* dk_pke = dk.data();
  const uint8_t* ek = dk.data() + kVecBytes;
  const uint8_t* h = ek + kEncapsKeySize;
  const uint8_t* z = h + 32;
  uint8_t m[32];
  PkeDecrypt(dk_pke, ct.data(), m);
  uint8_t kr[64];
  G({std::span<const uint8_t>(m), std::span<const uint8_t>(h, 32)}, kr);
  std::array<uint8_t, kCiphertextSize> again;
  PkeEncrypt(ek, m, kr + 32, again.data());
  // All ones when the ciphertexts differ; the comparison reads every byte.
  uint8_t diff = 0;
  for (size_t i = 0; i < kCiphertextSize; ++i) diff |= static_cast<uint8_t>(ct[i] ^ again[i]);
  const uint8_t reject = static_cast<uint8_t>(-((uint32_t(diff) + 0xff) >> 8));
  if (v == Variant::kMlKem) {
    uint8_t kbar[32];
    Hash(Shake256(), {std::span<const uint8_t>(z, 32), std::span<const uint8_t>(ct)}, kbar, 32);
    for (int i = 0; i < 32; ++i) {
      shared[i] = static_cast<uint8_t>((kbar[i] & reject) | (kr[i] & ~reject));
    }
    OPENSSL_cleanse(kbar, sizeof kbar);
  } else {
    uint8_t pre[32];
    for (int i = 0; i < 32; ++i) {
      pre[i] = static_cast<uint8_t>((z[i] & reject) | (kr[i] & ~reject));
    }
    KyberKdf(pre, ct, shared.data());
    OPENSSL_cleanse(pre, sizeof pre);
  }
  OPENSSL_cleanse(m, sizeof m);
  OPENSSL_cleanse(kr, sizeof kr);
  OPENSSL_cleanse(again.data(), again.size());
}

bool KeyGenChecked(std::span<const uint8_t> seed, std::span<uint8_t> ek, std::span<uint8_t> dk,
                   Variant v) noexcept {
  if (seed.size() != kSeedSize || ek.size() != kEncapsKeySize || dk.size() != kDecapsKeySize) {
    return false;
  }
  KeyGen(seed.first<kSeedSize>(), ek.first<kEncapsKeySize>(), dk.first<kDecapsKeySize>(), v);
  return true;
}

bool DecapsChecked(std::span<const uint8_t> dk, std::span<const uint8_t> ct,
                   std::span<uint8_t> shared, Variant v) noexcept {
  if (dk.size() != kDecapsKeySize || ct.size() != kCiphertextSize || shared.size() != kSharedSize) {
    return false;
  }
  Decaps(dk.first<kDecapsKeySize>(), ct.first<kCiphertextSize>(), shared.first<kSharedSize>(), v);
  return true;
}

}  // namespace quarl::crypto::mlkem768
