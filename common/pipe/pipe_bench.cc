// Throughput of a link between two strands on two threads, and the memory an idle link costs.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <vector>

#include "common/pipe/link.h"
#include "common/udp/link.h"

namespace {

namespace asio = boost::asio;
using quarl::buf::Buffer;
using quarl::buf::MultiBuffer;

// One write of `size` bytes in pooled buffers (the bytes are not filled: the pipe moves buffers).
MultiBuffer Write(int32_t size) {
  MultiBuffer mb;
  while (size > 0) {
    Buffer b = Buffer::New();
    int32_t n = std::min(size, b.Available());
    b.Extend(n);
    size -= n;
    mb.PushBack(std::move(b));
  }
  return mb;
}

// Writer and reader on strands of a two-thread pool; each iteration moves `kWrites` writes.
void BM_LinkThroughput(benchmark::State& state) {
  const int32_t size = static_cast<int32_t>(state.range(0));
  constexpr int kWrites = 512;
  asio::thread_pool pool(2);
  auto [a, b] = quarl::pipe::NewLinks(512 * 1024, false);
  for (auto _ : state) {
    std::promise<void> wrote, read;
    asio::co_spawn(
        asio::make_strand(pool),
        [](std::shared_ptr<quarl::pipe::Link> a, int32_t size,
           std::promise<void>& wrote) -> asio::awaitable<void> {
          for (int i = 0; i < kWrites; ++i) co_await a->WriteMultiBuffer(Write(size));
          wrote.set_value();
        }(a, size, wrote),
        asio::detached);
    asio::co_spawn(
        asio::make_strand(pool),
        [](std::shared_ptr<quarl::pipe::Link> b, int32_t size,
           std::promise<void>& read) -> asio::awaitable<void> {
          int64_t want = int64_t(size) * kWrites;
          while (want > 0) {
            auto r = co_await b->ReadMultiBuffer();
            if (!r) break;
            want -= r->Len();
          }
          read.set_value();
        }(b, size, read),
        asio::detached);
    wrote.get_future().wait();
    read.get_future().wait();
  }
  state.SetBytesProcessed(state.iterations() * int64_t(size) * kWrites);
  a->Interrupt();
  pool.join();
}
BENCHMARK(BM_LinkThroughput)->Arg(1024)->Arg(8192)->Arg(65536)->UseRealTime();

int64_t RssBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Memory per idle link pair: N pairs made and held, resident-set growth divided by N.
void BM_IdleLinkMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double per = 0;
  for (auto _ : state) {
    std::vector<std::pair<std::shared_ptr<quarl::pipe::Link>, std::shared_ptr<quarl::pipe::Link>>>
        links;
    links.reserve(n);
    malloc_trim(0);  // memory freed by earlier benchmarks must not be counted as reused
    int64_t before = RssBytes();
    for (int i = 0; i < n; ++i) links.push_back(quarl::pipe::NewLinks(512 * 1024, false));
    per = double(RssBytes() - before) / n;
  }
  state.counters["bytes_per_link_pair"] = per;
}
BENCHMARK(BM_IdleLinkMemory)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdlePacketLinkMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double per = 0;
  for (auto _ : state) {
    std::vector<
        std::pair<std::shared_ptr<quarl::udp::PacketLink>, std::shared_ptr<quarl::udp::PacketLink>>>
        links;
    links.reserve(n);
    malloc_trim(0);  // memory freed by earlier benchmarks must not be counted as reused
    int64_t before = RssBytes();
    for (int i = 0; i < n; ++i) links.push_back(quarl::udp::NewLink(64));
    per = double(RssBytes() - before) / n;
  }
  state.counters["bytes_per_link_pair"] = per;
}
BENCHMARK(BM_IdlePacketLinkMemory)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
