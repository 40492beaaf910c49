#include "app/create/outbound/outbound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app/outbound/support6.h"
#include "common/clock/clock.h"
#include "common/pipe/link.h"
#include "common/serial/serial.h"
#include "common/testutil/testutil.h"
#include "kivo/proxy/anytls/anytls.pb.h"
#include "kivo/proxy/freedom/freedom.pb.h"
#include "kivo/proxy/http/http.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/shadowsocks2022/shadowsocks2022.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "proxy/anytls/outbound_config.h"
#include "proxy/freedom/outbound_config.h"
#include "proxy/http/client.h"
#include "proxy/http/outbound_config.h"
#include "proxy/hysteria/outbound_config.h"
#include "proxy/shadowsocks/client.h"
#include "proxy/shadowsocks/outbound_config.h"
#include "proxy/shadowsocks2022/client.h"
#include "proxy/shadowsocks2022/outbound_config.h"
#include "proxy/socks/client.h"
#include "proxy/socks/outbound_config.h"
#include "proxy/trojan/outbound_config.h"
#include "proxy/vless/outbound_config.h"
#include "proxy/vmess/outbound_config.h"
#include "proxy/wireguard/outbound_config.h"
#include "proxy/wireguard/wireguard.h"

namespace quarl::create::outbound {
namespace {

namespace pb = kivo::outbound;
namespace ob = ::quarl::outbound;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- doubles ----

// Everything the doubles saw, in order.
class Journal {
 public:
  void Add(std::string line) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The network below the first hop: records each dial and gives a connection that goes nowhere.
class NetDialer final : public i::Dialer, public i::PacketListener {
 public:
  explicit NetDialer(Journal* j) : j_(j) {}
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context,
                                                                  net::Destination dst) override {
    j_->Add("net dials " + dst.String());
    auto [a, b] = pipe::NewLinks(1024, false);
    co_return std::make_shared<pipe::LinkConn>(a, dst, dst, false);
  }
  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(Context, std::string,
                                                                             std::string) override {
    co_return Err(errors::New("no packets here"));
  }

 private:
  Journal* j_;
};

class FakeDialerFactory final : public transport::DialerFactory {
 public:
  explicit FakeDialerFactory(Journal* j) : dialer_(std::make_shared<NetDialer>(j)) {}
  Result<std::shared_ptr<i::Dialer>> GetDialer(std::shared_ptr<transport::Config> c) override {
    configs.push_back(c);
    if (dial_err) return Err(dial_err);
    return std::shared_ptr<i::Dialer>(dialer_);
  }
  Result<std::shared_ptr<i::PacketListener>> GetPacketListener(
      std::shared_ptr<transport::Config> c) override {
    listen_configs.push_back(c);
    if (listen_err) return Err(listen_err);
    return std::shared_ptr<i::PacketListener>(dialer_);
  }
  std::shared_ptr<i::IPResolver> DomainResolver() const override { return domain_resolver; }
  std::vector<std::shared_ptr<transport::Config>> configs, listen_configs;
  std::shared_ptr<i::IPResolver> domain_resolver;
  Error dial_err, listen_err;
  std::shared_ptr<NetDialer> dialer_;
};

// A protocol client double: logs each flow it gets, then dials its own server through its dialer,
// as a real client would, and ends the flow.
class FakeClient final : public i::Handler, public common::Runnable {
 public:
  FakeClient(std::string kind, Journal* j, std::shared_ptr<i::Dialer> dialer,
             std::function<net::Destination()> server)
      : kind(std::move(kind)), j_(j), dialer_(std::move(dialer)), server_(std::move(server)) {}
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr) override {
    j_->Add(name + " gets " + dst.String());
    if (dialer_ && server_) {
      auto conn = co_await dialer_->Dial(ctx, server_());
      if (!conn) co_return conn.error();
      (*conn)->Close();
    }
    co_return Error();
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr) override {
    co_return Error();
  }
  Error Start() override {
    j_->Add(name + " starts");
    return {};
  }
  Error Close() override {
    j_->Add(name + " closes");
    return {};
  }
  std::string kind;
  std::string name;

 private:
  Journal* j_;
  std::shared_ptr<i::Dialer> dialer_;
  std::function<net::Destination()> server_;
};

class FakeOutbound final : public i::Outbound {
 public:
  FakeOutbound(std::string kind, std::string tag) : kind(std::move(kind)), tag_(std::move(tag)) {}
  const std::string& Tag() const override { return tag_; }
  boost::asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
    co_return Error();
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr) override {
    co_return Error();
  }
  std::string kind;

 private:
  std::string tag_;
};

class FakeMux final : public ob::MuxClientManager {
 public:
  FakeMux(Journal* j, std::string name) : j_(j), name_(std::move(name)) {}
  boost::asio::awaitable<Error> HandleReaderWriter(Context, net::Destination,
                                                   i::StreamPtr) override {
    co_return Error();
  }
  void Cleanup() override { j_->Add(name_ + " mux cleanup"); }

 private:
  Journal* j_;
  std::string name_;
};

class FakeUot final : public i::UotFraming {
 public:
  i::StreamPtr WrapFlow(i::StreamPtr rw, net::Destination) override { return rw; }
  i::StreamPtr WrapPacketConn(i::PacketStreamPtr, net::Destination) override { return nullptr; }
};

