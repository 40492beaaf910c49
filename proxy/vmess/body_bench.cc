// The VMess body streams as a bulk transfer drives them, without sockets: the request body sealed
// from socket reads (32 buffers of TcpConn::kReadFill bytes, 240 KiB, what one ReadMultiBuffer
// brings), and the response body opened from such reads of the server's chunks, for AES128_GCM
// and CHACHA20_POLY1305 with the client's options (masked sizes, padding). Beside these, the
// client's CPU per byte is the kernel's.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "common/buf/reader.h"
#include "common/buf/socket_conn.h"
#include "common/buf/writer.h"
#include "common/context/context.h"
#include "proxy/vmess/account.h"
#include "proxy/vmess/client.h"
#include "proxy/vmess/encoding.h"
#include "proxy/vmess/testing.h"

namespace quarl::vmess {
namespace {

using kivo::proxy::vmess::SecurityType_AES128_GCM;
using kivo::proxy::vmess::SecurityType_CHACHA20_POLY1305;

constexpr int kReads = buf::TcpConn::kMaxReadBatch;
constexpr size_t kReadBytes = size_t(kReads) * size_t(buf::TcpConn::kReadFill);

void RunLoop(std::function<boost::asio::awaitable<void>()> body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(body), boost::asio::detached);
  io.run();
}

protocol::SecurityType SecurityOf(const benchmark::State& state) {
  return state.range(0) != 0 ? SecurityType_CHACHA20_POLY1305 : SecurityType_AES128_GCM;
}

protocol::RequestHeader Request(protocol::SecurityType security) {
  auto account =
      NewAccountOfID(uuid::StringToUUID("b831381d-6324-4d53-ad4f-8cda48b30811"), 0, security);
  const RequestSecurity rs = RequestOptions(account->Security(), false, false);
  protocol::RequestHeader r;
  r.version = 1;
  r.command = protocol::RequestCommand::TCP;
  r.address = net::Address::IPv4({10, 1, 2, 3});
  r.port = net::Port(443);
  r.security = rs.security;
  r.option = rs.option;
  r.account = account;
  return r;
}

// One socket read's worth of pooled buffers; their bytes are whatever the pool held.
buf::MultiBuffer OneRead(size_t n) {
  buf::MultiBuffer mb;
  while (n > 0) {
    buf::Buffer b = buf::Buffer::New();
    const int32_t k = int32_t(std::min<size_t>(n, size_t(buf::TcpConn::kReadFill)));
    b.Extend(k);
    mb.PushBack(std::move(b));
    n -= size_t(k);
  }
  return mb;
}

// Drops what it is given, as a socket writer does once the bytes are sent.
class SinkWriter final : public buf::Writer {
 public:
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    mb.Release();
    co_return Error();
  }
};

void BM_RequestBodySeal(benchmark::State& state) {
  auto session =
      *ClientSession::New(true, protocol::DefaultIDHash, 1, testing::SeededEntropy(1, 2));
  const auto request = Request(SecurityOf(state));
  auto bw = std::make_shared<buf::BufferedWriter>(std::make_shared<SinkWriter>());
  RunLoop([&]() -> boost::asio::awaitable<void> {
    if (Error e = co_await bw->SetBuffered(false)) co_return;
    auto w = session->EncodeRequestBody(request, bw);
    if (!w) {
      state.SkipWithError("no writer");
      co_return;
    }
    for (auto _ : state) {
      if (Error e = co_await (*w)->WriteMultiBuffer(OneRead(kReadBytes))) {
        state.SkipWithError("write failed");
      }
    }
  });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kReadBytes));
}

// Hands out what the peer wrote last, re-cut into socket reads: pooled buffers of kReadFill
// bytes each, filled as the kernel would fill them (the copy is the socket's cost and is done
// outside the timing).
class ReadQueue final : public buf::Reader {
 public:
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (queue.IsEmpty()) co_return Err(errors::Eof());
    co_return std::exchange(queue, buf::MultiBuffer());
  }
  void Fill(const buf::MultiBuffer& written) {
    std::vector<std::byte> wire(size_t(written.Len()));
    written.Copy(wire);
    for (size_t at = 0; at < wire.size();) {
      buf::Buffer b = buf::Buffer::New();
      const size_t n = std::min(size_t(buf::TcpConn::kReadFill), wire.size() - at);
      b.Write(std::span(wire).subspan(at, n));
      queue.PushBack(std::move(b));
      at += n;
    }
  }
  buf::MultiBuffer queue;
};

// Keeps what it is given, for the reading side to take.
class HoldWriter final : public buf::Writer {
 public:
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    for (buf::Buffer& b : mb) held.PushBack(std::move(b));
    co_return Error();
  }
  buf::MultiBuffer held;
};

void BM_ResponseBodyOpen(benchmark::State& state) {
  auto session =
      *ClientSession::New(true, protocol::DefaultIDHash, 1, testing::SeededEntropy(1, 2));
  const auto request = Request(SecurityOf(state));
  auto hold = std::make_shared<HoldWriter>();
  auto bw = std::make_shared<buf::BufferedWriter>(hold);
  auto queue = std::make_shared<ReadQueue>();
  auto reader = std::make_shared<buf::BufferedReader>(queue);
  auto w = NewBodyWriter(request, session->ResponseKeys(), bw, nullptr);
  auto r = NewBodyReader(context::Background(), request, session->ResponseKeys(), reader);
  if (!w || !r) {
    state.SkipWithError("no body streams");
    return;
  }
  int64_t bytes = 0;
  RunLoop([&]() -> boost::asio::awaitable<void> {
    if (Error e = co_await bw->SetBuffered(false)) co_return;
    for (auto _ : state) {
      // The server's chunks of one bulk read, as they arrive on the client's socket.
      state.PauseTiming();
      co_await (*w)->WriteMultiBuffer(OneRead(kReadBytes));
      queue->Fill(hold->held);
      hold->held.Release();
      state.ResumeTiming();
      for (size_t have = 0; have < kReadBytes;) {
        auto mb = co_await (*r)->ReadMultiBuffer();
        if (!mb) {
          state.SkipWithError(mb.error().Message().c_str());
          co_return;
        }
        have += size_t(mb->Len());
        bytes += mb->Len();
        mb->Release();
      }
    }
  });
  state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_RequestBodySeal)->Arg(0)->Arg(1)->ArgName("chacha");
BENCHMARK(BM_ResponseBodyOpen)->Arg(0)->Arg(1)->ArgName("chacha");

}  // namespace
}  // namespace quarl::vmess
