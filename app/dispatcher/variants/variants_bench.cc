// 5,000 concurrent flows, each wrapped as the dispatcher wraps a session (idle watch and session
// statistics), relayed through a link to an echo server at its far end. Prints the memory that a
// relayed idle flow costs and the throughput of all flows at once.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <vector>

#include "app/dispatcher/variants/variants.h"
#include "app/policy/policy.h"
#include "common/buf/copy.h"
#include "common/pipe/link.h"
#include "common/session/session.h"
#include "common/task/task.h"

namespace quarl::variants {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int32_t kLinkLimit = 64 * 1024;

// The second field of statm is the resident size in pages, so 2,560 pages of 4,096 bytes give 10
// MiB. If the file can't be read, both values stay 0 and so does the result.
int64_t RssBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Lets a plain thread wait for n coroutines: the call that takes `left` from 1 to 0 fulfils the
// promise, whichever worker it runs on. It works for one round only, and n must be at least 1,
// since a count starting at 0 never reaches 0 by decrement.
struct Latch {
  std::atomic<int> left;
  std::promise<void> done;
  explicit Latch(int n) : left(n) {}
  void CountDown() {
    if (--left == 0) done.set_value();
  }
};

struct Flow {
  std::shared_ptr<pipe::Link> client;  // the test plays the client here
  std::shared_ptr<session::Info> info;
  std::shared_ptr<signal::ActivityChecker> idle;
};

// The outbound's relay: both directions between the wrapped client side and the link to the
// server.
asio::awaitable<void> Relay(i::StreamPtr rw, std::shared_ptr<pipe::Link> out, Latch* ended) {
  // The links come in as parameters, not captures, because parameters are copied into the
  // coroutine's frame. The lambda object itself dies with Relay's frame, which may go before this
  // coroutine does.
  auto up = [](i::StreamPtr rw, std::shared_ptr<pipe::Link> out) -> asio::awaitable<void> {
    co_await buf::Copy(*rw, *out);
    co_await out->CloseWrite();
  };
  auto ex = co_await asio::this_coro::executor;
  // Spawned, not awaited, so that the two directions overlap. Awaiting the uplink first would
  // leave nobody draining the echoes, and full links could then stall the flow.
  task::Spawn(ex, up(rw, out));
  co_await buf::Copy(*out, *rw);
  co_await rw->CloseWrite();
  ended->CountDown();
}

asio::awaitable<void> Echo(std::shared_ptr<pipe::Link> far) {
  for (;;) {
    auto r = co_await far->ReadMultiBuffer();
    if (!r) break;
    // The two tests have opposite senses: a Result is true on success, an Error is true on
    // failure.
    if (co_await far->WriteMultiBuffer(std::move(*r))) break;
  }
  co_await far->CloseWrite();
}

asio::awaitable<void> Client(std::shared_ptr<pipe::Link> c, int chunks, int32_t chunk_size,
                             std::atomic<int64_t>* received, Latch* done) {
  auto writer = [](std::shared_ptr<pipe::Link> c, int chunks,
                   int32_t chunk_size) -> asio::awaitable<void> {
    for (int i = 0; i < chunks; i++) {
      buf::Buffer b = buf::Buffer::New();
      b.Extend(chunk_size);
      if (co_await c->WriteMultiBuffer(buf::MultiBuffer(std::move(b)))) break;
    }
    // Starts the orderly shutdown: the relay's uplink copy ends and closes `out`, Echo sees that
    // end and closes its side, the downlink copy ends and closes the wrapper, and the read loop
    // below finishes.
    co_await c->CloseWrite();
  };
  task::Spawn(co_await asio::this_coro::executor, writer(c, chunks, chunk_size));
  int64_t got = 0;
  for (;;) {
    auto r = co_await c->ReadMultiBuffer();
    if (!r) break;
    got += r->Len();
  }
  // Added before the countdown, so the total is complete once the latch opens.
  received->fetch_add(got);
  done->CountDown();
}

void BM_WrappedFlows(benchmark::State& state) {
  const int flows = static_cast<int>(state.range(0));
  const int chunks = 32;
  const int32_t chunk_size = buf::kWritable;
  // The flows spread over a core's worker loops, as an inbound's sessions do.
  static task::CoreContext core;
  core.Start();
  policy::Policy policy;
  for (auto _ : state) {
    int64_t rss0 = RssBytes();
    int64_t bufs0 = buf::LiveCount();
    std::vector<Flow> all;
    all.reserve(flows);
    Latch relays_ended(flows);
    for (int i = 0; i < flows; i++) {
      auto [client, inbound] = pipe::NewLinks(kLinkLimit, false);
      auto [out, far] = pipe::NewLinks(kLinkLimit, false);
      Flow f{client, std::make_shared<session::Info>(), nullptr};
      f.idle = signal::ActivityChecker::New([] {}, core.Control());
      f.idle->SetTimeout(300s);
      f.info->activity_checker = f.idle;
      i::SessionStream rw = WrapTimeout(i::StreamPtr(inbound), &policy, f.idle, false, Context());
      rw = WrapStats(std::move(rw), session::Info::SessionUp(f.info),
                     session::Info::SessionDown(f.info));
      // Relay and Echo of one flow share a strand, so they interleave but never run in parallel;
      // different flows can.
      auto strand = task::NewStrand(core.NextWorker());
      task::Spawn(strand, Relay(std::get<i::StreamPtr>(rw), out, &relays_ended));
      task::Spawn(strand, Echo(far));
      all.push_back(std::move(f));
    }
    std::this_thread::sleep_for(200ms);  // let every relay reach its first wait
    // Taken before any client starts, so it covers links, wrappers, watches and waiting
    // coroutines, but no payload.
    int64_t idle_rss = RssBytes() - rss0;

    std::atomic<int64_t> received{0};
    Latch clients_done(flows);
    auto start = std::chrono::steady_clock::now();
    for (auto& f : all) {
      task::Spawn(task::NewStrand(core.NextWorker()),
                  Client(f.client, chunks, chunk_size, &received, &clients_done));
    }
    clients_done.done.get_future().wait();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A client can finish before its relay has counted down, and relays hold a pointer to this
    // latch, so it must be waited for before the iteration ends. The clock has already stopped.
    relays_ended.done.get_future().wait();

    uint64_t up = 0, down = 0;
    for (auto& f : all) {
      up += f.info->session_up_counter.load();
      down += f.info->session_down_counter.load();
      f.info->CleanUp();
    }
    // Each echoed byte counts twice, once per direction: 1 MB sent by clients gives 2 MB relayed.
    double relayed = double(up + down);
    state.SetIterationTime(secs);
    state.counters["flows"] = flows;
    state.counters["relayed_MB/s"] = relayed / secs / 1e6;
    state.counters["idle_bytes_per_flow"] = double(idle_rss) / flows;
    std::printf(
        "\n%d wrapped flows: idle RSS %.1f KiB per flow; relayed %.1f MB (up %.1f, down %.1f) in "
        "%.3f s = %.1f MB/s (%.1f Gbit/s); echoed back %.1f MB; buffers still live %lld\n",
        flows, double(idle_rss) / flows / 1024, relayed / 1e6, up / 1e6, down / 1e6, secs,
        relayed / secs / 1e6, relayed * 8 / secs / 1e9, received.load() / 1e6,
        static_cast<long long>(buf::LiveCount() - bufs0));
    // With 5,000 flows of 32 chunks, 160,000 full chunks must come back. The cast on the first
    // factor makes the whole product 64-bit.
    if (received.load() != int64_t(flows) * chunks * chunk_size || up != down) {
      state.SkipWithError("bytes lost in the relay");
    }
  }
}
BENCHMARK(BM_WrappedFlows)
    ->Arg(5000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarl::variants
