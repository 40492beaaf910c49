#include "transport/domain/domain.h"

#include <gtest/gtest.h>

#include <set>

#include "common/testutil/testutil.h"
#include "transport/test_fakes.h"

namespace quarl::domain {
namespace {

using transport::testing::FakeResolver;
using transport::testing::IP;

struct Case {
  std::string name;
  DomainStrategy strategy;
  std::map<std::string, i::IPList> answers;
  // Each position may be any of its set (the pick among one family is random).
  std::vector<std::set<std::string>> want;
};

class GetIPsTest : public ::testing::TestWithParam<Case> {};

TEST_P(GetIPsTest, AddressesInTheOrderToTry) {
  const Case& c = GetParam();
  auto dns = std::make_shared<FakeResolver>();
  dns->answers = c.answers;
  // Enough runs that a pick stuck on one address would show.
  std::set<std::string> seen_first;
  for (int run = 0; run < 64; ++run) {
    auto ips = testutil::RunCo(GetIPs(Context(), "example.com", c.strategy, dns));
    ASSERT_EQ(ips.size(), c.want.size());
    for (size_t i = 0; i < ips.size(); ++i) {
      EXPECT_TRUE(c.want[i].count(ips[i].String())) << i << ": " << ips[i].String();
    }
    if (!ips.empty()) seen_first.insert(ips[0].String());
  }
  if (!c.want.empty()) {
    EXPECT_EQ(seen_first, c.want[0]);
  }
}

// An IPv4-mapped IPv6 address as a resolver may hand it out: it counts as IPv4.
const net::Address kMapped =
    net::Address::IPv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 2});
const i::IPList kMixed = {IP("2001:db8::1"), IP("192.0.2.1"), IP("2001:db8::2"), kMapped};

INSTANTIATE_TEST_SUITE_P(
    Strategies, GetIPsTest,
    ::testing::Values(
        Case{"PreferIPv4PicksOneOfEachFamily",
             DomainStrategy::PreferIPv4,
             {{"LookupIP", kMixed}},
             {{"192.0.2.1", "[::ffff:192.0.2.2]"}, {"[2001:db8::1]", "[2001:db8::2]"}}},
        Case{"PreferIPv6PutsIPv6First",
             DomainStrategy::PreferIPv6,
             {{"LookupIP", kMixed}},
             {{"[2001:db8::1]", "[2001:db8::2]"}, {"192.0.2.1", "[::ffff:192.0.2.2]"}}},
        Case{"PreferIPv6WithOnlyIPv4",
             DomainStrategy::PreferIPv6,
             {{"LookupIP", {IP("192.0.2.1")}}},
             {{"192.0.2.1"}}},
        Case{"IPv4OnlyTakesAll",
             DomainStrategy::IPv4Only,
             {{"LookupIPv4", {IP("192.0.2.1"), IP("192.0.2.2")}}, {"LookupIP", kMixed}},
             {{"192.0.2.1"}, {"192.0.2.2"}}},
        Case{"IPv6OnlyTakesAll",
             DomainStrategy::IPv6Only,
             {{"LookupIPv6", {IP("2001:db8::2"), IP("2001:db8::1")}}},
             {{"[2001:db8::2]"}, {"[2001:db8::1]"}}},
        Case{"SpeedKeepsTheResolverOrder",
             DomainStrategy::Speed,
             {{"LookupIPSpeed", {IP("2001:db8::1"), IP("192.0.2.1")}}},
             {{"[2001:db8::1]"}, {"192.0.2.1"}}},
        Case{"FailedLookupIsEmpty", DomainStrategy::PreferIPv4, {}, {}},
        Case{"UnknownStrategyIsEmpty", static_cast<DomainStrategy>(9), {{"LookupIP", kMixed}}, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quarl::domain
