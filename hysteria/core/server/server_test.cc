// The server's configuration checks and its authentication of one connection, without QUIC.

#include "hysteria/core/server/server.h"

#include <gtest/gtest.h>

#include "hysteria/core/bbr/bbr.h"
#include "hysteria/core/brutal/brutal.h"
#include "hysteria/core/hyprotocol/protocol.h"
#include "i/user.h"
#include "transport/quic/endpoint/driver.h"

namespace quarl::hysteria2::server {
namespace {

using namespace std::chrono_literals;

class NullConn final : public quic::endpoint::PacketConn {
 public:
  boost::asio::awaitable<Result<size_t>> ReadFrom(quic::wire::MutableBytes,
                                                  quic::endpoint::PeerAddress&) override {
    co_return Err(errors::New("closed"));
  }
  boost::asio::awaitable<Error> WriteTo(quic::wire::Bytes,
                                        const quic::endpoint::PeerAddress&) override {
    co_return Error();
  }
  void Close() override {}
  quic::endpoint::PeerAddress LocalAddress() const override { return {}; }
};

class Users final : public Authenticator {
 public:
  std::shared_ptr<const i::User> Authenticate(const net::Destination&, std::string_view auth,
                                              uint64_t rx) override {
    ++calls;
    last_rx = rx;
    if (auth == "right") return user;
    return nullptr;
  }
  std::shared_ptr<const i::User> user = std::make_shared<i::ConfiguredUser>("alice", "right");
  int calls = 0;
  uint64_t last_rx = 0;
};

struct Events final : public EventLogger {
  void Connect(const net::Destination&, const i::User& u, uint64_t tx) override {
    connects.push_back({u.Uid(), tx});
  }
  void Disconnect(const net::Destination&, const i::User&, const Error&) override {}
  void TCPRequest(const net::Destination&, const i::User&, std::string_view) override {}
  void TCPError(const net::Destination&, const i::User&, std::string_view, const Error&) override {}
  void UDPRequest(const net::Destination&, const i::User&, uint32_t, std::string_view) override {}
  void UDPError(const net::Destination&, const i::User&, uint32_t, const Error&) override {}
  std::vector<std::pair<std::string, uint64_t>> connects;
};

class RecordingHost : public cc::ControllerHost {
 public:
  std::vector<std::unique_ptr<congestion::Controller>> installed;
  void ReplaceCongestionController(std::unique_ptr<congestion::Controller> c) override {
    installed.push_back(std::move(c));
  }
  bool RemoteIsUdp() const override { return true; }
  congestion::ByteCount InitialPacketSize() const override { return 0; }
};

Config Valid() {
  Config c;
  c.tls.get_certificate =
      [](const tls13::ClientHelloInfo&) -> Result<std::shared_ptr<const tls13::CertifiedKey>> {
    return Err(errors::New("none"));
  };
  c.conn = std::make_shared<NullConn>();
  c.authenticator = std::make_shared<Users>();
  return c;
}

TEST(ServerConfigTest, DefaultsFilled) {
  Config c = Valid();
  ASSERT_FALSE(CheckConfig(c));
  EXPECT_EQ(c.quic.initial_stream_receive_window, 8388608u);
  EXPECT_EQ(c.quic.max_stream_receive_window, 8388608u);
  EXPECT_EQ(c.quic.initial_connection_receive_window, 20971520u);
  EXPECT_EQ(c.quic.max_connection_receive_window, 20971520u);
  EXPECT_EQ(c.quic.max_idle_timeout, 30s);
  EXPECT_EQ(c.quic.max_incoming_streams, 1024);
  EXPECT_EQ(c.congestion.type, "bbr");
  EXPECT_EQ(c.congestion.bbr_profile, "standard");
  EXPECT_EQ(c.udp_idle_timeout, 60s);
  EXPECT_EQ(c.rate_ceiling, kDefaultRateCeiling);
  EXPECT_EQ(c.max_udp_sessions, kDefaultMaxUDPSessions);
}

TEST(ServerConfigTest, Faults) {
  struct Case {
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {[](Config& c) { c.tls.get_certificate = nullptr; },
       "invalid config: TLSConfig: must set at least one of Certificates or GetCertificate"},
      {[](Config& c) { c.quic.initial_stream_receive_window = 16383; },
       "invalid config: QUICConfig.InitialStreamReceiveWindow: must be at least 16384"},
      {[](Config& c) { c.quic.initial_stream_receive_window = 16384; }, ""},
      {[](Config& c) { c.quic.max_stream_receive_window = 100; },
       "invalid config: QUICConfig.MaxStreamReceiveWindow: must be at least 16384"},
      {[](Config& c) { c.quic.initial_connection_receive_window = 1; },
       "invalid config: QUICConfig.InitialConnectionReceiveWindow: must be at least 16384"},
      {[](Config& c) { c.quic.max_connection_receive_window = 1; },
       "invalid config: QUICConfig.MaxConnectionReceiveWindow: must be at least 16384"},
      {[](Config& c) { c.quic.max_idle_timeout = 3999ms; },
       "invalid config: QUICConfig.MaxIdleTimeout: must be between 4s and 120s"},
      {[](Config& c) { c.quic.max_idle_timeout = 4s; }, ""},
      {[](Config& c) { c.quic.max_idle_timeout = 120s; }, ""},
      {[](Config& c) { c.quic.max_idle_timeout = 121s; },
       "invalid config: QUICConfig.MaxIdleTimeout: must be between 4s and 120s"},
      {[](Config& c) { c.quic.max_incoming_streams = 7; },
       "invalid config: QUICConfig.MaxIncomingStreams: must be at least 8"},
      {[](Config& c) { c.congestion.type = "cubic"; }, "invalid config: CongestionConfig.Type: "},
      {[](Config& c) { c.congestion.type = "RENO"; }, ""},
      {[](Config& c) { c.congestion.bbr_profile = "fast"; },
       "invalid config: CongestionConfig.BBRProfile: "},
      // The profile is read only for BBR.
      {[](Config& c) {
         c.congestion.type = "reno";
         c.congestion.bbr_profile = "fast";
       },
       ""},
      {[](Config& c) { c.conn = nullptr; }, "invalid config: Conn: must be set"},
      {[](Config& c) { c.bandwidth.max_tx = 65535; },
       "invalid config: BandwidthConfig.MaxTx: must be at least 65536"},
      {[](Config& c) { c.bandwidth.max_tx = 65536; }, ""},
      {[](Config& c) { c.bandwidth.max_rx = 1; },
       "invalid config: BandwidthConfig.MaxRx: must be at least 65536"},
      {[](Config& c) { c.udp_idle_timeout = 1s; },
       "invalid config: UDPIdleTimeout: must be between 2s and 600s"},
      {[](Config& c) { c.udp_idle_timeout = 601s; },
       "invalid config: UDPIdleTimeout: must be between 2s and 600s"},
      {[](Config& c) { c.authenticator = nullptr; }, "invalid config: Authenticator: must be set"},
  };
  for (const auto& k : cases) {
    Config c = Valid();
    k.change(c);
    Error e = CheckConfig(c);
    if (k.want.empty()) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      ASSERT_TRUE(e) << k.want;
      EXPECT_EQ(e.Message().substr(0, k.want.size()), k.want);
    }
  }
}

http3::Headers Request(std::string method, std::string host, std::string path,
                       std::string auth = "", std::string rx = "") {
  http3::Headers h{
      {":method", method}, {":scheme", "https"}, {":authority", host}, {":path", path}};
  if (!auth.empty()) h.push_back({"hysteria-auth", auth});
  if (!rx.empty()) h.push_back({"hysteria-cc-rx", rx});
  return h;
}

struct Fixture {
  explicit Fixture(std::function<void(Config&)> change = {}) {
    c = Valid();
    c.authenticator = users;
    c.event_logger = events;
    if (change) change(c);
    EXPECT_FALSE(CheckConfig(c));
    auth = std::make_unique<ConnAuth>(c, net::UDPDestination(net::ParseAddress("127.0.0.1"), 5555));
  }
  std::shared_ptr<Users> users = std::make_shared<Users>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  Config c;
  std::unique_ptr<ConnAuth> auth;
  RecordingHost host;
};

TEST(ServerAuthTest, OnlyTheAuthRequestReachesTheAuthenticator) {
  Fixture f;
  for (const auto& h :
       {Request("GET", "hysteria", "/auth", "right"),
        Request("POST", "example.com", "/auth", "right"), Request("POST", "hysteria", "/", "right"),
        Request("POST", "hysteria", "/auth/", "right")}) {
    AuthReply r = f.auth->Handle(h, f.host);
    EXPECT_TRUE(r.masquerade);
    EXPECT_FALSE(r.close);
  }
  EXPECT_EQ(f.users->calls, 0);
  EXPECT_FALSE(f.auth->Authenticated());
}

TEST(ServerAuthTest, RefusedThenAcceptedOnTheSameConnection) {
  Fixture f;
  AuthReply r = f.auth->Handle(Request("POST", "hysteria", "/auth", "wrong"), f.host);
  EXPECT_TRUE(r.masquerade);
  EXPECT_FALSE(f.auth->Authenticated());
  r = f.auth->Handle(Request("POST", "hysteria", "/auth", "right"), f.host);
  EXPECT_FALSE(r.masquerade);
  EXPECT_EQ(r.status, 233);
  EXPECT_TRUE(r.authenticated);
  ASSERT_TRUE(f.auth->Authenticated());
  EXPECT_EQ(f.auth->User()->Uid(), "alice");
  auto udp = hyprotocol::HeaderValue(r.headers, "hysteria-udp");
  ASSERT_TRUE(udp);
  EXPECT_EQ(*udp, "true");
  auto pad = hyprotocol::HeaderValue(r.headers, "hysteria-padding");
  ASSERT_TRUE(pad);
  EXPECT_GE(pad->size(), 256u);
  // Again after success: 233 with new padding, no second Connect, no authenticator call.
  const int calls = f.users->calls;
  AuthReply again = f.auth->Handle(Request("POST", "hysteria", "/auth", "wrong"), f.host);
  EXPECT_EQ(again.status, 233);
  EXPECT_FALSE(again.authenticated);
  EXPECT_EQ(f.users->calls, calls);
  ASSERT_EQ(f.events->connects.size(), 1u);
  EXPECT_EQ(f.events->connects[0].first, "alice");
}

TEST(ServerAuthTest, EighthRefusalClosesTheConnection) {
  Fixture f;
  for (int i = 1; i <= kMaxAuthRefusals; ++i) {
    AuthReply r = f.auth->Handle(Request("POST", "hysteria", "/auth", "guess"), f.host);
    EXPECT_TRUE(r.masquerade) << i;
    EXPECT_EQ(r.close, i == kMaxAuthRefusals) << i;
  }
  // Requests that are not authentication do not count.
  Fixture g;
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(g.auth->Handle(Request("GET", "hysteria", "/"), g.host).close);
  }
  EXPECT_FALSE(g.auth->Handle(Request("POST", "hysteria", "/auth", "right"), g.host).close);
}

