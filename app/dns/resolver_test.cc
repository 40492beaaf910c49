#include "app/dns/resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/dns/dns_test_doubles.h"
#include "app/dns/scripted_server.h"
#include "app/dns/stagger.h"
#include "common/clock/clock.h"
#include "common/testutil/testutil.h"

namespace quarl::dns {
namespace {

using namespace std::chrono_literals;
using testing::ARecord;
using testing::ScriptedServer;

dnsmsg::Message WithA(const dnsmsg::Message& q, std::array<uint8_t, 4> ip) {
  auto r = EmptyReply(q);
  r.answers.push_back(ARecord(q.questions.front().name, ip));
  return r;
}

dnsmsg::RR Cname(std::string from, std::string to) {
  dnsmsg::RR rr;
  rr.name = std::move(from);
  rr.type = dnsmsg::kTypeCNAME;
  rr.ttl = 60;
  rr.data = dnsmsg::CNAME{std::move(to)};
  return rr;
}

ScriptedServer::AnswerFn Answers(std::array<uint8_t, 4> ip) {
  return [ip](const dnsmsg::Message& q, bool) -> Result<dnsmsg::Message> { return WithA(q, ip); };
}
ScriptedServer::AnswerFn Nothing() {
  return [](const dnsmsg::Message& q, bool) -> Result<dnsmsg::Message> { return EmptyReply(q); };
}

class ResolverTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedServer> Server(std::string name, ScriptedServer::AnswerFn fn,
                                         clock::Duration delay = {}, bool silent = false) {
    return std::make_shared<ScriptedServer>(std::move(name), std::move(fn), delay, silent);
  }
  template <class T>
  std::future<T> Start(boost::asio::awaitable<T> a) {
    auto f = testutil::Start(io.NewStrand(), std::move(a));
    io.RunUntilIdle();
    return f;
  }
  // Moves time in whole seconds so that every timer on the way fires in order.
  void Seconds(int n) {
    for (int i = 0; i < n; ++i) {
      testutil::Advance(io, 1s);
      io.RunUntilIdle();
    }
  }
  clock::Duration Since(clock::TimePoint t) const { return t - start; }

  clock::ManualTime manual;
  testutil::IoThread io;
  clock::TimePoint start = clock::Now();
};

TEST_F(ResolverTest, SilentFirstServerStartsTheSecondAfterTheInterval) {
  auto s1 = Server("s1", Answers({1, 1, 1, 1}), {}, true);
  auto s2 = Server("s2", Answers({2, 2, 2, 2}));
  auto r = std::make_shared<DnsServerToResolver>(std::vector<DnsServerPtr>{s1, s2}, 3s);
  auto f = Start(r->LookupIPv4(context::Background(), "a.test"));
  Seconds(2);
  EXPECT_TRUE(s2->AskedList().empty());
  Seconds(1);
  auto got = f.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (i::IPList{net::Address::IPv4({2, 2, 2, 2})}));
  ASSERT_EQ(s2->AskedList().size(), 1u);
  EXPECT_EQ(Since(s2->AskedList()[0].at), 3s);
  EXPECT_EQ(s1->AskedList()[0].name, "a.test.");
}

TEST_F(ResolverTest, AllSilentFailsWithAllDnsServersFailed) {
  auto s1 = Server("s1", Answers({1, 1, 1, 1}), {}, true);
  auto s2 = Server("s2", Answers({1, 1, 1, 1}), {}, true);
  auto r = std::make_shared<DnsServerToResolver>(std::vector<DnsServerPtr>{s1, s2}, 3s);
  auto f = Start(r->LookupIPv4(context::Background(), "a.test"));
  Seconds(5);
  EXPECT_FALSE(testutil::Ready(f));
  Seconds(1);
  auto got = f.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrAllDnsServersFailed()));
}

