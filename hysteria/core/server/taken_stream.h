#pragma once

// A stream the server took from HTTP/3 for a TCP request. HTTP/3 read its first bytes ahead to
// learn the frame type; a reader gets the rest of those first, then the stream's own bytes. The
// stream type is a parameter so that the reads can be driven without a QUIC connection; the
// server uses quic::endpoint::Stream.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "transport/quic/streams/stream_manager.h"

namespace quarl::hysteria2::server {

// The bytes HTTP/3 read ahead less the frame type at their start, taken as long as its encoding
// says (a peer may send a varint longer than it needs to be); none when the type itself was cut.
inline std::vector<uint8_t> AfterFrameType(std::vector<uint8_t> head) {
  if (head.empty()) return head;
  const size_t type_len = size_t{1} << (head[0] >> 6);
  head.erase(head.begin(), head.begin() + std::min(type_len, head.size()));
  return head;
}

// `S` reads as quic::endpoint::Stream does: up to the buffer's size, 0 at the peer's end, and
// quic::streams::ErrStreamReset() after a reset whose code ResetCode() gives. A reset with code 0
// reads as the end of the stream.
template <class S>
class TakenStreamOf final : public buf::Conn {
 public:
  // `head` are the bytes after the frame type (AfterFrameType); `fin` says they end the stream.
  TakenStreamOf(std::shared_ptr<S> s, std::vector<uint8_t> head, bool fin, net::Destination local,
                net::Destination remote)
      : s_(std::move(s)),
        head_(std::move(head)),
        fin_(fin),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (dst.empty()) co_return size_t{0};
    if (at_ < head_.size()) {
      size_t n = std::min(dst.size(), head_.size() - at_);
      std::memcpy(dst.data(), head_.data() + at_, n);
      at_ += n;
      if (at_ == head_.size()) {
        head_.clear();
        head_.shrink_to_fit();
        at_ = 0;
      }
      co_return n;
    }
    if (fin_) co_return Err(errors::Eof());
    auto n = co_await s_->Read(std::span(reinterpret_cast<uint8_t*>(dst.data()), dst.size()));
    if (!n) {
      if (errors::Is(n.error(), quic::streams::ErrStreamReset()) && s_->ResetCode() == 0) {
        co_return Err(errors::Eof());
      }
      co_return Err(n.error());
    }
    if (*n == 0) co_return Err(errors::Eof());
    co_return n;
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    Error e =
        co_await s_->Write(std::span(reinterpret_cast<const uint8_t*>(src.data()), src.size()));
    if (e) co_return Err(e);
    co_return src.size();
  }
  boost::asio::awaitable<Error> CloseWrite() override { co_return s_->CloseWrite(); }
  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    return s_->Close();
  }
  Error SetReadDeadline(clock::TimePoint t) override {
    s_->SetReadDeadline(t);
    return Error();
  }
  Error SetWriteDeadline(clock::TimePoint t) override {
    s_->SetWriteDeadline(t);
    return Error();
  }
  net::Destination LocalAddr() const override { return local_; }
  net::Destination RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<S> s_;
  std::vector<uint8_t> head_;
  size_t at_ = 0;
  bool fin_;
  bool closed_ = false;
  net::Destination local_, remote_;
};

}  // namespace quarl::hysteria2::server
