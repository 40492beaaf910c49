#include "proxy/hysteria/realm_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "i/dns.h"

namespace quarl::hysteria {
namespace {

using namespace std::chrono_literals;
namespace hy = kivo::proxy::hysteria;

class FakeResolver final : public i::IPResolver {
 public:
  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context, std::string) override {
    co_return i::IPList{};
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context, std::string) override {
    co_return i::IPList{};
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context, std::string) override {
    co_return i::IPList{};
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context, std::string) override {
    co_return i::IPList{};
  }
};

TEST(RealmConfigTest, NoRealmIsAllZero) {
  RealmConfig got = HysteriaRealmConfig(nullptr, std::make_shared<FakeResolver>());
  EXPECT_EQ(got.realm_addr, "");
  EXPECT_EQ(got.local_port, 0);
  EXPECT_TRUE(got.stun_servers.empty());
  EXPECT_EQ(got.stun_timeout, clock::Duration::zero());
  EXPECT_EQ(got.punch_timeout, clock::Duration::zero());
  EXPECT_EQ(got.heartbeat_interval, clock::Duration::zero());
  EXPECT_FALSE(got.insecure);
  EXPECT_EQ(got.ip_mode, "");
  EXPECT_FALSE(got.port_mapping.enabled);
  EXPECT_EQ(got.port_mapping.timeout, clock::Duration::zero());
  EXPECT_EQ(got.port_mapping.lifetime, clock::Duration::zero());
  EXPECT_EQ(got.resolver, nullptr);
}

TEST(RealmConfigTest, FieldsAndEdges) {
  struct Case {
    const char* name;
    std::function<void(hy::RealmConfig&)> set;
    std::function<void(const RealmConfig&)> check;
  };
  const Case cases[] = {
      {"zero time-out stays zero beside a set one",
       [](auto& r) {
         r.set_stun_timeout(0);
         r.set_punch_timeout(20);
         r.set_heartbeat_interval(15);
       },
       [](const RealmConfig& c) {
         EXPECT_EQ(c.stun_timeout, clock::Duration::zero());
         EXPECT_EQ(c.punch_timeout, 20s);
         EXPECT_EQ(c.heartbeat_interval, 15s);
       }},
      {"local port keeps its low 16 bits", [](auto& r) { r.set_local_port(70000); },
       [](const RealmConfig& c) { EXPECT_EQ(c.local_port, 4464); }},
      {"largest port", [](auto& r) { r.set_local_port(65535); },
       [](const RealmConfig& c) { EXPECT_EQ(c.local_port, 65535); }},
      {"port 65536 wraps to 0", [](auto& r) { r.set_local_port(65536); },
       [](const RealmConfig& c) { EXPECT_EQ(c.local_port, 0); }},
      {"texts, list and flag",
       [](auto& r) {
         r.set_realm_addr("realm.example:443");
         r.add_stun_servers("stun1.example:3478");
         r.add_stun_servers("stun2.example:3478");
         r.set_insecure(true);
         r.set_ip_mode("v6");
       },
       [](const RealmConfig& c) {
         EXPECT_EQ(c.realm_addr, "realm.example:443");
         EXPECT_EQ(c.stun_servers,
                   (std::vector<std::string>{"stun1.example:3478", "stun2.example:3478"}));
         EXPECT_TRUE(c.insecure);
         EXPECT_EQ(c.ip_mode, "v6");
         EXPECT_FALSE(c.port_mapping.enabled);
       }},
      {"port mapping present",
       [](auto& r) {
         r.mutable_port_mapping()->set_enabled(true);
         r.mutable_port_mapping()->set_timeout(30);
         r.mutable_port_mapping()->set_lifetime(0);
       },
       [](const RealmConfig& c) {
         EXPECT_TRUE(c.port_mapping.enabled);
         EXPECT_EQ(c.port_mapping.timeout, 30s);
         EXPECT_EQ(c.port_mapping.lifetime, clock::Duration::zero());
       }},
      {"port mapping present but off keeps its times",
       [](auto& r) { r.mutable_port_mapping()->set_lifetime(7200); },
       [](const RealmConfig& c) {
         EXPECT_FALSE(c.port_mapping.enabled);
         EXPECT_EQ(c.port_mapping.lifetime, 7200s);
       }},
  };
  auto resolver = std::make_shared<FakeResolver>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hy::RealmConfig realm;
    c.set(realm);
    RealmConfig got = HysteriaRealmConfig(&realm, resolver);
    c.check(got);
    EXPECT_EQ(got.resolver, resolver);
  }
}

}  // namespace
}  // namespace quarl::hysteria
