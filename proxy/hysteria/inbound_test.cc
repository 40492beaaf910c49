// The Hysteria 2 inbound: its listen addresses, the server settings its configuration gives, its
// users and counts, and the sockets it opens.

#include "proxy/hysteria/inbound.h"

#include <gtest/gtest.h>

#include "common/testutil/testutil.h"
#include "i/user.h"
#include "transport/security/tls/test_certs.h"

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

}  // namespace
}  // namespace quarl::hysteria
