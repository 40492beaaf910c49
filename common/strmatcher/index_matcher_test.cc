/*
 * Exercises the combined index matcher and the groups beneath it: rules are added, Build is
 * called, and only then are queries made. Results are expressed as the 1-based numbers that Add
 * hands out, so the order of the Add calls is part of what a test expects. Small tests pin down
 * single behaviours, including places where a group differs from the standalone matcher of the
 * same kind. Two larger ones compare answers, one across threads against a single-threaded run,
 * the other against the standalone matchers on random rules.
 */
#include "common/strmatcher/index_matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

namespace quarl::strmatcher {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;

// Unwraps the Result of New, so callers pass only patterns that New accepts.
MatcherPtr M(Type t, std::string_view p) {
  auto m = New(t, p);
  EXPECT_TRUE(m) << p;
  return *m;
}

TEST(MphIndexMatcherTest, MixedRules) {
  MphIndexMatcher m;
  EXPECT_EQ(m.Add(M(Type::Domain, "site.test")), 1u);
  EXPECT_EQ(m.Add(M(Type::Full, "cdn.other.test")), 2u);
  EXPECT_EQ(m.Add(M(Type::Substr, "ads")), 3u);
  EXPECT_EQ(m.Size(), 3u);
  ASSERT_FALSE(m.Build());
  EXPECT_TRUE(m.MatchAny("www2.site.test"));
  EXPECT_TRUE(m.MatchAny("cdn.other.test"));
  EXPECT_TRUE(m.MatchAny("myads.net.test"));
  // The parent of the full rule's name: it does not equal that rule, does not end in site.test and
  // does not contain ads.
  EXPECT_FALSE(m.MatchAny("other.test"));
  EXPECT_FALSE(m.MatchAny(""));
}

TEST(MphIndexMatcherTest, NullMatcherOnlyTakesAnIndex) {
  MphIndexMatcher m;
  EXPECT_EQ(m.Add(nullptr), 1u);
  EXPECT_EQ(m.Add(M(Type::Full, "a.test")), 2u);
  ASSERT_FALSE(m.Build());
  // The null rule used up index 1, so this rule keeps the number its position gave it.
  EXPECT_THAT(m.Match("a.test"), ElementsAre(2));
  EXPECT_FALSE(m.MatchAny("b.test"));
}

TEST(MphIndexMatcherTest, FullRulesStoredLowerCase) {
  MphIndexMatcher m;
  m.Add(M(Type::Full, "Site.test"));
  ASSERT_FALSE(m.Build());
  EXPECT_TRUE(m.MatchAny("site.test"));
  // The query is not folded, so even the rule's own spelling misses. The standalone full matcher
  // would accept it, since New leaves full patterns unchanged.
  EXPECT_FALSE(m.MatchAny("Site.test"));
}

TEST(MphIndexMatcherTest, FullRuleWithLeadingDotActsAsSuffix) {
  auto full = M(Type::Full, ".site.test");
  MphIndexMatcher m;
  m.Add(full);
  ASSERT_FALSE(m.Build());
  // A domain rule is held as two keys, the bare name and the name with a dot in front (see
  // DomainKeysAndOrder). A full key that already begins with a dot looks like the second kind, so
  // the suffix lookup finds it here.
  EXPECT_TRUE(m.MatchAny("cdn.site.test"));
  EXPECT_FALSE(m.MatchAny("site.test"));
  EXPECT_FALSE(full->Match("cdn.site.test"));
  EXPECT_TRUE(full->Match(".site.test"));
}

TEST(MphIndexMatcherTest, KeywordSymbolsFoldCaseAndOtherBytes) {
  MphIndexMatcher m;
  m.Add(M(Type::Substr, "a_b"));
  ASSERT_FALSE(m.Build());
  // The underscore shares symbol 0 with the star, the space and the plus sign, and upper-case
  // letters share the symbols of lower-case ones. A keyword can therefore match text that
  // SubstrMatcher would refuse.
  EXPECT_TRUE(m.MatchAny("A*B"));
  EXPECT_TRUE(m.MatchAny("a b"));
  EXPECT_TRUE(m.MatchAny("wa+by"));
  EXPECT_TRUE(
      m.MatchAny("a\xc3"
                 "b"));  // any byte of 128 or more is symbol 0 too
  EXPECT_FALSE(
      m.MatchAny("a\xc3\x9f"
                 "b"));  // a two-byte character is two symbols
  // Hyphen and dot do not share the underscore's symbol, so they cannot stand in for it.
  EXPECT_FALSE(m.MatchAny("a-b"));
  EXPECT_FALSE(m.MatchAny("a.b"));
}

TEST(MphIndexMatcherTest, KeywordReportedAtEveryOccurrence) {
  MphIndexMatcher m;
  m.Add(M(Type::Substr, "ab"));
  m.Add(M(Type::Substr, "b"));
  ASSERT_FALSE(m.Build());
  auto got = m.Match("abxab");
  // Sorted because only the number of reports matters here: "ab" ends at offsets 1 and 4 of
  // "abxab", and so does "b", which makes two reports for each rule.
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre(1, 1, 2, 2));
}

