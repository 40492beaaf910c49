#include "proxy/wireguard/wireguard.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/testutil/testutil.h"
#include "proxy/wireguard/test_doubles.h"

namespace quarl::wireguard {
namespace {

namespace asio = boost::asio;

// Answers every lookup from one table and remembers which lookup was asked.
class TableResolver final : public i::IPResolver {
 public:
  std::map<std::string, i::IPList> table;
  std::vector<std::string> asked;
  asio::awaitable<Result<i::IPList>> Answer(std::string kind, std::string domain) {
    asked.push_back(kind + " " + domain);
    co_return table[domain];
  }
  asio::awaitable<Result<i::IPList>> LookupIP(Context, std::string d) override {
    return Answer("ip", std::move(d));
  }
  asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context, std::string d) override {
    return Answer("speed", std::move(d));
  }
  asio::awaitable<Result<i::IPList>> LookupIPv4(Context, std::string d) override {
    return Answer("ip4", std::move(d));
  }
  asio::awaitable<Result<i::IPList>> LookupIPv6(Context, std::string d) override {
    return Answer("ip6", std::move(d));
  }
};

const std::string kHex = "7b2f5c3c5e0d4ce7b02b7a0b6a2b0a1c9ad1b3f54f5f7f3ca5d9e7b6a1c2d3e4";

TEST(NormalizeKey, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // 44 characters of standard base64 with one "=": 64 lower-case hex digits.
      {"eyGdPxGCdRRjAsl+1tf7hm4qvB6vMeRUa6E54Elj1W4=",
       "7b219d3f1182751463"
       "02c97ed6d7fb866e2abc1eaf31e4546ba139e04963d56e"},
      {"eyGdPxGCdRRjAsl-1tf7hm4qvB6vMeRUa6E54Elj1W4=",
       "7b219d3f1182751463"
       "02c97ed6d7fb866e2abc1eaf31e4546ba139e04963d56e"},
      {kHex, kHex},
      {std::string(64, 'z'), std::string(64, 'z')},  // 64 characters pass, hex or not
      {"not base64!=", "not base64!"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeKey(c.in), c.want) << c.in;
}

kivo::proxy::wireguard::DeviceConfig Conf(std::vector<std::string> endpoints) {
  kivo::proxy::wireguard::DeviceConfig c;
  c.set_secret_key("eyGdPxGCdRRjAsl+1tf7hm4qvB6vMeRUa6E54Elj1W4=");
  for (auto& e : endpoints) c.add_endpoint(e);
  // These tests run in the machine's own network namespace, as root in CI: a kernel tunnel there
  // would change the machine's interfaces and settings.
  c.set_no_kernel_tun(true);
  return c;
}

TEST(ParseEndpoints, FullLengthPrefixesOnly) {
  const std::string subnet = "interface address subnet should be /32 for IPv4 and /128 for IPv6";
  struct Case {
    std::vector<std::string> endpoints;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"10.0.0.2"}, ""},
      {{"10.0.0.2/32"}, ""},
      {{"10.0.0.2/24"}, subnet},
      {{"fd00::2"}, ""},
      {{"fd00::2/128"}, ""},
      {{"fd00::2/64"}, subnet},
      {{"10.0.0.2/32", "fd00::2/120"}, subnet},
      {{"10.0.0.x"}, "ParseAddr(\"10.0.0.x\"): unable to parse IP"},
      {{"10.0.0.2/x"}, "netip.ParsePrefix(\"10.0.0.2/x\"): bad prefix"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto r = parseEndpoints(Conf(c.endpoints));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << (r ? "" : r.error().Message());
      if (r) {
        EXPECT_EQ(r->size(), c.endpoints.size());
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

HandlerSettings Settings(kivo::proxy::wireguard::DeviceConfig conf,
                         std::shared_ptr<i::IPResolver> dns = nullptr) {
  HandlerSettings s;
  s.Name = "wg";
  s.Conf = std::make_shared<kivo::proxy::wireguard::DeviceConfig>(std::move(conf));
  s.DnsForEndpoint = dns;
  s.DnsForRequestAddress = dns;
  return s;
}

TEST(New, NormalisesKeysAndFillsDefaults) {
  auto conf = Conf({"10.0.0.2"});
  auto* p = conf.add_peers();
  p->set_public_key("eyGdPxGCdRRjAsl-1tf7hm4qvB6vMeRUa6E54Elj1W4=");
  p->set_pre_shared_key("eyGdPxGCdRRjAsl+1tf7hm4qvB6vMeRUa6E54Elj1W4=");
  auto h = New(Settings(conf));
  ASSERT_TRUE(h) << h.error().Message();
  const auto& c = *(*h)->Settings().Conf;
  const std::string want = "7b219d3f118275146302c97ed6d7fb866e2abc1eaf31e4546ba139e04963d56e";
  EXPECT_EQ(c.secret_key(), want);
  EXPECT_EQ(c.peers(0).public_key(), want);
  // The configuration text carries hex: the pre-shared key too.
  EXPECT_EQ(c.peers(0).pre_shared_key(), want);
  EXPECT_EQ(c.mtu(), 1420);
  EXPECT_EQ(c.reserved(), std::string(3, '\0'));
  EXPECT_EQ((*h)->Tag(), "wg");

  conf.set_mtu(1280);
  conf.set_reserved("ab");
  h = New(Settings(conf));
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->Settings().Conf->mtu(), 1280);
  EXPECT_EQ((*h)->Settings().Conf->reserved(), "ab");
}

TEST(CreateIPCRequest, Text) {
  auto dns = std::make_shared<TableResolver>();
  dns->table["peer.example"] = {net::ParseIPFromString("2001:db8::7")};
  auto conf = Conf({"10.0.0.2"});
  auto* a = conf.add_peers();
  a->set_public_key(kHex);
  a->set_pre_shared_key(kHex);
  a->set_endpoint("192.0.2.1:51820");
  a->add_allowed_ips("0.0.0.0/0");
  a->add_allowed_ips("::/0");
  a->set_keep_alive(25);
  auto* b = conf.add_peers();
  b->set_public_key(kHex);
  b->set_endpoint("peer.example:1");
  auto* c = conf.add_peers();
  c->set_endpoint("nowhere.example:2");
  auto* d = conf.add_peers();
  d->set_endpoint("[fd00::1]:3");
  auto h = New(Settings(conf, dns));
  ASSERT_TRUE(h);
  std::string text = testutil::RunCo((*h)->createIPCRequest());
  const std::string priv = "7b219d3f118275146302c97ed6d7fb866e2abc1eaf31e4546ba139e04963d56e";
  EXPECT_EQ(text, "private_key=" + priv + "\npublic_key=" + kHex + "\npreshared_key=" + kHex +
                      "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                      "persistent_keepalive_interval=25\npublic_key=" +
                      kHex +
                      "\nendpoint=[2001:db8::7]:1\n"
                      // A domain without address is written as the name itself.
                      "endpoint=nowhere.example:2\nendpoint=[fd00::1]:3\n");
}

TEST(HandleFlow, ClosedHandlerRefusesFlowsAtOnce) {
  auto h = New(Settings(Conf({"10.0.0.2"})));
  ASSERT_TRUE(h);
  EXPECT_FALSE((*h)->Close());
  auto dst = net::Destination{net::ParseIPFromString("10.0.0.1"), 80, net::Network::TCP};
  auto err = testutil::RunCo((*h)->HandleFlow(context::Background(), dst, nullptr));
  EXPECT_EQ(err.Message(), "wireguard handler is closed");
}

TEST(HandleFlow, BadDeviceConfigurationFailsTheBuild) {
  // A secret key that is not a key: the device refuses the configuration text, and the flow
  // reports the failed build; the next flow tries again.
  auto conf = Conf({"10.0.0.2"});
  conf.set_secret_key("short");
  auto s = Settings(conf);
  auto h = New(s);
  ASSERT_TRUE(h);
  auto dst = net::Destination{net::ParseIPFromString("10.0.0.1"), 80, net::Network::TCP};
  for (int i = 0; i < 2; ++i) {
    auto err = testutil::RunCo((*h)->HandleFlow(context::Background(), dst, nullptr));
    EXPECT_TRUE(err.Message().starts_with("failed to create virtual tun interface: "))
        << err.Message();
  }
}

}  // namespace
}  // namespace quarl::wireguard

