// The cost of Salamander per datagram (one BLAKE2b-256 and the XOR) at the sizes QUIC sends,
// printed as bytes per second; beside it a plain copy of the same bytes, measured in the same run.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "hysteria/extras/obfs/salamander.h"

namespace {

using quarl::obfs::SalamanderObfuscator;

std::unique_ptr<SalamanderObfuscator> Make() {
  std::vector<uint8_t> psk{'b', 'e', 'n', 'c', 'h', 'm', 'a', 'r', 'k'};
  return std::move(*SalamanderObfuscator::New(psk));
}

void BM_Copy(benchmark::State& state) {
  std::vector<uint8_t> in(size_t(state.range(0)), 0x42), out(in.size() + 8);
  for (auto _ : state) {
    std::memcpy(out.data() + 8, in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Obfuscate(benchmark::State& state) {
  auto o = Make();
  std::vector<uint8_t> in(size_t(state.range(0)), 0x42), out(in.size() + 8);
  for (auto _ : state) benchmark::DoNotOptimize(o->Obfuscate(in, out));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Deobfuscate(benchmark::State& state) {
  auto o = Make();
  std::vector<uint8_t> plain(size_t(state.range(0)), 0x42), wire(plain.size() + 8),
      out(plain.size());
  o->Obfuscate(plain, wire);
  for (auto _ : state) benchmark::DoNotOptimize(o->Deobfuscate(wire, out));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Copy)->Arg(1200)->Arg(1452);
BENCHMARK(BM_Obfuscate)->Arg(1200)->Arg(1452);
BENCHMARK(BM_Deobfuscate)->Arg(1200)->Arg(1452);

}  // namespace
