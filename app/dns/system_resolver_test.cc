#include "app/dns/system_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/context/context.h"
#include "common/testutil/testutil.h"

#include <future>
#include <map>
#include <mutex>

namespace quarl::dns {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

dnsmsg::Message Query(std::string name, uint16_t type, uint16_t id = 7) {
  dnsmsg::Message m;
  m.header.id = id;
  m.header.recursion_desired = true;
  m.questions.push_back({std::move(name), type, dnsmsg::kClassINET});
  return m;
}

// The platform as the test wants it: a table of names, counting the look-ups per family.
class TableResolver : public i::IPResolver {
 public:
  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context, std::string d) override {
    co_return Find("ip", d);
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context, std::string d) override {
    co_return Find("speed", d);
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context, std::string d) override {
    co_return Find("v4", d);
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context, std::string d) override {
    co_return Find("v6", d);
  }
  std::map<std::string, std::vector<std::string>> v4, v6;
  std::vector<std::string> calls;

 private:
  Result<i::IPList> Find(const std::string& op, const std::string& d) {
    calls.push_back(op + " " + d);
    const auto* table = op == "v4" ? &v4 : op == "v6" ? &v6 : nullptr;
    i::IPList out;
    if (table == nullptr) {
      for (const auto* t : {&v4, &v6}) {
        if (auto it = t->find(d); it != t->end()) {
          for (const auto& s : it->second) out.push_back(net::ParseIPFromString(s));
        }
      }
      if (out.empty()) return Err(errors::New("lookup " + d + ": no such host"));
      return out;
    }
    auto it = table->find(d);
    if (it == table->end()) return Err(errors::New("lookup " + d + ": no such host"));
    for (const auto& s : it->second) out.push_back(net::ParseIPFromString(s));
    return out;
  }
};

std::vector<std::string> AnswerTexts(const dnsmsg::Message& m) {
  std::vector<std::string> out;
  for (const auto& rr : m.answers) out.push_back(rr.String());
  return out;
}

class GoDnsResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = std::make_shared<TableResolver>();
    table_->v4["host.test"] = {"192.0.2.1", "::ffff:192.0.2.2", "2001:db8::1"};
    table_->v6["host.test"] = {"2001:db8::1", "::ffff:192.0.2.3", "192.0.2.4"};
    table_->v4["empty.test"] = {};
  }
  GoDnsResolver Make(std::shared_ptr<RRCache> cache = nullptr,
                     GoDnsResolver::IPToDomainRecorder map = nullptr,
                     std::shared_ptr<MsgRewriter> rewriter = nullptr) {
    return GoDnsResolver(GoDnsResolver::Options{table_, std::move(cache), std::move(map),
                                                std::move(rewriter), "system"});
  }
  Result<dnsmsg::Message> Ask(GoDnsResolver& r, dnsmsg::Message q) {
    return testutil::RunCo(r.HandleQuery(Context(), std::move(q), true));
  }

  std::shared_ptr<TableResolver> table_;
};

TEST_F(GoDnsResolverTest, AnswersByFamilyWithTtl60) {
  GoDnsResolver r = Make();
  EXPECT_EQ(r.Name(), "system");
  auto a = Ask(r, Query("host.test.", dnsmsg::kTypeA, 77));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->header.id, 77);
  EXPECT_TRUE(a->header.response && a->header.recursion_available && a->header.recursion_desired);
  EXPECT_EQ(a->questions.size(), 1u);
  EXPECT_EQ(AnswerTexts(*a), (std::vector<std::string>{"host.test.\t60\tIN\tA\t192.0.2.1",
                                                       "host.test.\t60\tIN\tA\t192.0.2.2"}));
  auto aaaa = Ask(r, Query("host.test.", dnsmsg::kTypeAAAA));
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(AnswerTexts(*aaaa),
            (std::vector<std::string>{"host.test.\t60\tIN\tAAAA\t2001:db8::1"}));
  // The platform is asked for the name without its final dot.
  EXPECT_THAT(table_->calls, ::testing::ElementsAre("v4 host.test", "v6 host.test"));
  auto none = Ask(r, Query("empty.test.", dnsmsg::kTypeA));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->answers.empty());
}

