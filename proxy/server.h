#pragma once

// The contracts between the proxy inbound workers and the protocol servers they run (SOCKS, HTTP,
// port forwarding). A TCP worker hands a server each accepted connection; a UDP worker hands it
// each client address's datagram session as a connection whose reads give one datagram per
// Buffer and whose writes send one datagram per call.
//
// Ownership: the worker owns the connection and closes it after Process / FallbackProcess
// returns; the server reads and writes it only during the call.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <tuple>
#include <vector>

#include "common/buf/io.h"
#include "common/buf/multi_buffer.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::proxy {

// A connection with the addresses of its two ends. The local address's network says what kind of
// connection it is: TCP for an accepted stream, UDP for a datagram session.
class Conn : public buf::Conn {
 public:
  virtual net::Destination LocalAddr() const = 0;
  virtual net::Destination RemoteAddr() const = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// Serves one connection to its end.
class ConnHandler {
 public:
  virtual ~ConnHandler() = default;
  virtual boost::asio::awaitable<Error> Process(Context ctx, ConnPtr conn) = 0;
};

class ProxyServer : public virtual ConnHandler {
 public:
  // The networks (TCP, UDP) the server serves.
  virtual std::vector<net::Network> Network() const = 0;
};

// What FallbackProcess returns: when `fallback` is true the server did not take the connection
// and `consumed` holds every byte it read from it, for the next server to read first.
struct FallbackResult {
  bool fallback = false;
  buf::MultiBuffer consumed;
  Error err;
};

// A server that may decline a connection after reading from it, so that several servers can
// share one port.
class FallbackProxyServer : public virtual ProxyServer {
 public:
  virtual boost::asio::awaitable<FallbackResult> FallbackProcess(Context ctx, ConnPtr conn) = 0;
};

}  // namespace quarl::proxy