class FakeAccount final : public protocol::Account {
 public:
  explicit FakeAccount(vmess::AccountSettings s) : settings(std::move(s)) {}
  bool Equals(const protocol::Account& o) const override { return &o == this; }
  vmess::AccountSettings settings;
};

// Makers that record what they were given. Each client is named "<kind>#<n>" in build order.
struct Recording {
  Journal journal;
  ProtocolClients clients;
  i::OutboundRegistry outbounds;
  // The last settings each maker got.
  std::optional<http::OutboundSettings> http;
  std::optional<anytls::OutboundSettings> anytls;
  std::optional<shadowsocks::OutboundSettings> shadowsocks;
  std::optional<vless::OutboundSettings> vless;
  std::optional<shadowsocks2022::OutboundSettings> ss2022;
  std::optional<trojan::OutboundSettings> trojan;
  std::optional<vmess::AccountSettings> vmess_account;
  std::optional<vmess::OutboundSettings> vmess;
  std::optional<socks::OutboundSettings> socks;
  std::optional<hysteria::OutboundSettings> hysteria2;
  std::optional<freedom::OutboundSettings> freedom;
  std::optional<wireguard::OutboundSettings> wireguard;
  std::optional<MuxStrategy> mux;
  int built = 0;

  Recording() {
    auto client = [this](std::string kind, std::shared_ptr<i::Dialer> d,
                         std::function<net::Destination()> server) {
      auto c = std::make_shared<FakeClient>(kind, &journal, std::move(d), std::move(server));
      c->name = kind + "#" + std::to_string(built++);
      return Result<std::shared_ptr<i::Handler>>(c);
    };
    auto picked = [](net::Address a, std::shared_ptr<i::PortSelector> p) {
      return [a, p] { return net::TCPDestination(a, p->SelectPort()); };
    };
    http::RegisterOutbound(outbounds, [=, this](http::OutboundSettings s) {
      http = s;
      return client("http", s.dialer, picked(s.address, s.port_picker));
    });
    anytls::RegisterOutbound(outbounds, [=, this](anytls::OutboundSettings s) {
      anytls = s;
      return client("anytls", s.dialer, picked(s.address, s.port_picker));
    });
    shadowsocks::RegisterOutbound(outbounds, [=, this](shadowsocks::OutboundSettings s) {
      shadowsocks = s;
      return client("shadowsocks", s.dialer, picked(s.address, s.port_picker));
    });
    vless::RegisterOutbound(outbounds, [=, this](vless::OutboundSettings s) {
      vless = s;
      return client("vless", s.dialer, picked(s.address, s.server_picker));
    });
    shadowsocks2022::RegisterOutbound(outbounds, [=, this](shadowsocks2022::OutboundSettings s) {
      ss2022 = s;
      return client("shadowsocks 2022", s.dialer, picked(s.address, s.port_picker));
    });
    trojan::RegisterOutbound(outbounds, [=, this](trojan::OutboundSettings s) {
      trojan = s;
      return client("trojan", s.dialer, picked(s.address, s.port_picker));
    });
    vmess::RegisterOutbound(
        outbounds,
        [this](vmess::AccountSettings s) {
          vmess_account = s;
          return Result<std::shared_ptr<const protocol::Account>>(std::make_shared<FakeAccount>(s));
        },
        [=, this](vmess::OutboundSettings s) {
          vmess = s;
          auto picker = s.server_picker;
          return client("vmess", s.dialer,
                        [picker] { return picker->PickServer()->Destination(); });
        });
    socks::RegisterOutbound(outbounds, [=, this](socks::OutboundSettings s) {
      socks = s;
      auto dst = s.server_dest;
      return client("socks", s.dialer, [dst] { return dst; });
    });
    hysteria::RegisterOutbound(outbounds, [this](hysteria::OutboundSettings s) {
      hysteria2 = s;
      return Result<i::OutboundPtr>(std::make_shared<FakeOutbound>("hysteria2", s.tag));
    });
    freedom::RegisterOutbound(outbounds, [this](freedom::OutboundSettings s) {
      freedom = s;
      return Result<i::OutboundPtr>(std::make_shared<FakeOutbound>("freedom", s.tag));
    });
    wireguard::RegisterOutbound(outbounds, [this](wireguard::OutboundSettings s) {
      wireguard = s;
      return Result<i::OutboundPtr>(std::make_shared<FakeOutbound>("wireguard", s.name));
    });
    clients.mux = [this](std::shared_ptr<i::Handler> c, MuxStrategy m) {
      mux = m;
      auto name = std::dynamic_pointer_cast<FakeClient>(c)->name;
      return Result<std::shared_ptr<ob::MuxClientManager>>(
          std::make_shared<FakeMux>(&journal, name));
    };
    clients.uot = std::make_shared<FakeUot>();
  }
};

// ---- configuration helpers ----

pb::OutboundHandlerConfig Node(const google::protobuf::Message& protocol, std::string tag = "n",
                               std::string address = "192.0.2.1", uint32_t port = 443) {
  pb::OutboundHandlerConfig c;
  c.set_tag(std::move(tag));
  c.set_address(std::move(address));
  c.set_port(port);
  *c.mutable_protocol() = serial::PackAny(protocol);
  return c;
}

void AddRange(pb::OutboundHandlerConfig& c, uint32_t from, uint32_t to) {
  auto* r = c.add_ports();
  r->set_from(from);
  r->set_to(to);
}

