/*
 * Checks how geo sets are built, matched, changed at run time, reloaded from files and logged. The
 * helpers fill a GeoConfig in memory, UpdateGeo or NewGeo turns it into tables, and queries then
 * ask those tables by set name. Great sets combine other sets: the domain ones find their members
 * by name while matching, whereas the IP ones hold the member sets they were built with, and many
 * cases here rest on that difference. Tests that need a set no config can describe store one by
 * hand, for instance a leaf that counts its queries. The last test runs matching, rule changes and
 * rebuilds at the same time.
 */
#include "app/geo/geo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <thread>

#include "app/memmon/memmon.h"
#include "common/geo/memloader/test_files.h"
#include "common/log/log.h"

namespace quarl::geo {
namespace {

using namespace memloader::geotest;  // NOLINT
using kivo::common::geo::Domain;

Domain D(Domain::Type type, std::string value) {
  Domain d;
  d.set_type(type);
  d.set_value(std::move(value));
  return d;
}

// The returned pointer belongs to cfg, so a caller can go on filling the set, as GeoFilesAndReload
// does to attach a geosite file. It must not be used after cfg is gone.
kivo::geo::AtomicDomainSetConfig* AddAtomic(kivo::geo::GeoConfig& cfg, std::string name,
                                            std::vector<Domain> domains, bool inverse = false) {
  auto* a = cfg.add_atomic_domain_sets();
  a->set_name(std::move(name));
  for (auto& d : domains) *a->add_domains() = std::move(d);
  a->set_inverse(inverse);
  return a;
}

kivo::geo::GreatDomainSetConfig* AddGreat(kivo::geo::GeoConfig& cfg, std::string name,
                                          std::vector<std::string> in,
                                          std::vector<std::string> ex = {},
                                          std::string opposite = "") {
  auto* g = cfg.add_great_domain_sets();
  g->set_name(std::move(name));
  for (auto& n : in) g->add_in_names(n);
  for (auto& n : ex) g->add_ex_names(n);
  g->set_opposite_name(std::move(opposite));
  return g;
}

// Takes the address as raw bytes and does not check their number, which lets a test build a
// malformed three-byte address on purpose.
kivo::common::geo::CIDR Cidr(std::vector<uint8_t> ip, uint32_t prefix) {
  kivo::common::geo::CIDR c;
  c.set_ip(std::string(ip.begin(), ip.end()));
  c.set_prefix(prefix);
  return c;
}

std::vector<uint8_t> IP4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// True only for a lookup that succeeded and matched. EXPECT_FALSE(Yes(...)) therefore passes for
// an error as well as for a plain no, so use NotFound, or test the result itself, where that
// difference matters.
bool Yes(const Result<bool>& r) { return r && *r; }
bool NotFound(const Result<bool>& r) { return !r && errors::Is(r.error(), ErrSetNotFound()); }

// The sets of the examples: a, b, c atomic; proxy = (a ∪ b) − c with the opposite "other".
kivo::geo::GeoConfig ProxyConfig() {
  kivo::geo::GeoConfig cfg;
  // ac.test is listed here and in c, so a name below it is both included in and excluded from
  // proxy, and the exclusion has to win.
  AddAtomic(cfg, "a", {D(Domain::RootDomain, "a.test"), D(Domain::RootDomain, "ac.test")});
  AddAtomic(cfg, "b", {D(Domain::RootDomain, "b.test")});
  AddAtomic(cfg, "c", {D(Domain::RootDomain, "ac.test")});
  AddGreat(cfg, "proxy", {"a", "b"}, {"c"}, "other");
  return cfg;
}

class GeoTest : public ::testing::Test {
 protected:
  // A failed ASSERT in a helper leaves only the helper, so the test body would run on with
  // whatever tables geo_ had before.
  void Update(const kivo::geo::GeoConfig& cfg) {
    Error err = geo_.UpdateGeo(&cfg);
    ASSERT_FALSE(err) << err.Message();
  }
  // Each test gets a new Geo, which has no tables until the first update.
  Geo geo_;
};

TEST_F(GeoTest, GreatDomainSetAndOpposite) {
  Update(ProxyConfig());
  EXPECT_FALSE(Yes(geo_.MatchDomain("x.ac.test", "proxy")));  // in a and in c
  EXPECT_TRUE(Yes(geo_.MatchDomain("www.b.test", "proxy")));
  EXPECT_TRUE(Yes(geo_.MatchDomain("a.test", "proxy")));
  EXPECT_FALSE(Yes(geo_.MatchDomain("none.test", "proxy")));
  for (std::string d : {"x.ac.test", "www.b.test", "a.test", "none.test"}) {
    auto p = geo_.MatchDomain(d, "proxy");
    auto o = geo_.MatchDomain(d, "other");
    // Both lookups must have succeeded before their values are compared, because an error has no
    // answer to negate.
    ASSERT_TRUE(p && o);
    EXPECT_NE(*p, *o) << d;
  }
  // Once a set is stored under the opposite name, that set answers.
  auto other = NewDomainSet({}, nullptr, {D(Domain::Full, "only.test")});
  ASSERT_TRUE(other);
  // Until now none.test matched "other", being the negation of its answer for proxy. The stored
  // set takes the name over, so none.test stops matching while proxy itself is not touched.
  geo_.AddDomainSet("other", *other);
  EXPECT_TRUE(Yes(geo_.MatchDomain("only.test", "other")));
  EXPECT_FALSE(Yes(geo_.MatchDomain("none.test", "other")));
}

TEST_F(GeoTest, GreatDomainSetNamingMissingOrLaterSets) {
  // Great domain sets may name sets that come later in the config or do not exist at all. "first"
  // reaches a.test through "later", and "missing" simply adds nothing.
  kivo::geo::GeoConfig cfg;
  AddGreat(cfg, "first", {"later", "missing"});
  AddGreat(cfg, "later", {"a"});
  AddAtomic(cfg, "a", {D(Domain::Full, "a.test")});
  Update(cfg);
  EXPECT_TRUE(Yes(geo_.MatchDomain("a.test", "first")));
  EXPECT_FALSE(Yes(geo_.MatchDomain("b.test", "first")));
}

TEST_F(GeoTest, NameThatIsASetIsAnsweredByItEvenWhenAlsoAnOpposite) {
  auto cfg = ProxyConfig();
  // Read as the opposite of proxy, "other" would match none.test. The checks below tell the two
  // readings apart: o.test has to match through the atomic set and none.test must not.
  AddAtomic(cfg, "other", {D(Domain::Full, "o.test")});
  Update(cfg);
  EXPECT_TRUE(Yes(geo_.MatchDomain("o.test", "other")));
  EXPECT_FALSE(Yes(geo_.MatchDomain("none.test", "other")));
}

TEST_F(GeoTest, GreatDomainSetThatContainsItselfFailsAndKeepsOldTables) {
  Update(ProxyConfig());
  // A set may not name itself among its exclusions any more than among its inclusions. Both
  // refused updates start from the tables of the first Update, which have to survive: proxy still
  // answers, and "self" never becomes visible.
  for (bool in : {true, false}) {
    auto cfg = ProxyConfig();
    if (in) {
      AddGreat(cfg, "self", {"a", "self"});
    } else {
      AddGreat(cfg, "self", {"a"}, {"self"});
    }
    Error err = geo_.UpdateGeo(&cfg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "failed to create domain matcher: a great domain set cannot contain itself");
    EXPECT_TRUE(Yes(geo_.MatchDomain("www.b.test", "proxy")));
    EXPECT_TRUE(NotFound(geo_.MatchDomain("a.test", "self")));
  }
}

TEST_F(GeoTest, GreatDomainSetCyclesAreRefused) {
  struct Case {
    std::string name;
    // Adds its sets to a config that already holds the atomic set "a". Cases that build are then
    // asked for a.test through "x", so "x" has to lead to "a".
    std::function<void(kivo::geo::GeoConfig&)> setup;
    std::string cycle;  // empty: the build succeeds
  };
  const std::vector<Case> cases = {
      {"two sets",
       [](auto& c) {
         AddGreat(c, "x", {"y"});
         AddGreat(c, "y", {"a"}, {"x"});
       },
       "x -> y -> x"},
      {"three sets",
       [](auto& c) {
         AddGreat(c, "x", {"a", "y"});
         AddGreat(c, "y", {"z"});
         AddGreat(c, "z", {"x"});
       },
       "x -> y -> z -> x"},
      {"own opposite name",
       [](auto& c) {
         // not-x stands for x itself, so the cycle closes on reaching that name, and the reported
         // path ends there without a second x.
         AddGreat(c, "x", {"a", "not-x"}, {}, "not-x");
       },
       "x -> not-x"},
      {"through another set's opposite",
       [](auto& c) {
         // Reaching y by its opposite name still counts as reaching y, so negating a set does not
         // hide a cycle. The path shows the name that was used, not-y.
         AddGreat(c, "x", {"not-y"});
         AddGreat(c, "y", {"x"}, {}, "not-y");
       },
       "x -> not-y -> x"},
      {"chain at the nesting limit",
       [](auto& c) {
         // Builds x -> s1 -> ... -> s63 -> s64, which puts s64 exactly 64 steps below x. This is
         // the deepest chain accepted, and one more level would be refused.
         for (int i = 0; i < 64; i++) {
           AddGreat(c, i ? "s" + std::to_string(i) : "x", {"s" + std::to_string(i + 1)});
         }
         AddGreat(c, "s64", {"a"});
       },
       ""},
      {"diamond is fine",
       [](auto& c) {
         AddGreat(c, "x", {"y", "z"});
         AddGreat(c, "y", {"w"});
         AddGreat(c, "z", {"w"});
         AddGreat(c, "w", {"a"});
       },
       ""},
      {"a great set replaces the atomic set of its name",
       [](auto& c) {
         // The great set y wins over the atomic y, so the cycle is real. A check that looked at
         // the atomic y instead would wrongly let this config through.
         AddGreat(c, "x", {"y"});
         AddGreat(c, "y", {"x"});
         AddAtomic(c, "y", {D(Domain::Full, "y.test")});  // atomic sets are stored first
       },
       "x -> y -> x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::geo::GeoConfig cfg;
    AddAtomic(cfg, "a", {D(Domain::Full, "a.test")});
    c.setup(cfg);
    // Builds a separate Geo for each case, so no case can pass on tables left by the one before.
    auto geo = NewGeo(&cfg);
    if (c.cycle.empty()) {
      ASSERT_TRUE(geo) << geo.error().Message();
      EXPECT_TRUE(Yes((*geo)->MatchDomain("a.test", "x")));
      continue;
    }
    ASSERT_FALSE(geo);
    EXPECT_EQ(geo.error().Message(),
              "failed to create domain matcher: great domain sets refer to each other in a "
              "cycle: " +
                  c.cycle);
  }
}

TEST_F(GeoTest, GreatDomainSetsNestedTooDeeplyAreRefused) {
  kivo::geo::GeoConfig cfg;
  AddAtomic(cfg, "a", {D(Domain::Full, "a.test")});
  // A chain of 100,000 sets shows that the check gives up at the limit and does not recurse to the
  // bottom, which would take a stack frame or more per level. The error names s0, where the chain
  // starts.
  for (int i = 0; i < 100000; i++) {
    AddGreat(cfg, "s" + std::to_string(i), {"s" + std::to_string(i + 1)});
  }
  AddGreat(cfg, "s100000", {"a"});
  auto geo = NewGeo(&cfg);
  ASSERT_FALSE(geo);
  EXPECT_EQ(geo.error().Message(),
            "failed to create domain matcher: great domain set s0 nests great domain sets more "
            "than 64 deep");
}

// A leaf set that counts how often it is asked. Past `budget` it throws, so that matching which
// asks it again and again fails at once instead of running for hours.
template <class Base, class Input>
class Counting final : public Base {
 public:
  Counting(Input hit, int budget) : hit_(std::move(hit)), budget_(budget) {}
  // The parameter type follows Input, a string_view for domain sets and a byte span for IP sets,
  // so that one template can override either base's Match.
  bool Match(std::conditional_t<std::is_same_v<Input, std::string>, std::string_view,
                                std::span<const uint8_t>>
                 in) const override {
    // The count goes up before the comparison, so a budget of 1000 lets 1000 queries through and
    // the next one throws.
    if (++count > budget_) throw std::runtime_error("a set was asked again and again");
    return std::equal(in.begin(), in.end(), hit_.begin(), hit_.end());
  }
  // Mutable because Match is const, and public so that a test can reset it between queries. It is
  // a plain int, so only one thread may query the set.
  mutable int count = 0;

 private:
  Input hit_;
  int budget_;
};
using CountingDomainSet = Counting<i::DomainSet, std::string>;
using CountingIPSet = Counting<i::IPSet, std::vector<uint8_t>>;

// Each set is asked at most once per query however often great sets name it, so nesting that
// names a set twice per level stays linear rather than doubling per level.
TEST_F(GeoTest, GreatDomainSetsAskEachSetOncePerQuery) {
  // Stays under the nesting limit of 64 so the config is accepted, yet is deep enough that
  // doubling per level would mean 2 to the power 40 queries, about a million million.
  constexpr int kLevels = 40;
  // L(0) is "leaf" and L(40) is "l40". The leaf is not part of any config here and is stored after
  // the build.
  auto L = [](int k) { return k == 0 ? std::string("leaf") : "l" + std::to_string(k); };
  struct Case {
    std::string name;
    // Adds levels 1..kLevels; level kLevels is asked.
    std::function<void(kivo::geo::GeoConfig&)> setup;
    bool hit_answer, miss_answer;
  };
  const std::vector<Case> cases = {
      {"each level includes the one below twice",
       [&](auto& c) {
         for (int k = 1; k <= kLevels; k++) AddGreat(c, L(k), {L(k - 1), L(k - 1)});
       },
       true, false},
      {"each level excludes and includes the one below",
       [&](auto& c) {
         // An exclusion beats an inclusion, so the answer is no for either input. The in and ex
         // lists have to share one remembered answer, or the leaf would be asked twice already at
         // level 1.
         for (int k = 1; k <= kLevels; k++) AddGreat(c, L(k), {L(k - 1)}, {L(k - 1)});
       },
       false, false},
      {"each level names the opposite of the one below twice",
       [&](auto& c) {
         // l1 equals the leaf and each later level negates the one below it: l2 is its opposite,
         // l3 equals it again, and l40 is its opposite. So a hit on the leaf gives false and a
         // miss gives true.
         AddGreat(c, L(1), {L(0), L(0)}, {}, "not-" + L(1));
         for (int k = 2; k <= kLevels; k++) {
           AddGreat(c, L(k), {"not-" + L(k - 1), "not-" + L(k - 1)}, {}, "not-" + L(k));
         }
       },
       false, true},  // 39 negations of the leaf
      {"diamonds",
       [&](auto& c) {
         // l and m at each level both name l and m of the level below, so 2 to the power 39 paths
         // lead from l40 to the leaf, although no list names a set twice.
         AddGreat(c, L(1), {L(0)});
         AddGreat(c, "m1", {L(0)});
         for (int k = 2; k <= kLevels; k++) {
           std::string m = "m" + std::to_string(k);
           AddGreat(c, L(k), {L(k - 1), "m" + std::to_string(k - 1)});
           AddGreat(c, m, {"m" + std::to_string(k - 1), L(k - 1)});
         }
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::geo::GeoConfig cfg;
    c.setup(cfg);
    Update(cfg);
    auto leaf = std::make_shared<CountingDomainSet>("hit.test", 1000);
    // Storing the leaf after the build works because great domain sets look names up while
    // matching. Update has already accepted a config in which "leaf" is a missing name.
    geo_.AddDomainSet("leaf", leaf);
    for (auto [domain, want] :
         {std::pair{"hit.test", c.hit_answer}, {"miss.test", c.miss_answer}}) {
      // One leaf serves both queries, so the count must start again. The second query also has to
      // ask the leaf anew: an answer remembered from hit.test must not be used for miss.test.
      leaf->count = 0;
      Result<bool> r = false;
      EXPECT_NO_THROW(r = geo_.MatchDomain(domain, L(kLevels))) << domain;
      ASSERT_TRUE(r) << domain;
      EXPECT_EQ(*r, want) << domain;
      EXPECT_EQ(leaf->count, 1) << domain;
    }
  }
}

// An answer cut short by the nesting limit belongs to the depth it was reached at: the same set
// reached again closer to the top is asked again.
TEST_F(GeoTest, GreatDomainSetsDoNotRememberAnswersCutShort) {
  // The tables are filled by hand because a build refuses a chain this deep. Each great set is
  // given the address of t, so t has to outlive the matching below.
  DomainTables t;
  t.DomainSets = std::make_unique<DomainSetMap>();
  auto great = [&](std::string name, std::vector<std::string> in) {
    (*t.DomainSets)[name] =
        std::make_shared<GreatDomainSet>(std::move(in), std::vector<std::string>{}, &t);
  };
  (*t.DomainSets)["leaf"] = std::make_shared<CountingDomainSet>("hit.test", 1000);
  great("shared", {"leaf"});
  for (int k = 0; k < 80; k++) great("long" + std::to_string(k), {"long" + std::to_string(k + 1)});
  great("long80", {"shared"});
  // By way of long0, "shared" lies 82 levels below top, past the limit, while its own entry in
  // this list puts it one level down. The hit can therefore come only by the short way, and a "no"
  // left over from the long way must not stand in for it.
  great("top", {"long0", "shared"});
  // The warning proves that the long way really was cut short. Without that check the test would
  // also pass if no limit applied and the hit came through the chain.
  log::Capture capture(log::Level::kWarn);
  EXPECT_TRUE((*t.DomainSets)["top"]->Match("hit.test"));
  EXPECT_THAT(capture.Lines(),
              ::testing::Contains(::testing::HasSubstr("great domain sets nested too deeply")));
}

TEST(GreatIPSetTest, AsksEachSetOncePerQuery) {
  constexpr int kLevels = 40;
  using Level = std::shared_ptr<GreatIPSet>;
  struct Case {
    std::string name;
    // The set asked, built over the leaf.
    std::function<Level(std::shared_ptr<const i::IPSet>)> build;
    bool hit_answer, miss_answer;
  };
  const std::vector<Case> cases = {
      {"each level includes the one below twice",
       [](std::shared_ptr<const i::IPSet> below) {
         Level l;
         // Great IP sets point at their members directly instead of naming them, so the nest is
         // built from the leaf upwards and each new set becomes "below" for the next.
         for (int k = 1; k <= kLevels; k++) {
           l = std::make_shared<GreatIPSet>();
           l->InMatchers.sets = {below, below};
           below = l;
         }
         return l;
       },
       true, false},
      {"each level excludes and includes the one below",
       [](std::shared_ptr<const i::IPSet> below) {
         Level l;
         for (int k = 1; k <= kLevels; k++) {
           l = std::make_shared<GreatIPSet>();
           l->InMatchers.sets = {below};
           l->ExMatcher.sets = {below};
           below = l;
         }
         return l;
       },
       false, false},
      {"diamonds",
       [](std::shared_ptr<const i::IPSet> leaf) {
         // Both sides start at the leaf. Each round builds two sets over the current pair and only
         // then replaces the pair, so the number of paths doubles per level and reaches 2 to the
         // power 40.
         std::shared_ptr<const i::IPSet> a = leaf, b = leaf;
         Level l;
         for (int k = 1; k <= kLevels; k++) {
           l = std::make_shared<GreatIPSet>();
           l->InMatchers.sets = {a, b};
           auto m = std::make_shared<GreatIPSet>();
           m->InMatchers.sets = {b, a};
           a = l;
           b = m;
         }
         return l;
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto leaf = std::make_shared<CountingIPSet>(IP4(10, 0, 0, 1), 1000);
    Level top = c.build(leaf);
    for (auto [ip, want] :
         {std::pair{IP4(10, 0, 0, 1), c.hit_answer}, {IP4(10, 0, 0, 2), c.miss_answer}}) {
      leaf->count = 0;
      // Starts as the wrong answer, so a Match that throws before assigning cannot pass the
      // comparison below by luck.
      bool matched = !want;
      EXPECT_NO_THROW(matched = top->Match(ip));
      EXPECT_EQ(matched, want);
      EXPECT_EQ(leaf->count, 1);
    }
  }
}

TEST_F(GeoTest, GreatIPSets) {
  kivo::geo::GeoConfig cfg;
  auto* lan = cfg.add_atomic_ip_sets();
  lan->set_name("lan");
  *lan->add_cidrs() = Cidr(IP4(10, 0, 0, 0), 8);
  auto* hole = cfg.add_atomic_ip_sets();
  hole->set_name("hole");
  *hole->add_cidrs() = Cidr(IP4(10, 1, 0, 0), 16);
  auto* g = cfg.add_great_ip_sets();
  g->set_name("g");
  g->add_in_names("lan");
  g->add_ex_names("hole");
  g->set_opposite_name("not-g");
  Update(cfg);
  EXPECT_TRUE(Yes(geo_.MatchIP(IP4(10, 2, 0, 1), "g")));
  EXPECT_FALSE(Yes(geo_.MatchIP(IP4(10, 1, 0, 1), "g")));
  EXPECT_TRUE(Yes(geo_.MatchIP(IP4(10, 1, 0, 1), "not-g")));
  EXPECT_TRUE(NotFound(geo_.MatchIP(IP4(10, 1, 0, 1), "nothing")));

  // A great IP set keeps the sets it was built with when their names get other sets.
  auto empty = NewIPSet({}, nullptr, {});
  ASSERT_TRUE(empty);
  // Only the table entry changes: "lan" now answers from the empty set, while g goes on using the
  // earlier one. A great domain set would follow the name to the new set.
  geo_.AddIPSet("lan", *empty);
  EXPECT_FALSE(Yes(geo_.MatchIP(IP4(10, 2, 0, 1), "lan")));
  EXPECT_TRUE(Yes(geo_.MatchIP(IP4(10, 2, 0, 1), "g")));

  // Naming a great set listed after it fails.
  auto* first = cfg.add_great_ip_sets();
  first->set_name("first");
  first->add_in_names("second");
  cfg.add_great_ip_sets()->set_name("second");
  // Order in the list matters for IP sets: "second" does not exist yet when "first" is resolved.
  // For great domain sets the same layout builds without an error.
  Error err = geo_.UpdateGeo(&cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to create ip set first: ip matcher not found: second");
}

TEST_F(GeoTest, BuildErrors) {
  {
    kivo::geo::GeoConfig cfg;
    auto* a = AddAtomic(cfg, "a", {D(Domain::Regex, "(")});
    (void)a;
    auto geo = NewGeo(&cfg);
    ASSERT_FALSE(geo);
    // rfind with position 0 tests for a prefix. The rest of the message describes the regex
    // failure and is left open here.
    EXPECT_EQ(
        geo.error().Message().rfind(
            "failed to create domain matcher: failed to convert []*geo.Domain to matcher: ", 0),
        0u);
  }
  {
    kivo::geo::GeoConfig cfg;
    auto* ip = cfg.add_atomic_ip_sets();
    ip->set_name("bad");
    // Sets the five characters as raw bytes. An address has to be 4 or 16 bytes long, so five
    // cannot be one.
    ip->add_cidrs()->set_ip("12345");
    auto geo = NewGeo(&cfg);
    ASSERT_FALSE(geo);
    EXPECT_EQ(geo.error().Message().rfind("failed to create ip set bad: invalid IP address", 0),
              0u);
  }
  {
    kivo::geo::GeoConfig cfg;
    auto* app = cfg.add_app_sets();
    app->set_name("apps");
    app->add_app_ids()->set_type(static_cast<kivo::router::AppId::Type>(9));
    auto geo = NewGeo(&cfg);
    ASSERT_FALSE(geo);
    EXPECT_EQ(geo.error().Message(), "failed to create app set: unknown domain type");
  }
}

TEST_F(GeoTest, RunTimeRules) {
  auto cfg = ProxyConfig();
  AddAtomic(cfg, "cdn", {D(Domain::RootDomain, "cdn.site.test"), D(Domain::Full, "Site.test")});
  AddAtomic(cfg, "inv", {D(Domain::RootDomain, "in.test")}, /*inverse=*/true);
  Update(cfg);

  // Missing and great sets.
  EXPECT_FALSE(geo_.AddDomain("nothing", D(Domain::Full, "x.test")));
  Error err = geo_.RemoveDomain("nothing", D(Domain::Full, "x.test"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "domain set nothing not found");
  // Great sets have no rules of their own to change. A run-time rule has to go to an atomic set
  // that they name.
  err = geo_.AddDomain("proxy", D(Domain::Full, "x.test"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "domain set proxy is not an IndexMatcherToDomainSet");
  err = geo_.RemoveDomain("proxy", D(Domain::Full, "x.test"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "domain set proxy is not an IndexMatcherToDomainSet");
  // A rule that does not convert changes nothing.
  EXPECT_TRUE(geo_.AddDomain("cdn", D(Domain::RootDomain, "bad_name.test")));

  // A removed domain rule hides the domain and its subdomains.
  EXPECT_TRUE(Yes(geo_.MatchDomain("a.cdn.site.test", "cdn")));
  // The set has no rule for site.test as a root domain. The removal is therefore not the deletion
  // of a rule but one that hides names, and it covers cdn.site.test and everything under it.
  ASSERT_FALSE(geo_.RemoveDomain("cdn", D(Domain::RootDomain, "site.test")));
  EXPECT_FALSE(Yes(geo_.MatchDomain("a.cdn.site.test", "cdn")));
  ASSERT_FALSE(geo_.AddDomain("cdn", D(Domain::RootDomain, "site.test")));
  EXPECT_TRUE(Yes(geo_.MatchDomain("a.cdn.site.test", "cdn")));
  // Removed twice, added once: still hidden.
  ASSERT_FALSE(geo_.RemoveDomain("cdn", D(Domain::RootDomain, "site.test")));
  ASSERT_FALSE(geo_.RemoveDomain("cdn", D(Domain::RootDomain, "site.test")));
  // Removals are counted: one add cancels one of the two, and the one that is left keeps the name
  // hidden.
  ASSERT_FALSE(geo_.AddDomain("cdn", D(Domain::RootDomain, "site.test")));
  EXPECT_FALSE(Yes(geo_.MatchDomain("a.cdn.site.test", "cdn")));

  // Compiled full rules are lower-cased; added ones are used as made.
  EXPECT_FALSE(Yes(geo_.MatchDomain("site.test", "cdn")));  // hidden by the removals
  // Queries are not lower-cased either, so a rule added at run time matches only in the case it
  // was given, and one with capitals misses the usual lower-case query.
  ASSERT_FALSE(geo_.AddDomain("a", D(Domain::Full, "Upper.test")));
  EXPECT_FALSE(Yes(geo_.MatchDomain("upper.test", "a")));
  EXPECT_TRUE(Yes(geo_.MatchDomain("Upper.test", "a")));

  // An inverse set matches what its rules do not, including removed domains.
  EXPECT_FALSE(Yes(geo_.MatchDomain("x.in.test", "inv")));
  EXPECT_TRUE(Yes(geo_.MatchDomain("out.test", "inv")));
  // The removal is applied before the inversion: x.in.test no longer matches the rules, so the
  // inverse set now matches it. Removing a domain from an inverse set thus widens the set.
  ASSERT_FALSE(geo_.RemoveDomain("inv", D(Domain::Full, "x.in.test")));
  EXPECT_TRUE(Yes(geo_.MatchDomain("x.in.test", "inv")));

  // Rebuilding drops run-time rules.
  Update(cfg);
  EXPECT_TRUE(Yes(geo_.MatchDomain("a.cdn.site.test", "cdn")));
  EXPECT_TRUE(Yes(geo_.MatchDomain("site.test", "cdn")));
}

TEST_F(GeoTest, WithoutTables) {
  EXPECT_TRUE(NotFound(geo_.MatchDomain("a.test", "a")));
  // There is no table to hold the set before the first update, so it is dropped without an error
  // and the lookup after it still finds nothing.
  geo_.AddDomainSet("a", *NewDomainSet({}, nullptr, {D(Domain::Full, "a.test")}));
  EXPECT_TRUE(NotFound(geo_.MatchDomain("a.test", "a")));
  EXPECT_FALSE(geo_.AddDomain("a", D(Domain::Full, "a.test")));
  EXPECT_EQ(geo_.RemoveDomain("a", D(Domain::Full, "a.test")).Message(), "domain set a not found");

  Update(ProxyConfig());
  EXPECT_TRUE(Yes(geo_.MatchDomain("a.test", "a")));
  // Closing brings back the state before the first update: atomic sets, great sets and opposite
  // names are all not found, though the calls themselves keep working.
  EXPECT_FALSE(geo_.Close());
  for (std::string name : {"a", "proxy", "other"}) {
    EXPECT_TRUE(NotFound(geo_.MatchDomain("a.test", name))) << name;
  }
  EXPECT_TRUE(NotFound(geo_.MatchIP(IP4(1, 2, 3, 4), "x")));
  EXPECT_TRUE(NotFound(geo_.MatchAppId("x", "x")));
  // With no tables there is nothing to reload, so this succeeds even though the config is null.
  EXPECT_FALSE(geo_.ReloadAtomicSetsAfterRemoteGeoFile(nullptr, {"a"}, {}));
}

TEST_F(GeoTest, AbsentConfigGivesEmptyTables) {
  // A null config is not the same as no update: it creates empty tables, so a set stored
  // afterwards is kept and found, unlike in WithoutTables.
  EXPECT_FALSE(geo_.UpdateGeo(nullptr));
  EXPECT_TRUE(NotFound(geo_.MatchDomain("a.test", "a")));
  geo_.AddDomainSet("a", *NewDomainSet({}, nullptr, {D(Domain::Full, "a.test")}));
  EXPECT_TRUE(Yes(geo_.MatchDomain("a.test", "a")));
}

TEST_F(GeoTest, ConditionSetsLookNamesUpAtEveryMatch) {
  auto geo = std::make_shared<Geo>();
  ASSERT_FALSE(geo->UpdateGeo(nullptr));
  // "cn" does not exist yet, which is no error: a missing name just does not match. The same set
  // object starts matching a.cn as soon as a set of that name is stored.
  auto set = NewDomainSet({"cn"}, geo, {});
  ASSERT_TRUE(set);
  EXPECT_FALSE((*set)->Match("a.cn"));
  geo->AddDomainSet("cn", *NewDomainSet({}, nullptr, {D(Domain::RootDomain, "cn")}));
  EXPECT_TRUE((*set)->Match("a.cn"));

  // The inline rules and the named sets are joined by "or", and "missing" does not stop the others
  // from answering. The plain rule matches as a substring, so "ads" finds myads.test.
  auto inline_and_names = NewDomainSet({"missing", "cn"}, geo, {D(Domain::Plain, "ads")});
  ASSERT_TRUE(inline_and_names);
  EXPECT_TRUE((*inline_and_names)->Match("myads.test"));
  EXPECT_TRUE((*inline_and_names)->Match("x.cn"));
  EXPECT_FALSE((*inline_and_names)->Match("x.test"));

  // One inline rule that cannot be converted makes the whole call fail, so a caller has to check
  // the result before using the set.
  auto bad = NewDomainSet({}, geo, {D(Domain::RootDomain, "bad_name.test")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("failed to create domain matcher: ", 0), 0u);
  // The same record in an atomic set is skipped.
  kivo::geo::GeoConfig cfg;
  AddAtomic(cfg, "skip", {D(Domain::RootDomain, "bad_name.test"), D(Domain::Full, "ok.test")});
  EXPECT_FALSE(geo->UpdateGeo(&cfg));
  EXPECT_TRUE(Yes(geo->MatchDomain("ok.test", "skip")));

  auto ips = NewIPSet({"lan"}, geo, {Cidr(IP4(192, 168, 0, 0), 16)});
  ASSERT_TRUE(ips);
  EXPECT_TRUE((*ips)->Match(IP4(192, 168, 1, 1)));
  EXPECT_FALSE((*ips)->Match(IP4(10, 0, 0, 1)));
  auto* lan = cfg.add_atomic_ip_sets();
  lan->set_name("lan");
  *lan->add_cidrs() = Cidr(IP4(10, 0, 0, 0), 8);
  ASSERT_FALSE(geo->UpdateGeo(&cfg));
  EXPECT_TRUE((*ips)->Match(IP4(10, 0, 0, 1)));
  EXPECT_FALSE(NewIPSet({}, geo, {Cidr({1, 2, 3}, 8)}));

  kivo::router::AppId curl;
  curl.set_type(kivo::router::AppId::Exact);
  curl.set_value("/usr/bin/curl");
  auto apps = NewAppSet({"browsers"}, geo, {curl});
  ASSERT_TRUE(apps);
  // App paths are compared without regard to case, for exact rules as here and for the keyword
  // rule further down, unlike domains added at run time.
  EXPECT_TRUE((*apps)->Match("/USR/BIN/Curl"));
  EXPECT_FALSE((*apps)->Match("/usr/bin/firefox"));
  auto* browsers = cfg.add_app_sets();
  browsers->set_name("browsers");
  auto* ff = browsers->add_app_ids();
  ff->set_type(kivo::router::AppId::Keyword);
  ff->set_value("firefox");
  ASSERT_FALSE(geo->UpdateGeo(&cfg));
  // The keyword matches anywhere in the path, and it is found through "browsers", a set that did
  // not exist when apps was made.
  EXPECT_TRUE((*apps)->Match("/usr/bin/FireFox"));
  EXPECT_TRUE(Yes(geo->MatchAppId("/usr/bin/firefox", "browsers")));
  EXPECT_TRUE(NotFound(geo->MatchAppId("/usr/bin/firefox", "other")));
}

TEST_F(GeoTest, GeoFilesAndReload) {
  TempFile site(ListOf({SiteEntry("CN", {DomainMsg(2, "cn")})}));
  // The length 4 is needed because the address contains zero bytes. Built from the bare literal,
  // the string would stop after its first byte.
  TempFile ip(ListOf({IPEntry("CN", {CidrMsg(std::string("\x01\x00\x00\x00", 4), 8)})}));
  kivo::geo::GeoConfig cfg;
  auto* d = AddAtomic(cfg, "cn", {});
  d->mutable_geosite()->set_filepath(site.path());
  d->mutable_geosite()->add_codes("cn");
  AddAtomic(cfg, "inline", {D(Domain::Full, "x.test")});
  auto* i = cfg.add_atomic_ip_sets();
  i->set_name("cnip");
  i->mutable_geoip()->set_filepath(ip.path());
  i->mutable_geoip()->add_codes("CN");
  auto* g = cfg.add_great_ip_sets();
  g->set_name("direct");
  g->add_in_names("cnip");
  auto* g2 = cfg.add_great_ip_sets();
  g2->set_name("indirect");
  // Two levels of great sets are set up on purpose: direct names the set that will be reloaded,
  // while indirect reaches it only through direct.
  g2->add_in_names("direct");
  Update(cfg);
  EXPECT_TRUE(Yes(geo_.MatchDomain("www.cn", "cn")));
  EXPECT_TRUE(Yes(geo_.MatchIP(IP4(1, 2, 3, 4), "direct")));

  // The files change on disk.
  std::ofstream(site.path(), std::ios::binary | std::ios::trunc)
      << ListOf({SiteEntry("CN", {DomainMsg(2, "cn2")})});
  std::ofstream(ip.path(), std::ios::binary | std::ios::trunc)
      << ListOf({IPEntry("CN", {CidrMsg(std::string("\x02\x00\x00\x00", 4), 8)})});
  // Names the config does not hold change nothing.
  ASSERT_FALSE(geo_.ReloadAtomicSetsAfterRemoteGeoFile(&cfg, {"", "unknown"}, {"unknown"}));
  EXPECT_TRUE(Yes(geo_.MatchDomain("www.cn", "cn")));
  // This rule lives only in the tables. If the reload rebuilt every set, as UpdateGeo does, it
  // would be lost and y.test would stop matching.
  ASSERT_FALSE(geo_.AddDomain("inline", D(Domain::Full, "y.test")));

  ASSERT_FALSE(geo_.ReloadAtomicSetsAfterRemoteGeoFile(&cfg, {"cn"}, {"cnip"}));
  EXPECT_FALSE(Yes(geo_.MatchDomain("www.cn", "cn")));
  EXPECT_TRUE(Yes(geo_.MatchDomain("www.cn2", "cn")));
  EXPECT_TRUE(Yes(geo_.MatchDomain("y.test", "inline")));  // untouched sets keep their rules
  EXPECT_TRUE(Yes(geo_.MatchIP(IP4(2, 0, 0, 1), "cnip")));
  EXPECT_TRUE(Yes(geo_.MatchIP(IP4(2, 0, 0, 1), "direct")));
  // Only great sets that name a rebuilt set directly are resolved again.
  EXPECT_TRUE(Yes(geo_.MatchIP(IP4(1, 0, 0, 1), "indirect")));
  EXPECT_FALSE(Yes(geo_.MatchIP(IP4(2, 0, 0, 1), "indirect")));

  std::remove(site.path().c_str());
  // With the file gone the reload has to report an error that names the set and the step that
  // failed.
  Error err = geo_.ReloadAtomicSetsAfterRemoteGeoFile(&cfg, {"cn"}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("reload domain set \"cn\": geosite.ToGeoDomains failed: ", 0), 0u)
      << err.Message();
}

TEST_F(GeoTest, LookupsLog) {
  Update(ProxyConfig());
  // Starts after Update, so the lines that a rebuild logs are not counted. Each lookup then gives
  // exactly one line, whether or not the set is found.
  log::Capture capture(log::Level::kDebug);
  (void)geo_.MatchDomain("a.test", "a");
  (void)geo_.MatchDomain("a.test", "none");
  (void)geo_.MatchIP(IP4(1, 2, 3, 4), "none");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("\"geo match domain\""));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("\"matched\":true"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("geo match domain set not found"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr("\"ip\":\"1.2.3.4\""));
}

// The keys of a JSON log line, in order.
std::vector<std::string> Keys(const std::string& line) {
  // A key is a quoted run of letters followed by a colon.
  std::vector<std::string> out;
  for (size_t open = line.find('"'); open != std::string::npos; open = line.find('"', open + 1)) {
    size_t end = open + 1;
    while (end < line.size() && std::isalpha(static_cast<unsigned char>(line[end]))) ++end;
    if (end > open + 1 && end + 1 < line.size() && line[end] == '"' && line[end + 1] == ':') {
      out.push_back(line.substr(open + 1, end - open - 1));
      // Moves on to the key's closing quote, so that the search does not take it for the start of
      // another string.
      open = end;
    }
  }
  return out;
}

// A rebuild writes the memory monitor's line before and after it lets the allocator give memory
// back.
TEST_F(GeoTest, UpdateLogsTheMemoryMonitorsLine) {
  std::vector<std::string> lines;
  {
    // The inner scope ends this capture before the second one starts, and the lines wanted are
    // copied out first.
    log::Capture capture(log::Level::kDebug);
    Update(ProxyConfig());
    for (const auto& l : capture.Lines()) {
      if (l.find("\"Memory stats\"") != std::string::npos) lines.push_back(l);
    }
  }
  log::Capture capture(log::Level::kDebug);
  memmon::Log();
  ASSERT_EQ(capture.Lines().size(), 1u);
  ASSERT_EQ(lines.size(), 2u);
  // Only the keys are compared, because memory figures differ from one call to the next. Equal
  // keys in equal order show that the rebuild writes the same line as memmon::Log.
  for (const auto& l : lines) EXPECT_EQ(Keys(l), Keys(capture.Lines()[0])) << l;
}

// Matching goes on while rules change and the tables are rebuilt.
TEST_F(GeoTest, ConcurrentMatchUpdateAndRules) {
  auto cfg = ProxyConfig();
  Update(cfg);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> matches{0};
  for (int t = 0; t < 4; t++) {
    // Each reader's matches are bounded: readers that always overlap would hold the shared lock
    // for good and starve the writer on a machine with fewer CPUs than threads.
    readers.emplace_back([&] {
      int k = 0;
      do {
        auto r = geo_.MatchDomain("www.b.test", "proxy");
        if (r && *r) matches++;
        (void)geo_.MatchDomain("x.a.test", "other");
      } while (++k < 2000 && !stop);
    });
  }
  for (int i = 0; i < 50; i++) {
    ASSERT_FALSE(geo_.AddDomain("b", D(Domain::Full, "n" + std::to_string(i) + ".test")));
    ASSERT_FALSE(geo_.RemoveDomain("a", D(Domain::Full, "r" + std::to_string(i) + ".test")));
    if (i % 10 == 0) {
      ASSERT_FALSE(geo_.UpdateGeo(&cfg));
    }
  }
  // Raised before the joins so that readers leave early. All of them have ended before the count
  // is read and before the fixture destroys geo_.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(matches.load(), 0);
}

}  // namespace
}  // namespace quarl::geo
