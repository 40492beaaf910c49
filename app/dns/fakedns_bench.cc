#include <benchmark/benchmark.h>

#include <string>

#include "app/dns/fakedns.h"

namespace quarl::dns {
namespace {

std::shared_ptr<FakeDns> MakeFake() {
  auto pools = NewPools({{"198.18.0.0/15", 65535}, {"fc00::/18", 65535}});
  return std::make_shared<FakeDns>(*pools);
}

std::vector<dnsmsg::Message> Queries(int n, uint16_t type) {
  std::vector<dnsmsg::Message> out;
  for (int i = 0; i < n; ++i) {
    dnsmsg::Message q;
    q.header.id = static_cast<uint16_t>(i);
    q.header.recursion_desired = true;
    q.questions.push_back({"site" + std::to_string(i) + ".example.test.", type, 1});
    out.push_back(std::move(q));
  }
  return out;
}

// Names already held: the look-up path (every program asks again within the TTL of 5 s).
void BM_FakeDnsAnswerHeld(benchmark::State& state) {
  static auto fake = MakeFake();
  static auto queries = Queries(10000, dnsmsg::kTypeA);
  if (state.thread_index() == 0) {
    for (const auto& q : queries) benchmark::DoNotOptimize(fake->Answer(q));
  }
  size_t k = state.thread_index() * 997;
  for (auto _ : state) {
    auto reply = fake->Answer(queries[k++ % queries.size()]);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FakeDnsAnswerHeld)->Threads(1)->Threads(8)->UseRealTime();

// Always a new name: allocation with eviction once the memory is full.
void BM_FakeDnsAnswerNew(benchmark::State& state) {
  auto fake = MakeFake();
  auto queries = Queries(200000, dnsmsg::kTypeAAAA);
  size_t k = 0;
  for (auto _ : state) {
    auto reply = fake->Answer(queries[k++ % queries.size()]);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FakeDnsAnswerNew);

// The whole in-process path of one datagram: decode the query, answer, encode the reply.
void BM_FakeDnsWire(benchmark::State& state) {
  auto fake = MakeFake();
  auto queries = Queries(1000, dnsmsg::kTypeA);
  std::vector<std::vector<uint8_t>> wires;
  for (const auto& q : queries) wires.push_back(*dnsmsg::Pack(q));
  std::vector<uint8_t> out(512);
  size_t k = 0;
  for (auto _ : state) {
    auto q = dnsmsg::Unpack(wires[k++ % wires.size()]);
    auto reply = fake->Answer(*q);
    auto n = dnsmsg::PackInto(*reply, out);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FakeDnsWire);

}  // namespace
}  // namespace quarl::dns
