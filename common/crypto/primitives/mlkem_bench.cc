// ML-KEM-768 key generation, encapsulation and decapsulation (and the round-3 variant), with an
// X25519 key generation and agreement by libcrypto beside them for scale: a hybrid key share
// costs one of each.

#include "common/crypto/primitives/mlkem.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>

namespace quarl::crypto::mlkem768 {
namespace {

struct Keys {
  std::array<uint8_t, kSeedSize> seed;
  std::array<uint8_t, kMessageSize> m;
  std::array<uint8_t, kEncapsKeySize> ek;
  std::array<uint8_t, kDecapsKeySize> dk;
  std::array<uint8_t, kCiphertextSize> ct;
  std::array<uint8_t, kSharedSize> k;
  explicit Keys(Variant v) {
    seed.fill(0x42);
    m.fill(0x17);
    KeyGen(seed, ek, dk, v);
    Encaps(ek, m, ct, k, v);
  }
};

Variant VariantOf(const benchmark::State& state) {
  return state.range(0) == 0 ? Variant::kMlKem : Variant::kKyberRound3;
}

void BM_MlKem768KeyGen(benchmark::State& state) {
  const Variant v = VariantOf(state);
  Keys keys(v);
  for (auto _ : state) {
    keys.seed[0]++;
    KeyGen(keys.seed, keys.ek, keys.dk, v);
    benchmark::DoNotOptimize(keys.dk.data());
  }
}
BENCHMARK(BM_MlKem768KeyGen)->Arg(0)->Arg(1)->ArgName("round3")->Unit(benchmark::kMicrosecond);

void BM_MlKem768Encaps(benchmark::State& state) {
  const Variant v = VariantOf(state);
  Keys keys(v);
  for (auto _ : state) {
    keys.m[0]++;
    Encaps(keys.ek, keys.m, keys.ct, keys.k, v);
    benchmark::DoNotOptimize(keys.k.data());
  }
}
BENCHMARK(BM_MlKem768Encaps)->Arg(0)->Arg(1)->ArgName("round3")->Unit(benchmark::kMicrosecond);

void BM_MlKem768Decaps(benchmark::State& state) {
  const Variant v = VariantOf(state);
  Keys keys(v);
  for (auto _ : state) {
    Decaps(keys.dk, keys.ct, keys.k, v);
    benchmark::DoNotOptimize(keys.k.data());
  }
}
BENCHMARK(BM_MlKem768Decaps)->Arg(0)->Arg(1)->ArgName("round3")->Unit(benchmark::kMicrosecond);

// X25519 by libcrypto: one key generation and one agreement, the classical half of the share.
void BM_X25519KeyGenAndAgree(benchmark::State& state) {
  EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  for (auto _ : state) {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    std::array<uint8_t, 32> out;
    size_t n = out.size();
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer_ex(ctx, peer, 1);
    EVP_PKEY_derive(ctx, out.data(), &n);
    benchmark::DoNotOptimize(out.data());
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(k);
  }
  EVP_PKEY_free(peer);
}
BENCHMARK(BM_X25519KeyGenAndAgree)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarl::crypto::mlkem768
