#pragma once

// What a transport's package (a stream protocol such as raw TCP or WebSocket, or a security layer
// such as TLS) is given to turn its configuration message into a dialer or an engine. The dialer
// factory looks the message up in a TransportRegistry or a SecurityRegistry; only the packages
// name their message types.
//
// Ownership: a build lives for one factory call; the factory keeps shared pointers it copies.
// `protocol` is the caller's message: a transport may complete it from the security layer (a
// WebSocket host from the server name) before it dials.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "common/errors/errors.h"
#include "i/dial.h"
#include "i/registry.h"

namespace quarl::security {
class Engine;
}  // namespace quarl::security

namespace quarl::transport {
class SocketSetting;
}  // namespace quarl::transport

namespace quarl::i {

class ECHResolver;

struct DialBuild {
  // The configuration message of the transport, which the transport may complete.
  google::protobuf::Message* protocol = nullptr;
  // The security layer's message, or null for none.
  const google::protobuf::Message* security = nullptr;
  // Builds the security layer of `security` (null for none); a bad layer is an error.
  std::function<Result<std::shared_ptr<security::Engine>>()> engine;
  // Where the transport's own connections come from.
  std::shared_ptr<DialerListener> socket;
  // For transports that build a security layer of their own (a second server's TLS).
  std::shared_ptr<ECHResolver> ech;
  // Whether the configuration is one the user wrote: only then are file paths in it honoured.
  bool user_written = false;
};

using TransportRegistry = Registry<std::shared_ptr<Dialer>, DialBuild>;

struct SecurityBuild {
  std::shared_ptr<ECHResolver> ech;
  // File paths in the message are honoured only for the configuration the user wrote.
  bool user_written = false;
};

using SecurityRegistry = Registry<std::shared_ptr<security::Engine>, SecurityBuild>;

// The listening side. A transport's listener factory says how its connections come in: over the
// transport's stream socket with the server side of its security layer on it (raw TCP, and every
// transport that serves its own protocol over that socket), or over a socket of its own (mKCP).
// The central `transport::Listen` opens the socket and spreads the serving over the worker loops;
// it names no transport.

// A running server of a transport that serves its own protocol.
class ServedListener {
 public:
  virtual ~ServedListener() = default;
  virtual net::Destination Addr() const = 0;
  virtual Error Close() = 0;
};

// A transport's own listener type (anything with Addr and Close) as a ServedListener.
template <class L>
class ServedListenerOf final : public ServedListener {
 public:
  explicit ServedListenerOf(std::shared_ptr<L> l) : l_(std::move(l)) {}
  net::Destination Addr() const override { return l_->Addr(); }
  Error Close() override { return l_->Close(); }

 private:
  std::shared_ptr<L> l_;
};

// Hands a served connection on; safe from any thread, never waits.
using AddConn = std::function<void(std::shared_ptr<buf::Conn>)>;

// Starts serving on the calling coroutine's executor: `inner` opens the socket the transport
// serves over (the secured stream acceptor of one loop), `dst` is the inbound's address, and
// each connection the protocol hands out goes to `add`.
using ServeFn = std::function<boost::asio::awaitable<Result<std::shared_ptr<ServedListener>>>(
    Context ctx, net::Destination dst, std::shared_ptr<Listener> inner, AddConn add)>;

namespace detail {
template <class Fn>
boost::asio::awaitable<Result<std::shared_ptr<ServedListener>>> ServeAs(
    Fn listen, Context ctx, net::Destination dst, std::shared_ptr<Listener> inner, AddConn add) {
  auto l = co_await listen(std::move(ctx), std::move(dst), std::move(inner), std::move(add));
  if (!l) co_return Err(l.error());
  using L = typename std::decay_t<decltype(*l)>::element_type;
  co_return std::shared_ptr<ServedListener>(std::make_shared<ServedListenerOf<L>>(std::move(*l)));
}
}  // namespace detail

// A transport's listen function, listen(ctx, dst, inner, add) -> awaitable of
// Result<shared_ptr<L>>, as a ServeFn. `listen` is copied into every call's frame.
template <class Fn>
ServeFn ServeWith(Fn listen) {
  return [listen](Context ctx, net::Destination dst, std::shared_ptr<Listener> inner, AddConn add) {
    return detail::ServeAs(listen, std::move(ctx), std::move(dst), std::move(inner),
                           std::move(add));
  };
}

struct TransportListen {
  // Serves its own protocol; null for raw TCP, whose accepted connections are the transport's.
  ServeFn serve;
  // The transport opens a socket of its own (a packet socket, served on one loop): `inner` is
  // then null.
  bool own_socket = false;
  // The ALPN list TLS offers when its settings name none: "h2" alone, else "h2", "http/1.1".
  bool use_h2 = false;
  // Puts each accepted connection into a layer of the transport (raw TCP's header camouflage);
  // null for none.
  std::function<std::shared_ptr<NetListener>(std::shared_ptr<NetListener>)> wrap;
};

struct ListenBuild {
  // The security layer's message, or null for none.
  const google::protobuf::Message* security = nullptr;
  // The transport's socket setting, or null.
  std::shared_ptr<const transport::SocketSetting> socket;
  // Whether the configuration is one the user wrote: only then are file paths in it honoured.
  bool user_written = true;
};

using TransportListenerRegistry = Registry<TransportListen, ListenBuild>;

struct SecurityListenBuild {
  // The ALPN list to offer where the settings name none (see TransportListen::use_h2), unless the
  // servers behind speak HTTP/1.1 alone: then "http/1.1" alone.
  bool use_h2 = false;
  bool http1_only = false;
  bool user_written = true;
};

// Puts the server side of a security layer on a stream listener's connections.
using SecureListen = std::function<std::shared_ptr<NetListener>(std::shared_ptr<NetListener>)>;
using SecurityListenerRegistry = Registry<SecureListen, SecurityListenBuild>;

// A transport whose implementation is not part of this build: the handler is built (its security
// layer too, so that a bad one is still refused), and every stream dial through it fails with
// "transport not available: <name>".
class UnavailableDialer final : public Dialer {
 public:
  explicit UnavailableDialer(std::string name) : name_(std::move(name)) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context,
                                                                  net::Destination) override {
    co_return Err(errors::New("transport not available: " + name_));
  }

 private:
  const std::string name_;
};

template <class Config>
void AddUnavailableTransport(TransportRegistry& registry, std::string name) {
  registry.Add<Config>([name = std::move(name)](
                           const Config&, const DialBuild& b) -> Result<std::shared_ptr<Dialer>> {
    QUARL_ASSIGN_OR_RETURN(auto engine, b.engine());
    (void)engine;
    return std::make_shared<UnavailableDialer>(name);
  });
}

}  // namespace quarl::i
