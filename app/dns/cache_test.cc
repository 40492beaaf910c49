/*
 * Checks the cache's expiry, replacement, key matching and clean-up, then the address filter,
 * against exact expected results. The cache tests run on manual time aligned to a whole second, so
 * a step of one millisecond can cross an expiry boundary. Those with an executor use a one-thread
 * loop, and the clean-up test advances time through that loop so that due sweeps run. The filter
 * tests need neither clock nor loop and use a small hand-written set.
 */
#include "app/dns/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testutil/testutil.h"

namespace quarl::dns {
namespace {

using namespace std::chrono_literals;

// The text must parse to a record, since the result is dereferenced without a check.
dnsmsg::RR Rec(const std::string& text) { return *dnsmsg::ParseRR(text).value(); }

dnsmsg::Message Reply(const std::string& name, uint16_t type, std::vector<std::string> answers) {
  dnsmsg::Message m;
  m.header.response = true;
  m.questions.push_back({name, type, dnsmsg::kClassINET});
  for (const auto& a : answers) m.answers.push_back(Rec(a));
  return m;
}

dnsmsg::Question Q(const std::string& name, uint16_t type = dnsmsg::kTypeA) {
  return {name, type, dnsmsg::kClassINET};
}

// Manual time standing at the start of a whole second, so that "within the same second" is exact.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // At 250 ms past a second this advances 750 ms; exactly on a second it advances a full 1000
    // ms, which is still aligned.
    clock::Advance(std::chrono::milliseconds(1000 - clock::UnixMillis() % 1000));
  }
  RRCache MakeCache(uint32_t duration) { return RRCache(duration, 30s, io_.Executor()); }

  // Declared before the loop, so manual time is in place before the loop's thread exists and
  // outlasts it.
  clock::ManualTime time_;
  testutil::IoThread io_{1};
};

TEST_F(CacheTest, LifetimeIsTheSmallestAnswerTtl) {
  RRCache cache = MakeCache(0);
  cache.Set(
      Reply("a.test.", dnsmsg::kTypeA, {"a.test. 300 IN A 1.1.1.1", "a.test. 60 IN A 2.2.2.2"}));
  // The smaller TTL puts the expiry at second 60. At 60 s the two seconds are equal, which still
  // counts as fresh; 60.999 s also floors to 60, and only 61 s is past it.
  clock::Advance(60s);
  auto hit = cache.Get(Q("a.test."));
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->answers.size(), 2u);
  EXPECT_EQ(hit->answers[0].ttl, 300u);  // stored as received
  clock::Advance(999ms);
  EXPECT_NE(cache.Get(Q("a.test.")), nullptr);
  clock::Advance(1ms);
  EXPECT_EQ(cache.Get(Q("a.test.")), nullptr);
  // The miss removed the entry.
  EXPECT_EQ(cache.Size(), 0u);
}

// With no answers and no fixed duration the lifetime is 0, so the expiry second is the very second
// of storing: a hit at 999 ms, a miss at 1000 ms.
TEST_F(CacheTest, ReplyWithoutAnswersLivesForTheCurrentSecond) {
  RRCache cache = MakeCache(0);
  cache.Set(Reply("empty.test.", dnsmsg::kTypeAAAA, {}));
  clock::Advance(999ms);
  EXPECT_NE(cache.Get(Q("empty.test.", dnsmsg::kTypeAAAA)), nullptr);
  clock::Advance(1ms);
  EXPECT_EQ(cache.Get(Q("empty.test.", dnsmsg::kTypeAAAA)), nullptr);
}

// The duration of 3600 applies both to an answer with TTL 1 and to a reply with no answers. Both
// are served at 3600 s and gone at 3601 s.
TEST_F(CacheTest, FixedDurationOverridesTtls) {
  RRCache cache = MakeCache(3600);
  cache.Set(Reply("a.test.", dnsmsg::kTypeA, {"a.test. 1 IN A 1.1.1.1"}));
  cache.Set(Reply("b.test.", dnsmsg::kTypeA, {}));
  clock::Advance(3600s);
  EXPECT_NE(cache.Get(Q("a.test.")), nullptr);
  EXPECT_NE(cache.Get(Q("b.test.")), nullptr);
  clock::Advance(1s);
  EXPECT_EQ(cache.Get(Q("a.test.")), nullptr);
  EXPECT_EQ(cache.Get(Q("b.test.")), nullptr);
}

