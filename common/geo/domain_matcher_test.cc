#include "common/geo/domain_matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log/log.h"

namespace quarl::geo {
namespace {

using kivo::common::geo::Domain;
using testing::ElementsAre;
using testing::HasSubstr;

Domain D(Domain::Type type, const std::string& value) {
  Domain d;
  d.set_type(type);
  d.set_value(value);
  return d;
}

TEST(ToStrMatcherTest, Kinds) {
  struct Case {
    Domain::Type type;
    std::string value;
    std::string string;
  };
  for (const Case& c :
       {Case{Domain::Plain, "Ads", "keyword:Ads"}, Case{Domain::Regex, "^A$", "regexp:^A$"},
        Case{Domain::RootDomain, "Site.TEST", "domain:site.test"},
        Case{Domain::Full, "Site.TEST", "full:Site.TEST"}}) {
    auto m = ToStrMatcher(D(c.type, c.value));
    ASSERT_TRUE(m) << c.value;
    EXPECT_EQ((*m)->String(), c.string);
  }
}

TEST(ToStrMatcherTest, Errors) {
  EXPECT_EQ(ToStrMatcher(D(static_cast<Domain::Type>(7), "x")).error().Message(),
            "unknown domain type");
  EXPECT_EQ(ToStrMatcher(D(Domain::Regex, "(")).error().Message(), "missing ): (");
  EXPECT_EQ(ToStrMatcher(D(Domain::RootDomain, "bad_name.test")).error().Message(),
            "pattern string does not conform to Letter-Digit-Hyphen (LDH) subset, "
            "bad_name.test");
}

TEST(ToMphIndexMatcherTest, BadRootDomainSkippedWithWarning) {
  log::Capture capture(log::Level::kWarn);
  auto m = ToMphIndexMatcher(
      std::vector<Domain>{D(Domain::RootDomain, "bad_name.test"), D(Domain::Full, "site.test")});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Size(), 1u);
  EXPECT_THAT((*m)->Match("site.test"), ElementsAre(1));
  EXPECT_FALSE((*m)->MatchAny("bad_name.test"));
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("failed to create domain matcher"));
  EXPECT_THAT(lines[0], HasSubstr("bad_name.test"));
}

TEST(ToMphIndexMatcherTest, OtherFailuresFailTheBuild) {
  auto re =
      ToMphIndexMatcher(std::vector<Domain>{D(Domain::Full, "a.test"), D(Domain::Regex, "(")});
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error().Message(), "missing ): (");
  auto type = ToMphIndexMatcher(std::vector<Domain>{D(static_cast<Domain::Type>(4), "a")});
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().Message(), "unknown domain type");
}

TEST(ToMphIndexMatcherTest, AllKindsFromAGeoSite) {
  kivo::common::geo::GeoSite site;
  *site.add_domain() = D(Domain::RootDomain, "Site.Test");
  *site.add_domain() = D(Domain::Full, "CDN.other.test");
  *site.add_domain() = D(Domain::Plain, "ADS");
  *site.add_domain() = D(Domain::Regex, R"(^track\d+\.)");
  auto m = ToMphIndexMatcher(site.domain());
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Size(), 4u);
  EXPECT_TRUE((*m)->MatchAny("www.site.test"));
  EXPECT_TRUE((*m)->MatchAny("cdn.other.test"));  // full rules are stored lower case
  EXPECT_TRUE((*m)->MatchAny("myads.example"));   // keywords fold case
  EXPECT_TRUE((*m)->MatchAny("track42.example"));
  EXPECT_FALSE((*m)->MatchAny("other.test"));
  EXPECT_FALSE((*m)->MatchAny("trackx.example"));
}

TEST(ToMphIndexMatcherTest, BloomOption) {
  auto bf = std::make_shared<strmatcher::MatcherGroupBF>(1000 + 1, 0.01);
  auto m = ToMphIndexMatcher(std::vector<Domain>{D(Domain::RootDomain, "site.test")},
                             {strmatcher::WithSuffixMatcherGroup(bf)});
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->MatchAny("a.site.test"));
  EXPECT_TRUE((*m)->Match("a.site.test").empty());
}

}  // namespace
}  // namespace quarl::geo
