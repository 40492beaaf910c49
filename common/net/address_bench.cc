// Cost of the address operations that run once or more per connection.

#include <benchmark/benchmark.h>

#include <unordered_map>

#include "common/net/address.h"

namespace {

using namespace quarl::net;

void BM_ParseIPv4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseIPFromString("192.168.100.200"));
}
BENCHMARK(BM_ParseIPv4);

void BM_ParseIPv6(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseIPFromString("[2001:db8::8a2e:370:7334]"));
}
BENCHMARK(BM_ParseIPv6);

void BM_ParseDestinationDomain(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseDestination("tcp:www.example.com:443"));
}
BENCHMARK(BM_ParseDestinationDomain);

// The destination is built once before the loop, so only the formatting of address and port is
// timed.
void BM_NetAddrIPv6(benchmark::State& state) {
  Destination d = TCPDestination(ParseIPFromString("2001:db8::8a2e:370:7334"), 443);
  for (auto _ : state) benchmark::DoNotOptimize(d.NetAddr());
}
BENCHMARK(BM_NetAddrIPv6);

// An IPv4 address leaves its text member empty, so a copy takes inline bytes and an empty string,
// with no heap allocation.
void BM_CopyIPDestination(benchmark::State& state) {
  Destination d = TCPDestination(ParseIPFromString("10.1.2.3"), 443);
  for (auto _ : state) {
    Destination c = d;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CopyIPDestination);

void BM_HashLookup(benchmark::State& state) {
  std::unordered_map<Destination, int> m;
  for (int i = 0; i < 1000; ++i) {
    m[UDPDestination(IPAddress(std::array<uint8_t, 4>{10, 0, uint8_t(i >> 8), uint8_t(i)}),
                     uint16_t(i))] = i;
  }
  Destination probe = UDPDestination(ParseIPFromString("10.0.1.44"), 300);
  for (auto _ : state) benchmark::DoNotOptimize(m.find(probe));
}
BENCHMARK(BM_HashLookup);

}  // namespace
