// IP matcher lookups and build over a geoip-sized prefix list.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/geo/ip_matcher.h"

namespace quarl::geo {
namespace {

using kivo::common::geo::CIDR;

std::vector<CIDR> MakeCidrs(int v4, int v6) {
  std::mt19937 rng(1);
  std::vector<CIDR> out;
  for (int i = 0; i < v4; ++i) {
    CIDR c;
    std::string ip(4, '\0');
    for (auto& b : ip) b = static_cast<char>(rng());
    c.set_ip(ip);
    c.set_prefix(18 + rng() % 7);  // /18 to /24, like country lists
    out.push_back(c);
  }
  for (int i = 0; i < v6; ++i) {
    CIDR c;
    std::string ip(16, '\0');
    ip[0] = 0x20;
    for (int k = 1; k < 16; ++k) ip[k] = static_cast<char>(rng());
    c.set_ip(ip);
    c.set_prefix(24 + rng() % 25);  // /24 to /48
    out.push_back(c);
  }
  return out;
}

const std::vector<CIDR>& Cidrs() {
  static const std::vector<CIDR> c = MakeCidrs(100000, 30000);
  return c;
}

void BM_IPMatch(benchmark::State& state) {
  static auto m = std::move(*NewIPMatcherFromGeoCidrs(Cidrs(), false));
  const int len = static_cast<int>(state.range(0));
  std::mt19937 rng(2);
  std::vector<std::string> qs(4096);
  for (auto& q : qs) {
    q.assign(len, '\0');
    for (auto& b : q) b = static_cast<char>(rng());
    if (len == 16) q[0] = 0x20;
  }
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    const auto& q = qs[i];
    hits += m->Match(std::span(reinterpret_cast<const std::uint8_t*>(q.data()), q.size()));
    i = (i + 1) & 4095;
  }
  state.counters["hit_ratio"] = static_cast<double>(hits) /
                                static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["ranges"] =
      static_cast<double>(len == 4 ? m->RangesV4().size() : m->RangesV6().size());
}
BENCHMARK(BM_IPMatch)->ArgName("bytes")->Arg(4)->Arg(16);

void BM_IPBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto m = NewIPMatcherFromGeoCidrs(Cidrs(), false);
    benchmark::DoNotOptimize(m);
  }
  state.counters["cidrs"] = static_cast<double>(Cidrs().size());
}
BENCHMARK(BM_IPBuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarl::geo
