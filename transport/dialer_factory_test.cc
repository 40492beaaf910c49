#include "transport/dialer_factory.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>

#include <functional>
#include <system_error>

#include "common/buf/socket_conn.h"
#include "common/testutil/testutil.h"
#include "kivo/transport/protocols/grpc/grpc.pb.h"
#include "kivo/transport/protocols/kcp/kcp.pb.h"
#include "kivo/transport/protocols/tcp/tcp.pb.h"
#include "kivo/transport/protocols/websocket/websocket.pb.h"
#include "kivo/transport/security/reality/reality.pb.h"
#include "kivo/transport/security/tls/tls.pb.h"
#include "transport/dial_chain.h"
#include "transport/host_resolver.h"
#include "transport/socket_conns.h"
#include "transport/test_fakes.h"

namespace quarl::transport {
namespace {

using namespace std::chrono_literals;
using testing::FakeDialer;
using testing::FakeResolver;
using testing::FakeTracker;
using testing::IP;
using testing::Listener;
using testing::Script;
namespace pb = kivo::transport;

std::string Sys(int errnum) { return std::error_code(errnum, std::system_category()).message(); }

std::string DeviceOf(buf::Conn& c) {
  auto* tcp = dynamic_cast<buf::TcpConn*>(&c);
  if (tcp == nullptr) return "?";
  char name[64] = {};
  socklen_t len = sizeof(name);
  getsockopt(tcp->socket().native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name, &len);
  return std::string(name, strnlen(name, len));
}

bool HaveIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

class PinningTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(listener_.ok()); }
  Result<std::shared_ptr<buf::Conn>> Dial(BindToDefaultNICDialer& d, const char* ip) {
    return io_.Run(d.Dial(Context(), net::TCPDestination(IP(ip), listener_.port())));
  }

  Listener listener_{/*v6=*/true};
  std::shared_ptr<FakeTracker> tracker_ = std::make_shared<FakeTracker>();
  testutil::IoThread io_;
};

TEST_F(PinningTest, FollowsTheTrackerAtTheNextDial) {
  if (testutil::UnderEmulator()) GTEST_SKIP() << "qemu-user does not pass SO_BINDTODEVICE through";
  tracker_->Set(1, 1, "lo");
  BindToDefaultNICDialer d(std::make_shared<SocketSetting>(), tracker_);
  auto conn = Dial(d, "127.0.0.2");
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(DeviceOf(**conn), "lo");
  auto first = d.Current();
  EXPECT_EQ(first->bind_to_device4, 1u);
  EXPECT_EQ(first->bind_to_device_name, "lo");

  // The tracker changes: nothing happens until the next dial.
  tracker_->Set(77, 78, "kivo-none0");
  EXPECT_EQ(d.Current(), first);
  conn = Dial(d, "127.0.0.2");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(),
            "failed to apply socket options: failed to set SO_BINDTODEVICE\n" + Sys(ENODEV));
  auto second = d.Current();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->bind_to_device4, 77u);
  EXPECT_EQ(second->bind_to_device6, 78u);
  EXPECT_EQ(second->bind_to_device_name, "kivo-none0");
  // The copy held before is left as it was.
  EXPECT_EQ(first->bind_to_device4, 1u);
  EXPECT_EQ(first->bind_to_device_name, "lo");

  // The same answers again: the current setting stays.
  ASSERT_FALSE(Dial(d, "127.0.0.3"));
  EXPECT_EQ(d.Current(), second);

  tracker_->Set(1, 1, "lo");
  EXPECT_TRUE(Dial(d, "127.0.0.2"));
}

TEST_F(PinningTest, LoopbackHostsAreNeverPinned) {
  // A default interface that no socket could be bound to shows every pinned dial.
  tracker_->Set(77, 0, "kivo-none0");
  BindToDefaultNICDialer d(std::make_shared<SocketSetting>(), tracker_);
  std::vector<const char*> hosts = {"127.0.0.1"};
  if (HaveIPv6Loopback()) hosts.push_back("::1");
  for (const char* host : hosts) {
    auto conn = Dial(d, host);
    ASSERT_TRUE(conn) << host << ": " << conn.error().Message();
    EXPECT_EQ(DeviceOf(**conn), "") << host;
  }
  // Other loopback addresses are pinned like any destination.
  EXPECT_FALSE(Dial(d, "127.0.0.2"));
}