TEST_F(CacheTest, FreshAnswerIsNotReplacedByAnEmptyOne) {
  RRCache cache = MakeCache(0);
  cache.Set(Reply("a.test.", dnsmsg::kTypeA, {"a.test. 10 IN A 1.1.1.1"}));
  cache.Set(Reply("a.test.", dnsmsg::kTypeA, {}));
  auto hit = cache.Get(Q("a.test."));
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->answers.size(), 1u);
  // A newer answer does replace it.
  cache.Set(Reply("a.test.", dnsmsg::kTypeA, {"a.test. 20 IN A 3.3.3.3"}));
  EXPECT_EQ(std::get<dnsmsg::A>(cache.Get(Q("a.test."))->answers[0].data).ip[0], 3);
  // Once expired, the empty reply takes its place.
  clock::Advance(21s);
  // No look-up comes between, so the expired entry is still in the table and Set itself must see
  // that it is stale. The empty reply is then served because it was stored within the current
  // second.
  cache.Set(Reply("a.test.", dnsmsg::kTypeA, {}));
  hit = cache.Get(Q("a.test."));
  ASSERT_NE(hit, nullptr);
  EXPECT_TRUE(hit->answers.empty());
}

TEST_F(CacheTest, KeysAreExactQuestions) {
  RRCache cache = MakeCache(0);
  cache.Set(Reply("Mixed.test.", dnsmsg::kTypeA, {"Mixed.test. 60 IN A 1.1.1.1"}));
  dnsmsg::Message no_question;
  no_question.answers.push_back(Rec("x.test. 60 IN A 1.1.1.1"));
  cache.Set(no_question);
  // Only the first reply was stored; the one without a question left no entry.
  EXPECT_EQ(cache.Size(), 1u);
  struct Case {
    dnsmsg::Question q;
    bool hit;
  } cases[] = {
      {Q("Mixed.test."), true},
      {Q("mixed.test."), false},
      {Q("Mixed.test.", dnsmsg::kTypeAAAA), false},
      {{"Mixed.test.", dnsmsg::kTypeA, dnsmsg::kClassCHAOS}, false},
      {Q("Mixed.test"), false},
  };
  // Each miss differs from the stored question in one respect: letter case, type, class or the
  // final dot.
  for (const auto& c : cases) {
    EXPECT_EQ(cache.Get(c.q) != nullptr, c.hit) << c.q.String();
  }
}

TEST_F(CacheTest, PeriodicCleanupDropsExpiredEntries) {
  RRCache cache = MakeCache(0);
  cache.Set(Reply("short.test.", dnsmsg::kTypeA, {"short.test. 5 IN A 1.1.1.1"}));
  cache.Set(Reply("long.test.", dnsmsg::kTypeA, {"long.test. 100 IN A 1.1.1.1"}));
  // An Error converts to true when it holds a failure, so a false value means success.
  ASSERT_FALSE(cache.Start());
  EXPECT_EQ(cache.Size(), 2u);
  // The sweep at 30 s drops the entry that expired at second 5 and keeps the one due at 100.
  testutil::Advance(io_, 30s);
  EXPECT_EQ(cache.Size(), 1u);
  // The sweeps at 60 s and 90 s still find second 100 ahead; the one at 120 s removes the entry.
  testutil::Advance(io_, 30s);
  testutil::Advance(io_, 30s);
  EXPECT_EQ(cache.Size(), 1u);
  testutil::Advance(io_, 30s);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_FALSE(cache.Close());
  // Closed: nothing is cleaned any more.
  cache.Set(Reply("late.test.", dnsmsg::kTypeA, {"late.test. 1 IN A 1.1.1.1"}));
  testutil::Advance(io_, 90s);
  // The entry expired after 1 s, yet it still counts because neither a sweep nor a look-up has
  // touched it.
  EXPECT_EQ(cache.Size(), 1u);
}

TEST_F(CacheTest, StartCleansAtOnce) {
  RRCache cache = MakeCache(0);
  cache.Set(Reply("a.test.", dnsmsg::kTypeA, {"a.test. 1 IN A 1.1.1.1"}));
  clock::Advance(2s);
  ASSERT_FALSE(cache.Start());
  // Time does not move between Start and this check, so the first sweep must be finished when
  // Start returns.
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_FALSE(cache.Close());
}