TEST_F(ResolverTest, EveryLookupHasADeadlineOfServersTimesFourSeconds) {
  // Interval 0 would never stagger; the deadline still ends a silent server.
  auto s1 = Server("s1", Answers({1, 1, 1, 1}), {}, true);
  auto r = std::make_shared<DnsServerToResolver>(std::vector<DnsServerPtr>{s1}, 0s);
  auto f = Start(r->LookupIPv4(context::Background(), "a.test"));
  Seconds(3);
  EXPECT_FALSE(testutil::Ready(f));
  Seconds(1);
  auto got = f.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), context::DeadlineExceeded())) << got.error().Message();
}

TEST_F(ResolverTest, EmptyAnswerStartsTheNextServerAtOnce) {
  auto s1 = Server("s1", Nothing());
  auto s2 = Server("s2", Answers({2, 2, 2, 2}), 1s);
  auto r = std::make_shared<DnsServerToResolver>(std::vector<DnsServerPtr>{s1, s2}, 3s);
  auto f = Start(r->LookupIPv4(context::Background(), "a.test"));
  Seconds(1);
  auto got = f.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(Since(s2->AskedList()[0].at), 0s);
}

TEST_F(ResolverTest, SingleServerErrorPassesUnchangedSeveralGiveAllFailed) {
  auto bad = Server("bad", [](const dnsmsg::Message&, bool) -> Result<dnsmsg::Message> {
    return Err(errors::New("failed to send dns query: boom"));
  });
  DnsServerToResolver one({bad}, 4s);
  auto got = Start(one.LookupIPv4(context::Background(), "a.test")).get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "failed to send dns query: boom");
  DnsServerToResolver two({bad, bad}, 4s);
  got = Start(two.LookupIPv4(context::Background(), "a.test")).get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrAllDnsServersFailed()));
}

TEST_F(ResolverTest, CnameTailIsFollowedThroughAllServers) {
  auto s = Server("s", [](const dnsmsg::Message& q, bool) -> Result<dnsmsg::Message> {
    auto r = EmptyReply(q);
    if (q.questions[0].name == "a.test.") {
      r.answers.push_back(Cname("a.test.", "b.test."));
    } else {
      r.answers.push_back(ARecord("b.test.", {3, 3, 3, 3}));
    }
    return r;
  });
  DnsServerToResolver r({s}, 4s);
  auto got = Start(r.LookupIPv4(context::Background(), "a.test")).get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (i::IPList{net::Address::IPv4({3, 3, 3, 3})}));
  ASSERT_EQ(s->AskedList().size(), 2u);
  EXPECT_EQ(s->AskedList()[1].name, "b.test.");
}

TEST_F(ResolverTest, CnameLoopsEnd) {
  struct Case {
    std::string name;
    ScriptedServer::AnswerFn fn;
    size_t max_asks;
  };
  std::vector<Case> cases = {
      // a -> b in one reply, b -> a in the next: b never leads back to a again.
      {"two names",
       [](const dnsmsg::Message& q, bool) -> Result<dnsmsg::Message> {
         auto r = EmptyReply(q);
         const auto& n = q.questions[0].name;
         r.answers.push_back(Cname(n, n == "a.test." ? "b.test." : "a.test."));
         return r;
       },
       2},
      // A CNAME that starts from no name asked: its tail is the name itself.
      {"tail is the name",
       [](const dnsmsg::Message& q, bool) -> Result<dnsmsg::Message> {
         auto r = EmptyReply(q);
         r.answers.push_back(Cname("x.test.", "y.test."));
         return r;
       },
       1},
      // Every reply points to a new name: the follow-ups are bounded.
      {"endless chain",
       [](const dnsmsg::Message& q, bool) -> Result<dnsmsg::Message> {
         auto r = EmptyReply(q);
         const auto& n = q.questions[0].name;
         r.answers.push_back(Cname(n, "x" + n));
         return r;
       },
       1 + DnsServerToResolver::kMaxCnameFollows},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Server("s", c.fn);
    DnsServerToResolver r({s}, 4s);
    auto got = Start(r.LookupIPv4(context::Background(), "a.test")).get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrAllDnsServersFailed())) << got.error().Message();
    EXPECT_EQ(s->AskedList().size(), c.max_asks);
  }
}