kivo::proxy::vless::VlessClientConfig Vless(std::string id) {
  kivo::proxy::vless::VlessClientConfig v;
  v.set_id(std::move(id));
  v.set_flow("xtls-rprx-vision");
  v.set_encryption("none");
  return v;
}

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// What the client double of a built handler is, under its wrappers.
std::string KindOf(const i::OutboundPtr& h) {
  if (auto p = std::dynamic_pointer_cast<ob::ProxyHandler>(h)) {
    return "proxy:" + std::dynamic_pointer_cast<FakeClient>(p->Client())->kind;
  }
  if (auto f = std::dynamic_pointer_cast<FakeOutbound>(h)) return "bare:" + f->kind;
  return "other";
}

class BuildTest : public ::testing::Test {
 protected:
  // Null: the clients this build has.
  HandlerBuildSettings Settings(const Recording* rec) {
    HandlerBuildSettings s;
    s.dialer_factory = factory_;
    s.policy = &policy_;
    s.executor = io_.Executor();
    if (rec != nullptr) {
      s.clients = &rec->clients;
      s.outbounds = &rec->outbounds;
    }
    return s;
  }

  struct Policy final : i::TimeoutSetting {
    clock::Duration DnsIdleTimeout() const override { return {}; }
    clock::Duration DownLinkOnlyTimeout() const override { return {}; }
    clock::Duration HandshakeTimeout() const override { return {}; }
    clock::Duration SshIdleTimeout() const override { return {}; }
    clock::Duration TcpIdleTimeout() const override { return {}; }
    clock::Duration UdpIdleTimeout() const override { return {}; }
    clock::Duration UpLinkOnlyTimeout() const override { return {}; }
  } policy_;
  testutil::IoThread io_;
  Recording rec_;
  std::shared_ptr<FakeDialerFactory> factory_ = std::make_shared<FakeDialerFactory>(&rec_.journal);
};

// ---- every settings message ----

struct ProtocolCase {
  std::string name;
  std::function<pb::OutboundHandlerConfig()> config;
  std::string want_kind;         // with the recording makers
  std::string want_unsupported;  // with the built-in makers; empty: this build has the client
  std::function<void(const Recording&, const pb::OutboundHandlerConfig&)> check;
};