TEST_F(CacheTest, WithoutAnExecutorStartCleansOnceAndLookupsExpire) {
  RRCache cache(0, 30s);
  cache.Set(Reply("a.test.", dnsmsg::kTypeA, {"a.test. 1 IN A 1.1.1.1"}));
  cache.Set(Reply("b.test.", dnsmsg::kTypeA, {"b.test. 100 IN A 1.1.1.1"}));
  clock::Advance(2s);
  // At 2 s the single sweep removes the entry due at second 1 and keeps the one due at 100.
  // Nothing sweeps afterwards, so at 102 s it is the look-up that removes the second entry.
  ASSERT_FALSE(cache.Start());
  EXPECT_EQ(cache.Size(), 1u);
  clock::Advance(100s);
  EXPECT_EQ(cache.Get(Q("b.test.")), nullptr);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_FALSE(cache.Close());
}

// Matches the IPv4 network 10/8 and the IPv6 network fd00::/8.
class TenSet : public i::IPSet {
 public:
  // The length tells the address family: 4 bytes for IPv4, 16 for IPv6. Both networks have 8-bit
  // prefixes, so comparing the first byte is enough.
  bool Match(std::span<const uint8_t> ip) const override {
    return (ip.size() == 4 && ip[0] == 10) || (ip.size() == 16 && ip[0] == 0xfd);
  }
};

TEST(MsgRewriter, KeepsOnlyAddressesOfTheSet) {
  dnsmsg::Message m = Reply(
      "a.test.", dnsmsg::kTypeA,
      {"a.test. 60 IN CNAME b.test.", "b.test. 60 IN A 1.2.3.4", "b.test. 60 IN A 10.0.0.1",
       "b.test. 60 IN AAAA 2001:db8::1", "b.test. 60 IN AAAA fd00::1", "b.test. 60 IN TXT \"x\""});
  m.authorities.push_back(Rec("ns.test. 60 IN A 8.8.8.8"));
  // An OPT record is neither A nor AAAA, so it must pass through the filter.
  m.additionals.push_back(dnsmsg::MakeOPT({.udp_size = 1232}, {}));
  m.additionals.push_back(Rec("ns.test. 60 IN A 10.9.9.9"));
  IPSetMsgRewriter rw(std::make_shared<TenSet>());
  rw.Rewrite(m);
  std::vector<std::string> kept;
  for (const auto& rr : m.answers) kept.push_back(rr.String());
  EXPECT_THAT(kept, ::testing::ElementsAre(
                        "a.test.\t60\tIN\tCNAME\tb.test.", "b.test.\t60\tIN\tA\t10.0.0.1",
                        "b.test.\t60\tIN\tAAAA\tfd00::1", "b.test.\t60\tIN\tTXT\t\"x\""));
  EXPECT_TRUE(m.authorities.empty());
  ASSERT_EQ(m.additionals.size(), 2u);
  EXPECT_EQ(m.additionals[0].type, dnsmsg::kTypeOPT);
}

// Records are judged one by one, so an alias stays even when the address it leads to is removed.
TEST(MsgRewriter, CnameWithAnAddressOutsideKeepsTheCnameOnly) {
  std::vector<dnsmsg::RR> records{Rec("a.test. 60 IN CNAME b.test."),
                                  Rec("b.test. 60 IN A 1.2.3.4")};
  TenSet set;
  FilterIPRecords(records, &set);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, dnsmsg::kTypeCNAME);
  // Without a set nothing changes.
  std::vector<dnsmsg::RR> untouched{Rec("b.test. 60 IN A 1.2.3.4")};
  FilterIPRecords(untouched, nullptr);
  EXPECT_EQ(untouched.size(), 1u);
  dnsmsg::Message m = Reply("b.test.", dnsmsg::kTypeA, {"b.test. 60 IN A 1.2.3.4"});
  // A rewriter built with a null set returns before it touches any section.
  IPSetMsgRewriter(nullptr).Rewrite(m);
  EXPECT_EQ(m.answers.size(), 1u);
}

}  // namespace
}  // namespace quarl::dns
