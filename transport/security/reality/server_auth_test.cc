#include "transport/security/reality/server_auth.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include "transport/security/reality/testing/reality_server.h"

#include "common/clock/clock.h"
#include "transport/security/reality/uclient.h"
#include "transport/security/tls13/handshake.h"

namespace quarl::reality {
namespace {

using testing::X25519Pair;

class RealityServerAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = ServerSettings{};
    client_ = RealityConfig{};
    auto [priv, pub] = X25519Pair();
    settings_.private_key = priv;
    settings_.server_names = {"www.example.test"};
    settings_.short_ids = {{0xab, 0xcd, 0, 0, 0, 0, 0, 0}};
    client_.set_server_name("www.example.test");
    client_.set_public_key(pub);
    client_.set_short_id(std::string("\xab\xcd", 2));
    client_.set_fingerprint("chrome");
  }

  // The REALITY client's first hello, and the state that checks the server's certificate.
  std::string Hello(std::shared_ptr<UConn>& uconn, std::unique_ptr<tls13::ClientHandshake>& hs) {
    uconn = std::make_shared<UConn>();
    uconn->ServerName = client_.server_name();
    auto cfg = UClientConfig(client_, uconn);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    if (!cfg) return {};
    hs = std::make_unique<tls13::ClientHandshake>(*cfg);
    EXPECT_FALSE(hs->Start());
    return hs->Events().front().data;
  }

  ServerSettings settings_;
  RealityConfig client_;
};

// An authenticated client is served by the own server with the HMAC certificate, which the
// REALITY client takes as the proof.
TEST_F(RealityServerAuthTest, ClientIsAuthenticatedAndServed) {
  std::shared_ptr<UConn> uconn;
  std::unique_ptr<tls13::ClientHandshake> client;
  std::string hello = Hello(uconn, client);
  auto auth = AuthenticateHello(settings_, hello, clock::UnixMillis());
  ASSERT_TRUE(auth) << auth.error().Message();
  EXPECT_EQ(auth->auth_key, uconn->AuthKey);
  EXPECT_EQ(auth->server_name, "www.example.test");
  EXPECT_EQ(auth->client_version, kRealityClientVersion);

  tls13::ServerHandshake server(AuthServerConfig(settings_, *auth));
  client->Events().pop_front();
  ASSERT_FALSE(server.Provide(tls13::Level::kInitial, hello));
  for (int round = 0; round < 8 && !(client->Done() && server.Done()); ++round) {
    while (!server.Events().empty()) {
      auto e = std::move(server.Events().front());
      server.Events().pop_front();
      if (e.kind == tls13::Event::kSend) ASSERT_FALSE(client->Provide(e.level, e.data));
    }
    while (!client->Events().empty()) {
      auto e = std::move(client->Events().front());
      client->Events().pop_front();
      if (e.kind == tls13::Event::kSend) ASSERT_FALSE(server.Provide(e.level, e.data));
    }
  }
  EXPECT_TRUE(client->Done());
  EXPECT_TRUE(server.Done());
  EXPECT_TRUE(uconn->Verified);
  EXPECT_EQ(server.SignatureScheme(), 0x0807);
}

TEST_F(RealityServerAuthTest, Refusals) {
  struct Row {
    const char* name;
    std::function<void(ServerSettings&, RealityConfig&)> change;
    int64_t clock_skew_ms;
    const char* reason;
  } rows[] = {
      {"wrong short id",
       [](ServerSettings&, RealityConfig& c) { c.set_short_id(std::string("\xab\xce", 2)); }, 0,
       "short id not in short_ids"},
      {"time off by more than max_time_diff",
       [](ServerSettings& s, RealityConfig&) { s.max_time_diff = std::chrono::seconds(60); },
       120 * 1000, "client time off by more than max_time_diff"},
      {"version below min_client_ver",
       [](ServerSettings& s, RealityConfig&) { s.min_client_ver = "26.9.10"; }, 0,
       "client version below min_client_ver"},
      {"version above max_client_ver",
       [](ServerSettings& s, RealityConfig&) { s.max_client_ver = "1.8.0"; }, 0,
       "client version above max_client_ver"},
      {"unlisted server name",
       [](ServerSettings&, RealityConfig& c) { c.set_server_name("other.test"); }, 0,
       "server name not in server_names: other.test"},
      {"another server's key",
       [](ServerSettings& s, RealityConfig&) { s.private_key = X25519Pair().first; }, 0,
       "session id does not open"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    row.change(settings_, client_);
    std::shared_ptr<UConn> uconn;
    std::unique_ptr<tls13::ClientHandshake> hs;
    std::string hello = Hello(uconn, hs);
    auto auth = AuthenticateHello(settings_, hello, clock::UnixMillis() + row.clock_skew_ms);
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error().Message(), row.reason);
  }
  // Within the bounds all pass.
  SetUp();
  settings_.max_time_diff = std::chrono::seconds(60);
  settings_.min_client_ver = "26.9.9";
  settings_.max_client_ver = "26.9.9";
  std::shared_ptr<UConn> uconn;
  std::unique_ptr<tls13::ClientHandshake> hs;
  std::string hello = Hello(uconn, hs);
  EXPECT_TRUE(AuthenticateHello(settings_, hello, clock::UnixMillis() + 30 * 1000));
}

// Every cut of a hello is refused without reading past it.
TEST_F(RealityServerAuthTest, TruncatedHello) {
  std::shared_ptr<UConn> uconn;
  std::unique_ptr<tls13::ClientHandshake> hs;
  std::string hello = Hello(uconn, hs);
  for (size_t n = 0; n < hello.size(); ++n) {
    EXPECT_FALSE(AuthenticateHello(settings_, hello.substr(0, n), clock::UnixMillis())) << n;
  }
}

}  // namespace
}  // namespace quarl::reality