namespace quarl::wireguard {
namespace {

TEST(HandleFlow, ConcurrentFlowsBuildTheTunnelOnce) {
  // Each build's device dials its peer for the first keep-alive: one dial, one tunnel.
  auto conf = Conf({"10.0.0.2"});
  auto* p = conf.add_peers();
  p->set_public_key(kHex);
  p->set_endpoint("192.0.2.1:51820");
  p->add_allowed_ips("0.0.0.0/0");
  p->set_keep_alive(25);
  auto s = Settings(conf);
  auto dialer = std::make_shared<test_doubles::FakeDialer>();
  s.Dialer = dialer;
  auto h = New(s);
  ASSERT_TRUE(h);
  asio::io_context io;
  std::vector<Error> results;
  auto dst = net::Destination{net::ParseIPFromString("10.0.0.1"), 80, net::Network::Unknown};
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          results.push_back(co_await (*h)->HandleFlow(context::Background(), dst, nullptr));
        },
        asio::detached);
  }
  for (int i = 0; i < 1000 && results.size() < 3; ++i) {
    io.restart();
    io.poll();
  }
  ASSERT_EQ(results.size(), 3u);
  for (const auto& e : results) EXPECT_EQ(e.Message(), "unsupported network");
  EXPECT_EQ(dialer->dialled.size(), 1u);
  (*h)->Close();
  io.restart();
  io.poll();
}

}  // namespace
}  // namespace quarl::wireguard

