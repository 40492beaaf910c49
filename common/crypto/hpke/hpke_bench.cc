// What Encrypted Client Hello costs a connection: the sender's setup (a fresh X25519 key, one
// Diffie-Hellman, the key schedule) and the sealing of a ClientHelloInner-sized message, and the
// recipient's setup and opening of it; the sealing alone beside them for scale.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/crypto/hpke/hpke.h"

namespace quarl::crypto::hpke {
namespace {

constexpr size_t kInnerHelloSize = 300;

Suite SuiteOf(const benchmark::State& state) {
  return {kKemX25519HkdfSha256, uint16_t(state.range(0)), uint16_t(state.range(1))};
}

// The info of the hello's encryption: a label and an ECHConfig of about 100 bytes.
Bytes Info() {
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.resize(info.size() + 100, 0x5A);
  return info;
}

void BM_HpkeSetupAndSeal(benchmark::State& state) {
  const Suite suite = SuiteOf(state);
  auto r = GenerateKeyPair(kKemX25519HkdfSha256);
  const Bytes info = Info(), aad(200, 0x16), inner(kInnerHelloSize, 0x03);
  for (auto _ : state) {
    auto sealed = SealBase(suite, r->public_key, info, aad, inner);
    if (!sealed) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed->ciphertext.data());
  }
}

void BM_HpkeSetupAndOpen(benchmark::State& state) {
  const Suite suite = SuiteOf(state);
  auto r = GenerateKeyPair(kKemX25519HkdfSha256);
  const Bytes info = Info(), aad(200, 0x16), inner(kInnerHelloSize, 0x03);
  auto sealed = SealBase(suite, r->public_key, info, aad, inner);
  for (auto _ : state) {
    auto opened = OpenBase(suite, sealed->enc, r->private_key, info, aad, sealed->ciphertext);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->data());
  }
}

// Sealing on a context already set up: what each further message would cost.
void BM_HpkeSealOnly(benchmark::State& state) {
  const Suite suite = SuiteOf(state);
  auto r = GenerateKeyPair(kKemX25519HkdfSha256);
  const Bytes aad(200, 0x16), inner(kInnerHelloSize, 0x03);
  auto s = SetupBaseS(suite, r->public_key, Info());
  for (auto _ : state) {
    auto ct = s->context.Seal(aad, inner);
    benchmark::DoNotOptimize(ct->data());
  }
}

// One X25519 scalar multiplication (a key pair from fresh random bytes): setup and open each cost
// two of them.
void BM_X25519KeyPair(benchmark::State& state) {
  for (auto _ : state) {
    auto kp = GenerateKeyPair(kKemX25519HkdfSha256);
    benchmark::DoNotOptimize(kp->public_key.data());
  }
}
BENCHMARK(BM_X25519KeyPair)->Unit(benchmark::kMicrosecond);

void Suites(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kdf", "aead"});
  b->Args({kKdfHkdfSha256, kAeadAes128Gcm});
  b->Args({kKdfHkdfSha256, kAeadChacha20Poly1305});
  b->Args({kKdfHkdfSha512, kAeadAes256Gcm});
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_HpkeSetupAndSeal)->Apply(Suites);
BENCHMARK(BM_HpkeSetupAndOpen)->Apply(Suites);
BENCHMARK(BM_HpkeSealOnly)->Apply(Suites);

}  // namespace
}  // namespace quarl::crypto::hpke
