// What a selector costs: the heap it holds for 1,000 candidates once they are loaded, tested and
// selected, and the price of one pick on the session path.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/asio/io_context.hpp>

#include "app/router/selector/om_filter.h"
#include "app/router/selector/selector.h"
#include "app/router/selector/test_fakes.h"
#include "common/testutil/testutil.h"

namespace quarl::selector {
namespace {

class NullTester final : public Tester {
 public:
  boost::asio::awaitable<bool> TestIPv6(Context, i::OutboundPtr) override { co_return false; }
  boost::asio::awaitable<int64_t> TestPing(Context, i::OutboundPtr) override { co_return 50; }
  boost::asio::awaitable<int64_t> TestSpeed(Context, i::OutboundPtr, uint32_t, bool) override {
    co_return 1000;
  }
  boost::asio::awaitable<bool> TestUsable(Context, i::OutboundPtr, bool) override {
    co_return true;
  }
};

size_t HeapInUse() { return mallinfo2().uordblks; }

std::vector<i::OutboundPtr> Outbounds(int n) {
  std::vector<i::OutboundPtr> v;
  for (int i = 0; i < n; ++i) {
    v.push_back(std::make_shared<testing::FakeOutbound>("node-" + std::to_string(100000 + i)));
  }
  return v;
}

// Heap held by a selector with 1,000 candidates, all selected (strategy ALL) and tested once; the
// outbounds themselves belong to the outbound manager and are not counted.
void BM_SelectorHeapFor1000Candidates(benchmark::State& state) {
  constexpr int kCandidates = 1000;
  auto om = std::make_shared<testing::FakeManager>(Outbounds(kCandidates));
  kivo::router::SelectorConfig::Filter f;
  f.add_prefixes("node-");
  kivo::router::SelectorConfig cfg;
  cfg.set_tag("bench");
  cfg.set_strategy(kivo::router::SelectorConfig::ALL);
  size_t bytes = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    const size_t before = HeapInUse();
    auto sel = NewSelector(cfg, io.get_executor(), nullptr, std::make_shared<NullTester>(),
                           std::make_shared<OmFilter>(om, f), nullptr, nullptr);
    sel->Start();
    io.run();
    io.restart();
    const size_t after = HeapInUse();
    bytes = after - before;
    benchmark::DoNotOptimize(sel->GetHandlersBeingUsed().size());
    sel->Close();
    io.run();
  }
  state.counters["heap_bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_candidate"] = static_cast<double>(bytes) / kCandidates;
}
BENCHMARK(BM_SelectorHeapFor1000Candidates)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_GetHandler(benchmark::State& state) {
  auto b = NewBalancer(static_cast<kivo::router::SelectorConfig::BalanceStrategy>(state.range(0)));
  HandlerList hs;
  for (int i = 0; i < 50; ++i) {
    hs.push_back(std::make_shared<testing::FakeOutbound6>("h" + std::to_string(i), i % 3 == 0));
  }
  b->UpdateHandlers(hs);
  std::vector<std::unique_ptr<session::Info>> infos;
  for (int i = 0; i < 256; ++i) {
    auto info = std::make_unique<session::Info>();
    info->target.address = net::Address::Domain("img.site" + std::to_string(i % 64) + ".com");
    infos.push_back(std::move(info));
  }
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b->GetHandler(*infos[k++ & 255]));
  }
}
BENCHMARK(BM_GetHandler)->Arg(0)->Arg(1)->ArgNames({"memory"});

}  // namespace
}  // namespace quarl::selector
