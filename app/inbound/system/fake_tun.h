/*
 * Two separate queues stand in for the device. Push feeds in_, which ReadPacket drains;
 * WritePacket fills out_, which TakeWritten empties. The incoming side uses the wait queue's own
 * mutex, so a change to in_ or closed_ and the wake that follows happen under one lock, while the
 * written side has out_mu_. Close discards unread packets and ends reads, but writes are still
 * recorded after it.
 */
#pragma once

// A TUN device for tests and the fuzzer: packets pushed by the test are read by the inbound, and
// what the inbound writes is kept for the test to look at.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <vector>

#include "common/sync/wait_queue.h"
#include "tun/device.h"

namespace quarl::system {

class FakeTun final : public tun::TunDevice {
 public:
  Error Close() override {
    std::lock_guard lock(waiters_.Mutex());
    closed_ = true;
    in_.clear();
    waiters_.WakeAll();
    return {};
  }
  const std::string& Name() const override { return name_; }
  boost::asio::awaitable<Result<buf::Buffer>> ReadPacket() override {
    // Also true once closed, so a reader that is waiting at Close reports the error instead of
    // waiting for a packet.
    auto ready = [this] { return closed_ || !in_.empty(); };
    for (;;) {
      {
        std::lock_guard lock(waiters_.Mutex());
        if (closed_) co_return tl::unexpected(errors::New("closed"));
        if (!in_.empty()) {
          std::vector<uint8_t> p = std::move(in_.front());
          in_.pop_front();
          buf::Buffer b = buf::Buffer::New();
          // A pushed packet longer than buf::kWritable is cut to that size without an error.
          b.Write(std::as_bytes(std::span(p.data(), std::min<size_t>(p.size(), buf::kWritable))));
          co_return b;
        }
      }
      auto [ec] =
          co_await waiters_.AsyncWait(ready, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return tl::unexpected(errors::New("cancelled"));
    }
  }
  Error Start() override { return {}; }
  Error WritePacket(buf::Buffer b) override {
    auto s = b.Bytes();
    auto* p = reinterpret_cast<const uint8_t*>(s.data());
    std::lock_guard lock(out_mu_);
    out_.emplace_back(p, p + s.size());
    return {};
  }

  Error WriteOffloaded(buf::Buffer b, const tun::Offload& offload) override {
    {
      // The scope ends before WritePacket, which locks out_mu_ itself; std::mutex is not
      // recursive.
      std::lock_guard lock(out_mu_);
      offloads_.push_back(offload);
    }
    return WritePacket(std::move(b));
  }

  void Push(std::vector<uint8_t> p) {
    std::lock_guard lock(waiters_.Mutex());
    in_.push_back(std::move(p));
    waiters_.WakeOne();
  }
  std::vector<std::vector<uint8_t>> TakeWritten() {
    std::lock_guard lock(out_mu_);
    return std::exchange(out_, {});
  }
  // The descriptions written with WriteOffloaded, in order.
  std::vector<tun::Offload> TakeOffloads() {
    std::lock_guard lock(out_mu_);
    return std::exchange(offloads_, {});
  }

 private:
  std::string name_ = "faketun";
  sync::WaitQueue waiters_;
  std::deque<std::vector<uint8_t>> in_;
  bool closed_ = false;
  std::mutex out_mu_;
  std::vector<std::vector<uint8_t>> out_;
  std::vector<tun::Offload> offloads_;
};

}  // namespace quarl::system
