#pragma once

// A connection that passes everything to the one it wraps and notes what a test of its owner asks
// about: that it was read from, how often it was closed, and whether the first close ran on the
// thread that drives it.

#include <atomic>
#include <memory>
#include <thread>

#include "common/buf/io.h"

namespace quarl::testutil {

class NotingConn final : public buf::Conn {
 public:
  // `loop`: the thread that drives the connection.
  NotingConn(std::shared_ptr<buf::Conn> inner, std::thread::id loop)
      : inner_(std::move(inner)), loop_(loop) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    reads.fetch_add(1);
    return inner_->Read(dst);
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    return inner_->Write(src);
  }
  boost::asio::awaitable<Error> CloseWrite() override { return inner_->CloseWrite(); }
  Error SetReadDeadline(clock::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  net::Destination LocalAddr() const override { return inner_->LocalAddr(); }
  net::Destination RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error Close() override {
    if (!closes.fetch_add(1)) on_loop.store(std::this_thread::get_id() == loop_);
    return inner_->Close();
  }

  std::atomic<int> reads{0};
  std::atomic<int> closes{0};
  std::atomic<bool> on_loop{false};

 private:
  const std::shared_ptr<buf::Conn> inner_;
  const std::thread::id loop_;
};

}  // namespace quarl::testutil
