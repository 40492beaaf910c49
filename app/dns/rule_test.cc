#include "app/dns/rule.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/dns/dns_test_doubles.h"
#include "app/dns/fakedns.h"

namespace quarl::dns {
namespace {

using testing::NameSet;
using testing::Query;

TEST(PreferDomainConditionTest, SeesTheNameWithoutOneTrailingDot) {
  struct Case {
    std::string asked;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {".", "."}, {"a.test.", "a.test"}, {"a.test", "a.test"}, {"a.test..", "a.test."}, {"x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto set = std::make_shared<NameSet>(std::vector<std::string>{c.seen});
    PreferDomainCondition cond(set);
    EXPECT_TRUE(cond.Match(DnsMsgMeta{Query(c.asked, dnsmsg::kTypeA), {}}));
    EXPECT_EQ(set->Asked(), std::vector<std::string>{c.seen});
  }
}

TEST(ConditionTest, Table) {
  auto set = std::make_shared<NameSet>(std::vector<std::string>{"in.test"});
  const net::Destination src = net::UDPDestination(net::Address::IPv4({10, 0, 0, 2}), 1000);
  struct Case {
    std::string name;
    std::shared_ptr<const Condition> cond;
    DnsMsgMeta meta;
    bool want;
  };
  const std::vector<Case> cases = {
      {"source present",
       std::make_shared<HasSrcCondition>(),
       {Query("a.", dnsmsg::kTypeA), src},
       true},
      {"zero source is still a source",
       std::make_shared<HasSrcCondition>(),
       {Query("a.", dnsmsg::kTypeA), net::Destination{}},
       true},
      {"no source", std::make_shared<HasSrcCondition>(), {Query("a.", dnsmsg::kTypeA), {}}, false},
      {"domain in set",
       std::make_shared<PreferDomainCondition>(set),
       {Query("in.test.", dnsmsg::kTypeA), {}},
       true},
      {"domain not in set",
       std::make_shared<PreferDomainCondition>(set),
       {Query("out.test.", dnsmsg::kTypeA), {}},
       false},
      {"type listed",
       std::make_shared<IncludedTypesCondition>(std::vector<uint16_t>{28, 1}),
       {Query("a.", dnsmsg::kTypeA), {}},
       true},
      {"type not listed",
       std::make_shared<IncludedTypesCondition>(std::vector<uint16_t>{1}),
       {Query("a.", dnsmsg::kTypeAAAA), {}},
       false},
      {"no question",
       std::make_shared<IncludedTypesCondition>(std::vector<uint16_t>{1}),
       {dnsmsg::Message{}, {}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cond->Match(c.meta), c.want);
  }
}

// A rule stops at the first failing condition; one without conditions matches everything.
TEST(DnsRuleTest, AllConditionsInOrder) {
  auto set = std::make_shared<NameSet>(std::vector<std::string>{"in.test"});
  DnsRule rule{{std::make_shared<IncludedTypesCondition>(std::vector<uint16_t>{1}),
                std::make_shared<PreferDomainCondition>(set)},
               nullptr};
  EXPECT_FALSE(rule.Match({Query("in.test.", dnsmsg::kTypeAAAA), {}}));
  EXPECT_TRUE(set->Asked().empty());
  EXPECT_TRUE(rule.Match({Query("in.test.", dnsmsg::kTypeA), {}}));
  EXPECT_FALSE(rule.Match({Query("out.test.", dnsmsg::kTypeA), {}}));
  EXPECT_TRUE(DnsRule{}.Match({Query("anything.", 99), {}}));
}

// A server that stands between the rules and a fake one (a DNS connection as well as a server)
// is not fake itself.
class ServerAndConn final : public testing::StubServer, public DnsConn {
 public:
  ServerAndConn() : StubServer("both") {}
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  boost::asio::awaitable<Error> WritePacket(udp::Packet) override { co_return Error(); }
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    co_return Err(errors::Eof());
  }
};

TEST(IsFakeDnsTest, OnlyTheFakeServerIsFake) {
  auto pools = NewPools({{"198.18.0.0/15", 100}});
  ASSERT_TRUE(pools.has_value());
  struct Case {
    const char* name;
    DnsServerPtr server;
    bool fake;
  };
  const Case cases[] = {
      {"fake", std::make_shared<FakeDns>(std::move(*pools)), true},
      {"plain stub", std::make_shared<testing::StubServer>("stub"), false},
      {"server and connection", std::make_shared<ServerAndConn>(), false},
      {"none", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsFakeDns(c.server), c.fake);
  }
}

}  // namespace
}  // namespace quarl::dns
