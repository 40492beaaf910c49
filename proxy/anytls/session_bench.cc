// Throughput of one stream over a session, without TLS: the client's framing, its pipes and the
// writing and reading tasks. The server end of the link drains (upload) or sends ready-made data
// frames (download). Padding is off (a scheme that stops at once), as it is after the first
// writes of every session.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>

#include "common/pipe/link.h"
#include "proxy/anytls/session.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;
using namespace quarl::anytls;

constexpr int kWrites = 256;

struct Rig {
  asio::thread_pool pool{2};
  std::shared_ptr<pipe::Link> server;
  std::shared_ptr<Session> session;
  std::shared_ptr<Stream> stream;
  Rig() {
    auto [a, b] = pipe::NewLinks(1 << 20, false);
    server = b;
    auto conn = std::make_shared<pipe::LinkConn>(a, net::Destination{}, net::Destination{}, false);
    auto scheme = *PaddingScheme::Parse("stop=0");
    session = Session::New(conn, asio::make_strand(pool), 1, scheme,
                           std::make_shared<PaddingHolder>(scheme), {});
    stream = *session->OpenStream();
  }
  ~Rig() {
    session->Close();
    pool.join();
  }
};

buf::MultiBuffer Payload() {
  buf::Buffer b = buf::Buffer::New();
  b.Extend(b.Available());
  return buf::MultiBuffer(std::move(b));
}

void BM_StreamUpload(benchmark::State& state) {
  Rig rig;
  std::atomic<int64_t> drained{0};
  asio::co_spawn(
      rig.pool,
      [](std::shared_ptr<pipe::Link> l, std::atomic<int64_t>& n) -> asio::awaitable<void> {
        for (;;) {
          auto mb = co_await l->ReadMultiBuffer();
          if (!mb) co_return;
          n += mb->Len();
          mb->Release();
        }
      }(rig.server, drained),
      asio::detached);
  int64_t payload = 0;
  for (auto _ : state) {
    std::promise<void> done;
    asio::co_spawn(
        asio::make_strand(rig.pool),
        [](std::shared_ptr<Stream> s, std::promise<void>& done) -> asio::awaitable<void> {
          for (int i = 0; i < kWrites; ++i) co_await s->WriteMultiBuffer(Payload());
          done.set_value();
        }(rig.stream, done),
        asio::detached);
    done.get_future().wait();
    payload += int64_t(kWrites) * buf::kWritable;
  }
  // The last writes may still be on their way to the sink; the figure counts what was written.
  state.SetBytesProcessed(payload);
}
BENCHMARK(BM_StreamUpload)->UseRealTime();

void BM_StreamDownload(benchmark::State& state) {
  Rig rig;
  const int32_t n = buf::kWritable - kFrameHeaderSize;
  int64_t payload = 0;
  for (auto _ : state) {
    std::promise<void> wrote, read;
    asio::co_spawn(
        asio::make_strand(rig.pool),
        [](std::shared_ptr<pipe::Link> l, int32_t n,
           std::promise<void>& wrote) -> asio::awaitable<void> {
          for (int i = 0; i < kWrites; ++i) {
            buf::Buffer b = buf::Buffer::New();
            PutFrameHeader(b.Extend(kFrameHeaderSize).first<kFrameHeaderSize>(), kCmdPsh, 1,
                           uint16_t(n));
            b.Extend(n);
            co_await l->WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
          }
          wrote.set_value();
        }(rig.server, n, wrote),
        asio::detached);
    asio::co_spawn(
        asio::make_strand(rig.pool),
        [](std::shared_ptr<Stream> s, int64_t want,
           std::promise<void>& read) -> asio::awaitable<void> {
          int64_t got = 0;
          while (got < want) {
            auto mb = co_await s->ReadMultiBuffer();
            if (!mb) break;
            got += mb->Len();
            mb->Release();
          }
          read.set_value();
        }(rig.stream, int64_t(n) * kWrites, read),
        asio::detached);
    wrote.get_future().wait();
    read.get_future().wait();
    payload += int64_t(n) * kWrites;
  }
  state.SetBytesProcessed(payload);
}
BENCHMARK(BM_StreamDownload)->UseRealTime();

}  // namespace
