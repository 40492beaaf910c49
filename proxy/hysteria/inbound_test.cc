// The Hysteria 2 inbound: its listen addresses, the server settings its configuration gives, its
// users and counts, and the sockets it opens.

#include "proxy/hysteria/inbound.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/buf/multi_buffer.h"
#include "common/testutil/testutil.h"
#include "hysteria/core/hysteria2/client.h"
#include "hysteria/core/hysteria2/quic_session.h"
#include "i/handler.h"
#include "i/user.h"
#include "transport/security/tls/test_certs.h"
#include "transport/security/tls13/config.h"

namespace quarl::hysteria {
namespace {

using namespace std::chrono_literals;
namespace hs = hysteria2::server;

TEST(HysteriaInboundTest, ListenAddresses) {
  struct Case {
    std::vector<std::string> addresses;
    std::vector<uint16_t> ports;
    std::vector<std::string> want;  // "network address"
  };
  const Case cases[] = {
      {{"udp6:::1"}, {443}, {"udp6 [::1]:443"}},
      {{"udp4:0.0.0.0"}, {443}, {"udp4 0.0.0.0:443"}},
      {{}, {8443}, {"udp :8443"}},
      {{"127.0.0.1", "::1"},
       {1, 2},
       {"udp 127.0.0.1:1", "udp 127.0.0.1:2", "udp [::1]:1", "udp [::1]:2"}},
      {{"127.0.0.1"}, {}, {}},
  };
  for (const auto& k : cases) {
    std::vector<std::string> got;
    for (const auto& l : ListenAddresses(k.addresses, k.ports)) {
      got.push_back(l.network + " " + l.address);
    }
    EXPECT_EQ(got, k.want);
  }
}

TEST(HysteriaInboundTest, ServerSettingsFromTheConfiguration) {
  struct Case {
    std::function<void(kivo::proxy::hysteria::Hysteria2ServerConfig&)> set;
    std::function<uint64_t(const hs::Config&)> get;
    uint64_t want;
  };
  const Case cases[] = {
      {[](auto& s) { s.mutable_bandwidth()->set_max_tx_mbps(100); },
       [](const hs::Config& c) { return c.bandwidth.max_tx; }, 13107200},
      {[](auto& s) { s.mutable_bandwidth()->set_max_tx(10); },
       [](const hs::Config& c) { return c.bandwidth.max_tx; }, 10485760},
      {[](auto& s) {
         s.mutable_bandwidth()->set_max_rx(10);
         s.mutable_bandwidth()->set_max_rx_mbps(8);
       },
       [](const hs::Config& c) { return c.bandwidth.max_rx; }, 1048576},
      {[](auto& s) { s.mutable_quic()->set_initial_stream_receive_window(8); },
       [](const hs::Config& c) { return c.quic.initial_stream_receive_window; }, 8388608},
      // 0 leaves the server's default, the same 8 MiB.
      {[](auto&) {}, [](const hs::Config& c) { return c.quic.initial_stream_receive_window; },
       8388608},
      {[](auto& s) { s.mutable_quic()->set_max_idle_timeout(60); },
       [](const hs::Config& c) { return uint64_t(c.quic.max_idle_timeout / 1s); }, 60},
      {[](auto& s) { s.set_ignore_client_bandwidth(true); },
       [](const hs::Config& c) { return uint64_t(c.ignore_client_bandwidth); }, 1},
      {[](auto& s) { s.set_disable_udp(true); },
       [](const hs::Config& c) { return uint64_t(c.disable_udp); }, 1},
      {[](auto&) {}, [](const hs::Config& c) { return uint64_t(c.disable_udp); }, 0},
  };
  for (const auto& k : cases) {
    kivo::proxy::hysteria::Hysteria2ServerConfig s;
    k.set(s);
    auto c = ServerConfigOf(s);
    ASSERT_TRUE(c) << c.error().Message();
    // The server's own checks fill what the configuration left at 0.
    c->tls.get_certificate =
        [](const tls13::ClientHelloInfo&) -> Result<std::shared_ptr<const tls13::CertifiedKey>> {
      return Err(errors::New("none"));
    };
    c->conn = nullptr;
    c->authenticator = nullptr;
    (void)hs::CheckConfig(*c);
    EXPECT_EQ(k.get(*c), k.want);
  }
}

struct Rig {
  testutil::IoThread io;
  tls::testing::TestCert cert = tls::testing::MakeCert({"localhost"});

