// Hostile streams into the Mux.Cool server: no crash, no hang, no buffer kept. The first byte says
// how the stream arrives (bytes per read, 0 for all at once); the rest is the stream. Every
// sub-session is dispatched to an echo, so the answers go back while the stream is read; a small
// cap on open sub-sessions lets the refusals happen too.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/buf/multi_buffer.h"
#include "proxy/mux/server.h"

namespace {

using namespace quarl;
namespace asio = boost::asio;

// The incoming stream: the bytes in reads of `step`, then its end; what is written back is
// counted and dropped.
class Stream final : public buf::ReaderWriter {
 public:
  Stream(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (pos_ == size_) co_return Err(errors::Eof());
    const size_t n = std::min(step_, size_ - pos_);
    buf::MultiBuffer mb =
        buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(data_ + pos_, n)));
    pos_ += n;
    co_return mb;
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    written += mb.Len();
    mb.Release();
    co_return Error();
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  int64_t written = 0;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t step_;
  size_t pos_ = 0;
};

class Echo final : public i::FlowHandler {
 public:
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr rw) override {
    while (true) {
      auto mb = co_await rw->ReadMultiBuffer();
      if (!mb) co_return Error();
      if (Error e = co_await rw->WriteMultiBuffer(std::move(*mb))) co_return e;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = data[0] == 0 ? std::max<size_t>(size, 1) : data[0];
  auto stream = std::make_shared<Stream>(data + 1, size - 1, step);
  bool done = false;
  {
    asio::io_context io;
    mux::ServerOptions options;
    options.max_sessions = 4;
    auto run = [&]() -> asio::awaitable<void> {
      co_await mux::Serve(Context(), stream, std::make_shared<Echo>(), options);
      done = true;
    };
    asio::co_spawn(io, run, asio::detached);
    io.run();
  }
  // The loop ends with the stream, and every task of the server with it.
  if (!done) std::abort();
  return 0;
}