std::vector<ProtocolCase> ProtocolCases() {
  const auto a = net::Address::IPv4({192, 0, 2, 1});
  return {
      {"http",
       [] {
         kivo::proxy::http::HttpClientConfig m;
         m.mutable_account()->set_username("u");
         m.mutable_account()->set_password("p");
         m.set_h1_skip_wait_for_reply(true);
         return Node(m);
       },
       "proxy:http", "",
       [a](const Recording& r, const pb::OutboundHandlerConfig&) {
         EXPECT_EQ(r.http->address, a);
         EXPECT_EQ(r.http->username, "u");
         EXPECT_EQ(r.http->password, "p");
         EXPECT_TRUE(r.http->h1_skip_wait_for_reply);
         EXPECT_EQ(r.http->port_picker->SelectPort(), 443);
         EXPECT_TRUE(r.http->dialer);
       }},
      {"anytls",
       [] {
         kivo::proxy::anytls::AnytlsClientConfig m;
         m.set_password("pw");
         m.set_idle_session_check_interval(30);
         m.set_idle_session_timeout(60);
         m.set_min_idle_session(2);
         return Node(m, "n", "proxy.example");
       },
       "proxy:anytls", "",
       [](const Recording& r, const pb::OutboundHandlerConfig&) {
         EXPECT_EQ(r.anytls->address, net::Address::Domain("proxy.example"));
         EXPECT_EQ(r.anytls->password, "pw");
         EXPECT_EQ(r.anytls->idle_session_check_interval, std::chrono::seconds(30));
         EXPECT_EQ(r.anytls->idle_session_timeout, std::chrono::seconds(60));
         EXPECT_EQ(r.anytls->min_idle_session, 2u);
         EXPECT_FALSE(r.anytls->disable_reuse);
       }},
      {"shadowsocks",
       [] {
         kivo::proxy::shadowsocks::ShadowsocksClientConfig m;
         m.set_password("secret");
         m.set_cipher_type(kivo::proxy::shadowsocks::CHACHA20_POLY1305);
         return Node(m);
       },
       "proxy:shadowsocks", "",
       [](const Recording& r, const pb::OutboundHandlerConfig&) {
         EXPECT_EQ(r.shadowsocks->password, "secret");
         EXPECT_EQ(r.shadowsocks->cipher_type, kivo::proxy::shadowsocks::CHACHA20_POLY1305);
       }},
      {"vless", [] { return Node(Vless(kUuid)); }, "proxy:vless", "",
       [](const Recording& r, const pb::OutboundHandlerConfig&) {
         auto want = protocol::NewID(*uuid::ParseString(kUuid));
         EXPECT_EQ(r.vless->id.UUID(), want.UUID());
         EXPECT_EQ(r.vless->flow, "xtls-rprx-vision");
         EXPECT_EQ(r.vless->encryption, "none");
         EXPECT_NE(r.vless->timeout_setting, nullptr);
       }},
      {"shadowsocks 2022",
       [] {
         kivo::proxy::shadowsocks2022::Shadowsocks2022ClientConfig m;
         m.set_key("k");
         m.set_method("2022-blake3-aes-128-gcm");
         return Node(m);
       },
       "proxy:shadowsocks 2022", "",
       [](const Recording& r, const pb::OutboundHandlerConfig&) {
         EXPECT_EQ(r.ss2022->key, "k");
         EXPECT_EQ(r.ss2022->method, "2022-blake3-aes-128-gcm");
       }},
      {"trojan",
       [] {
         kivo::proxy::trojan::TrojanClientConfig m;
         m.set_password("tp");
         m.set_vision(true);
         return Node(m);
       },
       "proxy:trojan", "",
       [](const Recording& r, const pb::OutboundHandlerConfig&) {
         EXPECT_EQ(r.trojan->password, "tp");
         EXPECT_TRUE(r.trojan->vision);
       }},
      {"vmess with a name for id",
       [] {
         kivo::proxy::vmess::VmessClientConfig m;
         m.set_id("not a uuid");
         m.set_alter_id(4);
         m.set_security(kivo::proxy::vmess::SecurityType_AES128_GCM);
         return Node(m);
       },
       "proxy:vmess", "",
       [](const Recording& r, const pb::OutboundHandlerConfig&) {
         EXPECT_EQ(r.vmess_account->id, uuid::StringToUUID("not a uuid"));
         EXPECT_EQ(r.vmess_account->alter_id, 4u);
         EXPECT_EQ(r.vmess_account->security, kivo::proxy::vmess::SecurityType_AES128_GCM);
         auto s = r.vmess->server_picker->PickServer();
         EXPECT_EQ(s->Destination().String(), "192.0.2.1:443");
       }},
      {"socks on the first range's start",
       [] {
         kivo::proxy::socks::SocksClientConfig m;
         m.set_name("user");
         m.set_password("pass");
         m.set_delay_auth_write(true);
         auto c = Node(m);
         AddRange(c, 2000, 3000);
         return c;
       },
       "proxy:socks", "",
       [a](const Recording& r, const pb::OutboundHandlerConfig&) {
         EXPECT_EQ(r.socks->server_dest, net::TCPDestination(a, 2000));
         EXPECT_EQ(r.socks->user, "user");
         EXPECT_EQ(r.socks->secret, "pass");
         EXPECT_TRUE(r.socks->delay_auth_write);
         EXPECT_EQ(r.socks->dns, nullptr);
       }},
      {"hysteria2", [] { return Node(kivo::proxy::hysteria::Hysteria2ClientConfig()); },
       "bare:hysteria2", "",
       [](const Recording& r, const pb::OutboundHandlerConfig&) {
         EXPECT_EQ(r.hysteria2->tag, "n");
         EXPECT_TRUE(r.hysteria2->packet_listener);
         EXPECT_TRUE(r.hysteria2->resolver);  // the host's when none is given
       }},
      {"freedom", [] { return Node(kivo::proxy::freedom::FreedomConfig(), "direct"); },
       "bare:freedom", "",
       [](const Recording& r, const pb::OutboundHandlerConfig&) {
         EXPECT_EQ(r.freedom->tag, "direct");
         EXPECT_TRUE(r.freedom->dialer);
         EXPECT_TRUE(r.freedom->packet_listener);
         EXPECT_TRUE(r.freedom->dns);
       }},
      {"wireguard",
       [] {
         kivo::proxy::wireguard::DeviceConfig m;
         m.set_secret_key("key");
         auto c = Node(m, "wg");
         c.set_domain_strategy(pb::IPv6Only);
         return c;
       },
       "bare:wireguard", "",
       [](const Recording& r, const pb::OutboundHandlerConfig&) {
         EXPECT_EQ(r.wireguard->name, "wg");
         EXPECT_EQ(r.wireguard->conf->secret_key(), "key");
         EXPECT_EQ(r.wireguard->strategy, domain::DomainStrategy::IPv6Only);
         EXPECT_TRUE(r.wireguard->dns_for_endpoint);
         EXPECT_TRUE(r.wireguard->dns_for_request_address);
       }},
  };
}

TEST_F(BuildTest, EverySettingsMessageMakesItsClient) {
  for (const auto& c : ProtocolCases()) {
    Recording rec;
    auto s = Settings(&rec);
    auto config = c.config();
    auto h = NewOutHandler(&config, s);
    ASSERT_TRUE(h) << c.name << ": " << h.error().Message();
    EXPECT_EQ(KindOf(*h), c.want_kind) << c.name;
    EXPECT_EQ((*h)->Tag(), config.tag()) << c.name;
    SCOPED_TRACE(c.name);
    c.check(rec, config);
  }
}

TEST_F(BuildTest, ClientsNotBuiltYetAreRefusedByName) {
  for (const auto& c : ProtocolCases()) {
    if (c.want_unsupported.empty()) continue;  // built
    auto config = c.config();
    auto h = NewOutHandler(&config, Settings(nullptr));
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().Message(), c.want_unsupported) << c.name;
  }
}

