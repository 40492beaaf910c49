#include "transport/protocols/splithttp/split_conn.h"

namespace quarl::splithttp {

namespace {

net::Destination OrAny(const std::optional<net::Destination>& d) {
  return d ? *d : net::TCPDestination(net::Address::AnyIP(), net::Port(0));
}

}  // namespace

boost::asio::awaitable<Result<size_t>> SplitConn::Read(std::span<std::byte> dst) {
  co_return co_await reader_->Read(dst);
}

boost::asio::awaitable<Result<size_t>> SplitConn::Write(std::span<const std::byte> src) {
  co_return co_await writer_->Write(src);
}

Error SplitConn::CloseWriter() {
  if (!writer_closed_) {
    writer_closed_ = true;
    writer_close_error_ = writer_->Close();
  }
  return writer_close_error_;
}

boost::asio::awaitable<Error> SplitConn::CloseWrite() { co_return CloseWriter(); }

Error SplitConn::Close() {
  if (auto hook = std::exchange(on_close_, nullptr)) hook();
  Error w = CloseWriter();
  Error r = reader_->Close();
  return w ? w : r;
}

net::Destination SplitConn::LocalAddr() const { return OrAny(local_); }
net::Destination SplitConn::RemoteAddr() const { return OrAny(remote_); }

}  // namespace quarl::splithttp
