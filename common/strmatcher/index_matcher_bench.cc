// MatchAny over a geosite-sized rule list (200,000 rules of mixed kinds), hits and misses, and the
// cost of building the index matcher.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/strmatcher/index_matcher.h"
#include "common/strmatcher/strmatcher.h"

namespace quarl::strmatcher {
namespace {

constexpr int kRules = 200000;

struct Corpus {
  std::vector<MatcherPtr> rules;
  std::vector<std::string> hits;    // names that some rule matches
  std::vector<std::string> misses;  // names no rule matches
};

std::string Label(std::mt19937& rng, int min_len, int max_len) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const int len = min_len + static_cast<int>(rng() % (max_len - min_len + 1));
  std::string s;
  for (int i = 0; i < len; ++i) s.push_back(kChars[rng() % 36]);
  return s;
}

std::string Tld(std::mt19937& rng) {
  static const char* kTlds[] = {"com", "net", "org", "cn",  "io", "de",   "jp",  "ru",
                                "uk",  "fr",  "co",  "app", "tv", "info", "xyz", "top"};
  return kTlds[rng() % 16];
}

// Geosite-like proportions: mostly domain and full rules, some keywords, a few regular
// expressions.
Corpus MakeCorpus(int regexes) {
  Corpus c;
  std::mt19937 rng(42);
  std::vector<std::string> domains, fulls;
  for (int i = 0; i < kRules - regexes; ++i) {
    const unsigned r = rng() % 100;
    if (r < 60) {
      std::string d = Label(rng, 4, 12) + "." + Tld(rng);
      if (rng() % 4 == 0) d = Label(rng, 2, 6) + "." + d;
      domains.push_back(d);
      c.rules.push_back(*New(Type::Domain, d));
    } else if (r < 98) {
      std::string f = Label(rng, 2, 5) + "." + Label(rng, 4, 12) + "." + Tld(rng);
      fulls.push_back(f);
      c.rules.push_back(*New(Type::Full, f));
    } else {
      c.rules.push_back(*New(Type::Substr, Label(rng, 6, 10)));
    }
  }
  for (int i = 0; i < regexes; ++i) {
    c.rules.push_back(*New(Type::Regex, "^ad[sv]?" + std::to_string(i) + R"(\d*\.track\.)"));
  }
  std::shuffle(c.rules.begin(), c.rules.end(), rng);
  for (int i = 0; i < 4096; ++i) {
    if (i % 2 == 0) {
      c.hits.push_back(Label(rng, 1, 8) + "." + domains[rng() % domains.size()]);
    } else {
      c.hits.push_back(fulls[rng() % fulls.size()]);
    }
  }
  // Misses: well-formed names under the same top-level domains, checked against the rules.
  MphIndexMatcher check;
  for (const auto& r : c.rules) check.Add(r);
  (void)check.Build();
  while (c.misses.size() < 4096) {
    std::string name = Label(rng, 3, 8) + "." + Label(rng, 5, 12) + "." + Tld(rng);
    if (!check.MatchAny(name)) c.misses.push_back(std::move(name));
  }
  return c;
}

const Corpus& GetCorpus(int regexes) {
  static const Corpus with_regex = MakeCorpus(8);
  static const Corpus without = MakeCorpus(0);
  return regexes ? with_regex : without;
}

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::unique_ptr<MphIndexMatcher> BuildMatcher(const Corpus& c, bool bloom) {
  std::vector<MphIndexMatcherOption> opts;
  if (bloom)
    opts.push_back(WithSuffixMatcherGroup(std::make_shared<MatcherGroupBF>(kRules + 1000, 0.01)));
  auto m = std::make_unique<MphIndexMatcher>(opts);
  for (const auto& r : c.rules) m->Add(r);
  (void)m->Build();
  return m;
}

void RunQueries(benchmark::State& state, const MphIndexMatcher& m,
                const std::vector<std::string>& qs, bool want) {
  std::size_t i = 0, wrong = 0;
  for (auto _ : state) {
    const bool got = m.MatchAny(qs[i]);
    benchmark::DoNotOptimize(got);
    wrong += got != want;
    i = (i + 1) & (qs.size() - 1);
  }
  state.counters["wrong"] = static_cast<double>(wrong);
}

// args: hit (1) or miss (0); regexes (1) or none (0); bloom-filter suffix group (1) or exact (0).
void BM_MatchAny(benchmark::State& state) {
  const bool hit = state.range(0) != 0;
  const Corpus& c = GetCorpus(static_cast<int>(state.range(1)));
  static std::map<std::pair<int, int>, std::unique_ptr<MphIndexMatcher>> cache;
  auto& m = cache[{static_cast<int>(state.range(1)), static_cast<int>(state.range(2))}];
  if (!m) m = BuildMatcher(c, state.range(2) != 0);
  // The Bloom filter may answer yes for a miss; count, do not fail.
  RunQueries(state, *m, hit ? c.hits : c.misses, hit);
}
// The machine is shared: the minimum of repeated runs is the figure that means something.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_MatchAny)
    ->ComputeStatistics("min", Min)
    ->ArgNames({"hit", "regex", "bloom"})
    ->Args({1, 0, 0})
    ->Args({0, 0, 0})
    ->Args({1, 1, 0})
    ->Args({0, 1, 0})
    ->Args({1, 0, 1})
    ->Args({0, 0, 1});

// Each group alone over the misses of the no-regex corpus: where a miss spends its time.
// arg: 0 full-name hash, 1 domain group, 2 keyword automaton.
void BM_GroupMiss(benchmark::State& state) {
  const Corpus& c = GetCorpus(0);
  static MphMatcherGroup mph;
  static DomainMatcherGroup suffix;
  static ACAutomatonMatcherGroup ac;
  static std::size_t counts[3];
  static const bool built = [&] {
    std::uint32_t i = 0;
    for (const auto& r : c.rules) {
      ++i;
      if (r->Type() == Type::Full) mph.AddFullPattern(r->Pattern(), i), ++counts[0];
      if (r->Type() == Type::Domain) suffix.AddDomainPattern(r->Pattern(), i), ++counts[1];
      if (r->Type() == Type::Substr) ac.AddSubstrMatcher(r->Pattern(), i), ++counts[2];
    }
    (void)mph.Build();
    (void)ac.Build();
    return true;
  }();
  (void)built;
  const auto& qs = c.misses;
  std::size_t i = 0, wrong = 0;
  for (auto _ : state) {
    bool got = false;
    switch (state.range(0)) {
      case 0:
        got = mph.MatchAny(qs[i]);
        break;
      case 1:
        got = suffix.MatchAny(qs[i]);
        break;
      default:
        got = ac.MatchAny(qs[i]);
        break;
    }
    wrong += got;
    i = (i + 1) & (qs.size() - 1);
  }
  state.counters["rules"] = static_cast<double>(counts[state.range(0)]);
  state.counters["wrong"] = static_cast<double>(wrong);
}
BENCHMARK(BM_GroupMiss)->ArgName("group")->Arg(0)->Arg(1)->Arg(2);

void BM_Build(benchmark::State& state) {
  const Corpus& c = GetCorpus(1);
  const bool bloom = state.range(0) != 0;
  long rss_delta = 0;
  for (auto _ : state) {
    const long before = RssKiB();
    auto m = BuildMatcher(c, bloom);
    rss_delta = RssKiB() - before;
    benchmark::DoNotOptimize(m.get());
  }
  state.counters["rules"] = kRules;
  state.counters["rss_MiB"] = static_cast<double>(rss_delta) / 1024.0;
}
BENCHMARK(BM_Build)
    ->ComputeStatistics("min", Min)
    ->ArgName("bloom")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// Building the matchers from text (ToDomain for domain rules, RE2 compilation) plus the index.
void BM_BuildFromText(benchmark::State& state) {
  const Corpus& c = GetCorpus(1);
  std::vector<std::pair<Type, std::string>> text;
  for (const auto& r : c.rules) text.emplace_back(r->Type(), r->Pattern());
  for (auto _ : state) {
    MphIndexMatcher m;
    for (const auto& [t, p] : text) m.Add(*New(t, p));
    (void)m.Build();
    benchmark::DoNotOptimize(m.Size());
  }
}
BENCHMARK(BM_BuildFromText)->Unit(benchmark::kMillisecond);

void BM_ToDomain(benchmark::State& state) {
  const std::vector<std::string> in = {"www.example-site.com", "WWW.Example.COM", "bücher.de"};
  const std::string& s = in[state.range(0)];
  std::string buf;
  for (auto _ : state) {
    buf.assign(s);  // capacity kept: no allocation after the first round
    benchmark::DoNotOptimize(NormalizeDomain(buf));
  }
}
BENCHMARK(BM_ToDomain)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace quarl::strmatcher
