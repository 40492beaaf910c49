#include "proxy/hysteria/outbound.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/testutil/testutil.h"
#include "i/dns.h"
#include "i/user.h"

namespace quarl::hysteria {
namespace {
namespace asio = boost::asio;

// Knows no name; counts the lookups.
class NoNames final : public i::IPResolver {
 public:
  std::atomic<int> lookups{0};
  asio::awaitable<Result<i::IPList>> LookupIP(Context, std::string) override { co_return None(); }
  asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context, std::string) override {
    co_return None();
  }
  asio::awaitable<Result<i::IPList>> LookupIPv4(Context, std::string) override { co_return None(); }
  asio::awaitable<Result<i::IPList>> LookupIPv6(Context, std::string) override { co_return None(); }

 private:
  Result<i::IPList> None() {
    ++lookups;
    return i::IPList{};
  }
};

class FixedPort final : public i::PortSelector {
 public:
  uint16_t SelectPort() override { return 8443; }
};

struct Fixture {
  testutil::IoThread io;
  std::shared_ptr<NoNames> resolver = std::make_shared<NoNames>();
  std::shared_ptr<HysClient> client;

  explicit Fixture(bool reject_quic) {
    OutboundSettings s;
    s.tag = "hy2";
    s.auth = "secret";
    s.address = net::Address::Domain("node.test");
    s.port_picker = std::make_shared<FixedPort>();
    s.resolver = resolver;
    s.domain_strategy = domain::DomainStrategy::PreferIPv4;
    s.reject_quic = reject_quic;
    auto made = HysClient::New(std::move(s));
    EXPECT_TRUE(made) << made.error().Message();
    client = *made;
  }
  Error Flow(net::Destination dst) {
    auto flow = [c = client, dst]() -> asio::awaitable<Error> {
      Context none;
      co_return co_await c->HandleFlow(none, dst, nullptr);
    };
    return io.Run(flow);
  }
};

TEST(HysClientTest, FlowOutcomesBeforeAnyConnection) {
  struct Case {
    const char* name;
    bool reject_quic;
    net::Destination dst;
    std::string want;
    int lookups;  // a refused flow resolves nothing
  };
  const auto ip = net::Address::IPv4({127, 0, 0, 1});
  const Case cases[] = {
      {"QUIC refused", true, net::UDPDestination(ip, 443), "reject quic over hysteria2", 0},
      {"other UDP port with the flag", true, net::UDPDestination(ip, 53),
       "failed to dial: failed to lookup server address", 1},
      {"443 without the flag", false, net::UDPDestination(ip, 443),
       "failed to dial: failed to lookup server address", 1},
      {"TCP to 443 with the flag", true, net::TCPDestination(ip, 443),
       "failed to dial: failed to add new client: failed to lookup server address", 1},
  };
  for (const auto& c : cases) {
    Fixture f(c.reject_quic);
    Error err = f.Flow(c.dst);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(f.resolver->lookups.load(), c.lookups) << c.name;
    if (c.lookups == 0) EXPECT_EQ(f.client->PoolForTest(), nullptr) << c.name;
  }
}

TEST(HysClientTest, NodeNameIsResolvedForEveryNewConnection) {
  Fixture f(false);
  const auto dst = net::TCPDestination(net::Address::IPv4({127, 0, 0, 1}), 80);
  EXPECT_TRUE(f.Flow(dst));
  EXPECT_TRUE(f.Flow(dst));
  EXPECT_EQ(f.resolver->lookups.load(), 2);
  // A connection that could not be made leaves nothing in the pool.
  EXPECT_EQ(f.client->PoolForTest()->Size(), 0u);
}

TEST(HysClientTest, CloseEndsThePoolAndRefusesLaterFlows) {
  Fixture f(false);
  const auto dst = net::TCPDestination(net::Address::IPv4({127, 0, 0, 1}), 80);
  EXPECT_TRUE(f.Flow(dst));
  ASSERT_NE(f.client->PoolForTest(), nullptr);
  f.client->Close();
  EXPECT_EQ(f.client->PoolForTest(), nullptr);
  Error err = f.Flow(dst);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to dial: hysteria2 outbound closed");
  EXPECT_EQ(f.resolver->lookups.load(), 1);
}

}  // namespace
}  // namespace quarl::hysteria
