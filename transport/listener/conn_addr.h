#pragma once

// The addresses of an accepted connection. Kernel sockets know theirs; a connection that learns
// its client from the first bytes of the stream (a PROXY header) reports them once it has read
// that header.

#include <boost/asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/net/address.h"

namespace quarl::transport {

class AddrConn {
 public:
  virtual ~AddrConn() = default;
  virtual net::Destination LocalAddr() const = 0;
  virtual net::Destination RemoteAddr() const = 0;
};

// A connection whose addresses are known only after a header at the start of the stream.
class HeaderConn {
 public:
  virtual ~HeaderConn() = default;
  // Reads the header once; later calls return the first result. A failure also fails every read.
  virtual boost::asio::awaitable<Error> ReadHeader() = 0;
};

// From AddrConn, else from the kernel socket of a TCP or Unix connection (under a TLS layer too);
// empty when unknown.
net::Destination RemoteAddrOf(buf::Conn& conn);
net::Destination LocalAddrOf(buf::Conn& conn);

// The client's address, reading a pending header first. When that header is bad the socket's own
// peer is returned; the connection's first read then reports the failure.
boost::asio::awaitable<net::Destination> ClientAddrOf(buf::Conn& conn);

}  // namespace quarl::transport