TEST_F(GoDnsResolverTest, Refusals) {
  GoDnsResolver r = Make();
  struct Case {
    dnsmsg::Message q;
    std::string error;
  } cases[] = {
      {dnsmsg::Message{}, "no question in dns query"},
      {Query("host.test.", dnsmsg::kTypeMX), "only A and AAAA queries are supported"},
      {Query("host.test.", dnsmsg::kTypeHTTPS), "only A and AAAA queries are supported"},
      {Query("missing.test.", dnsmsg::kTypeA), "lookup missing.test: no such host"},
  };
  for (auto& c : cases) {
    auto got = Ask(r, c.q);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST_F(GoDnsResolverTest, CacheServesOtherAskersAndFailuresAreNotStored) {
  clock::ManualTime time;
  testutil::IoThread io(1);
  auto cache = std::make_shared<RRCache>(0, 30s, io.Executor());
  GoDnsResolver r = Make(cache);
  ASSERT_FALSE(r.Start());
  auto first = Ask(r, Query("host.test.", dnsmsg::kTypeA, 1));
  ASSERT_TRUE(first);
  auto second = Ask(r, Query("host.test.", dnsmsg::kTypeA, 2));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.id, 2);
  EXPECT_EQ(second->answers, first->answers);
  EXPECT_EQ(table_->calls.size(), 1u);  // the second came from the cache

  EXPECT_FALSE(Ask(r, Query("missing.test.", dnsmsg::kTypeA)));
  EXPECT_EQ(cache->Get({"missing.test.", dnsmsg::kTypeA, dnsmsg::kClassINET}), nullptr);
  // Past the TTL the platform is asked again.
  testutil::Advance(io, 61s);
  ASSERT_TRUE(Ask(r, Query("host.test.", dnsmsg::kTypeA, 3)));
  EXPECT_EQ(table_->calls.size(), 3u);
  EXPECT_FALSE(r.Close());
}

// Keeps only 192.0.2.1.
class OneAddress : public MsgRewriter {
 public:
  void Rewrite(dnsmsg::Message& reply) override {
    std::erase_if(reply.answers, [](const dnsmsg::RR& rr) {
      auto* a = std::get_if<dnsmsg::A>(&rr.data);
      return !a || a->ip != std::array<uint8_t, 4>{192, 0, 2, 1};
    });
  }
};

TEST_F(GoDnsResolverTest, RewriterAndMapSeeTheReply) {
  std::vector<std::string> recorded;
  GoDnsResolver r = Make(
      nullptr,
      [&](const dnsmsg::Message& m) {
        recorded.push_back(m.questions[0].name + " " + std::to_string(m.answers.size()));
      },
      std::make_shared<OneAddress>());
  auto a = Ask(r, Query("host.test.", dnsmsg::kTypeA));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->answers.size(), 1u);
  ASSERT_TRUE(Ask(r, Query("empty.test.", dnsmsg::kTypeA)));
  // A reply without answers is not recorded.
  EXPECT_THAT(recorded, ::testing::ElementsAre("host.test. 1"));
}

TEST_F(GoDnsResolverTest, ResolverOperations) {
  GoDnsResolver r = Make();
  table_->v6["six.test"] = {"2001:db8::6"};
  table_->v4["six.test"] = {};
  auto ip = testutil::RunCo(r.LookupIP(Context(), "host.test"));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->size(), 6u);
  EXPECT_TRUE(testutil::RunCo(r.LookupIPSpeed(Context(), "host.test")));
  EXPECT_TRUE(testutil::RunCo(r.LookupIPv4(Context(), "host.test")));
  EXPECT_TRUE(testutil::RunCo(r.LookupIPv6(Context(), "host.test")));
  EXPECT_THAT(table_->calls, ::testing::ElementsAre("ip host.test", "ip host.test", "v4 host.test",
                                                    "v6 host.test"));
  auto prefer = testutil::RunCo(r.LookupIPPrefer4(Context(), "host.test"));
  ASSERT_TRUE(prefer);
  EXPECT_EQ((*prefer)[0].String(), "192.0.2.1");
  auto fallback = testutil::RunCo(r.LookupIPPrefer4(Context(), "six.test"));
  ASSERT_TRUE(fallback);
  ASSERT_EQ(fallback->size(), 1u);
  EXPECT_EQ((*fallback)[0].String(), "[2001:db8::6]");
  auto failed = testutil::RunCo(r.LookupIPPrefer4(Context(), "missing.test"));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("no such host"));
}

