#pragma once

// The one contract between the proxy inbound workers and the protocol servers they run (SOCKS,
// HTTP, port forwarding, and the fallback chain of a shared port, which is a handler itself). A
// TCP worker hands a server each accepted connection; a UDP worker hands it each client address's
// datagram session as a connection whose reads give one datagram per Buffer and whose writes send
// one datagram per call. The connection carries its ends (buf::Conn::LocalAddr, RemoteAddr; the
// local one's network tells a stream from a datagram session) and, when nothing stands in between,
// its kernel socket; a server needs nothing else to learn them.
//
// Ownership: the worker owns the connection and closes it after Process / FallbackProcess
// returns; the server reads and writes it only during the call. A fallback server that refuses a
// connection hands back every byte it read, so the next server sees the stream from its first
// byte.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "common/buf/io.h"
#include "common/buf/multi_buffer.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"

namespace quarl::proxy {

using ConnPtr = std::shared_ptr<buf::Conn>;

// Serves one connection to its end.
class ConnHandler {
 public:
  virtual ~ConnHandler() = default;
  virtual boost::asio::awaitable<Error> Process(Context ctx, ConnPtr conn) = 0;
  // Called once by the worker that runs the handler when it closes; a handler that holds servers
  // (a shared port's chain) closes them. Nothing to close by default.
  virtual Error Close() { return Error(); }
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

inline bool ServesNetwork(const ProxyServer& s, net::Network n) {
  for (auto m : s.Network()) {
    if (m == n) return true;
  }
  return false;
}

}  // namespace quarl::proxy
