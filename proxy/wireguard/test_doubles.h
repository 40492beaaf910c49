/*
 * Lets tests run the bind without a network. FakeDialer hands out a DatagramConn per successful
 * dial and keeps it in conns, so a test can push incoming datagrams into it and inspect what was
 * written to out. Reads wait on the connection's queue, whose mutex guards in and closed; Push and
 * Close change them under it and wake the readers.
 */
#pragma once

// Doubles shared by this package's tests: a datagram connection in memory and a dialer that
// makes them.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "common/buf/io.h"
#include "common/sync/wait_queue.h"
#include "i/dial.h"

namespace quarl::wireguard::test_doubles {

namespace asio = boost::asio;

// A datagram connection in memory: the test pushes what the peer sends, and reads what the bind
// wrote.
class DatagramConn final : public buf::Conn {
 public:
  // Returns one whole datagram per call. Close takes precedence: datagrams still queued are no
  // longer delivered once closed is set.
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    auto ready = [this] { return !in.empty() || closed; };
    for (;;) {
      auto [ec] = co_await wq.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
      std::lock_guard lock(wq.Mutex());
      if (ec || closed) co_return Err(errors::New("use of closed network connection"));
      if (!in.empty()) break;
    }
    std::lock_guard lock(wq.Mutex());
    auto d = std::move(in.front());
    in.pop_front();
    if (d.empty()) co_return Err(errors::New("read: connection refused"));
    std::memcpy(dst.data(), d.data(), d.size());
    co_return d.size();
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    auto p = reinterpret_cast<const uint8_t*>(src.data());
    out.emplace_back(p, p + src.size());
    co_return src.size();
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error SetReadDeadline(clock::TimePoint) override { return {}; }
  Error SetWriteDeadline(clock::TimePoint) override { return {}; }
  Error Close() override {
    std::lock_guard lock(wq.Mutex());
    closed = true;
    wq.WakeAll();
    return {};
  }
  // An empty datagram stands for a read error.
  void Push(std::vector<uint8_t> d) {
    std::lock_guard lock(wq.Mutex());
    in.push_back(std::move(d));
    wq.WakeAll();
  }

  sync::WaitQueue wq;
  std::deque<std::vector<uint8_t>> in;
  std::vector<std::vector<uint8_t>> out;
  bool closed = false;
};

class FakeDialer final : public i::Dialer {
 public:
  // Failed attempts are listed in dialled too but add nothing to conns. After one failure and one
  // success, dialled has two entries and conns one, so their indexes differ.
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context, net::Destination dst) override {
    dialled.push_back(dst);
    if (fail) co_return Err(errors::New("dial failed"));
    conns.push_back(std::make_shared<DatagramConn>());
    co_return std::shared_ptr<buf::Conn>(conns.back());
  }
  std::vector<net::Destination> dialled;
  std::vector<std::shared_ptr<DatagramConn>> conns;
  bool fail = false;
};

}  // namespace quarl::wireguard::test_doubles
