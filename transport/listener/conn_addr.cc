#include "transport/listener/conn_addr.h"

#include "common/buf/socket_conn.h"
#include "common/net/endpoint.h"
#include "transport/security/engine.h"

namespace quarl::transport {

namespace {

template <bool kRemote>
net::Destination AddrOf(buf::Conn& conn) {
  if (auto* a = dynamic_cast<AddrConn*>(&conn)) return kRemote ? a->RemoteAddr() : a->LocalAddr();
  // A TLS connection has the addresses of the connection carrying it.
  if (auto* s = dynamic_cast<security::SecureConn*>(&conn)) {
    auto inner = s->NetConn();
    return inner ? AddrOf<kRemote>(*inner) : net::Destination{};
  }
  boost::system::error_code ec;
  if (auto* t = dynamic_cast<buf::TcpConn*>(&conn)) {
    auto ep = kRemote ? t->socket().remote_endpoint(ec) : t->socket().local_endpoint(ec);
    if (!ec) return net::DestinationFromEndpoint(ep);
    return {};
  }
  if (auto* u = dynamic_cast<buf::UnixConn*>(&conn)) {
    auto ep = kRemote ? u->socket().remote_endpoint(ec) : u->socket().local_endpoint(ec);
    if (!ec) return net::DestinationFromEndpoint(ep);
  }
  return {};
}

}  // namespace

net::Destination RemoteAddrOf(buf::Conn& conn) { return AddrOf<true>(conn); }
net::Destination LocalAddrOf(buf::Conn& conn) { return AddrOf<false>(conn); }

boost::asio::awaitable<net::Destination> ClientAddrOf(buf::Conn& conn) {
  if (auto* s = dynamic_cast<security::SecureConn*>(&conn)) {
    if (auto inner = s->NetConn()) co_return co_await ClientAddrOf(*inner);
  }
  if (auto* h = dynamic_cast<HeaderConn*>(&conn)) co_await h->ReadHeader();
  co_return RemoteAddrOf(conn);
}

}  // namespace quarl::transport
