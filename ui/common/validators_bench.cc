#include "ui/common/validators.h"

#include <benchmark/benchmark.h>

#include <regex>
#include <string>

namespace {

// A domain-like text of n characters whose last character fails the pattern: the worst case for
// a backtracking matcher, which tries every way to cut the labels.
std::string Worst(size_t n) {
  std::string s;
  while (s.size() + 1 < n) s += "ab-";
  s.resize(n - 1);
  s += '1';
  return s;
}

// The linear check reads every character of a text that passes; one that fails at its end is
// refused before the scan.
void BM_IsDomain10000(benchmark::State& state) {
  std::string s = Worst(10000);
  s.replace(s.size() - 2, 2, "zz");
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.data());
    benchmark::DoNotOptimize(corvane::common::isDomain(s));
  }
  state.SetBytesProcessed(state.iterations() * s.size());
}
BENCHMARK(BM_IsDomain10000);

void BM_StdRegex20(benchmark::State& state) {
  const std::regex pattern(R"(^(?!\-)([a-zA-Z0-9\-]{1,63}\.?)+(?!\-)([a-zA-Z]{2,})$)");
  const std::string s = Worst(20);
  for (auto _ : state) benchmark::DoNotOptimize(std::regex_match(s, pattern));
  state.SetBytesProcessed(state.iterations() * s.size());
}
BENCHMARK(BM_StdRegex20);

}  // namespace
