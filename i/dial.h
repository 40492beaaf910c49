#pragma once

// Dialing and listening: the socket layers, the transports and the proxy clients.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/udp/packet.h"

namespace quarl::i {

// buf::DdlReaderWriter, i::DeadlineRW and buf::RWD are one interface.
using DeadlineRW = buf::DdlReaderWriter;
using ReadDeadline = buf::ReadDeadliner;

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                          net::Destination dst) = 0;
};

class PacketListener {
 public:
  virtual ~PacketListener() = default;
  // `network` as "udp", "udp4", "udp6"; `address` as "host:port" (empty host: any).
  virtual boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(
      Context ctx, std::string network, std::string address) = 0;
};

class DialerListener : public virtual Dialer, public virtual PacketListener {};

// A stream listener.
class NetListener {
 public:
  virtual ~NetListener() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Accept() = 0;
  // Whether AcceptOnto puts the accepted connection's socket, and all of its I/O, on the executor
  // it is given (a worker loop, which then serves the session alone, with no hand-over).
  virtual bool AcceptsOnto() const { return false; }
  // Accept, with the connection on `ex` when AcceptsOnto says so; otherwise the same as Accept.
  virtual boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> AcceptOnto(
      boost::asio::any_io_executor ex) {
    (void)ex;
    return Accept();
  }
  // One acceptor per executor of `loops`, all over this listener's one listening socket (the
  // port stays bound once, and a second listener on it still fails), each accepting onto its own
  // executor: whichever loop takes a connection serves it, with no hand-over. Call it before the
  // first accept; from then on this listener hands out connections only through them, and its
  // Close closes them all (closing one of them ends its own accepts only). Empty where the
  // listener cannot (no kernel socket of its own, or not before it starts accepting); accept
  // through AcceptOnto then. An entry may be null: that loop accepts nothing of this listener (one
  // whose connections all come from one loop, such as a single packet socket's).
  virtual std::vector<std::shared_ptr<NetListener>> AcceptorsOn(
      const std::vector<boost::asio::any_io_executor>& loops) {
    (void)loops;
    return {};
  }
  virtual Error Close() = 0;
  virtual net::Destination Addr() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<NetListener>>> Listen(
      Context ctx, net::Destination local) = 0;
};

// A proxied stream connection.
class FlowConn : public buf::ReaderWriter, public buf::Closer {};

class ProxyDialer {
 public:
  virtual ~ProxyDialer() = default;
  // The initial data goes out with the request.
  virtual boost::asio::awaitable<Result<std::shared_ptr<FlowConn>>> ProxyDial(
      Context ctx, net::Destination dst, buf::MultiBuffer initial) = 0;
};

}  // namespace quarl::i
