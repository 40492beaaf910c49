#include "app/router/selector/balancer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/router/selector/test_fakes.h"

namespace quarl::selector {
namespace {

using testing::FakeOutbound6;

HandlerList Make(std::vector<std::pair<std::string, bool>> tags) {
  HandlerList out;
  for (auto& [tag, six] : tags) out.push_back(std::make_shared<FakeOutbound6>(tag, six));
  return out;
}

net::Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return net::Address::IPv4({a, b, c, d});
}
net::Address V6(std::array<uint8_t, 16> ip) { return net::Address::IPv6(ip); }

// The record cannot be moved (atomic counters), so tests hold it by pointer.
std::unique_ptr<session::Info> ToIP(net::Address a) {
  auto info = std::make_unique<session::Info>();
  info->target.address = std::move(a);
  return info;
}
std::unique_ptr<session::Info> ToDomain(const std::string& d) {
  auto info = std::make_unique<session::Info>();
  info->target.address = net::Address::Domain(d);
  return info;
}

TEST(PrefersIPv6, Table) {
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 10;
  std::array<uint8_t, 16> nearly = mapped;
  nearly[11] = 0xFE;
  struct Case {
    const char* label;
    net::Address target;
    net::Address fake;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"ipv6 target", V6(v6), {}, true},
           {"ipv4 target", V4(1, 2, 3, 4), {}, false},
           {"domain without fake ip", net::Address::Domain("a.com"), {}, false},
           {"domain with ipv6 fake ip", net::Address::Domain("a.com"), V6(v6), true},
           {"domain with ipv4 fake ip", net::Address::Domain("a.com"), V4(198, 18, 0, 1), false},
           {"domain with mapped ipv4 fake ip", net::Address::Domain("a.com"), V6(mapped), false},
           {"not quite mapped", net::Address::Domain("a.com"), V6(nearly), true},
       }) {
    session::Info info;
    info.target.address = c.target;
    info.fake_ip = c.fake;
    EXPECT_EQ(PrefersIPv6(info), c.want) << c.label;
  }
}

TEST(RootDomain, Table) {
  for (auto [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"a.b.example.com", "example.com"},
                                                        {"example.com", "example.com"},
                                                        {"com", "com"},
                                                        {"www.example.com.", "example.com"},
                                                        {"", ""}}) {
    EXPECT_EQ(RootDomain(in), want) << in;
  }
}

TEST(MemoryBalancerKey, Table) {
  struct Case {
    std::string domain, app, want;
  };
  for (const auto& c : std::vector<Case>{{"x.y.example.org", "/usr/bin/curl", "example.org"},
                                         {"", "/usr/bin/curl", "/usr/bin"},
                                         {"", "/usr//lib/../bin/./curl", "/usr/bin"},
                                         {"", "/curl", "/"},
                                         {"", "curl", "curl"},
                                         {"", "", ""}}) {
    session::Info info;
    if (!c.domain.empty()) info.target.address = net::Address::Domain(c.domain);
    info.app_id = c.app;
    EXPECT_EQ(MemoryBalancer::Key(info), c.want) << c.domain << " " << c.app;
  }
}

class Balancers : public ::testing::TestWithParam<kivo::router::SelectorConfig::BalanceStrategy> {};

TEST_P(Balancers, EmptyGivesNone) {
  auto b = NewBalancer(GetParam());
  auto info = ToDomain("a.com");
  EXPECT_EQ(b->GetHandler(*info), nullptr);
  EXPECT_FALSE(b->Support6());
}

TEST_P(Balancers, SingleHandlerServesEvenIPv6Targets) {
  auto b = NewBalancer(GetParam());
  b->UpdateHandlers(Make({{"only4", false}}));
  auto info = ToIP(V6({0x20, 0x01}));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(b->GetHandler(*info)->Tag(), "only4");
}

TEST_P(Balancers, IPv6TargetsGetTheIPv6Handler) {
  auto b = NewBalancer(GetParam());
  b->UpdateHandlers(Make({{"a", false}, {"b", false}, {"six", true}, {"c", false}, {"d", false}}));
  EXPECT_TRUE(b->Support6());
  for (int i = 0; i < 50; ++i) {
    std::array<uint8_t, 16> ip{0x20, 0x01, 0, 0, 0, 0, 0, 0,
                               0,    0,    0, 0, 0, 0, 0, static_cast<uint8_t>(i)};
    auto info = ToIP(V6(ip));
    EXPECT_EQ(b->GetHandler(*info)->Tag(), "six");
  }
}

TEST_P(Balancers, WithoutIPv6HandlersAnyServes) {
  auto b = NewBalancer(GetParam());
  b->UpdateHandlers(Make({{"a", false}, {"b", false}, {"c", false}}));
  EXPECT_FALSE(b->Support6());
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    // Fresh IP targets carry no memory key, so every pick is a new draw.
    auto info =
        ToIP(V6({0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, static_cast<uint8_t>(i)}));
    seen.insert(b->GetHandler(*info)->Tag());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));
}

INSTANTIATE_TEST_SUITE_P(Both, Balancers,
                         ::testing::Values(kivo::router::SelectorConfig::RANDOM,
                                           kivo::router::SelectorConfig::MEMORY));

TEST(MemoryBalancer, OneHandlerPerRootDomainUntilItLeaves) {
  MemoryBalancer b;
  auto handlers = Make({{"a", false}, {"b", false}, {"c", false}, {"d", false}});
  b.UpdateHandlers(handlers);
  // Every site keeps its first handler across subdomains.
  std::map<std::string, std::string> first;
  for (int site = 0; site < 40; ++site) {
    const std::string root = "site" + std::to_string(site) + ".com";
    auto x = ToDomain("www." + root);
    first[root] = b.GetHandler(*x)->Tag();
    for (int k = 0; k < 5; ++k) {
      auto y = ToDomain("img" + std::to_string(k) + ".cdn." + root);
      EXPECT_EQ(b.GetHandler(*y)->Tag(), first[root]) << root;
    }
  }
  // Drop the handler of site0: that site draws again among the rest, the others keep theirs.
  const std::string gone = first["site0.com"];
  HandlerList rest;
  for (auto& h : handlers) {
    if (h->Tag() != gone) rest.push_back(h);
  }
  b.UpdateHandlers(rest);
  auto again = ToDomain("m.site0.com");
  auto picked = b.GetHandler(*again)->Tag();
  EXPECT_NE(picked, gone);
  auto sticky = ToDomain("x.site0.com");
  EXPECT_EQ(b.GetHandler(*sticky)->Tag(), picked);
  for (auto& [root, tag] : first) {
    if (tag == gone) continue;
    auto s = ToDomain("z." + root);
    EXPECT_EQ(b.GetHandler(*s)->Tag(), tag) << root;
  }
}

}  // namespace
}  // namespace quarl::selector
