#pragma once

// The client security layer (TLS, REALITY) as the transports see it: it is put over a connection
// that the transport has made, with options that say where the connection leads and which
// application protocols the transport wants to offer.
//
// Ownership: an engine is immutable after creation and shared by every dial of its handler. The
// secured connection it returns owns the connection it was given; on failure the engine leaves
// that connection to its caller, unclosed, unless the error matches ErrConnHandedOver: then a
// task of the engine's own still uses the connection (REALITY's crawl of the real site) and
// closes it when done, and the caller must not. Transports secure what they dial through Secure
// (below), which keeps that rule in one place.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::tls {
class Config;
}  // namespace quarl::tls

namespace quarl::security {

// The application protocols the transport wants to offer ("h2", ...).
struct OptionWithALPN {
  std::vector<std::string> ALPNs;
};
// The destination being dialled: server name and verification fall back to its address.
struct OptionWithDestination {
  net::Destination Dest;
};
using Option = std::variant<OptionWithALPN, OptionWithDestination>;

// A secured connection that can tell the application protocol it negotiated.
class ConnectionApplicationProtocol {
 public:
  virtual ~ConnectionApplicationProtocol() = default;
  // Completes the handshake if it has not run; the negotiated protocol, empty when none.
  virtual boost::asio::awaitable<Result<std::string>> GetConnectionApplicationProtocol() = 0;
};

// What every client or server TLS connection of the core offers beside the byte stream, whoever
// implements the handshake (libssl or an own client).
class SecureConn : public buf::Conn, public ConnectionApplicationProtocol {
 public:
  // Runs the handshake now if it has not run yet; its error on failure (also on later calls).
  virtual boost::asio::awaitable<Error> Handshake() = 0;
  // The connection underneath, carrying the records.
  virtual std::shared_ptr<buf::Conn> NetConn() const = 0;
  // After the handshake: the negotiated protocol (empty when none) and version (0x0304 for
  // TLS 1.3; 0 before the handshake).
  virtual std::string NegotiatedProtocol() const = 0;
  virtual uint16_t Version() const = 0;
  // Input already taken from the connection underneath and not yet read by the caller: decrypted
  // bytes plus raw record bytes. Nonzero means a reader of the connection underneath would miss
  // data.
  virtual size_t Buffered() const = 0;

  // For layers that take the stream over below the records (a direct copy on the connection
  // underneath): the decrypted bytes not yet read, and the bytes received and not yet decrypted,
  // as they came; each is handed over whole and leaves the connection empty of it. While
  // `SetReadOneRecord(true)`, a read decrypts no record past the data it hands out, so that bytes
  // the peer sends without the records after it stay raw.
  virtual buf::MultiBuffer Input() = 0;
  virtual buf::MultiBuffer RawInput() = 0;
  virtual void SetReadOneRecord(bool one) = 0;

  SecureConn* Secure() override { return this; }

  // The ends of the connection carrying the records. The kernel socket is none (the default):
  // splicing past the records would move ciphertext.
  net::Destination LocalAddr() const override {
    auto inner = NetConn();
    return inner ? inner->LocalAddr() : net::Destination{};
  }
  net::Destination RemoteAddr() const override {
    auto inner = NetConn();
    return inner ? inner->RemoteAddr() : net::Destination{};
  }
  boost::asio::awaitable<net::Destination> ClientAddr() override {
    auto inner = NetConn();
    if (!inner) co_return net::Destination{};
    co_return co_await inner->ClientAddr();
  }
  std::optional<net::Destination> KnownClientAddr() override {
    auto inner = NetConn();
    if (!inner) return net::Destination{};
    return inner->KnownClientAddr();
  }
};

// The kind of failure after which the engine keeps the connection (see Ownership above).
const Error& ErrConnHandedOver();

class Engine {
 public:
  virtual ~Engine() = default;
  // The client side of the security layer over `conn`, which it then owns. On failure `conn` is
  // left open for the caller.
  virtual boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> GetClientConn(
      std::shared_ptr<buf::Conn> conn, std::vector<Option> opts) = 0;
  // A fresh copy of the engine's TLS configuration with the options applied, for transports that
  // run their own TLS client; null for engines that have none.
  virtual Result<std::shared_ptr<tls::Config>> GetTLSConfig(std::vector<Option> opts) = 0;

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> GetClientConn(
      std::shared_ptr<buf::Conn> conn, Option opt) {
    std::vector<Option> opts;
    opts.push_back(std::move(opt));
    return GetClientConn(std::move(conn), std::move(opts));
  }
};

// The one step every transport dialer takes to secure a connection it has dialled: the engine's
// client side over `raw`; it dials nothing. On failure `raw` is closed, except when the engine
// kept it (ErrConnHandedOver): then it is left alone, and a caller must not end it either. The
// engine's error comes back unchanged.
boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Secure(Engine& engine,
                                                                  std::shared_ptr<buf::Conn> raw,
                                                                  std::vector<Option> opts);

// The same for the dial of a flow: when `ctx` ends before the engine is done, `raw` is closed,
// which ends a handshake the engine runs before handing the connection on.
boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Secure(const Context& ctx,
                                                                  Engine& engine,
                                                                  std::shared_ptr<buf::Conn> raw,
                                                                  std::vector<Option> opts);

// How long a client handshake that an engine completes before handing the connection on (an
// imitated hello, REALITY) may take.
inline constexpr clock::Duration kClientHandshakeTimeout = std::chrono::seconds(8);

// Runs `handshake`, which reads and writes `raw`, for at most `timeout`: past it `raw` is closed,
// which ends every wait of the handshake, and the result is the deadline error (buf::ErrTimeout).
boost::asio::awaitable<Error> HandshakeWithin(
    const std::shared_ptr<buf::Conn>& raw, std::function<boost::asio::awaitable<Error>()> handshake,
    clock::Duration timeout = kClientHandshakeTimeout);

}  // namespace quarl::security
