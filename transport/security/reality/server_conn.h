#pragma once

// The REALITY server over an accepted connection, and the listener that hands such connections
// out. At its first use the connection reads the client's first hello (within the handshake
// deadline) and decides: a client that proves the listener's key (server_auth.h) is served by the
// own TLS server with the HMAC certificate; every other client is relayed, its bytes replayed
// unchanged, to `dest` by a plain TCP dial (after a PROXY header when `xver` is 1 or 2), and the
// connection then fails with "REALITY: processed invalid connection" once the relay ends.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "common/buf/io.h"
#include "common/sync/wait_queue.h"
#include "i/dial.h"
#include "transport/security/engine.h"
#include "transport/security/inner_io.h"
#include "transport/security/reality/config.h"
#include "transport/security/tls13/server_conn.h"

namespace quarl::reality {

// The PROXY header of `version` (1 or 2) for a connection from `src` to `dst`.
std::string ProxyHeader(uint64_t version, const net::Destination& src, const net::Destination& dst);

class ServerConn final : public security::SecureConn {
 public:
  ServerConn(std::shared_ptr<buf::Conn> conn, std::shared_ptr<const ServerSettings> settings);

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  Error Close() override;
  Error SetWriteDeadline(clock::TimePoint t) override;
  Error SetReadDeadline(clock::TimePoint t) override;
  boost::asio::awaitable<Error> CloseWrite() override;

  boost::asio::awaitable<Error> Handshake() override;
  std::shared_ptr<buf::Conn> NetConn() const override { return inner_; }
  std::string NegotiatedProtocol() const override { return tls_ ? tls_->NegotiatedProtocol() : ""; }
  uint16_t Version() const override { return tls_ ? tls_->Version() : 0; }
  size_t Buffered() const override { return tls_ ? tls_->Buffered() : 0; }
  boost::asio::awaitable<Result<std::string>> GetConnectionApplicationProtocol() override;
  buf::MultiBuffer Input() override { return tls_ ? tls_->Input() : buf::MultiBuffer(); }
  buf::MultiBuffer RawInput() override { return tls_ ? tls_->RawInput() : buf::MultiBuffer(); }
  void SetReadOneRecord(bool one) override {
    if (tls_) tls_->SetReadOneRecord(one);
  }

  // Whether the client proved the key (after Handshake).
  bool Authenticated() const { return tls_ != nullptr; }

 private:
  boost::asio::awaitable<Error> Decide();
  boost::asio::awaitable<Error> Relay(std::string first);

  std::shared_ptr<buf::Conn> inner_;
  std::shared_ptr<const ServerSettings> settings_;
  std::shared_ptr<tls13::ServerConn> tls_;
  // Whoever comes first (a read, a write, Handshake) decides; the others wait for it.
  sync::WaitQueue wait_;
  security::HandshakeGate gate_;
};

class Listener final : public i::NetListener {
 public:
  Listener(std::shared_ptr<i::NetListener> inner, std::shared_ptr<const ServerSettings> settings)
      : inner_(std::move(inner)), settings_(std::move(settings)) {}
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Accept() override;
  std::vector<std::shared_ptr<i::NetListener>> AcceptorsOn(
      const std::vector<boost::asio::any_io_executor>& loops) override;
  Error Close() override { return inner_->Close(); }
  net::Destination Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<i::NetListener> inner_;
  std::shared_ptr<const ServerSettings> settings_;
};

}  // namespace quarl::reality
