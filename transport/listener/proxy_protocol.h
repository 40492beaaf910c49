#pragma once

// The PROXY protocol, versions 1 (text) and 2 (binary), on the accepting side: a load balancer in
// front of a listener announces the client's addresses in a header at the start of each
// connection. A listener that expects it requires the header on every connection; a connection
// without one fails its first read, so a client that reaches the port directly cannot pass off
// its own bytes as a header-less stream.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/buf/io.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "i/dial.h"

namespace quarl::transport {

// Version 1 lines are at most this long, CR LF included.
inline constexpr size_t kProxyV1MaxLength = 107;

// The start of the stream is neither header's signature.
const Error& ErrNoProxyHeader();

struct ProxyHeader {
  int version = 0;
  // The header names no addresses (v1 UNKNOWN, v2 LOCAL or an unspecified or Unix family): the
  // socket's own addresses stand.
  bool local = false;
  net::Destination source;
  net::Destination destination;
};

struct ProxyParse {
  enum class Status { kNeedMore, kDone, kError };
  Status status = Status::kNeedMore;
  size_t length = 0;  // bytes of the header (kDone)
  ProxyHeader header;
  Error err;  // kError
};

// Parses the header at the start of `data`; kNeedMore while `data` may still become one.
ProxyParse ParseProxyHeader(std::span<const std::byte> data);

// An accepted connection that starts with a PROXY header. Owns the connection under it.
class ProxyProtocolConn final : public buf::Conn {
 public:
  explicit ProxyProtocolConn(std::shared_ptr<buf::Conn> inner) : inner_(std::move(inner)) {}

  // Reads the header once; later calls return the first result. A failure also fails every read.
  boost::asio::awaitable<Error> ReadHeader();
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    return inner_->Write(src);
  }
  boost::asio::awaitable<Error> CloseWrite() override { return inner_->CloseWrite(); }
  Error Close() override { return inner_->Close(); }
  Error SetReadDeadline(clock::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return inner_->SetWriteDeadline(t); }

  // The header's addresses once it has been read; the socket's before that or when it names none.
  net::Destination LocalAddr() const override;
  net::Destination RemoteAddr() const override;
  // The header's source, read first; the socket's peer when the header is bad or names none.
  boost::asio::awaitable<net::Destination> ClientAddr() override;

  const std::shared_ptr<buf::Conn>& Inner() const noexcept { return inner_; }

 private:
  std::shared_ptr<buf::Conn> inner_;
  bool read_ = false;
  Error err_;
  ProxyHeader header_;
  std::vector<std::byte> held_;  // bytes read past the header
  size_t held_pos_ = 0;
};

// Hands out every accepted connection as a ProxyProtocolConn.
class ProxyProtocolListener final : public i::NetListener {
 public:
  explicit ProxyProtocolListener(std::shared_ptr<i::NetListener> inner)
      : inner_(std::move(inner)) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Accept() override;
  // Each loop's acceptor reads the header of the connections it takes.
  std::vector<std::shared_ptr<i::NetListener>> AcceptorsOn(
      const std::vector<boost::asio::any_io_executor>& loops) override;
  Error Close() override { return inner_->Close(); }
  net::Destination Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<i::NetListener> inner_;
};

}  // namespace quarl::transport
