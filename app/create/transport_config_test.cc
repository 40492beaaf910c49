#include "app/create/transport_config.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/serial/serial.h"
#include "i/dns.h"

namespace quarl::create {
namespace {

using namespace std::chrono_literals;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
namespace pb = kivo::transport;
namespace protocols = kivo::transport::protocols;

class FakeECH final : public i::ECHResolver {
 public:
  boost::asio::awaitable<Result<std::vector<uint8_t>>> LookupECH(Context, std::string) override {
    co_return std::vector<uint8_t>{};
  }
};

protocols::websocket::WebsocketConfig Websocket(const std::string& host) {
  protocols::websocket::WebsocketConfig w;
  w.set_host(host);
  w.set_path("/ws");
  return w;
}

std::string Describe(const std::shared_ptr<Message>& m) {
  return m ? m->GetTypeName() + " {" + m->ShortDebugString() + "}" : "none";
}

// Every field of the setting, so that a field the conversion forgets or mixes up shows.
void ExpectAllZero(const transport::SocketSetting& s) {
  transport::SocketSetting zero;
  EXPECT_EQ(s.mark, zero.mark);
  EXPECT_EQ(s.tfo, zero.tfo);
  EXPECT_EQ(s.tproxy, zero.tproxy);
  EXPECT_EQ(s.receive_original_dest_address, zero.receive_original_dest_address);
  EXPECT_EQ(s.bind_address, zero.bind_address);
  EXPECT_EQ(s.bind_port, zero.bind_port);
  EXPECT_EQ(s.accept_proxy_protocol, zero.accept_proxy_protocol);
  EXPECT_EQ(s.tcp_keep_alive_interval, zero.tcp_keep_alive_interval);
  EXPECT_EQ(s.tfo_queue_length, zero.tfo_queue_length);
  EXPECT_EQ(s.tcp_keep_alive_idle, zero.tcp_keep_alive_idle);
  EXPECT_EQ(s.bind_to_device4, zero.bind_to_device4);
  EXPECT_EQ(s.bind_to_device6, zero.bind_to_device6);
  EXPECT_EQ(s.bind_to_device_name, zero.bind_to_device_name);
  EXPECT_EQ(s.rx_buf_size, zero.rx_buf_size);
  EXPECT_EQ(s.tx_buf_size, zero.tx_buf_size);
  EXPECT_EQ(s.force_buf_size, zero.force_buf_size);
  EXPECT_EQ(s.local_addr4, zero.local_addr4);
  EXPECT_EQ(s.local_addr6, zero.local_addr6);
  EXPECT_EQ(s.dial_timeout, clock::Duration::zero());
  EXPECT_EQ(s.tcp_brutal_send_rate, zero.tcp_brutal_send_rate);
}

TEST(TransportConfigTest, NoConfigurationIsRawTcp) {
  auto dns = std::make_shared<FakeECH>();
  auto got = TransportConfigToMemoryConfig(nullptr, dns);
  ASSERT_TRUE(got) << got.error().Message();
  const transport::Config& c = **got;
  ASSERT_NE(c.protocol, nullptr);
  EXPECT_EQ(c.protocol->GetTypeName(), "kivo.transport.protocols.tcp.TcpConfig");
  EXPECT_EQ(c.protocol->ByteSizeLong(), 0u);
  EXPECT_EQ(c.security, nullptr);
  ASSERT_NE(c.socket, nullptr);
  ExpectAllZero(*c.socket);
  EXPECT_EQ(c.dns_server, dns);
  EXPECT_EQ(c.domain_strategy, domain::DomainStrategy{});
}

TEST(TransportConfigTest, ChosenProtocolWinsOverThePackedOne) {
  struct Case {
    const char* name;
    std::function<void(pb::TransportConfig&)> set;
    const char* type;  // empty: none
  };
  const Case cases[] = {
      {"tcp", [](auto& c) { c.mutable_tcp(); }, "kivo.transport.protocols.tcp.TcpConfig"},
      {"kcp", [](auto& c) { c.mutable_kcp()->set_mtu(1350); },
       "kivo.transport.protocols.kcp.KcpConfig"},
      {"websocket", [](auto& c) { *c.mutable_websocket() = Websocket("chosen.example"); },
       "kivo.transport.protocols.websocket.WebsocketConfig"},
      {"http", [](auto& c) { c.mutable_http()->add_host("h.example"); },
       "kivo.transport.protocols.http.HttpConfig"},
      {"grpc", [](auto& c) { c.mutable_grpc()->set_service_name("svc"); },
       "kivo.transport.protocols.grpc.GrpcConfig"},
      {"httpupgrade",
       [](auto& c) { *c.mutable_httpupgrade()->mutable_config() = Websocket("up.example"); },
       "kivo.transport.protocols.httpupgrade.HttpUpgradeConfig"},
      {"splithttp", [](auto& c) { c.mutable_splithttp()->set_host("s.example"); },
       "kivo.transport.protocols.splithttp.SplitHttpConfig"},
      {"packed only", [](auto&) {}, "kivo.transport.protocols.websocket.WebsocketConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::TransportConfig config;
    c.set(config);
    *config.mutable_transport_protocol() = serial::PackAny(Websocket("packed.example"));
    auto got = TransportProtocolConfig(config);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_NE(*got, nullptr);
    EXPECT_EQ((*got)->GetTypeName(), c.type);
    if (config.protocol_case() == pb::TransportConfig::PROTOCOL_NOT_SET) {
      EXPECT_TRUE(MessageDifferencer::Equals(**got, Websocket("packed.example"))) << Describe(*got);
    } else {
      const auto* field = config.GetDescriptor()->FindFieldByName(c.name);
      ASSERT_NE(field, nullptr);
      EXPECT_TRUE(
          MessageDifferencer::Equals(**got, config.GetReflection()->GetMessage(config, field)))
          << Describe(*got);
    }
  }
}

TEST(TransportConfigTest, ChosenSecurityWinsOverThePackedOne) {
  struct Case {
    const char* name;
    std::function<void(pb::TransportConfig&)> set;
    const char* type;
    const char* server_name;  // of a TlsConfig result
  };
  pb::security::tls::TlsConfig packed;
  packed.set_server_name("packed.example");
  const Case cases[] = {
      {"tls", [](auto& c) { c.mutable_tls()->set_server_name("chosen.example"); },
       "kivo.transport.security.tls.TlsConfig", "chosen.example"},
      {"reality", [](auto& c) { c.mutable_reality()->set_dest("r.example:443"); },
       "kivo.transport.security.reality.RealityConfig", ""},
      {"packed only", [](auto&) {}, "kivo.transport.security.tls.TlsConfig", "packed.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::TransportConfig config;
    c.set(config);
    *config.mutable_security_protocol() = serial::PackAny(packed);
    auto got = TransportSecurityConfig(config);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_NE(*got, nullptr);
    EXPECT_EQ((*got)->GetTypeName(), c.type);
    if (auto* tls = dynamic_cast<pb::security::tls::TlsConfig*>(got->get())) {
      EXPECT_EQ(tls->server_name(), c.server_name);
    }
  }
}

TEST(TransportConfigTest, NeitherChosenNorPackedIsNone) {
  pb::TransportConfig config;
  config.mutable_socket()->set_mark(1);
  auto protocol = TransportProtocolConfig(config);
  auto security = TransportSecurityConfig(config);
  ASSERT_TRUE(protocol && security);
  EXPECT_EQ(*protocol, nullptr);
  EXPECT_EQ(*security, nullptr);
  auto got = TransportConfigToMemoryConfig(&config, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->protocol, nullptr);
  EXPECT_EQ((*got)->security, nullptr);
  EXPECT_EQ((*got)->dns_server, nullptr);
}

// A packed transport the core cannot read is refused, not replaced by raw TCP.
TEST(TransportConfigTest, UndecodablePackedMessageIsAnError) {
  google::protobuf::Any unknown;
  unknown.set_type_url("type.googleapis.com/kivo.transport.protocols.Nothing");
  google::protobuf::Any bad_bytes = serial::PackAny(Websocket("x"));
  bad_bytes.set_value(std::string("\xff\xff\xff", 3));
  struct Case {
    const char* name;
    bool protocol;  // else security
    google::protobuf::Any any;
    const char* text;
  };
  const Case cases[] = {
      {"unknown protocol", true, unknown, "failed to decode transport protocol: "},
      {"protocol bytes", true, bad_bytes, "failed to decode transport protocol: "},
      {"unknown security", false, unknown, "failed to decode transport security: "},
      {"security bytes", false, bad_bytes, "failed to decode transport security: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::TransportConfig config;
    *(c.protocol ? config.mutable_transport_protocol() : config.mutable_security_protocol()) =
        c.any;
    auto part = c.protocol ? TransportProtocolConfig(config) : TransportSecurityConfig(config);
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().Message().rfind(c.text, 0), 0u) << part.error().Message();
    auto whole = TransportConfigToMemoryConfig(&config, nullptr);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().Message(), part.error().Message());
  }
}

TEST(TransportConfigTest, SocketFieldsAreCarriedOver) {
  pb::TransportConfig config;
  pb::SocketConfig& s = *config.mutable_socket();
  s.set_mark(0xfeedbeef);
  s.set_tfo(pb::SocketConfig::Disable);
  s.set_tproxy(pb::SocketConfig::Redirect);
  s.set_receive_original_dest_address(true);
  s.set_bind_address(std::string("\x0a\x00\x00\x07", 4));
  s.set_bind_port(40000);
  s.set_accept_proxy_protocol(true);
  s.set_tcp_keep_alive_interval(-1);
  s.set_tfo_queue_length(256);
  s.set_tcp_keep_alive_idle(45);
  s.set_bind_to_device(3);
  s.set_rx_buf_size(int64_t{1} << 33);
  s.set_tx_buf_size(-5);
  s.set_force_buf_size(true);
  s.set_local_addr4("192.0.2.1");
  s.set_local_addr6("2001:db8::1");
  s.set_dial_timeout(10);
  s.set_tcp_brutal_send_rate(uint64_t{1} << 40);

  auto got = TransportConfigToMemoryConfig(&config, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  const transport::SocketSetting& t = *(*got)->socket;
  EXPECT_EQ(t.mark, 0xfeedbeefu);
  EXPECT_EQ(t.tfo, transport::SocketConfig_TCPFastOpenState::Disable);
  EXPECT_EQ(t.tproxy, transport::SocketConfig_TProxyMode::Redirect);
  EXPECT_TRUE(t.receive_original_dest_address);
  EXPECT_EQ(t.bind_address, (std::vector<uint8_t>{10, 0, 0, 7}));
  EXPECT_EQ(t.bind_port, 40000u);
  EXPECT_TRUE(t.accept_proxy_protocol);
  EXPECT_EQ(t.tcp_keep_alive_interval, -1);
  EXPECT_EQ(t.tfo_queue_length, 256u);
  EXPECT_EQ(t.tcp_keep_alive_idle, 45);
  EXPECT_EQ(t.bind_to_device4, 3u);
  EXPECT_EQ(t.bind_to_device6, 3u);
  EXPECT_EQ(t.bind_to_device_name, "");
  EXPECT_EQ(t.rx_buf_size, int64_t{1} << 33);
  EXPECT_EQ(t.tx_buf_size, -5);
  EXPECT_TRUE(t.force_buf_size);
  EXPECT_EQ(t.local_addr4, "192.0.2.1");
  EXPECT_EQ(t.local_addr6, "2001:db8::1");
  EXPECT_EQ(t.dial_timeout, 10s);
  EXPECT_EQ(t.tcp_brutal_send_rate, uint64_t{1} << 40);
  EXPECT_EQ((*got)->domain_strategy, domain::DomainStrategy{});
}

TEST(TransportConfigTest, MissingOrEmptySocketPartIsAllZero) {
  pb::TransportConfig without;
  *without.mutable_websocket() = Websocket("a.example");
  pb::TransportConfig empty = without;
  empty.mutable_socket();
  for (const pb::TransportConfig* config : {&without, &empty}) {
    SCOPED_TRACE(config->has_socket() ? "empty socket part" : "no socket part");
    auto got = TransportConfigToMemoryConfig(config, nullptr);
    ASSERT_TRUE(got);
    ASSERT_NE((*got)->socket, nullptr);
    ExpectAllZero(*(*got)->socket);
  }
}

// The dialer factory fills in what it gets (the socket setting, a WebSocket host): each
// conversion must hand out records of its own, and leave the configuration as it was.
TEST(TransportConfigTest, EachConversionOwnsItsRecords) {
  pb::TransportConfig config;
  *config.mutable_websocket() = Websocket("a.example");
  config.mutable_socket()->set_mark(7);
  const pb::TransportConfig* const configs[] = {&config, nullptr};
  for (const pb::TransportConfig* c : configs) {
    SCOPED_TRACE(c ? "configured" : "no configuration");
    auto first = TransportConfigToMemoryConfig(c, nullptr);
    auto second = TransportConfigToMemoryConfig(c, nullptr);
    ASSERT_TRUE(first && second);
    EXPECT_NE((*first)->socket, (*second)->socket);
    EXPECT_NE((*first)->protocol, (*second)->protocol);
    (*first)->socket->mark = 99;
    (*first)->socket->bind_to_device_name = "eth9";
    if (auto* ws = dynamic_cast<protocols::websocket::WebsocketConfig*>((*first)->protocol.get())) {
      ws->set_host("changed.example");
    }
    EXPECT_EQ((*second)->socket->mark, c ? 7u : 0u);
    EXPECT_EQ((*second)->socket->bind_to_device_name, "");
  }
  EXPECT_EQ(config.websocket().host(), "a.example");
  EXPECT_EQ(config.socket().mark(), 7u);
}

}  // namespace
}  // namespace quarl::create
