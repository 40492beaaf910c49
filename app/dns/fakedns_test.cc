#include "app/dns/fakedns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/testutil/testutil.h"

namespace quarl::dns {
namespace {

using ::testing::HasSubstr;

std::unique_ptr<Pool> MustPool(std::string_view cidr, uint32_t lru) {
  auto p = Pool::New(cidr, lru);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

std::string Ip(const std::optional<net::Address>& a) { return a ? a->String() : "<none>"; }

dnsmsg::Message Query(std::string name, uint16_t type, uint16_t id = 7) {
  dnsmsg::Message m;
  m.header.id = id;
  m.header.recursion_desired = true;
  m.questions.push_back({std::move(name), type, dnsmsg::kClassINET});
  return m;
}

TEST(PoolNew, Refusals) {
  struct Case {
    std::string cidr;
    uint32_t lru;
    std::string error;  // empty: accepted
  } cases[] = {
      {"198.18.0.0/15", 65535, ""},
      {"198.18.0.0/17", 32767, ""},
      {"198.18.0.0/17", 32768, "LRU size is bigger than subnet size"},
      {"10.0.0.0/16", 65535, ""},
      {"10.0.0.0/32", 0, ""},
      {"10.0.0.0/32", 1, "LRU size is bigger than subnet size"},
      {"10.0.0.0/29", 7, ""},
      {"10.0.0.0/29", 8, "LRU size is bigger than subnet size"},
      {"fc00::/18", 65535, ""},
      {"fc00::/120", 256, "LRU size is bigger than subnet size"},
      {"fc00::/120", 255, ""},
      {"10.0.0.0/8", 70000, "LRU size 70000 is bigger than 65535"},
      {"10.0.0.0", 10, "unable to parse CIDR for Fake DNS IP assignment, invalid CIDR address"},
      {"10.0.0.0/33", 10, "unable to parse CIDR for Fake DNS IP assignment"},
      {"fc00::/129", 10, "unable to parse CIDR for Fake DNS IP assignment"},
      {"10.0.0.0/-1", 10, "unable to parse CIDR for Fake DNS IP assignment"},
      {"10.0.0.0/8x", 10, "unable to parse CIDR for Fake DNS IP assignment"},
      {"example.test/8", 10, "unable to parse CIDR for Fake DNS IP assignment"},
      {"/8", 10, "unable to parse CIDR for Fake DNS IP assignment"},
      {"", 10, "unable to parse CIDR for Fake DNS IP assignment"},
      {"[fc00::]/64", 10, "unable to parse CIDR for Fake DNS IP assignment"},
  };
  for (const auto& c : cases) {
    auto p = Pool::New(c.cidr, c.lru);
    if (c.error.empty()) {
      EXPECT_TRUE(p) << c.cidr << " " << c.lru << ": " << p.error().Message();
    } else {
      ASSERT_FALSE(p) << c.cidr << " " << c.lru;
      EXPECT_THAT(p.error().Message(), HasSubstr(c.error)) << c.cidr;
    }
  }
}

TEST(Pool, StartsAtTheWrittenAddressAndWrapsToTheNetworkAddress) {
  auto pool = MustPool("10.0.0.5/29", 2);
  std::vector<std::string> got;
  for (int i = 0; i < 10; ++i) {
    got.push_back(Ip(pool->GetFakeIPForDomain("d" + std::to_string(i), true)));
  }
  // .5 .6 .7, then from the network address; the highest and the network address are used too.
  EXPECT_EQ(got,
            (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.0", "10.0.0.1",
                                      "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"}));
}

TEST(Pool, HandsOutTheWholeIPv4Range) {
  auto pool = MustPool("172.16.3.0/24", 255);
  std::set<std::string> seen;
  for (int i = 0; i < 256; ++i) {
    auto ip = pool->GetFakeIPForDomain("host" + std::to_string(i) + ".test", true);
    ASSERT_TRUE(ip);
    EXPECT_TRUE(pool->IsIPInIPPool(*ip));
    seen.insert(ip->String());
  }
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_TRUE(seen.count("172.16.3.0"));
  EXPECT_TRUE(seen.count("172.16.3.255"));
}

TEST(Pool, HandsOutTheWholeIPv6RangeAndWraps) {
  auto pool = MustPool("fc00::fffe/112", 65535);
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("a", false)), "[fc00::fffe]");
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("b", false)), "[fc00::ffff]");
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("c", false)), "[fc00::]");
  auto small = MustPool("fd00:1:2:3::/125", 7);
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) seen.insert(Ip(small->GetFakeIPForDomain(std::to_string(i), false)));
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_TRUE(seen.count("[fd00:1:2:3::7]"));
  // The ninth domain evicts the first and takes its address, the lowest of the range.
  EXPECT_EQ(Ip(small->GetFakeIPForDomain("8", false)), "[fd00:1:2:3::]");
}

