/*
 * Reports bytes per second for the SHAKE128 reader and the keyed BLAKE3 hash over a range of
 * sizes.
 */
#include "common/crypto/primitives/blake3.h"
#include "common/crypto/primitives/shake128.h"

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace quarl::crypto {
namespace {

// Squeezing in reads of the given size, as the length masks (2 bytes) or bulk readers do.
void BM_Shake128Squeeze(benchmark::State& state) {
  const std::array<uint8_t, 16> iv{};
  // Built once outside the timed loop, so the loop measures squeezing and each iteration continues
  // the same stream.
  auto reader = Shake128Reader::Of(iv);
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    reader.Read(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// With a 168-byte rate, 2-byte reads share one permutation among 84 calls, while 168-byte reads
// need one for each block.
BENCHMARK(BM_Shake128Squeeze)->Arg(2)->Arg(168)->Arg(8192);

void BM_Blake3KeyedHash(benchmark::State& state) {
  const std::array<uint8_t, 32> key{};
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x5A);
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    Blake3KeyedHash(key, in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// BLAKE3 chunks hold 1024 bytes, so these are a partial chunk, one whole chunk and 64 chunks.
BENCHMARK(BM_Blake3KeyedHash)->Arg(21)->Arg(1024)->Arg(65536);

}  // namespace
}  // namespace quarl::crypto