TEST_F(BuildTest, WireGuardNodeBuildsTheWireGuardHandler) {
  kivo::proxy::wireguard::DeviceConfig m;
  m.set_secret_key("key");
  m.add_endpoint("10.0.0.2/32");
  auto config = Node(m, "wg");
  auto h = NewOutHandler(&config, Settings(nullptr));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_NE(std::dynamic_pointer_cast<wireguard::Handler>(*h), nullptr);
  EXPECT_EQ((*h)->Tag(), "wg");

  m.set_endpoint(0, "10.0.0.2/24");
  config = Node(m, "wg");
  h = NewOutHandler(&config, Settings(nullptr));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "interface address subnet should be /32 for IPv4 and /128 for IPv6");
}

TEST_F(BuildTest, BuiltClientsComeFromTheirProtocolPackages) {
  struct Case {
    std::string name;
    std::function<bool(const std::shared_ptr<i::Handler>&)> is;
  };
  std::vector<Case> cases = {
      {"http", [](const auto& c) { return std::dynamic_pointer_cast<http::Client>(c) != nullptr; }},
      {"shadowsocks",
       [](const auto& c) { return std::dynamic_pointer_cast<shadowsocks::Client>(c) != nullptr; }},
      {"vmess with a name for id",
       [](const auto& c) { return std::dynamic_pointer_cast<vmess::Client>(c) != nullptr; }},
      {"shadowsocks 2022",
       [](const auto& c) {
         auto s = std::dynamic_pointer_cast<shadowsocks2022::Outbound>(c);
         return s != nullptr && s->GetMethod().psk.size() == 16;
       }},
      {"socks on the first range's start",
       [this](const auto& c) {
         auto s = std::dynamic_pointer_cast<socks::Client>(c);
         if (!s) return false;
         EXPECT_EQ(s->Settings().ServerDest.port, net::Port(2000));
         EXPECT_EQ(s->Settings().User, "user");
         EXPECT_EQ(s->Settings().Secret, "pass");
         EXPECT_TRUE(s->Settings().DelayAuthWrite);
         EXPECT_EQ(s->Settings().Policy.get(), &policy_);
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pc = ProtocolCases();
    auto it = std::find_if(pc.begin(), pc.end(), [&](const auto& p) { return p.name == c.name; });
    ASSERT_NE(it, pc.end());
    auto config = it->config();
    auto h = NewOutHandler(&config, Settings(nullptr));
    ASSERT_TRUE(h) << h.error().Message();
    auto p = std::dynamic_pointer_cast<ob::ProxyHandler>(*h);
    ASSERT_TRUE(p);
    EXPECT_TRUE(c.is(p->Client()));
  }
}

TEST_F(BuildTest, TransportSettingsReachTheDialerFactory) {
  auto config = Node(Vless(kUuid));
  config.set_domain_strategy(pb::Speed);
  auto h = NewOutHandler(&config, Settings(&rec_));
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_EQ(factory_->configs.size(), 1u);
  EXPECT_EQ(factory_->configs[0]->domain_strategy, domain::DomainStrategy::Speed);
  EXPECT_TRUE(factory_->configs[0]->socket);
}

// Resolves nothing; tells the resolvers of a test apart.
class NamedResolver final : public i::IPResolver {
 public:
  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context, std::string) override {
    co_return Err(errors::New("default ech resolver is not supported yet"));
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context c, std::string d) override {
    return LookupIP(std::move(c), std::move(d));
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context c, std::string d) override {
    return LookupIP(std::move(c), std::move(d));
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context c, std::string d) override {
    return LookupIP(std::move(c), std::move(d));
  }
};

TEST_F(BuildTest, DirectResolvesUdpTargetsAsItsStreamsDo) {
  // With a "dns" section the core's resolver may not resolve (no server for it), while the
  // dialers resolve through the host: a UDP packet to a name must reach it as a TCP flow does.
  auto core = std::make_shared<NamedResolver>();
  auto streams = std::make_shared<NamedResolver>();
  struct Case {
    std::string name;
    std::shared_ptr<i::IPResolver> factory;
    std::shared_ptr<i::IPResolver> want;
  };
  const std::vector<Case> cases = {
      {"the dialers' resolver", streams, streams},
      {"dialers that do not resolve: the core's", nullptr, core},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    factory_->domain_resolver = c.factory;
    auto config = Node(kivo::proxy::freedom::FreedomConfig(), "direct");
    auto s = Settings(&rec_);
    s.ip_resolver = core;
    auto h = NewOutHandler(&config, s);
    ASSERT_TRUE(h) << h.error().Message();
    ASSERT_TRUE(rec_.freedom);
    EXPECT_EQ(rec_.freedom->dns, c.want);
  }
}

TEST_F(BuildTest, FailuresNameTheirCause) {
  auto dial_err = errors::New("dialer refused");
  struct Case {
    std::string name;
    std::function<pb::OutboundHandlerConfig()> config;
    std::string want;
    Error factory_err;  // set on the dialer factory; must come back unchanged
  };
  std::vector<Case> cases = {
      {"unknown packed type",
       [] {
         auto c = Node(Vless(kUuid));
         c.mutable_protocol()->set_type_url("type.googleapis.com/kivo.nothing.Here");
         return c;
       },
       "failed to create proxy client config: unknown message type \"kivo.nothing.Here\""},
      {"settings message of another kind", [] { return Node(pb::MuxConfig()); },
       "unknown proxy client config: kivo.outbound.MuxConfig"},
      {"vless id not a uuid", [] { return Node(Vless("nope")); }, "invalid UUID: nope"},
      {"vmess without port and ports",
       [] { return Node(kivo::proxy::vmess::VmessClientConfig(), "n", "192.0.2.1", 0); },
       "no port and ports"},
      {"range ending below its start",
       [] {
         auto c = Node(Vless(kUuid));
         AddRange(c, 3000, 2000);
         return c;
       },
       "invalid port range 3000-2000: it ends below its start"},
      {"dialer factory error", [] { return Node(Vless(kUuid)); }, "dialer refused", dial_err},
      {"dialer factory error, direct", [] { return Node(kivo::proxy::freedom::FreedomConfig()); },
       "dialer refused", dial_err},
  };
  for (const auto& c : cases) {
    factory_->dial_err = c.factory_err;
    auto config = c.config();
    auto h = NewOutHandler(&config, Settings(&rec_));
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().Message(), c.want) << c.name;
    if (c.factory_err) {
      EXPECT_TRUE(errors::Is(h.error(), c.factory_err)) << c.name;
    }
  }
  factory_->dial_err = {};

  auto nil = NewOutHandler(nullptr, Settings(&rec_));
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "outbound handler config is nil");
}

