#include "app/dns/ip_to_domain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/dns/dns_test_doubles.h"
#include "common/clock/clock.h"

namespace quarl::dns {
namespace {

using testing::AAAARecord;
using testing::ARecord;
using testing::Query;
using Strings = std::vector<std::string>;

const net::Address kIp = net::Address::IPv4({93, 184, 216, 34});
const net::Address kServer1 = net::Address::IPv4({8, 8, 8, 8});
const net::Address kServer2 = net::Address::IPv4({1, 1, 1, 1});

dnsmsg::Message Reply(std::string name, uint16_t qtype, std::vector<dnsmsg::RR> answers) {
  dnsmsg::Message m = Query(std::move(name), qtype);
  m.header.response = true;
  m.answers = std::move(answers);
  return m;
}

dnsmsg::RR Cname(std::string name, std::string target) {
  dnsmsg::RR rr;
  rr.name = std::move(name);
  rr.type = dnsmsg::kTypeCNAME;
  rr.ttl = 60;
  rr.data = dnsmsg::CNAME{std::move(target)};
  return rr;
}

TEST(IPToDomainTest, RecordsAddressAnswersUnderTheirOwnerName) {
  IPToDomain m;
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  m.SetDomain(
      Reply("www.example.test.", dnsmsg::kTypeA,
            {Cname("www.example.test.", "edge.cdn.test."),
             ARecord("edge.cdn.test.", {93, 184, 216, 34}), AAAARecord("edge.cdn.test.", v6)}),
      kServer1);
  // Behind a CNAME chain the chain's last name is recorded, not the asked one.
  EXPECT_EQ(m.GetDomain(kIp), Strings{"edge.cdn.test"});
  EXPECT_EQ(m.GetDomain(net::Address::IPv6(v6)), Strings{"edge.cdn.test"});
  EXPECT_EQ(m.GetResolvers("edge.cdn.test", kIp), std::vector<net::Address>{kServer1});
  EXPECT_TRUE(m.GetResolvers("www.example.test", kIp).empty());
  EXPECT_TRUE(m.GetDomain(kServer2).empty());
}

TEST(IPToDomainTest, OnlyRepliesToAddressQuestionsAreRecorded) {
  IPToDomain m;
  m.SetDomain(Reply("mail.test.", dnsmsg::kTypeMX, {ARecord("mail.test.", {93, 184, 216, 34})}),
              kServer1);
  EXPECT_TRUE(m.GetDomain(kIp).empty());
  m.SetDomain(Reply("v6.test.", dnsmsg::kTypeAAAA, {ARecord("v6.test.", {93, 184, 216, 34})}),
              kServer1);
  EXPECT_EQ(m.GetDomain(kIp), Strings{"v6.test"});
}

TEST(IPToDomainTest, KeepsFourPairsNewestFirstAndRefreshesInPlace) {
  IPToDomain m;
  auto add = [&](const std::string& d, const net::Address& server) {
    m.SetDomain(Reply(d + ".", dnsmsg::kTypeA, {ARecord(d + ".", {93, 184, 216, 34})}), server);
  };
  add("a.test", kServer1);
  add("b.test", kServer1);
  add("c.test", kServer1);
  add("a.test", kServer2);
  EXPECT_EQ(m.GetDomain(kIp), (Strings{"a.test", "c.test", "b.test"}));
  EXPECT_EQ(m.GetResolvers("a.test", kIp), (std::vector<net::Address>{kServer2, kServer1}));
  // The same pair again keeps its place.
  add("b.test", kServer1);
  EXPECT_EQ(m.GetDomain(kIp), (Strings{"a.test", "c.test", "b.test"}));
  // A fifth pair drops the oldest, (a.test, server1).
  add("d.test", kServer1);
  EXPECT_EQ(m.GetDomain(kIp), (Strings{"d.test", "a.test", "c.test", "b.test"}));
  EXPECT_EQ(m.GetResolvers("a.test", kIp), std::vector<net::Address>{kServer2});
}

TEST(IPToDomainTest, ExpiredPairsStayUntilTheNextAddition) {
  clock::ManualTime time;
  IPToDomain m;
  m.SetDomain(Reply("old.test.", dnsmsg::kTypeA, {ARecord("old.test.", {93, 184, 216, 34}, 10)}),
              kServer1);
  time.Advance(std::chrono::seconds(70));
  EXPECT_EQ(m.GetDomain(kIp), Strings{"old.test"});
  m.SetDomain(Reply("new.test.", dnsmsg::kTypeA, {ARecord("new.test.", {93, 184, 216, 34}, 10)}),
              kServer1);
  EXPECT_EQ(m.GetDomain(kIp), Strings{"new.test"});
}

TEST(IPToDomainTest, ForgetsTheLeastRecentlyUsedAddressBeyond500) {
  IPToDomain m;
  auto ip = [](int i) {
    return std::array<uint8_t, 4>{10, 0, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i)};
  };
  for (int i = 0; i < 500; ++i) {
    m.SetDomain(Reply("n.test.", dnsmsg::kTypeA, {ARecord("n.test.", ip(i))}), kServer1);
  }
  // Reading the first address makes the second the least recently used.
  EXPECT_EQ(m.GetDomain(net::Address::IPv4(ip(0))), Strings{"n.test"});
  m.SetDomain(Reply("n.test.", dnsmsg::kTypeA, {ARecord("n.test.", ip(500))}), kServer1);
  EXPECT_EQ(m.GetDomain(net::Address::IPv4(ip(0))), Strings{"n.test"});
  EXPECT_TRUE(m.GetDomain(net::Address::IPv4(ip(1))).empty());
  EXPECT_EQ(m.GetDomain(net::Address::IPv4(ip(500))), Strings{"n.test"});
}

}  // namespace
}  // namespace quarl::dns