TEST_F(PinningTest, WithoutADefaultInterfaceOnlyLoopbackDials) {
  BindToDefaultNICDialer d(std::make_shared<SocketSetting>(), tracker_);
  struct Case {
    net::Destination dst;
    bool ok;
  } cases[] = {
      {net::TCPDestination(IP("127.0.0.1"), listener_.port()), true},
      {net::TCPDestination(IP("127.0.0.2"), listener_.port()), false},
      // A domain that reaches this dialer unresolved is pinned, "localhost" too.
      {net::TCPDestination(net::Address::Domain("localhost"), listener_.port()), false},
  };
  for (const auto& c : cases) {
    auto conn = io_.Run(d.Dial(Context(), c.dst));
    EXPECT_EQ(static_cast<bool>(conn), c.ok) << c.dst.String();
    if (!c.ok && !conn) {
      EXPECT_EQ(conn.error().Message(), "failed to get default nic");
    }
  }
  auto pc = io_.Run(d.ListenPacket(Context(), "udp", ""));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Message(), "failed to get default nic");
}

// ---- the factory ----

class FactoryTest : public ::testing::Test {
 protected:
  testutil::IoThread io_;
};

TEST_F(FactoryTest, SocketDialerChoice) {
  auto tracker = std::make_shared<FakeTracker>();
  struct Case {
    std::string name;
    bool bind;
    std::function<void(SocketSetting&)> set;
    bool pinned;
  } cases[] = {
      {"PinningOff", false, [](SocketSetting&) {}, false},
      {"PinningOn", true, [](SocketSetting&) {}, true},
      {"IndexNamedIsNotRepinned", true, [](SocketSetting& s) { s.bind_to_device4 = 3; }, false},
      {"Index6NamedIsNotRepinned", true, [](SocketSetting& s) { s.bind_to_device6 = 3; }, false},
      {"DeviceNamedIsNotRepinned", true, [](SocketSetting& s) { s.bind_to_device_name = "x"; },
       false},
  };
  for (const auto& c : cases) {
    DialerFactoryImp f({.bind_to_default_nic = c.bind, .default_interface_monitor = tracker});
    auto config = std::make_shared<Config>();
    config->socket = std::make_shared<SocketSetting>();
    c.set(*config->socket);
    auto pl = f.GetPacketListener(config);
    ASSERT_TRUE(pl) << c.name;
    EXPECT_EQ(dynamic_cast<BindToDefaultNICDialer*>(pl->get()) != nullptr, c.pinned) << c.name;
    if (!c.pinned) {
      EXPECT_EQ(pl->get(), config->socket.get()) << c.name;
    }
  }
}

TEST_F(FactoryTest, DialTimeoutDefault) {
  struct Case {
    clock::Duration factory;
    clock::Duration setting;
    clock::Duration want;
  } cases[] = {{5s, 0s, 5s}, {5s, 3s, 3s}, {0s, 0s, 0s}};
  for (const auto& c : cases) {
    DialerFactoryImp f({.dial_timeout = c.factory});
    auto config = std::make_shared<Config>();
    config->socket = std::make_shared<SocketSetting>();
    config->socket->dial_timeout = c.setting;
    ASSERT_TRUE(f.GetDialer(config));
    EXPECT_EQ(config->socket->dial_timeout, c.want);
  }
  // An absent setting is made and stored in the config.
  DialerFactoryImp f({.dial_timeout = 7s});
  auto config = std::make_shared<Config>();
  ASSERT_TRUE(f.GetDialer(config));
  ASSERT_TRUE(config->socket);
  EXPECT_EQ(config->socket->dial_timeout, 7s);
  EXPECT_TRUE(f.GetDialer(nullptr));
}

