#pragma once

// Loopback pieces for the tests of the upgrade-based transports: a dialer of plain TCP sockets to
// 127.0.0.1 that counts its dials, and blocking raw peers that read and write heads byte for byte.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "common/buf/socket_conn.h"
#include "i/dial.h"

namespace quarl::http1::testing {

class LoopbackDialer final : public i::Dialer {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context,
                                                                  net::Destination dst) override {
    namespace asio = boost::asio;
    dials_.fetch_add(1);
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), dst.port.Value());
    auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(errors::New("dial: " + ec.message()));
    co_return std::shared_ptr<buf::Conn>(std::make_shared<buf::TcpConn>(std::move(s)));
  }
  int Dials() const { return dials_.load(); }

 private:
  std::atomic<int> dials_{0};
};

// A blocking socket peer on its own io_context.
struct RawPeer {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  boost::asio::ip::tcp::socket sock{io};
  std::string buffered;

  uint16_t Port() const { return acceptor.local_endpoint().port(); }
  void Accept() { acceptor.accept(sock); }
  void Connect(uint16_t port) { sock.connect({boost::asio::ip::make_address("127.0.0.1"), port}); }
  // The head up to and including the empty line; what came after it stays in `buffered`.
  std::string ReadHead() {
    boost::system::error_code ec;
    boost::asio::read_until(sock, boost::asio::dynamic_buffer(buffered), "\r\n\r\n", ec);
    auto end = buffered.find("\r\n\r\n");
    if (end == std::string::npos) return "<" + ec.message() + ">";
    std::string head = buffered.substr(0, end + 4);
    buffered.erase(0, end + 4);
    return head;
  }
  std::string ReadN(size_t n) {
    boost::system::error_code ec;
    if (buffered.size() < n) {
      std::string more(n - buffered.size(), '\0');
      size_t got = boost::asio::read(sock, boost::asio::buffer(more), ec);
      buffered += more.substr(0, got);
    }
    std::string out = buffered.substr(0, n);
    buffered.erase(0, out.size());
    return out;
  }
  // Everything until the peer closes.
  std::string ReadAll() {
    boost::system::error_code ec;
    boost::asio::read(sock, boost::asio::dynamic_buffer(buffered), ec);
    return std::exchange(buffered, {});
  }
  void Send(std::string_view s) {
    boost::asio::write(sock, boost::asio::buffer(s.data(), s.size()));
  }
};

// The value of header `name` in a raw head (case-insensitive name), or "<none>".
inline std::string HeaderValue(const std::string& head, std::string_view name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    auto colon = head.find(':', pos);
    auto eol = head.find("\r\n", pos);
    if (colon == std::string::npos || colon > eol) continue;
    std::string key = head.substr(pos, colon - pos);
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      size_t v = colon + 1;
      while (v < eol && head[v] == ' ') ++v;
      return head.substr(v, eol - v);
    }
  }
  return "<none>";
}

}  // namespace quarl::http1::testing

namespace quarl::http1::testing {

// A connection over fixed bytes: reads hand them out in chunks of `chunk`, then the end of the
// stream; writes are counted and dropped. For fuzzers and tests that need no socket.
class MemConn final : public buf::Conn {
 public:
  MemConn(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk ? chunk : 1) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (closed_) co_return Err(errors::New("closed"));
    if (off_ >= data_.size()) co_return Err(errors::Eof());
    size_t n = std::min({dst.size(), chunk_, data_.size() - off_});
    std::memcpy(dst.data(), data_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    if (closed_) co_return Err(errors::New("closed"));
    written_ += src.size();
    co_return src.size();
  }
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error Close() override {
    closed_ = true;
    return {};
  }
  Error SetReadDeadline(clock::TimePoint) override { return {}; }
  Error SetWriteDeadline(clock::TimePoint) override { return {}; }
  size_t Written() const { return written_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t off_ = 0;
  size_t written_ = 0;
  bool closed_ = false;
};

}  // namespace quarl::http1::testing