TEST_F(ResolverTest, TruncatedAnswerIsAskedAgainOverAStream) {
  auto s = Server("s", [](const dnsmsg::Message& q, bool tcp) -> Result<dnsmsg::Message> {
    if (!tcp) {
      auto r = EmptyReply(q);
      r.header.truncated = true;
      return r;
    }
    return WithA(q, {4, 4, 4, 4});
  });
  DnsServerToResolver r({s}, 4s);
  auto got = Start(r.LookupIPv4(context::Background(), "a.test")).get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (i::IPList{net::Address::IPv4({4, 4, 4, 4})}));
  auto asked = s->AskedList();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[0].tcp);
  EXPECT_TRUE(asked[1].tcp);
}

TEST_F(ResolverTest, LookupIPJoinsBothFamiliesAndNeverFails) {
  auto s = Server("s", [](const dnsmsg::Message& q, bool) -> Result<dnsmsg::Message> {
    auto r = EmptyReply(q);
    if (q.questions[0].type == dnsmsg::kTypeA) {
      r.answers.push_back(ARecord(q.questions[0].name, {5, 5, 5, 5}));
    } else {
      r.answers.push_back(testing::AAAARecord(q.questions[0].name, {0x20, 1}));
    }
    return r;
  });
  DnsServerToResolver r({s}, 4s);
  auto got = Start(r.LookupIP(context::Background(), "a.test")).get();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], net::Address::IPv4({5, 5, 5, 5}));
  DnsServerToResolver none({Server("n", Nothing())}, 4s);
  got = Start(none.LookupIP(context::Background(), "a.test")).get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(ResolverTest, EchComesFromTheDomainsOwnHttpsRecord) {
  auto https = [](std::string owner, bool with_ech) {
    dnsmsg::RR rr;
    rr.name = std::move(owner);
    rr.type = dnsmsg::kTypeHTTPS;
    dnsmsg::SVCB svcb;
    svcb.priority = 1;
    if (with_ech) svcb.params.push_back({dnsmsg::kSvcECH, {0xfe, 0x0d}});
    rr.data = svcb;
    return rr;
  };
  struct Case {
    std::string name;
    std::vector<dnsmsg::RR> answers;
    bool found;
  };
  const std::vector<Case> cases = {
      {"own record", {https("a.test.", true)}, true},
      {"other owner", {https("b.test.", true)}, false},
      {"no ech", {https("a.test.", false)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Server("s", [c](const dnsmsg::Message& q, bool) -> Result<dnsmsg::Message> {
      auto r = EmptyReply(q);
      r.answers = c.answers;
      return r;
    });
    DnsServerToResolver r({s}, 4s);
    auto got = Start(r.LookupECH(context::Background(), "a.test")).get();
    if (c.found) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, (std::vector<uint8_t>{0xfe, 0x0d}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "no ech found in response");
    }
  }
}

TEST(FindCNAMEChainTailTest, Cases) {
  const std::vector<dnsmsg::RR> chain = {Cname("a.", "b."), Cname("b.", "c."), Cname("c.", "c.")};
  EXPECT_EQ(FindCNAMEChainTail(chain, "a", 8), "c.");
  EXPECT_EQ(FindCNAMEChainTail(chain, "a.", 1), "b.");
  EXPECT_EQ(FindCNAMEChainTail(chain, "z.", 8), "z.");
  EXPECT_EQ(FindCNAMEChainTail(chain, ".", 8), "");
  // No case folding.
  EXPECT_EQ(FindCNAMEChainTail(chain, "A.", 8), "A.");
}

}  // namespace
}  // namespace quarl::dns
