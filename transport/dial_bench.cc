// Connections per second and median connect latency through the whole dial chain (factory-made
// dialer with default settings: UDP split, raw TCP, system dialer) against a loopback listener,
// beside a bare Asio connect measured the same way in the same run.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "transport/dialer_factory.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

// Accepts and closes every connection on a thread of its own, so the backlog never fills.
class Sink {
 public:
  Sink() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor_.listen(1024);
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Sink() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (!ec) s.close();
      if (ec != asio::error::operation_aborted) Accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

template <class DialOnce>
void Measure(benchmark::State& state, DialOnce dial_once) {
  asio::io_context io;
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = false;
    asio::co_spawn(io, dial_once(ok), asio::detached);
    io.run();
    io.restart();
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!ok) {
      state.SkipWithError("dial failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (!latencies.empty()) {
    std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2, latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["conn_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
}

void BM_DialChain(benchmark::State& state) {
  Sink sink;
  transport::DialerFactoryImp factory({});
  auto dialer = factory.GetDialer(nullptr);
  if (!dialer) {
    state.SkipWithError("no dialer");
    return;
  }
  auto dst = net::TCPDestination(net::ParseIPFromString("127.0.0.1"), sink.port());
  std::shared_ptr<i::Dialer> d = *dialer;
  Measure(state, [&](bool& ok) -> asio::awaitable<void> {
    auto conn = co_await d->Dial(Context(), dst);
    ok = static_cast<bool>(conn);
    if (conn) (*conn)->Close();
  });
}
BENCHMARK(BM_DialChain)->UseRealTime();

void BM_BareAsioConnect(benchmark::State& state) {
  Sink sink;
  asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), sink.port());
  Measure(state, [&](bool& ok) -> asio::awaitable<void> {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    ok = !ec;
    s.close();
  });
}
BENCHMARK(BM_BareAsioConnect)->UseRealTime();

}  // namespace
