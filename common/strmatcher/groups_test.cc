/*
 * Exercises the three rule groups through their public calls: rules are added, then names are
 * queried. One suffix rule is put to the trie, the Bloom filter and DomainMatcher itself, which
 * must agree on the same names. The other tests cover what differs: the trie's result order, empty
 * labels and table growth, the filter's sizing and false positives, and the plain list's order.
 */
#include "common/strmatcher/groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace quarl::strmatcher {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

struct SuffixCase {
  std::string input;
  bool want;
};

// The exact group and the Bloom-filter group agree on ordinary names (the filter is sized so that
// a false positive is practically impossible here).
class SuffixGroupTest : public testing::TestWithParam<SuffixCase> {};

TEST_P(SuffixGroupTest, SiteTest) {
  DomainMatcherGroup trie;
  // This asks for 4314 bits and 30 probes per test; the one rule sets at most 30 of those bits.
  MatcherGroupBF bf(100, 1e-9);
  trie.AddDomainMatcher(DomainMatcher("site.test"), 1);
  bf.AddDomainMatcher(DomainMatcher("site.test"), 1);
  EXPECT_EQ(trie.MatchAny(GetParam().input), GetParam().want) << GetParam().input;
  EXPECT_EQ(bf.MatchAny(GetParam().input), GetParam().want) << GetParam().input;
  EXPECT_EQ(DomainMatcher("site.test").Match(GetParam().input), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SuffixGroupTest,
    testing::Values(SuffixCase{"site.test", true}, SuffixCase{"cdn.site.test", true},
                    SuffixCase{"a.b.cdn.site.test", true}, SuffixCase{"mysite.test", false},
                    SuffixCase{"site.test.cn", false},
                    SuffixCase{"site.test.", false},  // empty last label
                    SuffixCase{"test", false}, SuffixCase{"", false}, SuffixCase{".", false}));

TEST(DomainMatcherGroupTest, MostSpecificFirst) {
  DomainMatcherGroup g;
  g.AddDomainMatcher(DomainMatcher("site.test"), 1);
  g.AddDomainMatcher(DomainMatcher("cdn.site.test"), 2);
  g.AddDomainMatcher(DomainMatcher("site.test"), 3);
  ASSERT_FALSE(g.Build());
  // The walk passes site.test, then cdn.site.test, and finds no edge for a. Match reads the
  // visited nodes back deepest first: 2, then 1 and 3, which share a node and keep insertion
  // order.
  EXPECT_THAT(g.Match("a.cdn.site.test"), ElementsAre(2, 1, 3));
  EXPECT_THAT(g.Match("cdn.site.test"), ElementsAre(2, 1, 3));
  EXPECT_THAT(g.Match("x.site.test"), ElementsAre(1, 3));
  EXPECT_THAT(g.Match("other.test"), IsEmpty());
}

TEST(DomainMatcherGroupTest, LabelEdgeCases) {
  DomainMatcherGroup g;
  g.AddDomainPattern(".lead.test", 1);  // a leading dot adds nothing
  g.AddDomainPattern("", 2);            // the root never matches
  g.AddDomainPattern("a..b", 3);        // an empty label is a label
  g.AddDomainPattern("trail.", 4);      // trailing dot: empty last label
  EXPECT_TRUE(g.MatchAny("lead.test"));
  EXPECT_TRUE(g.MatchAny("x.lead.test"));
  EXPECT_TRUE(g.MatchAny(".lead.test"));
  EXPECT_FALSE(g.MatchAny("xlead.test"));
  EXPECT_FALSE(g.MatchAny("anything"));
  EXPECT_TRUE(g.MatchAny("a..b"));
  EXPECT_TRUE(g.MatchAny("z.a..b"));
  // Under b the only child is the empty label, so looking up a there fails. The next query ends at
  // node b, which carries no rule, because its leading dot adds no label.
  EXPECT_FALSE(g.MatchAny("a.b"));
  EXPECT_FALSE(g.MatchAny(".b"));
  EXPECT_TRUE(g.MatchAny("trail."));
  EXPECT_TRUE(g.MatchAny("x.trail."));
  EXPECT_FALSE(g.MatchAny("trail"));
  EXPECT_THAT(g.Match(""), IsEmpty());
}

// The rules add 20008 edges: one for test, seven zones and 20000 leaves. The table starts at 64
// slots and doubles nine times, to 32768, to stay at most three quarters full.
TEST(DomainMatcherGroupTest, ManyRulesSurviveGrowth) {
  DomainMatcherGroup g;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    g.AddDomainPattern("d" + std::to_string(i) + ".zone" + std::to_string(i % 7) + ".test", i + 1);
  }
  for (std::uint32_t i = 0; i < 20000; i += 97) {
    const std::string name = "d" + std::to_string(i) + ".zone" + std::to_string(i % 7) + ".test";
    EXPECT_THAT(g.Match("www." + name), ElementsAre(i + 1));
    // The zone exists but has no such leaf, so labels must be matched under their own parent.
    EXPECT_FALSE(
        g.MatchAny("d" + std::to_string(i) + ".zone" + std::to_string((i + 1) % 7) + ".test"));
  }
}

TEST(MatcherGroupBFTest, FullRulesAndNoIndices) {
  // 1000 elements at 1 % need 9586 bits, and 9.586 * ln 2 is 6.64, rounded to 7 hash functions.
  MatcherGroupBF bf(1000, 0.01);
  bf.AddFullMatcher(FullMatcher("only.test"), 7);
  EXPECT_TRUE(bf.MatchAny("only.test"));
  EXPECT_TRUE(bf.MatchAny("x.only.test"));  // the filter cannot tell full from domain rules
  EXPECT_FALSE(bf.MatchAny("only.test."));
  EXPECT_THAT(bf.Match("only.test"), IsEmpty());
  EXPECT_GT(bf.BitCount(), 9000u);  // about 9.6 bits per element at 1 %
  EXPECT_EQ(bf.HashCount(), 7u);
}

TEST(MatcherGroupBFTest, FalsePositiveRateNearTarget) {
  MatcherGroupBF bf(10000, 0.01);
  for (int i = 0; i < 10000; ++i) bf.AddDomainMatcher(DomainMatcher("in" + std::to_string(i)), 0);
  int fp = 0;
  const int trials = 20000;
  // Without a dot in the name, each query makes a single filter test; every further suffix would
  // add another chance of a false positive.
  for (int i = 0; i < trials; ++i) fp += bf.MatchAny("out" + std::to_string(i));
  EXPECT_LT(fp, trials * 3 / 100) << fp;  // 1 % expected; generous margin
}

TEST(SimpleMatcherGroupTest, InsertionOrder) {
  SimpleMatcherGroup g;
  g.AddMatcher(std::make_shared<PrefixMatcher>("b"), 2);
  g.AddMatcher(std::make_shared<PrefixMatcher>("a"), 1);
  g.AddMatcher(std::make_shared<PrefixMatcher>("ab"), 3);
  // Both a and ab are prefixes of abc; b is not, though it was added first.
  EXPECT_THAT(g.Match("abc"), ElementsAre(1, 3));
  EXPECT_TRUE(g.MatchAny("b"));
  EXPECT_FALSE(g.MatchAny("c"));
}

}  // namespace
}  // namespace quarl::strmatcher