TEST(MphIndexMatcherTest, PrefixOnlyInMatchAnyAndRegexLast) {
  MphIndexMatcher m;
  m.Add(M(Type::Prefix, "com.app"));
  m.Add(M(Type::Regex, R"(^ads\.)"));
  m.Add(M(Type::Domain, "site.test"));
  ASSERT_FALSE(m.Build());
  EXPECT_TRUE(m.MatchAny("com.app.x"));
  // MatchAny saw the prefix rule, yet Match leaves it out, so an empty list does not prove that
  // nothing matched.
  EXPECT_THAT(m.Match("com.app.x"), IsEmpty());
  // The domain hit (3) comes before the regex hit (2) although the regex was added first: results
  // follow the kind of rule, not the order of adding.
  EXPECT_THAT(m.Match("ads.site.test"), ElementsAre(3, 2));
  EXPECT_FALSE(m.MatchAny("Com.app"));  // prefix rules compare as written
}

TEST(MphIndexMatcherTest, EmptyKeywordMatchesEverything) {
  MphIndexMatcher m;
  m.Add(M(Type::Substr, "zz"));
  m.Add(M(Type::Substr, ""));
  ASSERT_FALSE(m.Build());
  EXPECT_TRUE(m.MatchAny("zzz"));
  EXPECT_TRUE(m.MatchAny(""));
  // Only the empty keyword is reported, once for this one-byte input.
  EXPECT_THAT(m.Match("q"), ElementsAre(2));
}

TEST(MphIndexMatcherTest, BloomFilterSuffixGroup) {
  auto bf = std::make_shared<MatcherGroupBF>(1000, 0.01);
  // The test keeps its own reference to the group, so it can query the filter directly below.
  MphIndexMatcher m({WithSuffixMatcherGroup(bf)});
  m.Add(M(Type::Domain, "site.test"));
  ASSERT_FALSE(m.Build());
  EXPECT_TRUE(m.MatchAny("a.site.test"));
  EXPECT_FALSE(m.MatchAny("site.test."));
  EXPECT_TRUE(bf->MatchAny("site.test"));  // the rule went to the installed group
  // A Bloom filter answers only whether a name may be present, not which rule put it there, so
  // Match has no index to report.
  EXPECT_THAT(m.Match("a.site.test"), IsEmpty());
}

TEST(MphMatcherGroupTest, TableSizes) {
  // level0: nextPow2(n / 4); level1: nextPow2(n), where nextPow2(v) is 1 for v <= 1 and else the
  // smallest power of two strictly greater than v.
  struct Case {
    int keys;
    std::size_t level0, level1;
  };
  // With 5 keys, 5 / 4 truncates to 1, so level0 is 1 and level1 is 8. With 8 keys, 8 / 4 = 2
  // gives 4 and 8 gives 16, because an exact power of two moves up to the next one.
  for (const Case& c : {Case{1, 1, 1}, Case{2, 1, 4}, Case{4, 1, 8}, Case{5, 1, 8}, Case{8, 4, 16},
                        Case{1000, 256, 1024}}) {
    MphMatcherGroup g;
    for (int i = 0; i < c.keys; ++i) g.AddFullPattern("k" + std::to_string(i), i + 1);
    ASSERT_FALSE(g.Build());
    EXPECT_EQ(g.KeyCount(), static_cast<std::size_t>(c.keys));
    EXPECT_EQ(g.Level0Size(), c.level0) << c.keys;
    EXPECT_EQ(g.Level1Size(), c.level1) << c.keys;
    for (int i = 0; i < c.keys; ++i) {
      const std::string k = "k" + std::to_string(i);
      // Lookup returns 0 for a missing key, so the expected numbers start at 1.
      EXPECT_EQ(g.Lookup(MphMatcherGroup::RollingHash(k), k), static_cast<std::uint32_t>(i + 1));
    }
  }
}

