/*
 * Times three paths of the answer cache: a look-up that hits, a hit followed by building the
 * reply, and a store. Each benchmark first prepares 10000 distinct names outside the timed loop,
 * then cycles through them by index, so successive passes touch different entries. The caches have
 * no executor, so no periodic sweep runs beside the measurement.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "app/dns/cache.h"
#include "app/dns/server.h"

namespace quarl::dns {
namespace {

using namespace std::chrono_literals;

dnsmsg::Message Stored(const std::string& name) {
  dnsmsg::Message m;
  m.header.response = true;
  m.questions.push_back({name, dnsmsg::kTypeA, dnsmsg::kClassINET});
  for (int i = 1; i <= 4; ++i) {
    m.answers.push_back(*dnsmsg::ParseRR(name + " 300 IN A 192.0.2." + std::to_string(i)).value());
  }
  return m;
}

// A hit in a cache of 10000 questions: the look-up alone, and the reply built for the asker.
void BM_CacheHit(benchmark::State& state) {
  RRCache cache(0, 30s);
  std::vector<dnsmsg::Question> qs;
  for (int i = 0; i < 10000; ++i) {
    std::string name = "host" + std::to_string(i) + ".example.test.";
    cache.Set(Stored(name));
    qs.push_back({name, dnsmsg::kTypeA, dnsmsg::kClassINET});
  }
  size_t k = 0;
  for (auto _ : state) {
    auto hit = cache.Get(qs[k++ % qs.size()]);
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}
// The cache is local to the function, so each of the 8 threads fills and reads its own and they do
// not compete for one mutex.
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_CacheHitReply(benchmark::State& state) {
  RRCache cache(0, 30s);
  std::vector<dnsmsg::Message> queries;
  for (int i = 0; i < 10000; ++i) {
    std::string name = "host" + std::to_string(i) + ".example.test.";
    cache.Set(Stored(name));
    dnsmsg::Message q;
    q.header.id = static_cast<uint16_t>(i);
    q.questions.push_back({name, dnsmsg::kTypeA, dnsmsg::kClassINET});
    queries.push_back(std::move(q));
  }
  size_t k = 0;
  for (auto _ : state) {
    const auto& q = queries[k++ % queries.size()];
    auto hit = cache.Get(q.questions.front());
    dnsmsg::Message reply = MakeReply(q, *hit);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHitReply);

void BM_CacheSet(benchmark::State& state) {
  RRCache cache(0, 30s);
  std::vector<std::shared_ptr<const dnsmsg::Message>> msgs;
  for (int i = 0; i < 10000; ++i) {
    msgs.push_back(std::make_shared<const dnsmsg::Message>(
        Stored("host" + std::to_string(i) + ".example.test.")));
  }
  size_t k = 0;
  // The first 10000 passes insert; later ones overwrite the entry of the same name.
  for (auto _ : state) cache.Set(msgs[k++ % msgs.size()]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheSet);

}  // namespace
}  // namespace quarl::dns