TEST_F(FactoryTest, ConfigErrors) {
  auto tcp = std::make_shared<pb::protocols::tcp::TcpConfig>();
  auto tls = std::make_shared<pb::security::tls::TlsConfig>();
  tls->set_server_name("a.example");
  auto tls_imitating = std::make_shared<pb::security::tls::TlsConfig>();
  tls_imitating->set_imitate("chrome");
  auto tls_ech = std::make_shared<pb::security::tls::TlsConfig>();
  tls_ech->set_enable_ech(true);
  auto tls_bad_root = std::make_shared<pb::security::tls::TlsConfig>();
  tls_bad_root->set_disable_system_root(true);
  tls_bad_root->add_root_cas("no certificate here");
  auto reality = std::make_shared<pb::security::reality::RealityConfig>();
  reality->set_spider_x("index.html");
  struct Case {
    std::shared_ptr<google::protobuf::Message> protocol;
    std::shared_ptr<google::protobuf::Message> security;
    std::string want;
  } cases[] = {
      {tls, nullptr,
       "invalid transport config: kivo.transport.security.tls.TlsConfig{server_name: "
       "\"a.example\"}"},
      {tcp, tcp, "invalid security config: kivo.transport.protocols.tcp.TcpConfig{}"},
      {tcp, tls_bad_root, "failed to create tls engine: failed to append cert"},
      {nullptr, reality, "failed to create reality engine: invalid \"spiderX\": index.html"},
  };
  DialerFactoryImp f({});
  for (const auto& c : cases) {
    auto config = std::make_shared<Config>();
    config->protocol = c.protocol;
    config->security = c.security;
    auto d = f.GetDialer(config);
    ASSERT_FALSE(d) << c.want;
    EXPECT_EQ(d.error().Message(), c.want);
  }
  // A browser fingerprint is no error: the imitating client serves it; nor is ECH, which our
  // own TLS 1.3 client serves.
  for (const auto& security : {tls_imitating, tls_ech}) {
    auto config = std::make_shared<Config>();
    config->protocol = tcp;
    config->security = security;
    auto d = f.GetDialer(config);
    EXPECT_TRUE(d) << d.error().Message();
  }
}