TEST(MphMatcherGroupTest, DomainKeysAndOrder) {
  MphMatcherGroup g;
  g.AddDomainPattern("site.test", 1);
  g.AddFullPattern("cdn.site.test", 2);
  g.AddDomainPattern("cdn.site.test", 3);
  g.AddFullPattern("site.test", 4);
  ASSERT_FALSE(g.Build());
  // site.test, .site.test, cdn.site.test, .cdn.site.test; the full rules add no new key.
  EXPECT_EQ(g.KeyCount(), 4u);
  // Whole input first (its full list, then its domain list), then longer suffixes first.
  EXPECT_THAT(g.Match("cdn.site.test"), ElementsAre(2, 3, 1));
  // Rule 2 drops out because a full rule needs the whole input. The longer suffix .cdn.site.test
  // gives 3, then .site.test gives 1.
  EXPECT_THAT(g.Match("x.cdn.site.test"), ElementsAre(3, 1));
  EXPECT_THAT(g.Match("site.test"), ElementsAre(4, 1));
  EXPECT_TRUE(g.MatchAny("x.site.test"));
  // Suffixes are tried only from a dot; the one here is .test, which is not a key.
  EXPECT_FALSE(g.MatchAny("xsite.test"));
  EXPECT_EQ(g.Lookup(MphMatcherGroup::RollingHash("nope"), "nope"), 0u);
}

TEST(MphMatcherGroupTest, SpilledKeysStillFound) {
  // With one seed per bucket most buckets collide and spill; every key must still be found, and
  // nothing else.
  MphMatcherGroup g;
  g.SetMaxSeeds(1);
  for (int i = 0; i < 2000; ++i) g.AddFullPattern("n" + std::to_string(i) + ".test", i + 1);
  ASSERT_FALSE(g.Build());
  EXPECT_GT(g.SpilledKeys(), 0u);
  for (int i = 0; i < 2000; ++i) {
    const std::string k = "n" + std::to_string(i) + ".test";
    EXPECT_THAT(g.Match(k), ElementsAre(i + 1)) << k;
    // Full rules add no dotted key, so a longer name that merely ends in a stored one must miss,
    // spilled or not.
    EXPECT_FALSE(g.MatchAny("x" + k));
  }
}

TEST(MphMatcherGroupTest, RollingHash) {
  // From the last byte to the first: h = h * 16777619 + byte.
  EXPECT_EQ(MphMatcherGroup::RollingHash(""), 0u);
  EXPECT_EQ(MphMatcherGroup::RollingHash("a"), 97u);
  // The last byte goes in first: h = 98, then 98 * 16777619 + 97 = 1644206759. Hashing from the
  // end means that one backward scan passes through the hash of each suffix on its way to the hash
  // of the whole name.
  EXPECT_EQ(MphMatcherGroup::RollingHash("ab"), 98u * 16777619u + 97u);
}

TEST(ACAutomatonTest, FullAndDomainEntries) {
  ACAutomatonMatcherGroup ac;
  ac.AddDomainMatcher("site.test", 1);
  ac.AddFullMatcher("cdn.other.test", 2);
  ac.AddSubstrMatcher("ads", 3);
  ASSERT_FALSE(ac.Build());
  EXPECT_TRUE(ac.MatchAny("site.test"));
  EXPECT_TRUE(ac.MatchAny("a.site.test"));
  // The text of the domain entry occurs here but does not start at a label boundary.
  EXPECT_FALSE(ac.MatchAny("asite.test"));
  EXPECT_TRUE(ac.MatchAny("cdn.other.test"));
  EXPECT_FALSE(ac.MatchAny("x.cdn.other.test"));
  EXPECT_TRUE(ac.MatchAny("SITE.TEST"));  // the automaton folds case
  EXPECT_THAT(ac.Match("a.site.test"), ElementsAre(1));
  // The full entry is only a suffix of this input, so the keyword alone is reported.
  EXPECT_THAT(ac.Match("ads.cdn.other.test"), ElementsAre(3));
  EXPECT_THAT(ac.Match("cdn.other.test"), ElementsAre(2));
}

