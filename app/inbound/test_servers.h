#pragma once

// Scripted protocol servers and connections for this package's tests.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/inbound/server.h"
#include "common/buf/io.h"
#include "common/lifecycle.h"

namespace quarl::inbound::testing {

// A server whose Process runs a script; closable, counting its closes.
class ScriptServer : public ProxyServer, public common::Closable {
 public:
  using Script = std::function<boost::asio::awaitable<Error>(Context, std::shared_ptr<buf::Conn>)>;
  explicit ScriptServer(Script s, std::vector<net::Network> networks = {net::Network::TCP})
      : script_(std::move(s)), networks_(std::move(networks)) {}

  std::vector<net::Network> Network() const override { return networks_; }
  boost::asio::awaitable<Error> Process(Context ctx, std::shared_ptr<buf::Conn> conn) override {
    calls.fetch_add(1);
    co_return co_await script_(std::move(ctx), std::move(conn));
  }
  Error Close() override {
    closes.fetch_add(1);
    return close_error;
  }

  std::atomic<int> calls{0};
  std::atomic<int> closes{0};
  Error close_error;

 private:
  Script script_;
  std::vector<net::Network> networks_;
};

// Echoes what it reads until the stream ends.
inline boost::asio::awaitable<Error> Echo(Context, std::shared_ptr<buf::Conn> conn) {
  std::array<std::byte, 2048> b;
  while (true) {
    auto n = co_await conn->Read(b);
    if (!n) co_return errors::Is(n.error(), errors::Eof()) ? Error() : n.error();
    auto w = co_await conn->Write(std::span(b).first(*n));
    if (!w) co_return w.error();
  }
}

// A connection that reads from a fixed text and records what is written to it.
class TextConn final : public buf::Conn {
 public:
  explicit TextConn(std::string in) : in_(std::move(in)) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (pos_ == in_.size()) co_return Err(errors::Eof());
    size_t n = std::min(dst.size(), in_.size() - pos_);
    std::memcpy(dst.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    out.append(reinterpret_cast<const char*>(src.data()), src.size());
    co_return src.size();
  }
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error Close() override { return {}; }
  Error SetReadDeadline(clock::TimePoint) override { return {}; }
  Error SetWriteDeadline(clock::TimePoint) override { return {}; }

  std::string out;

 private:
  std::string in_;
  size_t pos_ = 0;
};

}  // namespace quarl::inbound::testing
