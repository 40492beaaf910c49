#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <thread>
#include <vector>

#include "common/buf/copy.h"
#include "common/buf/socket_conn.h"
#include "common/buf/writer.h"
#include "common/bytespool/bytespool.h"

namespace quarl::buf {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

MultiBuffer MakeMb(int buffers) {
  MultiBuffer mb;
  for (int i = 0; i < buffers; ++i) {
    Buffer b = Buffer::New();
    b.Extend(kWritable);
    mb.PushBack(std::move(b));
  }
  return mb;
}

// Allocation and release of a MultiBuffer of N full buffers (the pool's fast path).
void BM_MultiBufferAllocRelease(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    MultiBuffer mb = MakeMb(n);
    benchmark::DoNotOptimize(mb.Len());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MultiBufferAllocRelease)->Arg(1)->Arg(4)->Arg(16)->ThreadRange(1, 4);

// Buffers made on one thread and released on another, through the shared overflow.
void BM_BufferCrossThreadRelease(benchmark::State& state) {
  constexpr int kBatch = 256;
  for (auto _ : state) {
    std::vector<Buffer> made;
    made.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) made.push_back(Buffer::New());
    std::thread t([&] { made.clear(); });
    t.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BufferCrossThreadRelease);

void BM_BytesPoolAllocFree(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  for (auto _ : state) {
    auto b = bytespool::Alloc(n);
    benchmark::DoNotOptimize(b.data());
    bytespool::Free(b);
  }
}
BENCHMARK(BM_BytesPoolAllocFree)->Arg(2048)->Arg(32768)->Arg(131072);

struct Pair {
  asio::io_context ctx;
  std::shared_ptr<TcpConn> client;
  std::shared_ptr<TcpConn> server;
  Pair() {
    tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket c(ctx);
    c.connect(acc.local_endpoint());
    server = std::make_shared<TcpConn>(acc.accept());
    client = std::make_shared<TcpConn>(std::move(c));
  }
};

// One direction through the adapters: gathered writes of `buffers` full buffers on one side,
// ReadMultiBuffer into a NoOpWriter through Copy on the other. One thread runs both.
void BM_TcpStream(benchmark::State& state) {
  const int buffers = int(state.range(0));
  Pair p;
  NoOpWriter sink;
  asio::co_spawn(
      p.ctx, [&]() -> asio::awaitable<void> { co_await Copy(*p.server, sink); }, asio::detached);
  asio::co_spawn(
      p.ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          if (Error e = co_await p.client->WriteMultiBuffer(MakeMb(buffers))) {
            state.SkipWithError(e.Message().c_str());
            break;
          }
        }
        co_await p.client->CloseWrite();
      },
      asio::detached);
  p.ctx.run();
  state.SetBytesProcessed(state.iterations() * buffers * kWritable);
}
BENCHMARK(BM_TcpStream)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

// Echo: the server copies what it reads back to the client (Copy(server, server)); the client
// writes a chunk and reads it back.
void BM_TcpEcho(benchmark::State& state) {
  const int buffers = int(state.range(0));
  const int64_t chunk = int64_t(buffers) * kWritable;
  Pair p;
  asio::co_spawn(
      p.ctx, [&]() -> asio::awaitable<void> { co_await Copy(*p.server, *p.server); },
      asio::detached);
  asio::co_spawn(
      p.ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          if (Error e = co_await p.client->WriteMultiBuffer(MakeMb(buffers))) {
            state.SkipWithError(e.Message().c_str());
            break;
          }
          int64_t got = 0;
          while (got < chunk) {
            auto r = co_await p.client->ReadMultiBuffer();
            if (!r) {
              state.SkipWithError(r.error().Message().c_str());
              co_return;
            }
            got += r->Len();
          }
        }
        co_await p.client->CloseWrite();
      },
      asio::detached);
  p.ctx.run();
  state.SetBytesProcessed(state.iterations() * chunk);
}
BENCHMARK(BM_TcpEcho)->Arg(1)->Arg(8)->UseRealTime();

// The same one-direction stream on bare Asio with one reused vector per side: the ceiling the
// adapters are measured against.
void BM_TcpStreamRawAsio(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0)) * kWritable;
  asio::io_context ctx;
  tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket c(ctx);
  c.connect(acc.local_endpoint());
  tcp::socket s = acc.accept();
  std::vector<char> out(bytes, 'x'), in(kWritable);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, n] =
              co_await s.async_read_some(asio::buffer(in), asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
        }
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          co_await asio::async_write(c, asio::buffer(out), asio::use_awaitable);
        }
        c.shutdown(tcp::socket::shutdown_send);
      },
      asio::detached);
  ctx.run();
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_TcpStreamRawAsio)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

}  // namespace
}  // namespace quarl::buf