TEST(MphIndexMatcherTest, ConcurrentQueriesOfABuiltMatcher) {
  MphIndexMatcher m;
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    names.push_back("n" + std::to_string(i) + ".test");
    m.Add(M(static_cast<Type>(i % 3), names.back()));  // full, domain, keyword
  }
  m.Add(M(Type::Regex, R"(^r\d+\.test$)"));
  m.Add(M(Type::Regex, R"(^s\d+\.test$)"));  // two or more share one automaton
  m.Add(M(Type::Prefix, "p."));
  ASSERT_FALSE(m.Build());
  std::vector<std::string> queries;
  // Names with an odd number are queried with a label in front and even ones bare, so both exact
  // and subdomain lookups occur. The 4000 queries go through the 2000 names twice.
  for (int i = 0; i < 4000; ++i) queries.push_back((i % 2 ? "x." : "") + names[i % 2000]);
  queries.push_back("r12.test");
  queries.push_back("p.q");
  queries.push_back("nothing.example");
  std::vector<bool> want_any;
  std::vector<std::vector<std::uint32_t>> want;
  for (const auto& q : queries) {
    // The expected answers are taken on one thread before the others start, and are only read
    // after that.
    want_any.push_back(m.MatchAny(q));
    want.push_back(m.Match(q));
  }
  std::vector<std::thread> threads;
  // One counter per thread: each thread writes only its own element, so no lock is needed, and the
  // counters are read after the joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < queries.size(); ++i) {
          wrong[t] += m.MatchAny(queries[i]) != want_any[i];
          wrong[t] += m.Match(queries[i]) != want[i];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  // Entries 4000 to 4002 are the three queries appended after the loop: a regex hit, a prefix hit
  // and a miss.
  EXPECT_TRUE(want_any[4000]);
  EXPECT_TRUE(want_any[4001]);
  EXPECT_FALSE(want_any[4002]);
}

// Differential test against the plain matchers, over a tiny alphabet so that rules overlap a lot.
// Patterns avoid the cases where the groups deliberately differ from the standalone matchers (a
// leading ".", an empty domain pattern, upper case).
TEST(MphIndexMatcherTest, AgreesWithPlainMatchers) {
  // The fixed seed makes each run produce the same rules and queries, so a reported round can be
  // repeated.
  std::mt19937 rng(12345);
  auto word = [&](int max_len) {
    static const char kAlpha[] = "ab.";
    std::string s;
    const int len = 1 + static_cast<int>(rng() % max_len);
    for (int i = 0; i < len; ++i) s.push_back(kAlpha[rng() % 3]);
    return s;
  };
  for (int round = 0; round < 60; ++round) {
    MphIndexMatcher m;
    std::vector<std::pair<MatcherPtr, std::uint32_t>> plain;
    const int rules = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < rules; ++i) {
      const Type t = static_cast<Type>(rng() % 5);
      std::string p = word(5);
      // For example, ".ab" becomes "aab". The dot would make the group treat a full rule as a
      // suffix rule.
      if ((t == Type::Domain || t == Type::Full) && p[0] == '.') p[0] = 'a';
      if (t == Type::Regex) p = "^" + p;
      auto matcher = M(t, p);
      plain.emplace_back(matcher, m.Add(matcher));
    }
    ASSERT_FALSE(m.Build());
    for (int q = 0; q < 300; ++q) {
      // word returns at least one character, so the empty input has to be supplied separately.
      const std::string in = q == 0 ? "" : word(9);
      bool want_any = false;
      std::multiset<std::uint32_t> want;
      for (const auto& [matcher, index] : plain) {
        if (!matcher->Match(in)) continue;
        want_any = true;
        // Keyword and prefix hits count only towards want_any: Match repeats keywords and leaves
        // prefix rules out. The multisets ignore order but still catch a rule reported twice.
        if (matcher->Type() == Type::Full || matcher->Type() == Type::Domain ||
            matcher->Type() == Type::Regex) {
          want.insert(index);
        }
      }
      EXPECT_EQ(m.MatchAny(in), want_any) << "input \"" << in << "\" round " << round;
      // Keywords are reported once per occurrence; compare the other kinds exactly.
      std::multiset<std::uint32_t> got;
      for (std::uint32_t i : m.Match(in)) {
        // Indices start at 1, while plain starts at 0.
        if (plain[i - 1].first->Type() != Type::Substr) got.insert(i);
      }
      EXPECT_EQ(got, want) << "input \"" << in << "\"";
    }
  }
}

}  // namespace
}  // namespace quarl::strmatcher