TEST_F(BuildTest, MuxAndUdpOverTcpWiring) {
  struct Case {
    std::string name;
    bool mux, uot;
    std::optional<std::pair<uint32_t, uint32_t>> limits;  // max_connection, max_concurrency
    MuxStrategy want;
  };
  std::vector<Case> cases = {
      {"no mux_config", true, false, std::nullopt, {1, 16}},
      {"both limits", true, true, std::pair{4u, 8u}, {8, 4}},
      {"zero concurrency", true, false, std::pair{4u, 0u}, {1, 16}},
      {"zero connections", true, false, std::pair{0u, 8u}, {1, 16}},
      {"uot only", false, true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Recording rec;
    auto config = Node(Vless(kUuid));
    config.set_enable_mux(c.mux);
    config.set_uot(c.uot);
    if (c.limits) {
      config.mutable_mux_config()->set_max_connection(c.limits->first);
      config.mutable_mux_config()->set_max_concurrency(c.limits->second);
    }
    auto h = NewOutHandler(&config, Settings(&rec));
    ASSERT_TRUE(h) << c.name;
    auto p = std::dynamic_pointer_cast<ob::ProxyHandler>(*h);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->Uot(), c.uot) << c.name;
    EXPECT_EQ(p->Mux() != nullptr, c.mux) << c.name;
    if (c.mux) {
      EXPECT_EQ(rec.mux->max_concurrency, c.want.max_concurrency) << c.name;
      EXPECT_EQ(rec.mux->max_connection, c.want.max_connection) << c.name;
    }
  }
}

TEST_F(BuildTest, MuxOrUdpOverTcpWithoutTheirClientIsRefused) {
  struct Case {
    bool mux, uot;
    std::string want;
  };
  // An empty text: the built-in client exists and the handler is built with it.
  for (const auto& c : std::vector<Case>{{true, false, ""}, {false, true, ""}, {true, true, ""}}) {
    ProtocolClients clients = rec_.clients;
    clients.mux = BuiltInClients().mux;
    clients.uot = BuiltInClients().uot;
    auto config = Node(Vless(kUuid));
    config.set_enable_mux(c.mux);
    config.set_uot(c.uot);
    auto s = Settings(&rec_);
    s.clients = &clients;
    auto h = NewOutHandler(&config, s);
    if (c.want.empty()) {
      ASSERT_TRUE(h) << h.error().Message();
      auto p = std::dynamic_pointer_cast<ob::ProxyHandler>(*h);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->Mux() != nullptr, c.mux);
      EXPECT_EQ(p->Uot(), c.uot);
      continue;
    }
    ASSERT_FALSE(h) << c.want;
    EXPECT_EQ(h.error().Message(), c.want);
  }
}

TEST_F(BuildTest, PortSelectorOfTheStrategy) {
  struct Case {
    std::string name;
    std::function<void(pb::OutboundHandlerConfig&)> edit;
    bool want_one;
    std::set<uint16_t> allowed;
  };
  std::vector<Case> cases = {
      {"port only", [](auto&) {}, false, {443}},
      {"ranges win over port", [](auto& c) { AddRange(c, 10, 12); }, false, {10, 11, 12}},
      {"random strategy", [](auto& c) { c.mutable_random(); }, false, {443}},
      {"one port, bounds swapped",
       [](auto& c) {
         AddRange(c, 10, 12);
         c.mutable_one()->set_min_interval(12);
         c.mutable_one()->set_max_interval(10);
       },
       true,
       {10, 11, 12}},
      {"no port at all", [](auto& c) { c.set_port(0); }, false, {0}},
  };
  for (const auto& c : cases) {
    auto config = Node(Vless(kUuid));
    c.edit(config);
    auto sel = GetPortSelector(config);
    ASSERT_TRUE(sel) << c.name;
    auto* one = dynamic_cast<ob::OnePortSelector*>(sel->get());
    EXPECT_EQ(one != nullptr, c.want_one) << c.name;
    if (one) {
      for (int i = 0; i < 50; ++i) {
        auto d = one->SwitchDuration();
        EXPECT_GE(d, std::chrono::seconds(10)) << c.name;
        EXPECT_LE(d, std::chrono::seconds(12)) << c.name;
      }
    }
    for (int i = 0; i < 200; ++i) {
      auto p = (*sel)->SelectPort();
      ASSERT_TRUE(c.allowed.count(p)) << c.name << ": " << p;
    }
  }
  auto none = GetOnePortStrategySeconds(Node(Vless(kUuid)));
  EXPECT_FALSE(none.set);
}

