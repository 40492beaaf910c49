// The cost of one SniffTLS pass over a browser-sized ClientHello record (517 bytes, the server
// name after the other extensions, as clients that shuffle their extensions often send it).

#include <benchmark/benchmark.h>

#include "common/protocol/tls/tls.h"
#include "common/protocol/tls/tls_test_util.h"

namespace {

using quarl::tls::testing::Bytes;

Bytes BrowserSizedHello() {
  quarl::tls::testing::Hello h;
  h.extensions = {
      {10, Bytes(10, std::byte{0x1d})},  // supported groups
      {11, Bytes(2, std::byte{1})},      // point formats
      {13, Bytes(30, std::byte{4})},     // signature algorithms
      {16, Bytes(14, std::byte{'h'})},   // ALPN
      {43, Bytes(7, std::byte{3})},      // supported versions
      {45, Bytes(2, std::byte{1})},      // PSK modes
      {51, Bytes(38, std::byte{0x20})},  // key share
      quarl::tls::testing::ServerName("www.example.com"),
  };
  size_t size = quarl::tls::testing::Record(h).size();
  // Padding up to 517 bytes, the size Chrome pads its ClientHello records to.
  h.extensions.push_back({21, Bytes(517 - size - 4, std::byte{0})});
  return quarl::tls::testing::Record(h);
}

void BM_SniffTLS(benchmark::State& state) {
  auto record = BrowserSizedHello();
  for (auto _ : state) {
    auto got = quarl::tls::SniffTLS(record);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
  state.SetLabel(std::to_string(record.size()) + " bytes");
}
BENCHMARK(BM_SniffTLS);

}  // namespace
