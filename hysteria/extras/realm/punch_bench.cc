// Time from the start of a punch attempt to the punched peer, client and server on loopback
// through the shared-socket demultiplexer, beside one UDP round trip between the same sockets (the
// floor any punch pays); and the per-datagram cost the demultiplexer adds to QUIC's receive path
// for one registered attempt, beside a plain copy of the datagram.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/testutil/testutil.h"
#include "hysteria/extras/realm/punch.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;
using quic::endpoint::PeerAddress;

PeerAddress Loopback() { return PeerAddress(asio::ip::make_address("127.0.0.1"), 0); }

asio::awaitable<void> Drain(std::shared_ptr<realm::PunchPacketConn> c) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    PeerAddress from;
    if (!co_await c->ReadFrom(buf, from)) co_return;
  }
}

void BM_PunchToPeer(benchmark::State& state) {
  testutil::IoThread io;
  auto shared = *realm::PunchPacketConn::New(*quic::endpoint::ListenUdp(io.Executor(), Loopback()));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto puncher = *realm::ServerPuncher::New(io.Executor(), ctx, shared);
  asio::co_spawn(io.Executor(), Drain(shared), asio::detached);
  std::vector<double> ms;
  for (auto _ : state) {
    auto client = *quic::endpoint::ListenUdp(io.Executor(), Loopback());
    auto meta = *realm::NewPunchMetadata();
    std::vector<realm::UdpAddr> to_client = {client->LocalAddress()};
    std::vector<realm::UdpAddr> to_server = {shared->LocalAddress()};
    const auto start = std::chrono::steady_clock::now();
    auto s =
        asio::co_spawn(io.Executor(), puncher->Respond(ctx, meta.nonce, {}, to_client, meta, {}),
                       asio::use_future);
    auto c = asio::co_spawn(io.Executor(),
                            realm::Punch(context::Background(), client, {}, to_server, meta, {}),
                            asio::use_future);
    auto got = c.get();
    const auto end = std::chrono::steady_clock::now();
    (void)s.get();
    if (!got) state.SkipWithError(got.error().Message().c_str());
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    client->Close();
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
  cancel();
  shared->Close();
}
BENCHMARK(BM_PunchToPeer)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_UdpRoundTrip(benchmark::State& state) {
  testutil::IoThread io;
  auto a = *quic::endpoint::ListenUdp(io.Executor(), Loopback());
  auto b = *quic::endpoint::ListenUdp(io.Executor(), Loopback());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto rt = [a, b]() -> asio::awaitable<void> {
      std::vector<uint8_t> d(64, 1), buf(2048);
      PeerAddress from;
      co_await a->WriteTo(d, b->LocalAddress());
      (void)co_await b->ReadFrom(buf, from);
      co_await b->WriteTo(d, from);
      (void)co_await a->ReadFrom(buf, from);
    };
    io.Run(rt);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_UdpRoundTrip)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_DecodeOneAttempt(benchmark::State& state) {
  auto meta = *realm::NewPunchMetadata();
  auto key = *realm::ParsePunchMetadata(meta.nonce, meta.obfs);
  // A QUIC-sized datagram of another attempt: what every datagram costs while one is registered.
  std::vector<uint8_t> d(1000, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(realm::DecodePunchPacket(d, key));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_DecodeOneAttempt);

void BM_CopyDatagram(benchmark::State& state) {
  std::vector<uint8_t> d(1000, 0x5a), out(1000);
  for (auto _ : state) {
    std::memcpy(out.data(), d.data(), d.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_CopyDatagram);

}  // namespace
