// Flows through the dispatcher: a router double that runs 100 cheap non-matching checks before its
// match, an echo outbound, and a client that sends one request over a link and reads the echo.
// With and without a sniffing hook in front of the router. Also the heap that an idle dispatched
// flow holds (mallinfo2 deltas over many flows parked in the outbound).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher/dispatcher.h"
#include "app/sniff/sniff.h"
#include "common/context/wait.h"
#include "common/pipe/link.h"
#include "common/task/task.h"
#include "common/testutil/buffers.h"

namespace quarl::dispatcher {
namespace {

namespace asio = boost::asio;

constexpr int32_t kLinkLimit = 64 * 1024;
const std::string kRequest = "GET /index.html HTTP/1.1\r\nHost: www.example.com\r\n\r\n";

// 100 rules on the target domain, the last one the match.
class HundredRuleRouter final : public i::Router {
 public:
  explicit HundredRuleRouter(i::OutboundPtr out) : out_(std::move(out)) {
    for (int i = 0; i < 99; ++i) rules_.push_back("rule" + std::to_string(i) + ".example.org");
  }
  asio::awaitable<Result<i::OutboundPtr>> PickHandler(Context, session::Info&) override {
    co_return out_;
  }
  asio::awaitable<Pick> PickHandlerWithData(Context, session::Info& info,
                                            i::SessionStream rw) override {
    std::string domain = info.GetTargetDomain();
    Pick p;
    p.rw = std::move(rw);
    for (const auto& r : rules_) {
      if (domain == r) co_return p;  // never: a non-matching check
    }
    benchmark::DoNotOptimize(domain);
    p.handler = out_;  // the hundredth rule matches everything
    co_return p;
  }

 private:
  i::OutboundPtr out_;
  std::vector<std::string> rules_;
};

class EchoOutbound final : public i::Outbound {
 public:
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr rw) override {
    for (;;) {
      auto r = co_await rw->ReadMultiBuffer();
      if (!r) break;
      if (Error e = co_await rw->WriteMultiBuffer(std::move(*r))) co_return e;
    }
    co_return co_await rw->CloseWrite();
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return Error();
  }
  const std::string& Tag() const override { return tag_; }

 private:
  std::string tag_ = "echo";
};

// Holds every flow until its context ends.
class ParkingOutbound final : public i::Outbound {
 public:
  asio::awaitable<Error> HandleFlow(Context ctx, net::Destination, i::StreamPtr) override {
    parked++;
    co_await ctx.Wait();
    co_return ctx.Err();
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return Error();
  }
  const std::string& Tag() const override { return tag_; }
  std::atomic<int> parked{0};

 private:
  std::string tag_ = "park";
};

// What the destination-rewrite hook does when sniffing is on.
class SniffHook final : public BeforeHandlerSelectionHook {
 public:
  SniffHook() : sniffer_(sniff::DefaultSniffers(), std::chrono::milliseconds(300)) {}
  asio::awaitable<HookResult> BeforeHandlerSelection(Context ctx, session::Info& info,
                                                     i::SessionStream rw) override {
    sniff::Sniffer::Sniffed s = co_await sniffer_.Sniff(ctx, info, std::move(rw));
    co_return HookResult{std::move(ctx), std::move(s.rw), {}};
  }

 private:
  sniff::Sniffer sniffer_;
};

std::shared_ptr<Dispatcher> NewDispatcher(i::OutboundPtr out, bool sniffing) {
  auto d = std::make_shared<Dispatcher>();
  d->router = std::make_shared<HundredRuleRouter>(std::move(out));
  d->session_stats = true;
  if (sniffing) d->AddBeforeHandlerSelectionHook(std::make_shared<SniffHook>());
  return d;
}

asio::awaitable<void> OneFlow(std::shared_ptr<Dispatcher> d, int64_t* failures) {
  auto [near, far] = pipe::NewLinks(kLinkLimit, false);
  auto ex = co_await asio::this_coro::executor;
  auto session = [](std::shared_ptr<Dispatcher> d, i::StreamPtr rw,
                    int64_t* failures) -> asio::awaitable<void> {
    net::Destination dst = net::TCPDestination(net::Address::Domain("www.example.com"), 80);
    if (co_await d->HandleFlow(Context(), dst, std::move(rw))) ++*failures;
  };
  task::Spawn(ex, session(d, near, failures));
  co_await far->WriteMultiBuffer(testutil::FromText(kRequest));
  co_await far->CloseWrite();
  size_t got = 0;
  for (;;) {
    auto r = co_await far->ReadMultiBuffer();
    if (!r) break;
    got += size_t(r->Len());
  }
  if (got != kRequest.size()) ++*failures;
}

void BM_FlowsThroughDispatcher(benchmark::State& state) {
  bool sniffing = state.range(0) != 0;
  auto d = NewDispatcher(std::make_shared<EchoOutbound>(), sniffing);
  asio::io_context io;
  int64_t failures = 0;
  for (auto _ : state) {
    task::Spawn(io.get_executor(), OneFlow(d, &failures));
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = double(failures);
  state.SetLabel(sniffing ? "with sniffing" : "without sniffing");
}
BENCHMARK(BM_FlowsThroughDispatcher)->Arg(0)->Arg(1);

asio::awaitable<void> ParkFlow(std::shared_ptr<Dispatcher> d, Context ctx,
                               std::shared_ptr<pipe::Link> rw) {
  net::Destination dst = net::TCPDestination(net::Address::Domain("www.example.com"), 80);
  co_await d->HandleFlow(std::move(ctx), dst, std::move(rw));
}

size_t HeapInUse() { return mallinfo2().uordblks; }

// The heap an idle flow holds once the dispatcher handed it to its outbound: the record, the
// contexts, the wrappers and the session's coroutine frames (the client's link is measured apart
// and left out).
void BM_IdleFlowMemory(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    auto out = std::make_shared<ParkingOutbound>();
    auto d = NewDispatcher(out, false);
    asio::io_context io;
    auto [ctx, cancel] = context::WithCancel(Context());
    std::vector<std::shared_ptr<pipe::Link>> clients;
    std::vector<std::shared_ptr<pipe::Link>> nears;
    clients.reserve(n);
    nears.reserve(n);
    size_t before_links = HeapInUse();
    for (int i = 0; i < n; ++i) {
      auto [near, far] = pipe::NewLinks(kLinkLimit, false);
      nears.push_back(near);
      clients.push_back(far);
    }
    size_t before = HeapInUse();
    for (int i = 0; i < n; ++i)
      task::Spawn(io.get_executor(), ParkFlow(d, ctx, std::move(nears[i])));
    nears.clear();
    while (out->parked.load() < n) io.run_one();
    size_t after = HeapInUse();
    state.counters["bytes_per_flow"] = double(after - before) / n;
    state.counters["link_bytes_per_flow"] = double(before - before_links) / n;
    cancel();
    io.run();
    clients.clear();
  }
}
BENCHMARK(BM_IdleFlowMemory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarl::dispatcher
