#pragma once

// One Hysteria 2 client connection: one QUIC connection to one server, authenticated once, over
// which relayed TCP connections (one stream each) and UDP sessions (datagrams) run.
//
// The QUIC and HTTP/3 layers are reached through `QuicConnection`, which a `Connector` makes
// (socket, optional obfuscation, handshake); this layer owns the protocol above them: the
// authentication request, the controller choice, the TCP requests and the UDP sessions.
//
// Ownership: the caller owns the Client; each TCPConn holds its stream and a weak link to
// nothing else, so a connection closed under it fails its calls with the QUIC layer's errors.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "hysteria/core/cc/cc.h"
#include "hysteria/core/hysteria2/config.h"
#include "hysteria/core/hysteria2/udp.h"
#include "transport/http3/session.h"

namespace quarl::hysteria2 {

// Application error codes the client closes its QUIC connection with.
inline constexpr uint64_t kCloseCodeOK = 0x100;
inline constexpr uint64_t kCloseCodeProtocolError = 0x101;

// A bidirectional QUIC stream.
class QuicStream {
 public:
  virtual ~QuicStream() = default;
  // Up to out.size() bytes; 0 once the peer finished the stream.
  virtual boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> out) = 0;
  virtual boost::asio::awaitable<Error> Write(std::span<const uint8_t> data) = 0;
  // FIN after what was written.
  virtual Error CloseWrite() = 0;
  // Stops reading (code 0), then FIN.
  virtual Error Close() = 0;
  virtual void SetReadDeadline(clock::TimePoint t) = 0;
  virtual void SetWriteDeadline(clock::TimePoint t) = 0;
};

struct AuthAnswer {
  int status = 0;
  http3::Headers headers;
};

// One connected QUIC connection with HTTP/3 on it.
class QuicConnection {
 public:
  virtual ~QuicConnection() = default;
  // The authentication request (method POST, authority "hysteria", path "/auth", no body).
  virtual boost::asio::awaitable<Result<AuthAnswer>> RoundTrip(http3::Headers headers) = 0;
  // A new stream without waiting: at the peer's limit, an error that IsStreamLimit knows.
  virtual boost::asio::awaitable<Result<std::shared_ptr<QuicStream>>> OpenStream() = 0;
  virtual bool IsStreamLimit(const Error& err) const = 0;
  virtual cc::ControllerHost& Controller() = 0;
  virtual std::shared_ptr<DatagramIO> Datagrams() = 0;
  virtual net::Destination LocalAddr() const = 0;
  virtual net::Destination RemoteAddr() const = 0;
  // Closes the connection, the transport and the socket.
  virtual void Close(uint64_t code, std::string reason) = 0;
};

// Makes the socket and dials the QUIC connection to `config.server_addr` with its settings.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual boost::asio::awaitable<Result<std::unique_ptr<QuicConnection>>> Connect(
      const Config& config) = 0;
};

struct HandshakeInfo {
  bool udp_enabled = false;
  uint64_t tx = 0;  // bytes per second; 0 when the controller chooses
  std::string server_addr;
};

// One relayed TCP connection. With fast open the server's answer is read on the first Read.
class TCPConn final : public buf::Conn {
 public:
  TCPConn(std::shared_ptr<QuicStream> s, bool established, net::Destination local,
          net::Destination remote)
      : s_(std::move(s)), established_(established), local_(local), remote_(remote) {}

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  boost::asio::awaitable<Error> CloseWrite() override;
  Error Close() override { return s_->Close(); }
  Error SetReadDeadline(clock::TimePoint t) override;
  Error SetWriteDeadline(clock::TimePoint t) override;
  net::Destination LocalAddr() const override { return local_; }
  net::Destination RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<QuicStream> s_;
  bool established_;
  net::Destination local_;
  net::Destination remote_;
};

// What the pool of an outbound needs of a client connection.
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<TCPConn>>> TCP(std::string addr) = 0;
  virtual Result<std::shared_ptr<UDPConn>> UDP() = 0;
  // Whether a TCP failure is the QUIC layer's stream limit (the connection is busy, not dead).
  virtual bool IsStreamLimit(const Error& err) const = 0;
  virtual Error Close() = 0;
};

class Client final : public ClientConnection {
 public:
  // Checks and fills `config`, connects and authenticates; every failure closes what it opened.
  static boost::asio::awaitable<Result<std::pair<std::unique_ptr<Client>, HandshakeInfo>>> New(
      boost::asio::any_io_executor ex, Config config, Connector& connector);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The stream-limit error unchanged (the connection is busy, not dead); a DialError with the
  // server's text when it could not reach `addr`; a ClosedError for anything else.
  boost::asio::awaitable<Result<std::shared_ptr<TCPConn>>> TCP(std::string addr) override;
  // DialError "UDP not enabled" when the server relays no UDP.
  Result<std::shared_ptr<UDPConn>> UDP() override;
  bool IsStreamLimit(const Error& err) const override { return q_->IsStreamLimit(err); }
  // Always succeeds; later calls fail with ClosedError.
  Error Close() override;

 private:
  Client(Config c, std::unique_ptr<QuicConnection> q) : config_(std::move(c)), q_(std::move(q)) {}

  Config config_;
  std::unique_ptr<QuicConnection> q_;
  std::shared_ptr<UDPSessionManager> udp_;
  bool closed_ = false;
};

}  // namespace quarl::hysteria2