TEST(Pool, TheHighestIPv6RangeWrapsWithoutOverflow) {
  auto pool = MustPool("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127", 1);
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("a", false)), "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe]");
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("b", false)), "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]");
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("c", false)), "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe]");
  auto v4 = MustPool("255.255.255.254/31", 1);
  EXPECT_EQ(Ip(v4->GetFakeIPForDomain("a", true)), "255.255.255.254");
  EXPECT_EQ(Ip(v4->GetFakeIPForDomain("b", true)), "255.255.255.255");
  EXPECT_EQ(Ip(v4->GetFakeIPForDomain("c", true)), "255.255.255.254");
}

TEST(Pool, LeastRecentlyUsedDomainIsForgotten) {
  auto pool = MustPool("10.0.0.0/29", 3);
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("a", true)), "10.0.0.0");
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("b", true)), "10.0.0.1");
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("c", true)), "10.0.0.2");
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("d", true)), "10.0.0.3");
  EXPECT_EQ(pool->GetDomainFromFakeIP(net::ParseIPFromString("10.0.0.0")), "");
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("a", true)), "10.0.0.4");
  EXPECT_EQ(pool->GetDomainFromFakeIP(net::ParseIPFromString("10.0.0.4")), "a");
  // b was dropped for a; c is still held.
  EXPECT_EQ(pool->GetDomainFromFakeIP(net::ParseIPFromString("10.0.0.1")), "");
  EXPECT_EQ(pool->GetDomainFromFakeIP(net::ParseIPFromString("10.0.0.2")), "c");
}

TEST(Pool, WrapSkipsAddressesStillHeld) {
  auto pool = MustPool("10.0.0.6/30", 3);  // range .4-.7, starts at .6
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("a", true)), "10.0.0.6");
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("b", true)), "10.0.0.7");
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("c", true)), "10.0.0.4");
  // Touch a so that b is the least recently used; d evicts b and takes .5.
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("a", true)), "10.0.0.6");
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("d", true)), "10.0.0.5");
  // Next candidate .6 is held by a and .7 is free again (b was dropped).
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("e", true)), "10.0.0.7");
  EXPECT_EQ(pool->GetDomainFromFakeIP(net::ParseIPFromString("10.0.0.6")), "a");
}

TEST(Pool, LruSizeZeroKeepsNothing) {
  auto pool = MustPool("10.0.0.0/30", 0);
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("a", true)), "10.0.0.0");
  EXPECT_EQ(Ip(pool->GetFakeIPForDomain("a", true)), "10.0.0.1");
  EXPECT_EQ(pool->GetDomainFromFakeIP(net::ParseIPFromString("10.0.0.1")), "");
}

TEST(Pool, MembershipAndReverseLookups) {
  auto v4 = MustPool("198.18.0.0/15", 100);
  auto v6 = MustPool("fc00::/18", 100);
  auto ip = v4->GetFakeIPForDomain("example.test", true);
  ASSERT_TRUE(ip);
  EXPECT_FALSE(v4->GetFakeIPForDomain("example.test", false));
  EXPECT_FALSE(v6->GetFakeIPForDomain("example.test", true));
  struct Case {
    net::Address addr;
    bool in_v4;
    bool in_v6;
    std::string domain;
  } cases[] = {
      {*ip, true, false, "example.test"},
      {net::ParseIPFromString("::ffff:198.18.0.0"), true, false, "example.test"},
      {net::ParseIPFromString("198.19.255.255"), true, false, ""},  // never handed out
      {net::ParseIPFromString("198.20.0.0"), false, false, ""},
      {net::ParseIPFromString("fc00::1"), false, true, ""},
      {net::ParseIPFromString("fc00:4000::"), false, false, ""},
      {net::Address::Domain("198.18.0.0"), false, false, ""},
      {net::Address(), false, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v4->IsIPInIPPool(c.addr), c.in_v4) << c.addr.String();
    EXPECT_EQ(v6->IsIPInIPPool(c.addr), c.in_v6) << c.addr.String();
    EXPECT_EQ(v4->GetDomainFromFakeIP(c.addr), c.domain) << c.addr.String();
  }
}

