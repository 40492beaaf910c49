// A protocol this build does not have, added by a test: its client, its translation and one
// registration line, nothing outside this file. Its configuration message is a string wrapper
// holding the greeting the client sends.

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "app/create/outbound/builtin.h"
#include "app/create/outbound/outbound.h"
#include "app/outbound/proxy_handler.h"
#include "common/pipe/link.h"
#include "common/serial/serial.h"
#include "common/testutil/testutil.h"
#include "kivo/outbound/outbound.pb.h"

namespace quarl::create::outbound {
namespace {

using Greeting = google::protobuf::StringValue;

// What the client did, in order.
struct Trace {
  std::vector<std::string> lines;
};

// Dials its server through the handler's transport on the picked port and notes the greeting.
class GreetingClient final : public i::Handler {
 public:
  GreetingClient(std::string greeting, net::Address server, std::shared_ptr<i::PortSelector> ports,
                 std::shared_ptr<i::Dialer> dialer, Trace* trace)
      : greeting_(std::move(greeting)),
        server_(std::move(server)),
        ports_(std::move(ports)),
        dialer_(std::move(dialer)),
        trace_(trace) {}

  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr) override {
    auto server = net::TCPDestination(server_, ports_->SelectPort());
    auto conn = co_await dialer_->Dial(ctx, server);
    if (!conn) co_return conn.error();
    (*conn)->Close();
    trace_->lines.push_back(greeting_ + " " + dst.String() + " via " + server.String());
    co_return Error();
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr) override {
    co_return errors::New("no packets");
  }

 private:
  const std::string greeting_;
  const net::Address server_;
  const std::shared_ptr<i::PortSelector> ports_;
  const std::shared_ptr<i::Dialer> dialer_;
  Trace* trace_;
};

// The protocol's translation from its configuration message to its client.
Result<i::OutboundProduct> BuildGreeting(const Greeting& m, const i::OutboundBuild& b,
                                         Trace* trace) {
  QUARL_ASSIGN_OR_RETURN(auto ports, b.ports());
  if (m.value().empty()) return Err(errors::New("greeting: nothing to say"));
  return i::OutboundProduct{
      std::make_shared<GreetingClient>(m.value(), b.address, std::move(ports), b.dialer, trace),
      nullptr};
}

// Records each dial and gives a connection that goes nowhere.
class RecordingDialer final : public i::Dialer, public i::PacketListener {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context,
                                                                  net::Destination dst) override {
    dials.push_back(dst.String());
    auto [a, b] = pipe::NewLinks(1024, false);
    co_return std::make_shared<pipe::LinkConn>(a, dst, dst, false);
  }
  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(Context, std::string,
                                                                             std::string) override {
    co_return Err(errors::New("no packets here"));
  }
  std::vector<std::string> dials;
};

class OneDialerFactory final : public transport::DialerFactory {
 public:
  Result<std::shared_ptr<i::Dialer>> GetDialer(std::shared_ptr<transport::Config>) override {
    return std::shared_ptr<i::Dialer>(dialer);
  }
  Result<std::shared_ptr<i::PacketListener>> GetPacketListener(
      std::shared_ptr<transport::Config>) override {
    return std::shared_ptr<i::PacketListener>(dialer);
  }
  std::shared_ptr<i::IPResolver> DomainResolver() const override { return nullptr; }
  std::shared_ptr<RecordingDialer> dialer = std::make_shared<RecordingDialer>();
};

kivo::outbound::OutboundHandlerConfig GreetingNode(std::string greeting) {
  Greeting m;
  m.set_value(std::move(greeting));
  kivo::outbound::OutboundHandlerConfig c;
  c.set_tag("greeter");
  c.set_address("192.0.2.7");
  c.set_port(8443);
  *c.mutable_protocol() = serial::PackAny(m);
  return c;
}

class PluginTest : public ::testing::Test {
 protected:
  HandlerBuildSettings Settings(const i::OutboundRegistry* outbounds) {
    HandlerBuildSettings s;
    s.dialer_factory = factory_;
    s.executor = io_.Executor();
    s.outbounds = outbounds;
    return s;
  }
  testutil::IoThread io_;
  std::shared_ptr<OneDialerFactory> factory_ = std::make_shared<OneDialerFactory>();
  Trace trace_;
};

TEST_F(PluginTest, ATestProtocolIsOneRegistrationLineAway) {
  i::OutboundRegistry outbounds;
  RegisterBuiltinOutbounds(outbounds);
  auto config = GreetingNode("hello");

  // Without its line the protocol is unknown, with the builder's usual text.
  auto missing = NewOutHandler(&config, Settings(&outbounds));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "unknown proxy client config: google.protobuf.StringValue");

  outbounds.Add<Greeting>([this](const Greeting& m, const i::OutboundBuild& b) {
    return BuildGreeting(m, b, &trace_);
  });

  auto h = NewOutHandler(&config, Settings(&outbounds));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ((*h)->Tag(), "greeter");
  // A client is wrapped in the proxy handler like every built-in one.
  ASSERT_NE(std::dynamic_pointer_cast<::quarl::outbound::ProxyHandler>(*h), nullptr);

  auto target = net::TCPDestination(net::Address::Domain("target.example"), 80);
  auto err = io_.Run((*h)->HandleFlow(context::Background(), target, nullptr));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(trace_.lines, std::vector<std::string>{"hello target.example:80 via 192.0.2.7:8443"});
  EXPECT_EQ(factory_->dialer->dials, std::vector<std::string>{"192.0.2.7:8443"});
}

TEST_F(PluginTest, TheProtocolsOwnErrorsAndTheHandlersComeBackUnchanged) {
  i::OutboundRegistry outbounds;
  outbounds.Add<Greeting>([this](const Greeting& m, const i::OutboundBuild& b) {
    return BuildGreeting(m, b, &trace_);
  });
  struct Case {
    std::string name;
    kivo::outbound::OutboundHandlerConfig config;
    std::string want;
  };
  auto bad_range = GreetingNode("hello");
  auto* r = bad_range.add_ports();
  r->set_from(9000);
  r->set_to(10);
  const std::vector<Case> cases = {
      {"the protocol's own refusal", GreetingNode(""), "greeting: nothing to say"},
      {"the handler's bad port range", bad_range,
       "invalid port range 9000-10: it ends below its start"},
  };
  for (const auto& c : cases) {
    auto h = NewOutHandler(&c.config, Settings(&outbounds));
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().Message(), c.want) << c.name;
  }
}

TEST(BuiltinOutbounds, EveryProtocolOfTheBuildIsListedOnce) {
  i::OutboundRegistry outbounds;
  RegisterBuiltinOutbounds(outbounds);
  EXPECT_EQ(outbounds.Size(), BuiltinOutbounds().Size());
  for (const char* name :
       {"kivo.proxy.freedom.FreedomConfig", "kivo.proxy.socks.SocksClientConfig",
        "kivo.proxy.http.HttpClientConfig", "kivo.proxy.shadowsocks.ShadowsocksClientConfig",
        "kivo.proxy.vless.VlessClientConfig", "kivo.proxy.vmess.VmessClientConfig",
        "kivo.proxy.trojan.TrojanClientConfig", "kivo.proxy.anytls.AnytlsClientConfig",
        "kivo.proxy.shadowsocks2022.Shadowsocks2022ClientConfig",
        "kivo.proxy.hysteria.Hysteria2ClientConfig", "kivo.proxy.wireguard.DeviceConfig"}) {
    EXPECT_TRUE(BuiltinOutbounds().Has(name)) << name;
  }
}

}  // namespace
}  // namespace quarl::create::outbound
