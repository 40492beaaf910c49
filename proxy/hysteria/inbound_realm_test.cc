// The Hysteria 2 inbound in realm mode: one socket registered with the rendezvous server (an
// in-process stand-in) after STUN on loopback, its status, and the one deregistration at close.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/testutil/testutil.h"
#include "hysteria/extras/realm/fake_transport.h"
#include "hysteria/extras/realm/stun.h"
#include "proxy/hysteria/inbound.h"
#include "transport/quic/endpoint/driver.h"
#include "transport/security/tls/test_certs.h"

namespace quarl::hysteria {
namespace {

namespace asio = boost::asio;
namespace ep = quic::endpoint;
using realm::testing::FakeTransport;

// Reports every asker at 203.0.113.10 with the asker's own port.
asio::awaitable<void> AnswerStunOnLoopback(std::shared_ptr<ep::PacketConn> sock) {
  std::vector<uint8_t> buf(1500);
  for (;;) {
    ep::PeerAddress from;
    auto n = co_await sock->ReadFrom(buf, from);
    if (!n) co_return;
    auto m = realm::DecodeStunMessage(std::span<const uint8_t>(buf.data(), *n));
    if (!m || m->type != realm::kStunBindingRequest) continue;
    auto reply = realm::BuildBindingSuccess(
        m->transaction_id, realm::UdpAddr(asio::ip::make_address("203.0.113.10"), from.port()),
        true);
    co_await sock->WriteTo(reply, from);
  }
}

struct RealmRig {
  testutil::IoThread io;
  tls::testing::TestCert cert = tls::testing::MakeCert({"localhost"});
  std::shared_ptr<ep::PacketConn> stun;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  const std::string base = "http://127.0.0.1:9/v1/home";

  RealmRig() {
    stun = *ep::ListenUdp(io.Executor(), ep::PeerAddress(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io.Executor(), AnswerStunOnLoopback(stun), asio::detached);
    transport->On("POST " + base, {200, R"({"session_id":"s-1","ttl":30})"});
    transport->On("GET " + base + "/events", {200, "", true});
    transport->On("DELETE " + base, {204, ""});
  }
  ~RealmRig() { stun->Close(); }

  InboundConfig Config() {
    InboundConfig c;
    auto* t = c.settings.mutable_tls_config()->add_certificates();
    t->set_certificate(cert.cert_pem);
    t->set_key(cert.key_pem);
    c.tag = "realmServer";
    c.ex = io.Executor();
    c.realm.realm_addr = "realm+http://tok@127.0.0.1:9/home?stun=127.0.0.1:" +
                         std::to_string(stun->LocalAddress().port());
    c.realm.ip_mode = "v4";
    c.realm_transport = transport;
    return c;
  }
};

TEST(HysteriaRealmInboundTest, RegistersReportsAndDeregistersOnce) {
  RealmRig rig;
  auto in = std::make_shared<Inbound>(rig.Config());
  EXPECT_FALSE(in->GetRealmStatus().active);
  ASSERT_FALSE(in->Start());
  ASSERT_TRUE(testutil::Eventually([&] { return in->GetRealmStatus().active; }));
  i::RealmStatus st = in->GetRealmStatus();
  EXPECT_EQ(st.realm_id, "home");
  ASSERT_EQ(st.public_addresses.size(), 1u);
  EXPECT_EQ(st.public_addresses[0].rfind("203.0.113.10:", 0), 0u) << st.public_addresses[0];
  EXPECT_EQ(st.peers, 0);
  ASSERT_TRUE(testutil::Eventually([&] { return in->Servers() == 1; }));
  auto reqs = rig.transport->Requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"addresses":[")" + st.public_addresses[0] + R"("]})");
  EXPECT_FALSE(in->Close());
  EXPECT_EQ(rig.transport->Count("DELETE " + rig.base), 1u);
  EXPECT_EQ(in->Servers(), 0u);
}

TEST(HysteriaRealmInboundTest, BadRealmSettings) {
  struct Case {
    std::string realm_addr;
    std::string ip_mode;
    std::string start_error;  // empty: Start succeeds (a bad IP mode fails each attempt instead)
  };
  const Case cases[] = {
      {"realm://h/r", "", "invalid realm address: realm token is required"},
      {"realm+http://tok@h/", "", "invalid realm address: realm id is required"},
      {"nothing-like-a-realm", "", "invalid realm address: missing protocol scheme"},
      {"realm://tok@h/r", "ipv4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.realm_addr);
    RealmRig rig;
    InboundConfig cfg = rig.Config();
    cfg.realm.realm_addr = c.realm_addr;
    cfg.realm.ip_mode = c.ip_mode;
    auto in = std::make_shared<Inbound>(std::move(cfg));
    Error e = in->Start();
    if (c.start_error.empty()) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_FALSE(in->GetRealmStatus().active);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message(), c.start_error);
    }
    EXPECT_FALSE(in->Close());
    EXPECT_TRUE(rig.transport->Requests().empty());
  }
}

}  // namespace
}  // namespace quarl::hysteria
