// The TLS listener of a transport configuration: what it offers by ALPN, and the addresses of the
// connections it hands out.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <optional>

#include "common/buf/socket_conn.h"
#include "common/net/endpoint.h"
#include "common/testutil/testutil.h"
#include "transport/listener/listen.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/test_certs.h"

namespace quarl::tls {
namespace {

namespace asio = boost::asio;
namespace pb = kivo::transport::security::tls;
using asio::ip::tcp;
using testing::MakeCert;
using testing::TestCert;

// Brings up a TLS listener from a transport configuration on loopback, dials it with the TLS
// client and compares what the two ends saw. A test fills a transport::Config and hands it to Run,
// which starts the accepting coroutine, dials in a second one and merges both results into one
// Seen. The client trusts only the root made here, which signed the server's certificate, so both
// configurations must draw on the same P(). Neither end sends application data: asking for the
// negotiated protocol is what drives the handshake.
struct Pki {
  TestCert ca = MakeCert({.name = "Listener Root", .ca = true});
  TestCert server = MakeCert({.name = "a.test", .ip = "127.0.0.1"}, &ca);
};
// Built at the first call and kept until the process ends. A second instance would have another
// root, and the client would refuse the server's certificate.
const Pki& P() {
  static Pki* p = new Pki();
  return *p;
}

pb::TlsConfig ServerConfig() {
  pb::TlsConfig c;
  auto* cert = c.add_certificates();
  cert->set_certificate(P().server.cert_pem);
  cert->set_key(P().server.key_pem);
  return c;
}

// With the system roots off, verification rests on the test root alone. The server name has to
// match the name in the server's certificate.
std::shared_ptr<Config> ClientConfig(std::vector<std::string> alpn) {
  pb::TlsConfig c;
  c.set_disable_system_root(true);
  c.add_root_cas(P().ca.cert_pem);
  c.set_server_name("a.test");
  for (auto& a : alpn) c.add_next_protocol(a);
  auto r = GetTLSConfig(&c);
  EXPECT_TRUE(r);
  return *r;
}

// Each end fills its own half: the accepting coroutine the server_ fields, the dialing one the
// client_ fields. Run then joins them.
struct Seen {
  std::string client_alpn;
  std::string server_alpn;
  net::Destination server_remote;
  std::optional<net::Destination> server_known;  // the client as known without a read
  net::Destination server_local;
  net::Destination client_local;
};

class TlsListenerTest : public ::testing::Test {
 protected:
  // `prefix` is sent in the clear ahead of the TLS client hello. A failure on either side is
  // recorded as a test failure and gives an empty Seen.
  Seen Run(std::shared_ptr<transport::Config> config, std::vector<std::string> client_alpn,
           std::string prefix = "") {
    auto l =
        io_.Run(transport::Listen(net::TCPDestination(net::ParseAddress("127.0.0.1"), 0), config));
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return {};
    uint16_t port = (*l)->Addr().port.Value();
    // Accepting must already be under way while the client dials, as each side's handshake waits
    // for the other. The listener is a parameter, not a capture: parameters live in the coroutine
    // frame, while the closure is a temporary that is gone after this statement.
    auto accepted = testutil::Start(
        io_.NewStrand(), [](std::shared_ptr<i::NetListener> l) -> asio::awaitable<Result<Seen>> {
          auto c = co_await l->Accept();
          if (!c) co_return Err(c.error());
          auto* sc = dynamic_cast<Conn*>(c->get());
          if (sc == nullptr) co_return Err(errors::New("not a TLS connection"));
          Seen s;
          auto alpn = co_await sc->GetConnectionApplicationProtocol();
          if (!alpn) co_return Err(alpn.error());
          s.server_alpn = *alpn;
          // Asked before ClientAddr is awaited, so the answer cannot come from that call.
          s.server_known = (*c)->KnownClientAddr();
          s.server_remote = co_await (*c)->ClientAddr();
          s.server_local = (*c)->LocalAddr();
          (*c)->Close();
          co_return s;
        }(*l));
    auto client = io_.Run([&]() -> asio::awaitable<Result<Seen>> {
      tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                           asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Err(errors::New(ec.message()));
      Seen seen;
      // Read now, because the next line moves the socket away.
      seen.client_local = net::DestinationFromEndpoint(s.local_endpoint());
      auto raw = std::make_shared<buf::TcpConn>(std::move(s));
      if (!prefix.empty()) {
        auto w = co_await raw->Write(std::as_bytes(std::span(prefix)));
        if (!w) co_return Err(w.error());
      }
      auto c = Conn::Client(raw, ClientConfig(client_alpn));
      auto alpn = co_await c->GetConnectionApplicationProtocol();
      if (!alpn) co_return Err(alpn.error());
      seen.client_alpn = *alpn;
      co_return seen;
    });
    auto server = accepted.get();
    (*l)->Close();
    EXPECT_TRUE(client) << client.error().Message();
    EXPECT_TRUE(server) << server.error().Message();
    if (!client || !server) return {};
    // The server's result already holds the other four fields, so only the client's two are copied
    // in.
    server->client_alpn = client->client_alpn;
    server->client_local = client->client_local;
    return *server;
  }

  testutil::IoThread io_{2};
};

// With no configured list the listener still agrees on h2 or http/1.1, whichever the client
// offers. With "custom" configured, h2 is not chosen even though the client lists it first.
TEST_F(TlsListenerTest, AlpnOfferedByTransport) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    V configured;
    V client;
    std::string want;
  } cases[] = {
      {"raw_tcp_offers_h2", {}, V{"h2", "http/1.1"}, "h2"},
      {"raw_tcp_offers_http1", {}, V{"http/1.1"}, "http/1.1"},
      {"configured_list_unchanged", V{"custom"}, V{"h2", "custom"}, "custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = std::make_shared<transport::Config>();
    auto tls = std::make_shared<pb::TlsConfig>(ServerConfig());
    for (const auto& a : c.configured) tls->add_next_protocol(a);
    config->security = tls;
    Seen s = Run(config, c.client);
    EXPECT_EQ(s.server_alpn, c.want);
    EXPECT_EQ(s.client_alpn, c.want);
  }
}

TEST_F(TlsListenerTest, AddressesSeeThroughTheTlsLayer) {
  auto config = std::make_shared<transport::Config>();
  config->security = std::make_shared<pb::TlsConfig>(ServerConfig());
  Seen s = Run(config, {"h2"});
  EXPECT_EQ(s.server_remote, s.client_local);
  EXPECT_EQ(s.server_known, s.client_local);
  // Only the address is compared, since the system picked the port.
  EXPECT_EQ(s.server_local.address.String(), "127.0.0.1");
}

TEST_F(TlsListenerTest, ProxyHeaderBeneathTls) {
  auto config = std::make_shared<transport::Config>();
  config->security = std::make_shared<pb::TlsConfig>(ServerConfig());
  config->socket = std::make_shared<transport::SocketSetting>();
  config->socket->accept_proxy_protocol = true;
  Seen s = Run(config, {"h2"}, "PROXY TCP4 192.0.2.7 127.0.0.1 5555 443\r\n");
  EXPECT_EQ(s.server_remote.NetAddr(), "192.0.2.7:5555");
  // Known at once or not, never the socket's peer in place of the client the header names.
  EXPECT_TRUE(!s.server_known || *s.server_known == s.server_remote);
  // An agreed protocol shows that the header was taken off before the TLS handshake began.
  EXPECT_EQ(s.server_alpn, "h2");
}

}  // namespace
}  // namespace quarl::tls
