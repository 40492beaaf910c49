#pragma once

// The listening side of a transport configuration: `Listen` opens the listener of an inbound
// transport, and `ConfigListener` lets a `transport::Config` serve as the `i::Listener` of a
// proxy inbound. Each transport and security layer says how it listens through the registries of
// transport/builtin.h; nothing here names one.
//
// Raw TCP listens directly on the system listener (with its header camouflage's server side on
// each connection when configured). The transports that serve their own protocol (WebSocket, HTTP
// Upgrade, gRPC, HTTP/2, XHTTP) run one server per accepting loop over that loop's acceptor and
// hand its connections in through a `ListenerAdapter` of that loop, so every session stays on the
// loop that accepted it. mKCP serves its one UDP socket on one worker loop (TLS over each
// connection, REALITY not applied). The server side of REALITY is not built yet: configuring it
// fails the listen with a "not supported yet" error instead of listening without the layer that
// was asked for. TLS wraps each accepted connection in a server connection.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>

#include <google/protobuf/message.h>

#include "common/context/context.h"
#include "common/net/address.h"
#include "common/sync/wait_queue.h"
#include "i/dial.h"
#include "i/transport_build.h"
#include "transport/dialer_factory.h"
#include "transport/socket_setting.h"

namespace quarl::transport {

// A running listener of a transport that accepts on its own and calls back with each connection.
using Listener = i::ServedListener;

// Turns accept callbacks into an accept loop. Connections wait in a queue of 128; when it is full
// a new one is closed with a warning, so a stalled accept loop cannot hold unbounded sockets.
class ListenerAdapter final : public i::NetListener {
 public:
  static constexpr size_t kCapacity = 128;

  ListenerAdapter() = default;
  ~ListenerAdapter() override;

  // The wrapped listener, once the transport has started it; closed at once when the adapter is
  // closed already.
  void SetListener(std::shared_ptr<Listener> l);

  // The accept callback: safe from any thread, never waits.
  void HandleConn(std::shared_ptr<buf::Conn> conn);

  // Waits for a connection; "listener closed" once closed.
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Accept() override;
  // Closes the adapter (once) and then the wrapped listener, returning its error.
  Error Close() override;
  net::Destination Addr() const override;

 private:
  mutable sync::WaitQueue queue_;  // its lock guards everything below
  std::deque<std::shared_ptr<buf::Conn>> conns_;
  bool closed_ = false;
  std::shared_ptr<Listener> listener_;
};

// "listener closed".
const Error& ErrListenerClosed();

// Opens the stream socket of a transport and puts the server side of its security layer on it.
class ListenerImpl final : public i::Listener {
 public:
  ListenerImpl(std::shared_ptr<const SocketSetting> socket,
               std::shared_ptr<google::protobuf::Message> security, bool use_h2,
               bool http1_only = false)
      : socket_(std::move(socket)),
        security_(std::move(security)),
        use_h2_(use_h2),
        http1_only_(http1_only) {}

  boost::asio::awaitable<Result<std::shared_ptr<i::NetListener>>> Listen(
      Context ctx, net::Destination local) override;

 private:
  std::shared_ptr<const SocketSetting> socket_;
  std::shared_ptr<google::protobuf::Message> security_;
  bool use_h2_;
  bool http1_only_;
};

// Opens the listener of `config` (null: raw TCP without options) on `dst`. An absent protocol is
// stored into the config as a new TcpConfig.
boost::asio::awaitable<Result<std::shared_ptr<i::NetListener>>> Listen(
    net::Destination dst, std::shared_ptr<Config> config);

// A transport configuration as the listener of a proxy inbound.
class ConfigListener final : public i::Listener {
 public:
  explicit ConfigListener(std::shared_ptr<Config> config) : config_(std::move(config)) {}
  boost::asio::awaitable<Result<std::shared_ptr<i::NetListener>>> Listen(
      Context ctx, net::Destination local) override;

 private:
  std::shared_ptr<Config> config_;
};

}  // namespace quarl::transport
