// The memory an idle Mux.Cool sub-session costs, on the client side and on the server side: N
// sub-sessions opened and left idle, resident-set growth divided by N. The client figure includes
// the flow's own pair of links (what a dispatcher hands an outbound), the server figure the pair
// that joins each sub-session to its dispatched flow.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "common/buf/multi_buffer.h"
#include "common/mux/frame.h"
#include "common/pipe/link.h"
#include "proxy/mux/client.h"
#include "proxy/mux/server.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

int64_t RssBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

size_t RunReady(asio::io_context& io) {
  size_t total = 0;
  for (;;) {
    io.restart();
    const size_t n = io.poll();
    if (n == 0) return total;
    total += n;
  }
}

// The connection's far end: takes the frames and drops them, until the connection ends.
class Drain final : public i::FlowHandler {
 public:
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr rw) override {
    while (true) {
      auto mb = co_await rw->ReadMultiBuffer();
      if (!mb) co_return Error();
      mb->Release();
    }
  }
};

// A dispatched flow that waits for its end.
class Hold final : public i::FlowHandler {
 public:
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr rw) override {
    while (true) {
      auto mb = co_await rw->ReadMultiBuffer();
      if (!mb) co_return Error();
      mb->Release();
    }
  }
};

void BM_IdleClientSubSession(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double per = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto m =
        std::make_shared<mux::ClientManager>(mux::ClientStrategy{0, 0}, std::make_shared<Drain>());
    const auto dst = net::TCPDestination(net::ParseAddress("10.0.0.1"), net::Port(80));
    std::vector<std::shared_ptr<pipe::Link>> apps;
    apps.reserve(n);
    malloc_trim(0);
    RunReady(io);
    const int64_t before = RssBytes();
    for (int i = 0; i < n; ++i) {
      auto [app, flow] = pipe::NewLinks(64 * 1024, false);
      apps.push_back(app);
      auto run = [m, app = app, flow = flow, dst]() -> asio::awaitable<void> {
        co_await app->WriteMultiBuffer(buf::MergeBytes(
            buf::MultiBuffer(), std::as_bytes(std::span("GET / HTTP/1.1\r\n\r\n", 18))));
        co_await m->HandleReaderWriter(Context(), dst, flow);
      };
      asio::co_spawn(io, std::move(run), asio::detached);
      RunReady(io);
    }
    per = double(RssBytes() - before) / n;
    for (auto& c : m->Clients()) c->Close();
    RunReady(io);
  }
  state.counters["bytes_per_sub_session"] = per;
}
BENCHMARK(BM_IdleClientSubSession)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleServerSubSession(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double per = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto [client, server] = pipe::NewLinks(1 << 20, false);
    auto serve = [server = server]() -> asio::awaitable<void> {
      mux::ServerOptions options;
      options.max_sessions = 1 << 20;
      co_await mux::Serve(Context(), server, std::make_shared<Hold>(), options);
    };
    asio::co_spawn(io, std::move(serve), asio::detached);
    RunReady(io);
    malloc_trim(0);
    const int64_t before = RssBytes();
    for (int i = 0; i < n; ++i) {
      mux::FrameMetadata meta{uint16_t(i + 1), mux::SessionStatus::kNew, 0,
                              net::TCPDestination(net::ParseAddress("10.0.0.1"), net::Port(80))};
      buf::Buffer b = buf::Buffer::New();
      (void)meta.WriteTo(b);
      auto write = [client = client,
                    mb = buf::MultiBuffer(std::move(b))]() mutable -> asio::awaitable<void> {
        co_await client->WriteMultiBuffer(std::move(mb));
      };
      asio::co_spawn(io, std::move(write), asio::detached);
      RunReady(io);
    }
    per = double(RssBytes() - before) / n;
    client->Close();
    RunReady(io);
  }
  state.counters["bytes_per_sub_session"] = per;
}
BENCHMARK(BM_IdleServerSubSession)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