TEST(Pool, TwoWayLookupsAgreeUnderConcurrentThreads) {
  auto pool = MustPool("10.64.0.0/16", 65535);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Half the names are shared between threads, so the same domain is asked concurrently.
        std::string domain = (i % 2 == 0) ? "shared" + std::to_string(i) + ".test"
                                          : "t" + std::to_string(t) + "-" + std::to_string(i);
        auto ip = pool->GetFakeIPForDomain(domain, true);
        if (!ip || pool->GetDomainFromFakeIP(*ip) != domain) ++mismatches;
        auto again = pool->GetFakeIPForDomain(domain, true);
        if (!again || !(*again == *ip)) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Every distinct domain got a distinct address.
  std::set<std::string> addrs;
  for (int i = 0; i < kPerThread; i += 2) {
    auto ip = pool->GetFakeIPForDomain("shared" + std::to_string(i) + ".test", true);
    addrs.insert(Ip(ip));
  }
  EXPECT_EQ(addrs.size(), size_t{kPerThread / 2});
}

TEST(NewPools, DuplicatesOverlapsAndErrors) {
  struct Case {
    std::vector<PoolConfig> configs;
    size_t pools;
    std::string error;
  } cases[] = {
      {{{"198.18.0.0/15", 65535}, {"fc00::/18", 65535}}, 2, ""},
      {{{"10.0.0.0/8", 10}, {"10.0.0.0/8", 10}}, 1, ""},
      {{{"10.0.0.0/8", 10}, {"10.1.2.3/8", 10}}, 1, ""},  // same network once written as CIDR
      {{{"10.1.0.0/16", 10}, {"10.0.0.0/8", 10}},
       0,
       "Trying to add ip pool 10.0.0.0/8 that overlaps with existing ip pool 10.1.0.0/16"},
      {{{"10.0.0.0/8", 10}, {"10.1.0.0/16", 10}},
       0,
       "Trying to add ip pool 10.1.0.0/16 that overlaps with existing ip pool 10.0.0.0/8"},
      {{{"fc00::/18", 10}, {"fc00:1::/32", 10}},
       0,
       "Trying to add ip pool fc00:1::/32 that overlaps with existing ip pool fc00::/18"},
      {{{"10.0.0.0/8", 10}, {"bad", 10}}, 0, "cannot parseCIDR, invalid CIDR address: bad"},
      {{{"10.0.0.0/30", 4}}, 0, "cannot create a pool, LRU size is bigger than subnet size"},
      {{}, 0, ""},
  };
  for (const auto& c : cases) {
    auto pools = NewPools(c.configs);
    if (c.error.empty()) {
      ASSERT_TRUE(pools) << pools.error().Message();
      EXPECT_EQ((*pools)->Size(), c.pools);
    } else {
      ASSERT_FALSE(pools);
      EXPECT_EQ(pools.error().Message(), c.error);
    }
  }
}

TEST(Pools, FirstPoolOfTheFamilyAnswers) {
  auto pools = NewPools({{"fc00::/64", 10}, {"10.0.0.0/24", 10}, {"10.1.0.0/24", 10}});
  ASSERT_TRUE(pools);
  EXPECT_EQ(Ip((*pools)->GetFakeIPv4("a")), "10.0.0.0");
  EXPECT_EQ(Ip((*pools)->GetFakeIPv6("a")), "[fc00::]");
  EXPECT_TRUE((*pools)->IsIPInIPPool(net::ParseIPFromString("10.1.0.9")));
  EXPECT_EQ((*pools)->GetDomainFromFakeDNS(net::ParseIPFromString("10.0.0.0")), "a");
  EXPECT_EQ((*pools)->GetDomainFromFakeDNS(net::ParseIPFromString("fc00::")), "a");
}

class FakeDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pools = NewPools({{"198.18.0.0/15", 65535}});
    ASSERT_TRUE(pools);
    fake_ = std::make_unique<FakeDns>(*pools);
  }
  Result<dnsmsg::Message> Ask(dnsmsg::Message q) {
    return testutil::RunCo(fake_->HandleQuery(Context(), std::move(q), false));
  }
  std::unique_ptr<FakeDns> fake_;
};

TEST_F(FakeDnsTest, AnswersWithAnAddressOfTheRangeAndTtl5SameAgain) {
  EXPECT_EQ(fake_->Name(), "fakedns");
  auto first = Ask(Query("example.test.", dnsmsg::kTypeA, 11));
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->answers.size(), 1u);
  const auto& rr = first->answers[0];
  EXPECT_EQ(first->header.id, 11);
  EXPECT_TRUE(first->header.response);
  EXPECT_TRUE(first->header.recursion_desired);
  EXPECT_TRUE(first->header.recursion_available);
  ASSERT_EQ(first->questions.size(), 1u);
  EXPECT_EQ(rr.name, "example.test.");
  EXPECT_EQ(rr.type, dnsmsg::kTypeA);
  EXPECT_EQ(rr.rrclass, dnsmsg::kClassINET);
  EXPECT_EQ(rr.ttl, 5u);
  auto a = std::get<dnsmsg::A>(rr.data);
  net::Address ip = net::IPAddress(a.ip);
  EXPECT_TRUE(fake_->IsIPInIPPool(ip));
  EXPECT_EQ(fake_->GetDomainFromFakeDNS(ip), "example.test");

  auto second = Ask(Query("example.test.", dnsmsg::kTypeA, 12));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->answers.size(), 1u);
  EXPECT_EQ(second->header.id, 12);
  EXPECT_EQ(std::get<dnsmsg::A>(second->answers[0].data), a);
  EXPECT_EQ(second->answers[0].ttl, 5u);

  // Without the trailing dot: the same domain; in capitals: another one.
  auto bare = Ask(Query("example.test", dnsmsg::kTypeA));
  ASSERT_TRUE(bare && bare->answers.size() == 1);
  EXPECT_EQ(bare->answers[0].name, "example.test");
  EXPECT_EQ(std::get<dnsmsg::A>(bare->answers[0].data), a);
  auto caps = Ask(Query("EXAMPLE.test.", dnsmsg::kTypeA));
  ASSERT_TRUE(caps && caps->answers.size() == 1);
  EXPECT_NE(std::get<dnsmsg::A>(caps->answers[0].data), a);
}

TEST_F(FakeDnsTest, TheRootKeepsItsDot) {
  auto root = Ask(Query(".", dnsmsg::kTypeA));
  ASSERT_TRUE(root && root->answers.size() == 1);
  EXPECT_EQ(root->answers[0].name, ".");
  auto ip = net::IPAddress(std::get<dnsmsg::A>(root->answers[0].data).ip);
  EXPECT_EQ(fake_->GetDomainFromFakeDNS(ip), ".");
}

TEST_F(FakeDnsTest, RefusalsAndEmptyReplies) {
  auto mx = Ask(Query("example.test.", dnsmsg::kTypeMX));
  ASSERT_FALSE(mx);
  EXPECT_EQ(mx.error().Message(), "only A and AAAA queries are supported");
  dnsmsg::Message none;
  auto no_question = Ask(none);
  ASSERT_FALSE(no_question);
  EXPECT_EQ(no_question.error().Message(), "only A and AAAA queries are supported");

  auto aaaa = Ask(Query("example.test.", dnsmsg::kTypeAAAA, 99));
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(aaaa->header.id, 99);
  EXPECT_TRUE(aaaa->answers.empty());
  EXPECT_EQ(aaaa->questions.size(), 1u);
  EXPECT_EQ(aaaa->header.rcode, dnsmsg::kRcodeSuccess);
}

TEST_F(FakeDnsTest, AnswerSurvivesTheWire) {
  auto reply = Ask(Query("wire.test.", dnsmsg::kTypeA));
  ASSERT_TRUE(reply);
  auto wire = dnsmsg::Pack(*reply);
  ASSERT_TRUE(wire) << wire.error().Message();
  auto back = dnsmsg::Unpack(*wire);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->answers, reply->answers);
}

}  // namespace
}  // namespace quarl::dns