TEST(PlatformResolver, LocalhostAndRefusals) {
  PlatformResolver p;
  auto v4 = testutil::RunCo(p.LookupIPv4(Context(), "localhost"));
  ASSERT_TRUE(v4) << v4.error().Message();
  ASSERT_FALSE(v4->empty());
  EXPECT_EQ((*v4)[0].String(), "127.0.0.1");
  auto literal = testutil::RunCo(p.LookupIP(Context(), "127.0.0.2"));
  ASSERT_TRUE(literal);
  EXPECT_EQ((*literal)[0].String(), "127.0.0.2");

  auto nul = testutil::RunCo(p.LookupIP(Context(), std::string("localhost\0.evil", 15)));
  ASSERT_FALSE(nul);
  EXPECT_THAT(nul.error().Message(), HasSubstr("invalid domain name"));

  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  auto cancelled = testutil::RunCo(p.LookupIP(ctx, "localhost"));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), context::Canceled());
}

// A platform call that blocks until the test opens the gate.
class Gate {
 public:
  Gate() : open_(promise_.get_future().share()) {}
  ~Gate() { Open(); }
  void Open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  PlatformResolver::LookupFn Fn() {
    return [f = open_](const std::string& domain, int) -> Result<i::IPList> {
      f.wait();
      return i::IPList{net::Address::Domain(domain)};
    };
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> open_;
  std::once_flag once_;
};

TEST(PlatformResolver, CallsInFlightAreBounded) {
  Gate gate;
  auto p = std::make_shared<PlatformResolver>(gate.Fn(), 2);
  testutil::IoThread io(1);
  auto a = testutil::Start(io.Executor(), p->LookupIPv4(Context(), "a.test"));
  auto b = testutil::Start(io.Executor(), p->LookupIPv6(Context(), "b.test"));
  ASSERT_TRUE(testutil::Eventually([&] { return p->InFlight() == 2; }));
  auto refused = io.Run(p->LookupIP(Context(), "c.test"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "lookup c.test: too many system lookups in flight");
  gate.Open();
  auto ra = a.get();
  ASSERT_TRUE(ra);
  EXPECT_EQ((*ra)[0].Domain(), "a.test");
  EXPECT_TRUE(b.get());
  ASSERT_TRUE(testutil::Eventually([&] { return p->InFlight() == 0; }));
  EXPECT_TRUE(io.Run(p->LookupIP(Context(), "d.test")));
}

TEST(PlatformResolver, TheAskersContextEndsTheWait) {
  Gate gate;
  auto p = std::make_shared<PlatformResolver>(gate.Fn());
  {
    testutil::IoThread io(1);
    auto [ctx, cancel] = context::WithCancel(Context());
    auto f = testutil::Start(io.Executor(), p->LookupIPv4(ctx, "slow.test"));
    ASSERT_TRUE(testutil::Eventually([&] { return p->InFlight() == 1; }));
    cancel();
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), context::Canceled());
  }
  {
    clock::ManualTime time;
    testutil::IoThread io(1);
    auto [ctx, cancel] = context::WithTimeout(Context(), 5s);
    auto f = testutil::Start(io.Executor(), p->LookupIPv4(ctx, "slow.test"));
    testutil::Advance(io, 4s);
    EXPECT_FALSE(testutil::Ready(f));
    testutil::Advance(io, 1s);
    ASSERT_TRUE(testutil::Eventually([&] { return testutil::Ready(f); }));
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), context::DeadlineExceeded());
  }
  // The abandoned platform calls still finish and give their places back.
  gate.Open();
  ASSERT_TRUE(testutil::Eventually([&] { return p->InFlight() == 0; }));
}

TEST(PlatformResolver, ThroughTheServerWithoutAResolverGiven) {
  GoDnsResolver r;
  auto reply =
      testutil::RunCo(r.HandleQuery(Context(), Query("localhost.", dnsmsg::kTypeA), false));
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_FALSE(reply->answers.empty());
  EXPECT_EQ(reply->answers[0].String(), "localhost.\t60\tIN\tA\t127.0.0.1");
}

}  // namespace
}  // namespace quarl::dns
