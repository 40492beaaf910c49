// Hostile server streams into the Vision connection's reader: none may crash, hang or keep a
// buffer, and what it delivers never exceeds what came. The first byte says how the stream
// arrives (bytes per read, 0 for all at once), the second whether the connection has a security
// layer to switch beneath on direct copy (odd: yes, with the held raw bytes "RAW"); the rest is
// the stream.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/buf/buffer.h"
#include "common/buf/multi_buffer.h"
#include "common/bytespool/bytespool.h"
#include "common/vision/vconn.h"

namespace {

using namespace quarl;

class Source final : public buf::Conn {
 public:
  Source(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (pos_ == size_) co_return Err(errors::Eof());
    const size_t n = std::min({dst.size(), step_, size_ - pos_});
    std::memcpy(dst.data(), data_ + pos_, n);
    pos_ += n;
    co_return n;
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    co_return src.size();
  }
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error SetReadDeadline(clock::TimePoint) override { return Error(); }
  Error SetWriteDeadline(clock::TimePoint) override { return Error(); }
  Error Close() override { return Error(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t step_;
  size_t pos_ = 0;
};

class Layer final : public vision::SecurityLayer {
 public:
  explicit Layer(std::shared_ptr<buf::Conn> net) : net_(std::move(net)) {}
  buf::MultiBuffer TakeRawInput() override {
    buf::Buffer b = buf::Buffer::New();
    b.Write(std::as_bytes(std::span("RAW", 3)));
    return buf::MultiBuffer(std::move(b));
  }
  std::shared_ptr<buf::Conn> NetConn() override { return net_; }

 private:
  std::shared_ptr<buf::Conn> net_;
};

boost::asio::awaitable<void> Run(const uint8_t* data, size_t size) {
  const size_t step = data[0] == 0 ? size : data[0];
  const bool layered = (data[1] & 1) != 0;
  auto source = std::make_shared<Source>(data + 2, size - 2, step);
  vision::FindSecurityLayer find;
  if (layered) {
    auto net = std::make_shared<Source>(data + 2, size - 2, step);
    find = [net](buf::Conn&) { return std::make_shared<Layer>(net); };
  }
  vision::VConn v(context::Background(), source, 0, find);
  size_t delivered = 0;
  for (;;) {
    auto mb = co_await v.ReadMultiBuffer();
    if (!mb) {
      if (mb.error().Message().empty()) std::abort();
      break;
    }
    delivered += size_t(mb->Len());
    mb->Release();
    // Each pass over the stream (through frames, then again beneath) plus the raw bytes.
    if (delivered > 2 * size + 3) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 300000) return 0;
  const int64_t live = buf::LiveCount();
  const int64_t pool_live = bytespool::GetStats().live;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, Run(data, size), boost::asio::detached);
    io.run();
  }
  if (buf::LiveCount() != live || bytespool::GetStats().live != pool_live) std::abort();
  return 0;
}