// File paths of a TLS configuration are read only when the configuration is the user's own: a
// node from a subscription must not make the core read files of its choosing.
TEST_F(FactoryTest, TlsFilePathsOnlyFromTheUsersConfiguration) {
  auto tls = std::make_shared<pb::security::tls::TlsConfig>();
  tls->add_certificates()->set_certificate_filepath("/nonexistent/kivo-client.pem");
  struct Case {
    bool user_written;
    std::string want;
  } cases[] = {
      {true,
       "failed to create tls engine: open /nonexistent/kivo-client.pem: No such file or directory"},
      {false, "failed to create tls engine: tls: failed to find any PEM data in certificate input"},
  };
  DialerFactoryImp f({});
  for (const auto& c : cases) {
    auto config = std::make_shared<Config>();
    config->security = tls;
    config->user_written_security = c.user_written;
    auto d = f.GetDialer(config);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

TEST_F(FactoryTest, WebsocketHostFollowsTheServerName) {
  auto tls = std::make_shared<pb::security::tls::TlsConfig>();
  tls->set_server_name("tls.example");
  auto reality = std::make_shared<pb::security::reality::RealityConfig>();
  reality->set_spider_x("index.html");
  reality->set_server_name("reality.example");
  struct Case {
    std::shared_ptr<google::protobuf::Message> security;
    std::string host;
    std::string want;
  } cases[] = {
      {tls, "", "tls.example"},
      {reality, "", "reality.example"},
      {tls, "set.example", "set.example"},
      {nullptr, "", ""},
  };
  for (const auto& c : cases) {
    auto ws = std::make_shared<pb::protocols::websocket::WebsocketConfig>();
    ws->set_host(c.host);
    NewDialer(ws, c.security.get(), std::make_shared<FakeDialer>(), nullptr);
    EXPECT_EQ(ws->host(), c.want);
  }
}

TEST_F(FactoryTest, MkcpRefusesItsTtiAndMtuWhenBuilt) {
  DialerFactoryImp f({});
  struct Case {
    uint32_t tti, mtu;
    std::string field;  // empty: built
  } cases[] = {{0, 0, ""}, {1001, 0, "tti"}, {50, 20, "mtu"}, {50, 9000, "mtu"}};
  for (const auto& c : cases) {
    auto kcp = std::make_shared<pb::protocols::kcp::KcpConfig>();
    kcp->set_tti(c.tti);
    kcp->set_mtu(c.mtu);
    auto config = std::make_shared<Config>();
    config->protocol = kcp;
    auto d = f.GetDialer(config);
    if (c.field.empty()) {
      EXPECT_TRUE(d) << d.error().Message();
    } else {
      ASSERT_FALSE(d) << c.tti << " " << c.mtu;
      EXPECT_NE(d.error().Message().find(c.field), std::string::npos) << d.error().Message();
    }
  }
}

TEST_F(FactoryTest, UdpSkipsTheTransportAndUnavailableTransportsSaySo) {
  // A peer for the UDP dial: nothing needs to answer a connected datagram socket.
  auto peer = io_.Run(SocketSetting().ListenPacket(Context(), "udp4", "127.0.0.1:0"));
  ASSERT_TRUE(peer);
  uint16_t port = dynamic_cast<PacketSocketConn*>(peer->get())->socket().local_endpoint().port();
  DialerFactoryImp f({});
  struct Case {
    std::shared_ptr<google::protobuf::Message> protocol;
    std::string tcp_error;  // how a stream dial to the datagram-only port fails
  } cases[] = {{std::make_shared<pb::protocols::grpc::GrpcConfig>(), "failed to dial gRPC\n"}};
  for (const auto& c : cases) {
    auto config = std::make_shared<Config>();
    config->protocol = c.protocol;
    auto d = f.GetDialer(config);
    ASSERT_TRUE(d) << d.error().Message();
    auto u = io_.Run((*d)->Dial(Context(), net::UDPDestination(IP("127.0.0.1"), port)));
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_NE(dynamic_cast<UdpSocketConn*>(u->get()), nullptr);
    auto t = io_.Run((*d)->Dial(Context(), net::TCPDestination(IP("127.0.0.1"), port)));
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Message().starts_with(c.tcp_error)) << t.error().Message();
  }
}

TEST_F(FactoryTest, RawTcpAndItsHeaderSettings) {
  Listener l;
  DialerFactoryImp f({});
  auto dial = [&](std::shared_ptr<pb::protocols::tcp::TcpConfig> tcp) {
    auto config = std::make_shared<Config>();
    config->protocol = tcp;
    auto d = f.GetDialer(config);
    EXPECT_TRUE(d);
    return io_.Run((*d)->Dial(Context(), net::TCPDestination(IP("127.0.0.1"), l.port())));
  };
  auto plain = dial(std::make_shared<pb::protocols::tcp::TcpConfig>());
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_NE(dynamic_cast<buf::TcpConn*>(plain->get()), nullptr);
  close(l.Accept());

  struct Case {
    std::function<void(google::protobuf::Any&)> fill;
    std::string want;
  } cases[] = {
      {[](google::protobuf::Any& a) { a.PackFrom(pb::protocols::tcp::TcpConfig()); },
       "failed to create connection authenticator: kivo.transport.protocols.tcp.TcpConfig is not "
       "registered"},
      {[](google::protobuf::Any& a) { a.set_type_url("type.googleapis.com/no.Such"); },
       "unknown message type: no.Such"},
  };
  for (const auto& c : cases) {
    auto tcp = std::make_shared<pb::protocols::tcp::TcpConfig>();
    c.fill(*tcp->mutable_header_settings());
    auto r = dial(tcp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // The socket had connected; it is closed, not leaked.
    int peer = l.Accept();
    char b;
    EXPECT_LE(read(peer, &b, 1), 0);
    close(peer);
  }
}

TEST_F(FactoryTest, DomainsResolveThroughTheCoreResolver) {
  Listener l;
  auto dns = std::make_shared<FakeResolver>();
  dns->answers["LookupIP"] = {IP("127.0.0.1")};
  DialerFactoryImp f({.ip_resolver = dns});
  auto d = f.GetDialer(nullptr);
  ASSERT_TRUE(d);
  auto conn = io_.Run(
      (*d)->Dial(Context(), net::TCPDestination(net::Address::Domain("svc.test"), l.port())));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(dns->Calls(), std::vector<std::string>{"LookupIP"});
}

TEST_F(FactoryTest, DomainResolverIsWhatTheDialersResolveWith) {
  // Outbounds that resolve for themselves (UDP targets) take it, to answer as their streams do.
  auto dns = std::make_shared<FakeResolver>();
  EXPECT_EQ(DialerFactoryImp({.ip_resolver = dns}).DomainResolver(), dns);
  EXPECT_EQ(DialerFactoryImp({}).DomainResolver(), DefaultHostResolver());
  // Dialers through another handler hand domains on unresolved.
  EXPECT_EQ(HandlerDialerFactory(std::make_shared<FakeDialer>(), nullptr).DomainResolver(),
            nullptr);
}

TEST_F(FactoryTest, HandlerFactoryCarriesEverythingThroughTheHandler) {
  auto handler = std::make_shared<FakeDialer>();
  handler->Set("192.0.2.9", {Script::kConnect});
  HandlerDialerFactory f(handler, nullptr);
  auto pl = f.GetPacketListener(nullptr);
  ASSERT_TRUE(pl);
  EXPECT_EQ(pl->get(), handler.get());
  auto d = f.GetDialer(nullptr);
  ASSERT_TRUE(d);
  ASSERT_TRUE(io_.Run((*d)->Dial(Context(), net::UDPDestination(IP("192.0.2.9"), 53))));
  ASSERT_TRUE(io_.Run((*d)->Dial(Context(), net::TCPDestination(IP("192.0.2.9"), 443))));
  EXPECT_EQ(handler->Starts().size(), 2u);
}

}  // namespace
}  // namespace quarl::transport