TEST(ServerPicker, VmessServersInConfigurationOrder) {
  struct Case {
    std::string name;
    uint32_t port;
    std::vector<ob::PortRange> ports;
    std::vector<uint16_t> want;  // successive picks
    std::string want_err;
  };
  std::vector<Case> cases = {
      {"ranges, port 0 skipped", 80, {{10000, 10002}, {0, 1}}, {10000, 10001, 10002, 1, 10000}},
      {"single port", 8443, {}, {8443, 8443}},
      {"no port and ports", 0, {}, {}, "no port and ports"},
      {"only port 0", 80, {{0, 0}}, {}, "no servers"},
  };
  auto account = std::make_shared<FakeAccount>(vmess::AccountSettings{});
  for (const auto& c : cases) {
    auto picker = GetServerPicker(account, "vm.example", c.port, c.ports);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(picker) << c.name;
      EXPECT_EQ(picker.error().Message(), c.want_err) << c.name;
      continue;
    }
    ASSERT_TRUE(picker) << c.name;
    std::vector<uint16_t> got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      auto s = (*picker)->PickServer();
      EXPECT_EQ(s->Destination().address, net::Address::Domain("vm.example"));
      EXPECT_EQ(s->Destination().network, net::Network::TCP);
      EXPECT_EQ(s->GetProtocolSetting(), account);
      got.push_back(s->Destination().port.Value());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(BuildTest, Hysteria2Settings) {
  namespace hy = kivo::proxy::hysteria;
  struct Case {
    std::string name;
    std::function<void(hy::Hysteria2ClientConfig&)> edit;
    std::function<void(const hysteria::OutboundSettings&)> check;
  };
  std::vector<Case> cases = {
      {"upload in Mbit/s", [](auto& m) { m.mutable_bandwidth()->set_max_tx_mbps(100); },
       [](const auto& s) {
         EXPECT_EQ(s.max_tx, 13107200u);
         EXPECT_EQ(s.max_rx, 0u);
       }},
      {"upload in MiB/s", [](auto& m) { m.mutable_bandwidth()->set_max_tx(2); },
       [](const auto& s) { EXPECT_EQ(s.max_tx, 2097152u); }},
      {"Mbit/s win over MiB/s",
       [](auto& m) {
         m.mutable_bandwidth()->set_max_rx_mbps(8);
         m.mutable_bandwidth()->set_max_rx(100);
       },
       [](const auto& s) { EXPECT_EQ(s.max_rx, 8u * 131072u); }},
      {"defaults", [](auto&) {},
       [](const auto& s) {
         EXPECT_EQ(s.quic.max_idle_timeout, std::chrono::seconds(30));
         EXPECT_EQ(s.quic.keep_alive_period, std::chrono::seconds(10));
         EXPECT_FALSE(s.quic.disable_chrome_parrot);
         EXPECT_EQ(s.tls.server_name, "hy.example");
         EXPECT_EQ(s.salamander_password, "");
         EXPECT_TRUE(s.reject_quic);
       }},
      {"windows in MiB or bytes",
       [](auto& m) {
         m.mutable_quic()->set_initial_stream_receive_window(2);
         m.mutable_quic()->set_initial_stream_receive_window_bytes(5);
         m.mutable_quic()->set_max_stream_receive_window_bytes(7);
         m.mutable_quic()->set_max_idle_timeout(5);
         m.mutable_quic()->set_disable_chrome_parrot(true);
       },
       [](const auto& s) {
         EXPECT_EQ(s.quic.initial_stream_receive_window, 2u * 1048576u);
         EXPECT_EQ(s.quic.max_stream_receive_window, 7u);
         EXPECT_EQ(s.quic.max_idle_timeout, std::chrono::seconds(5));
         EXPECT_TRUE(s.quic.disable_chrome_parrot);
       }},
      {"tls and obfuscation",
       [](auto& m) {
         m.mutable_tls_config()->set_server_name("sni.example");
         m.mutable_tls_config()->set_allow_insecure(true);
         m.mutable_tls_config()->add_root_cas("der");
         m.mutable_obfs()->mutable_salamander()->set_password("salt");
         m.set_auth("token");
       },
       [](const auto& s) {
         EXPECT_EQ(s.tls.server_name, "sni.example");
         EXPECT_TRUE(s.tls.allow_insecure);
         EXPECT_THAT(s.tls.root_cas, ElementsAre("der"));
         EXPECT_EQ(s.salamander_password, "salt");
         EXPECT_EQ(s.auth, "token");
       }},
  };
  for (const auto& c : cases) {
    Recording rec;
    hy::Hysteria2ClientConfig m;
    c.edit(m);
    auto config = Node(m, "hy", "hy.example");
    auto s = Settings(&rec);
    s.hysteria2_reject_quic = true;
    auto h = NewOutHandler(&config, s);
    ASSERT_TRUE(h) << c.name;
    SCOPED_TRACE(c.name);
    c.check(*rec.hysteria2);
  }
}

// ---- wrappers and chains ----

TEST_F(BuildTest, SupportIpv6WrapsOnlyWhenPresent) {
  struct Case {
    std::optional<bool> support6;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt}, {false}, {true}}) {
    pb::HandlerConfig config;
    *config.mutable_outbound() = Node(Vless(kUuid), "v6");
    if (c.support6) config.set_support_ipv6(*c.support6);
    auto h = NewHandler(config, Settings(&rec_));
    ASSERT_TRUE(h);
    auto w = std::dynamic_pointer_cast<ob::HandlerWithSupport6Info>(*h);
    EXPECT_EQ(w != nullptr, c.support6.has_value());
    if (w) {
      EXPECT_EQ(w->Support6(), *c.support6);
      EXPECT_EQ(KindOf(w->UnwrapOutbound()), "proxy:vless");
    }
  }
  pb::HandlerConfig empty;
  auto h = NewHandler(empty, Settings(&rec_));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "no handlers in chain");
}