TEST(ServerAuthTest, ControllerChoice) {
  enum class Want { kNone, kBbr, kBrutal };
  struct Case {
    std::string rx;
    std::function<void(Config&)> change;
    Want want;
    uint64_t tx;
    std::string answer_rx;
  };
  const Case cases[] = {
      {"0", nullptr, Want::kBbr, 0, "0"},
      {"", nullptr, Want::kBbr, 0, "0"},
      {"auto", nullptr, Want::kBbr, 0, "0"},
      {"100000000", [](Config& c) { c.bandwidth.max_tx = 10000000; }, Want::kBrutal, 10000000, "0"},
      {"5000000", [](Config& c) { c.bandwidth.max_tx = 10000000; }, Want::kBrutal, 5000000, "0"},
      // Without a send limit the client's rate is held to the ceiling, even one beyond 64 bits.
      {"18446744073709551615", nullptr, Want::kBrutal, kDefaultRateCeiling, "0"},
      {"99999999999999999999999", nullptr, Want::kBrutal, kDefaultRateCeiling, "0"},
      {"200000000", [](Config& c) { c.rate_ceiling = 150000000; }, Want::kBrutal, 150000000, "0"},
      {"100000000", [](Config& c) { c.ignore_client_bandwidth = true; }, Want::kBbr, 0, "auto"},
      {"0", [](Config& c) { c.congestion.type = "reno"; }, Want::kNone, 0, "0"},
      {"7000000", [](Config& c) { c.congestion.type = "reno"; }, Want::kBrutal, 7000000, "0"},
      {"0", [](Config& c) { c.bandwidth.max_rx = 3000000; }, Want::kBbr, 0, "3000000"},
  };
  for (const auto& k : cases) {
    Fixture f(k.change);
    AuthReply r = f.auth->Handle(Request("POST", "hysteria", "/auth", "right", k.rx), f.host);
    ASSERT_EQ(r.status, 233) << k.rx;
    EXPECT_EQ(f.users->last_rx, hyprotocol::ParseRate(k.rx)) << k.rx;
    EXPECT_EQ(f.auth->Tx(), k.tx) << k.rx;
    ASSERT_EQ(f.events->connects.size(), 1u);
    EXPECT_EQ(f.events->connects[0].second, k.tx) << k.rx;
    auto rx = hyprotocol::HeaderValue(r.headers, "hysteria-cc-rx");
    ASSERT_TRUE(rx);
    EXPECT_EQ(*rx, k.answer_rx) << k.rx;
    switch (k.want) {
      case Want::kNone:
        EXPECT_TRUE(f.host.installed.empty()) << k.rx;
        break;
      case Want::kBbr:
        ASSERT_EQ(f.host.installed.size(), 1u) << k.rx;
        EXPECT_TRUE(dynamic_cast<bbr::BbrSender*>(f.host.installed[0].get())) << k.rx;
        break;
      case Want::kBrutal:
        ASSERT_EQ(f.host.installed.size(), 1u) << k.rx;
        EXPECT_TRUE(dynamic_cast<brutal::BrutalSender*>(f.host.installed[0].get())) << k.rx;
        break;
    }
  }
}

TEST(ServerAuthTest, UDPAnsweredOnlyWhenRelayed) {
  struct Case {
    bool disable_udp;
    bool datagrams;
    const char* want;
  };
  for (const Case& k :
       {Case{false, true, "true"}, Case{true, true, "false"}, Case{false, false, "false"}}) {
    Fixture f([&](Config& c) { c.disable_udp = k.disable_udp; });
    AuthReply r =
        f.auth->Handle(Request("POST", "hysteria", "/auth", "right"), f.host, k.datagrams);
    auto udp = hyprotocol::HeaderValue(r.headers, "hysteria-udp");
    ASSERT_TRUE(udp);
    EXPECT_EQ(*udp, k.want) << k.disable_udp << k.datagrams;
  }
}

}  // namespace
}  // namespace quarl::hysteria2::server
