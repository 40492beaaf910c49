// Cost of sniffing a client's first flight: the sniffer runs on every UDP session before routing.

#include <benchmark/benchmark.h>

#include "common/protocol/quic/quic.h"
#include "common/protocol/quic/test_packets.h"

namespace {

using namespace quarl::quicsniff;

// One 1200-byte datagram: key derivation, header protection, AES-GCM over ~1160 bytes, the
// ClientHello read.
void BM_SniffQUIC_RfcInitial(benchmark::State& state) {
  auto bytes = testing::AsBytes(testing::kRfcInitial);
  for (auto _ : state) benchmark::DoNotOptimize(SniffQUIC(bytes));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_SniffQUIC_RfcInitial);

// The second pass of a ClientHello split over two datagrams: both are unprotected again.
void BM_SniffQUIC_TwoDatagrams(benchmark::State& state) {
  testing::Bytes hello = testing::ClientHello("split.example.org", 1600);
  std::span<const uint8_t> h(hello);
  testing::Bytes both = testing::Concat(
      {testing::SealInitial(testing::CryptoFrame(0, h.first(1000)), {.pn = 0, .pad_to = 1200}),
       testing::SealInitial(testing::CryptoFrame(1000, h.subspan(1000)),
                            {.pn = 1, .pad_to = 1200})});
  auto bytes = testing::AsBytes(both);
  for (auto _ : state) benchmark::DoNotOptimize(SniffQUIC(bytes));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_SniffQUIC_TwoDatagrams);

}  // namespace
