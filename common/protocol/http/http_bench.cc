// The cost of one SniffHTTP1Host pass over a typical browser request head.

#include <benchmark/benchmark.h>

#include <string_view>

#include "common/protocol/http/http.h"

namespace {

constexpr std::string_view kRequest =
    "GET /index.html?q=1 HTTP/1.1\r\n"
    "Host: www.Example.com:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

void BM_SniffHTTP1Host(benchmark::State& state) {
  auto in = std::as_bytes(std::span(kRequest));
  for (auto _ : state) {
    auto got = quarl::http::SniffHTTP1Host(in);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRequest.size()));
  state.SetLabel(std::to_string(kRequest.size()) + " bytes");
}
BENCHMARK(BM_SniffHTTP1Host);

}  // namespace