  InboundConfig Config() {
    InboundConfig c;
    auto* t = c.settings.mutable_tls_config()->add_certificates();
    t->set_certificate(cert.cert_pem);
    t->set_key(cert.key_pem);
    c.tag = "hy2-in";
    c.ex = io.Executor();
    return c;
  }
};

TEST(HysteriaInboundTest, StartFailures) {
  struct Case {
    std::function<void(InboundConfig&)> set;
    std::string want;  // empty: it starts
  };
  const Case cases[] = {
      {[](InboundConfig& c) {
         c.settings.mutable_obfs()->mutable_salamander()->set_password("abc");
       },
       "failed to create obfuscator: password too short"},
      {[](InboundConfig& c) {
         c.settings.mutable_obfs()->mutable_salamander()->set_password("abcd");
       },
       ""},
      {[](InboundConfig& c) { c.realm_addr = "nothing-like-a-realm"; }, "invalid realm address: "},
      {[](InboundConfig& c) { c.settings.clear_tls_config(); },
       "invalid config: TLSConfig: must set at least one of Certificates or GetCertificate"},
      {[](InboundConfig& c) { c.settings.mutable_quic()->set_max_idle_timeout(2); },
       "invalid config: QUICConfig.MaxIdleTimeout: must be between 4s and 120s"},
      {[](InboundConfig& c) { c.addresses = {"proxy.example"}; }, "cannot listen on proxy.example"},
  };
  Rig rig;
  for (const auto& k : cases) {
    InboundConfig c = rig.Config();
    c.addresses = {"127.0.0.1"};
    c.ports = {0};
    k.set(c);
    auto in = std::make_shared<Inbound>(std::move(c));
    Error e = in->Start();
    if (k.want.empty()) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(in->Servers(), 1u);
    } else {
      ASSERT_TRUE(e) << k.want;
      EXPECT_EQ(e.Message().substr(0, k.want.size()), k.want);
    }
    (void)in->Close();
  }
}

TEST(HysteriaInboundTest, OneServerPerAddressAndPortInOrder) {
  Rig rig;
  InboundConfig c = rig.Config();
  c.addresses = {"127.0.0.1", "udp4:127.0.0.2"};
  c.ports = {0, 0};
  auto in = std::make_shared<Inbound>(std::move(c));
  ASSERT_FALSE(in->Start());
  auto locals = in->LocalAddresses();
  ASSERT_EQ(locals.size(), 4u);
  EXPECT_EQ(locals[0].address.String(), "127.0.0.1");
  EXPECT_EQ(locals[1].address.String(), "127.0.0.1");
  EXPECT_EQ(locals[2].address.String(), "127.0.0.2");
  EXPECT_EQ(locals[3].address.String(), "127.0.0.2");
  EXPECT_NE(locals[0].port, locals[1].port);
  (void)in->Close();
  EXPECT_EQ(in->Servers(), 0u);
}

// Closing frees the ports: an inbound started on them right after succeeds.
TEST(HysteriaInboundTest, CloseFreesThePorts) {
  Rig rig;
  InboundConfig c = rig.Config();
  c.addresses = {"127.0.0.1"};
  c.ports = {0};
  auto first = std::make_shared<Inbound>(c);
  ASSERT_FALSE(first->Start());
  const uint16_t port = first->LocalAddresses().at(0).port.Value();
  ASSERT_FALSE(first->Close());
  c.ports = {port};
  auto second = std::make_shared<Inbound>(c);
  Error e = second->Start();
  EXPECT_FALSE(e) << e.Message();
  (void)second->Close();
}

class Reports final : public i::UnauthorizedReport {
 public:
  void ReportUnauthorized(const std::string& remote, const std::string& credential) override {
    seen.push_back(remote + " " + credential);
  }
  std::vector<std::string> seen;
};

TEST(HysteriaInboundTest, UsersBySecret) {
  Rig rig;
  auto in = std::make_shared<Inbound>(rig.Config());
  auto a = std::make_shared<i::ConfiguredUser>("a", "same");
  auto b = std::make_shared<i::ConfiguredUser>("b", "same");
  (void)in->AddUser(a);
  (void)in->AddUser(b);
  const auto from = *net::ParseDestination("127.0.0.1:5000");
  auto got = in->Authenticate(from, "same", 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Uid(), "b");
  // The secret compares whole and by case.
  EXPECT_FALSE(in->Authenticate(from, "Same", 0));
  auto reports = std::make_shared<Reports>();
  in->WithOnUnauthorizedRequest(reports);
  EXPECT_FALSE(in->Authenticate(from, "guess", 0));
  EXPECT_EQ(reports->seen, (std::vector<std::string>{"127.0.0.1:5000 guess"}));
  // Removing by secret removes whichever user holds it.
  (void)in->RemoveUser(a);
  EXPECT_FALSE(in->Authenticate(from, "same", 0));
}

TEST(HysteriaInboundTest, CountsPerUser) {
  Rig rig;
  for (bool stats : {false, true}) {
    SCOPED_TRACE(stats);
    InboundConfig c = rig.Config();
    c.stats_user = stats;
    auto in = std::make_shared<Inbound>(std::move(c));
    auto u = std::make_shared<i::ConfiguredUser>("u", "pw");
    (void)in->AddUser(u);
    const auto from = *net::ParseDestination("127.0.0.1:5000");
    in->Connect(from, *u, 0);
    EXPECT_TRUE(in->LogTraffic(*u, 100, 0));
    in->CountSent(from, 1000);
    in->CountSent(*net::ParseDestination("127.0.0.1:5001"), 7);
    EXPECT_EQ(u->Counter()->load(), stats ? 1100u : 0u);
    in->Disconnect(from, *u, Error());
    in->CountSent(from, 1000);
    EXPECT_EQ(u->Counter()->load(), stats ? 1100u : 0u);
    // A removed user's next message ends its connection, when counting.
    (void)in->RemoveUser(u);
    EXPECT_EQ(in->LogTraffic(*u, 10, 0), !stats);
  }
}

// Echoes every flow.
class Echo final : public i::Handler {
 public:
  boost::asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr rw) override {
    for (;;) {
      auto mb = co_await rw->ReadMultiBuffer();
      if (!mb) {
        co_await rw->CloseWrite();
        co_return Error();
      }
      if (Error e = co_await rw->WriteMultiBuffer(std::move(*mb))) co_return e;
    }
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr) override {
    co_return Error();
  }
};