pb::ChainHandlerConfig Chain(std::vector<pb::OutboundHandlerConfig> entries, std::string tag) {
  pb::ChainHandlerConfig c;
  for (auto& e : entries) *c.add_handlers() = std::move(e);
  c.set_tag(std::move(tag));
  return c;
}

TEST_F(BuildTest, ChainRunsFromTheFirstEntryOutwards) {
  kivo::proxy::trojan::TrojanClientConfig trojan;
  auto chain =
      Chain({Node(Vless(kUuid), "e0", "192.0.2.10", 1000), Node(trojan, "e1", "192.0.2.11", 1001),
             Node(Vless(kUuid), "e2", "192.0.2.12", 1002)},
            "c");
  auto h = NewChainHandler(&chain, Settings(&rec_));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ((*h)->Tag(), "c");
  // Build order is configuration order: vless#0 is e0.
  ASSERT_EQ((*h)->Handlers().size(), 3u);
  EXPECT_EQ(KindOf((*h)->Handlers()[0]), "proxy:vless");
  EXPECT_EQ((*h)->Handlers()[1]->Tag(), "e1");
  EXPECT_EQ((*h)->Handlers()[2]->Tag(), "e0");

  auto target = net::TCPDestination(net::Address::Domain("target.example"), 80);
  auto err = io_.Run((*h)->HandleFlow(context::Background(), target, nullptr));
  EXPECT_FALSE(err) << err.Message();
  ASSERT_TRUE(testutil::Eventually([&] { return rec_.journal.Lines().size() >= 4; }));
  EXPECT_THAT(rec_.journal.Lines(),
              ElementsAre("vless#2 gets target.example:80", "trojan#1 gets 192.0.2.12:1002",
                          "vless#0 gets 192.0.2.11:1001", "net dials 192.0.2.10:1000"));
}

TEST_F(BuildTest, ChainEntriesGetTheirOwnSettings) {
  // The first entry dials through the given factory without the ECH resolver; the later ones dial
  // through the entry before them.
  auto chain = Chain({Node(Vless(kUuid), "e0"), Node(Vless(kUuid), "e1")}, "c");
  auto h = NewChainHandler(&chain, Settings(&rec_));
  ASSERT_TRUE(h);
  ASSERT_EQ(factory_->configs.size(), 1u);
  EXPECT_EQ(factory_->configs[0]->dns_server, nullptr);
}

TEST_F(BuildTest, ChainErrorsNameTheEntry) {
  auto bad = Node(Vless("not-a-uuid"), "bad");
  struct Case {
    std::string name;
    pb::ChainHandlerConfig chain;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no entries", Chain({}, "c"), "no handlers in chain"},
      {"first entry", Chain({bad, Node(Vless(kUuid))}, "c"),
       "failed to create final handler: invalid UUID: not-a-uuid"},
      {"second of three", Chain({Node(Vless(kUuid)), bad, Node(Vless(kUuid))}, "c"),
       "failed to create handler 1: invalid UUID: not-a-uuid"},
  };
  for (const auto& c : cases) {
    auto h = NewChainHandler(&c.chain, Settings(&rec_));
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().Message(), c.want) << c.name;
    if (c.name != "no entries") {
      EXPECT_TRUE(errors::Is(h.error(), errors::Cause(h.error()))) << c.name;
      EXPECT_EQ(errors::Cause(h.error()).Message(), "invalid UUID: not-a-uuid") << c.name;
    }
  }
  auto nil = NewChainHandler(nullptr, Settings(&rec_));
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "no handlers in chain");
}

TEST_F(BuildTest, ChainStartsAndClosesItsEntries) {
  clock::ManualTime time;
  auto e0 = Node(Vless(kUuid), "e0");
  e0.set_enable_mux(true);
  auto chain = Chain({e0, Node(Vless(kUuid), "e1")}, "c");
  auto h = NewChainHandler(&chain, Settings(&rec_));
  ASSERT_TRUE(h);
  ASSERT_FALSE((*h)->Start());
  testutil::Advance(io_, ob::kMuxCleanupInterval);
  ASSERT_FALSE((*h)->Close());
  testutil::Advance(io_, ob::kMuxCleanupInterval);
  EXPECT_THAT(rec_.journal.Lines(),
              ElementsAre("vless#0 starts", "vless#1 starts", "vless#0 mux cleanup",
                          "vless#1 closes", "vless#0 closes"));
}

}  // namespace
}  // namespace quarl::create::outbound
