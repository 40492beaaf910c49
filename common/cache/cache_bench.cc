/*
 * Times cache hits, evicting inserts, and batches of ring writes and reads.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "common/cache/lru.h"
#include "common/cache/ring_buffer.h"

namespace quarl::cache {
namespace {

// The 500 keys fill the capacity exactly, so every lookup hits.
void BM_LruGetHit(benchmark::State& state) {
  Lru<uint32_t, std::string> lru(500);
  for (uint32_t i = 0; i < 500; ++i) lru.Put(i, "node-" + std::to_string(i));
  uint32_t k = 0;
  for (auto _ : state) {
    auto v = lru.Get(k++ % 500);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_LruGetHit);

// Each key is new, so from the 501st insert on each one evicts.
void BM_LruPutEvicting(benchmark::State& state) {
  Lru<uint32_t, uint32_t> lru(500);
  uint32_t k = 0;
  for (auto _ : state) {
    lru.Put(k, k);
    ++k;
  }
}
BENCHMARK(BM_LruPutEvicting);

// Each round reads back the 16 entries it added, so the ring never fills.
void BM_RingAddRead(benchmark::State& state) {
  RingBuffer<std::string> ring(1000);
  std::string dst[16];
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) ring.Add("route www.example.com:443 -> proxy");
    benchmark::DoNotOptimize(ring.Read(dst));
  }
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_RingAddRead);

}  // namespace
}  // namespace quarl::cache