// Our client through the inbound with Salamander on both ends: the echo comes back, and with
// counting on, the user's counter holds at least what the socket sent back to the client.
TEST(HysteriaInboundTest, ClientThroughSalamanderIsCounted) {
  clock::ManualTime time;
  Rig rig;
  InboundConfig c = rig.Config();
  c.settings.mutable_obfs()->mutable_salamander()->set_password("obfs-pass");
  c.addresses = {"127.0.0.1"};
  c.ports = {0};
  c.stats_user = true;
  c.handler = std::make_shared<Echo>();
  auto in = std::make_shared<Inbound>(std::move(c));
  auto user = std::make_shared<i::ConfiguredUser>("dave", "pw-dave");
  (void)in->AddUser(user);
  ASSERT_FALSE(in->Start());
  const std::string server = "127.0.0.1:" + std::to_string(in->LocalAddresses().at(0).port.Value());
  auto tls = std::make_shared<tls13::ClientConfig>();
  tls->quic = true;
  tls->alpn = {"h3"};
  tls->server_name = "localhost";
  tls->insecure_skip_verify = true;
  auto run = [server, tls]() -> boost::asio::awaitable<Result<size_t>> {
    auto ex = co_await boost::asio::this_coro::executor;
    hysteria2::Config cfg;
    cfg.server_addr = server;
    cfg.auth = "pw-dave";
    hysteria2::QuicConnector connector(ex, tls, "obfs-pass");
    auto made = co_await hysteria2::Client::New(ex, cfg, connector);
    if (!made) co_return Err(made.error());
    auto conn = co_await made->first->TCP("127.0.0.1:9");
    if (!conn) co_return Err(conn.error());
    std::vector<std::byte> out(100000, std::byte{7});
    if (auto w = co_await (*conn)->Write(out); !w) co_return Err(w.error());
    co_await (*conn)->CloseWrite();
    size_t got = 0;
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) break;
      got += *n;
    }
    made->first->Close();
    co_return got;
  };
  auto f = boost::asio::co_spawn(rig.io.Executor(), run, boost::asio::use_future);
  auto got = testutil::Await(rig.io, f, 1ms, 6000);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 100000u);
  EXPECT_GE(user->Counter()->load(), 100000u);
  (void)in->Close();
  testutil::Advance(rig.io, 2s);
}

}  // namespace
}  // namespace quarl::hysteria
