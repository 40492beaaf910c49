#pragma once

// Test support for protocol clients: a dialer whose every dial returns one end of an in-memory
// link, with the test playing the server on the other end, and a port picker that always picks
// one port. The dialled connection counts the client's writes, so a test can tell that headers
// and a first payload left in one write, and notes its close.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/buf/multi_buffer.h"
#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "common/pipe/link.h"
#include "common/testutil/testutil.h"
#include "i/dial.h"
#include "i/user.h"

namespace quarl::proxytest {

// The sizes of the writes a client made on one connection, in order.
class WriteSizes {
 public:
  void Add(size_t n) {
    std::lock_guard lock(mu_);
    sizes_.push_back(n);
  }
  std::vector<size_t> Get() {
    std::lock_guard lock(mu_);
    return sizes_;
  }

 private:
  std::mutex mu_;
  std::vector<size_t> sizes_;
};

// The server end of a dialled connection, what the client wrote on it and whether it closed it.
struct ServerEnd {
  net::Destination dst;
  std::shared_ptr<pipe::Link> link;
  std::shared_ptr<std::atomic<int>> writes;
  std::shared_ptr<std::atomic<bool>> closed;
  std::shared_ptr<WriteSizes> sizes;
};

// A connection over a link that counts the client's writes and notes its close. It writes bytes
// only, as a security layer's connection may; `CountingBufferConn` adds the buffer interfaces.
class CountingConn : public buf::Conn {
 public:
  CountingConn(std::shared_ptr<pipe::LinkConn> inner, const ServerEnd& end)
      : inner_(std::move(inner)), writes_(end.writes), closed_(end.closed), sizes_(end.sizes) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    return inner_->Read(dst);
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    ++*writes_;
    sizes_->Add(src.size());
    return inner_->Write(src);
  }
  boost::asio::awaitable<Error> CloseWrite() override { return inner_->CloseWrite(); }
  Error SetReadDeadline(clock::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  Error Close() override {
    *closed_ = true;
    return inner_->Close();
  }
  net::Destination LocalAddr() const override { return inner_->LocalAddr(); }
  net::Destination RemoteAddr() const override { return inner_->RemoteAddr(); }

 protected:
  std::shared_ptr<pipe::LinkConn> inner_;
  std::shared_ptr<std::atomic<int>> writes_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::shared_ptr<WriteSizes> sizes_;
};

class CountingBufferConn final : public CountingConn, public buf::Reader, public buf::Writer {
 public:
  using CountingConn::CountingConn;
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    return inner_->ReadMultiBuffer();
  }
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    ++*writes_;
    sizes_->Add(size_t(mb.Len()));
    return inner_->WriteMultiBuffer(std::move(mb));
  }
  // The writer's half close is the connection's: without this the writer's do-nothing default
  // would stand for it, and the peer would never read the end.
  boost::asio::awaitable<Error> CloseWrite() override { return CountingConn::CloseWrite(); }
};

// Every dial gives a link whose other end the test plays the server on; or fails when asked to.
class LinkDialer final : public i::Dialer {
 public:
  struct Options {
    bool bytes_only = false;      // the connection has no buffer interfaces
    bool packet_for_udp = false;  // a UDP destination gets a link that keeps datagram bounds
  };
  LinkDialer() = default;
  explicit LinkDialer(Options o) : options_(o) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context,
                                                                  net::Destination dst) override {
    if (fail) co_return Err(errors::New("connection refused"));
    auto [a, b] = pipe::NewLinks(1 << 22, false);
    ServerEnd end{dst, b, std::make_shared<std::atomic<int>>(0),
                  std::make_shared<std::atomic<bool>>(false), std::make_shared<WriteSizes>()};
    auto inner = std::make_shared<pipe::LinkConn>(
        a, net::Destination{}, dst, options_.packet_for_udp && dst.network == net::Network::UDP);
    std::shared_ptr<buf::Conn> conn;
    if (options_.bytes_only) {
      conn = std::make_shared<CountingConn>(inner, end);
    } else {
      conn = std::make_shared<CountingBufferConn>(inner, end);
    }
    std::lock_guard lock(mu_);
    ends_.push_back(std::move(end));
    ++dials_;
    co_return conn;
  }
  std::optional<ServerEnd> Next() {
    std::lock_guard lock(mu_);
    if (ends_.empty()) return std::nullopt;
    ServerEnd e = ends_.front();
    ends_.pop_front();
    return e;
  }
  // The next dial's server end, waited for (the client dials on its own thread).
  std::optional<ServerEnd> WaitDial() {
    std::optional<ServerEnd> e;
    EXPECT_TRUE(testutil::Eventually([&] { return (e = Next()).has_value(); }));
    return e;
  }
  // How many dials there were.
  int Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  std::atomic<bool> fail{false};

 private:
  Options options_;
  std::mutex mu_;
  std::deque<ServerEnd> ends_;
  int dials_ = 0;
};

class FixedPort final : public i::PortSelector {
 public:
  explicit FixedPort(uint16_t port) : port_(port) {}
  uint16_t SelectPort() override { return port_; }

 private:
  uint16_t port_;
};

}  // namespace quarl::proxytest