namespace quarl::wireguard {
namespace {

// Runs one flow on a loop of the test's own until it returns; the tunnel it built keeps tasks on
// that loop (its timers, its receive functions) until the handler closes, so the loop is polled,
// not run to its end.
Error RunFlow(const std::shared_ptr<Handler>& h, net::Destination dst) {
  asio::io_context io;
  std::optional<Error> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await h->HandleFlow(context::Background(), dst, nullptr);
      },
      asio::detached);
  for (int i = 0; i < 1000 && !result; ++i) {
    io.restart();
    io.poll();
  }
  h->Close();
  io.restart();
  io.poll();
  return result ? *result : errors::New("the flow did not end");
}

TEST(HandleFlow, DomainLookupFollowsTheTunnelsFamilies) {
  struct Case {
    std::vector<std::string> endpoints;
    std::vector<std::string> asked;
    std::string error;
  } cases[] = {
      {{"10.0.0.2"}, {"ip4 web.example"}, "unsupported network"},
      {{"fd00::2"}, {"ip6 web.example"}, "unsupported network"},
      {{"10.0.0.2", "fd00::2"}, {"ip web.example"}, "unsupported network"},
      {{}, {}, "empty response"},
  };
  for (const auto& c : cases) {
    auto dns = std::make_shared<TableResolver>();
    dns->table["web.example"] = {net::ParseIPFromString("10.0.0.1"),
                                 net::ParseIPFromString("10.0.0.3")};
    auto h = New(Settings(Conf(c.endpoints), dns));
    ASSERT_TRUE(h);
    // The network is neither TCP nor UDP, so the flow ends right after the lookup.
    auto dst = net::Destination{net::Address::Domain("web.example"), 80, net::Network::Unknown};
    auto err = RunFlow(*h, dst);
    EXPECT_EQ(err.Message(), c.error) << c.endpoints.size();
    EXPECT_EQ(dns->asked, c.asked);
  }
  // Without a resolver for request addresses a domain cannot be reached.
  auto s = Settings(Conf({"10.0.0.2"}));
  auto h = New(s);
  ASSERT_TRUE(h);
  auto dst = net::Destination{net::Address::Domain("web.example"), 80, net::Network::TCP};
  auto err = RunFlow(*h, dst);
  EXPECT_EQ(err.Message(), "dns resolver for request address is nil");
}

}  // namespace
}  // namespace quarl::wireguard
