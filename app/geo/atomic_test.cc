/*
 * Runs the builders that turn domain, IP and application configurations into matchers, reading
 * real files through a loader. The fixture supplies one geosite and one geoip file; the tests pick
 * codes from them, mix in inline rules and the rule files under testdata, then query the resulting
 * matcher. Failure cases compare error texts, so a changed wording in a builder shows up here. The
 * testdata paths are relative, which ties these tests to the working directory they run in.
 */
#include "app/geo/atomic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/geo/memloader/memloader.h"
#include "common/geo/memloader/test_files.h"
#include "common/geo/stdloader/stdloader.h"

namespace quarl::geo {
namespace {

using namespace memloader::geotest;  // NOLINT
using kivo::common::geo::Domain;
using ::testing::ElementsAre;

std::vector<uint8_t> IP4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// A geosite file with attributes and a geoip file, written once for the suite.
class AtomicTest : public ::testing::Test {
 protected:
  AtomicTest()
      : site_(ListOf({
            SiteEntry("CN", {DomainMsg(3, "full.cn.test", {"CN"}), DomainMsg(2, "plain.test"),
                             DomainMsg(2, "ads.cn.test", {"ads", "cn"}),
                             DomainMsg(2, "other.test", {"ads"})}),
            SiteEntry("EXTRA", {DomainMsg(3, "extra.test")}),
        })),
        ip_(ListOf({IPEntry("PRIVATE", {CidrMsg(std::string("\x0a\0\0\0", 4), 8)}),
                    IPEntry("TEST", {CidrMsg(std::string("\xcb\x00\x71\x00", 4), 24)})})),
        loader_(std_) {}

  TempFile site_;
  TempFile ip_;
  // Declared before loader_, which is constructed from it: members are initialised in declaration
  // order.
  stdloader::StandardLoader std_;
  LoaderOf<stdloader::StandardLoader> loader_;
};

TEST_F(AtomicTest, AttributeFilter) {
  kivo::geo::GeositeConfig gs;
  gs.set_filepath(site_.path());
  gs.add_codes("cn");
  // Case and surrounding blanks of an attribute do not count, and the empty one lets no further
  // records through. Two of the four CN records carry the attribute, one as "CN" and one as "cn";
  // plain.test has none and other.test has just "ads".
  gs.add_attributes(" CN ");
  gs.add_attributes("");
  auto domains = GeositeConfigToGeoDomains(gs, loader_);
  ASSERT_TRUE(domains) << domains.error().Message();
  std::vector<std::string> values;
  for (const auto& d : *domains) values.push_back(d.value());
  EXPECT_THAT(values, ElementsAre("full.cn.test", "ads.cn.test"));

  gs.clear_attributes();
  // Without attributes both codes give their full lists: 4 records from CN and 1 from EXTRA.
  gs.add_codes("extra");
  domains = GeositeConfigToGeoDomains(gs, loader_);
  ASSERT_TRUE(domains);
  EXPECT_EQ(domains->size(), 5u);

  // One unknown code fails the whole call although the other two resolve, and the message quotes
  // it as configured.
  gs.add_codes("missing");
  domains = GeositeConfigToGeoDomains(gs, loader_);
  ASSERT_FALSE(domains);
  EXPECT_EQ(domains.error().Message(), "list not found in " + site_.path() + ": missing");
}

TEST_F(AtomicTest, GeoIpCodes) {
  kivo::geo::GeoIPConfig cfg;
  cfg.set_filepath(ip_.path());
  cfg.add_codes("test");
  cfg.add_codes("private");
  auto cidrs = GeoIpConfigToCidrs(cfg, loader_);
  ASSERT_TRUE(cidrs);
  ASSERT_EQ(cidrs->size(), 2u);
  // Results follow the order of the codes, not of the file: TEST comes first with its /24, so
  // index 1 holds the /8 of PRIVATE.
  EXPECT_EQ((*cidrs)[1].prefix(), 8u);
  cfg.add_codes("XX");
  cidrs = GeoIpConfigToCidrs(cfg, loader_);
  ASSERT_FALSE(cidrs);
  EXPECT_EQ(cidrs.error().Message(), "failed to load geoip: XX");
}

TEST_F(AtomicTest, DomainSetGathersInOrder) {
  kivo::geo::AtomicDomainSetConfig cfg;
  cfg.set_name("set");
  cfg.mutable_geosite()->set_filepath(site_.path());
  cfg.mutable_geosite()->add_codes("extra");
  auto* more = cfg.add_geosites();
  more->set_filepath(site_.path());
  more->add_codes("cn");
  // The attribute narrows CN to ads.cn.test and other.test, which take indices 2 and 3 behind the
  // one record of the single geosite.
  more->add_attributes("ads");
  auto* inline_rule = cfg.add_domains();
  inline_rule->set_type(Domain::Full);
  inline_rule->set_value("inline.test");
  cfg.add_clash_files("testdata/rules.yaml");
  // An entry with an empty path is passed over: the build succeeds and remote.test still gets
  // index 6.
  cfg.add_remote_geo_files()->set_filepath("");
  cfg.add_remote_geo_files()->set_filepath("testdata/remote.txt");
  auto m = AtomicDomainSetToIndexMatcher(cfg, loader_);
  ASSERT_TRUE(m) << m.error().Message();
  // extra.test 1, ads.cn.test 2, other.test 3, inline.test 4, clash.test 5, remote.test 6; the
  // prefix lines of the rule files hold "/" and are no domain rules.
  EXPECT_EQ((*m)->Size(), 6u);
  EXPECT_THAT((*m)->Match("extra.test"), ElementsAre(1u));
  EXPECT_THAT((*m)->Match("inline.test"), ElementsAre(4u));
  EXPECT_THAT((*m)->Match("clash.test"), ElementsAre(5u));
  EXPECT_THAT((*m)->Match("remote.test"), ElementsAre(6u));
  // other.test is a type 2 record and so covers its subdomains. plain.test has the same type but
  // was filtered out for lack of the attribute.
  EXPECT_TRUE((*m)->MatchAny("x.other.test"));
  EXPECT_FALSE((*m)->MatchAny("plain.test"));
}

TEST_F(AtomicTest, BloomFilterSetMatchesItsDomains) {
  kivo::geo::AtomicDomainSetConfig cfg;
  cfg.set_use_bloom_filter(true);
  for (int i = 0; i < 10; i++) {
    auto* d = cfg.add_domains();
    d->set_type(Domain::RootDomain);
    d->set_value("site" + std::to_string(i) + ".test");
  }
  auto m = AtomicDomainSetToIndexMatcher(cfg, loader_);
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->MatchAny("www.site3.test"));
  EXPECT_TRUE((*m)->MatchAny("site9.test"));
  // The loop ends at site9, so this is the first name outside the set. It shares the text "site1"
  // with a member and must still be refused.
  EXPECT_FALSE((*m)->MatchAny("site10.test"));
}

TEST_F(AtomicTest, DomainSetErrors) {
  struct Case {
    std::string name;
    std::function<void(kivo::geo::AtomicDomainSetConfig&)> setup;
    // Start of the expected message. The rest, such as a temporary path or the text of the cause,
    // is left unchecked.
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"geosite",
       [&](auto& c) {
         c.mutable_geosite()->set_filepath(site_.path());
         c.mutable_geosite()->add_codes("nope");
       },
       "geosite.ToGeoDomains failed: list not found in "},
      {"clash", [](auto& c) { c.add_clash_files("testdata/missing.yaml"); },
       "failed to extract domains from clash file: open testdata/missing.yaml"},
      {"remote", [](auto& c) { c.add_remote_geo_files()->set_filepath("testdata/missing.txt"); },
       "failed to extract domains from remote geo file: open testdata/missing.txt"},
      {"bad regex",
       [](auto& c) {
         auto* d = c.add_domains();
         d->set_type(Domain::Regex);
         // An unclosed group is no valid expression, so the failure arises when the record is
         // turned into a matcher.
         d->set_value("(");
       },
       "failed to convert []*geo.Domain to matcher: "},
  };
  for (const auto& c : cases) {
    kivo::geo::AtomicDomainSetConfig cfg;
    c.setup(cfg);
    auto m = AtomicDomainSetToIndexMatcher(cfg, loader_);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Message().rfind(c.prefix, 0), 0u) << c.name << ": " << m.error().Message();
    // The cause has to stay reachable behind the prefix the builder adds.
    EXPECT_TRUE(m.error().Unwrap()) << c.name;
  }
}

TEST_F(AtomicTest, IPSetGathersEverything) {
  kivo::geo::AtomicIPSetConfig cfg;
  cfg.mutable_geoip()->set_filepath(ip_.path());
  cfg.mutable_geoip()->add_codes("private");
  auto* c = cfg.add_cidrs();
  c->set_ip(std::string("\xac\x10\x00\x00", 4));
  c->set_prefix(12);
  cfg.add_clash_files("testdata/rules.yaml");
  cfg.add_remote_geo_files()->set_filepath("testdata/remote.txt");
  auto m = AtomicIpSetToIPMatcher(cfg, loader_);
  ASSERT_TRUE(m) << m.error().Message();
  // The geoip code covers the first address and the inline CIDR the second; the last two can match
  // through the rule files alone.
  for (auto ip : {IP4(10, 1, 2, 3), IP4(172, 31, 0, 1), IP4(192, 0, 2, 9), IP4(198, 51, 100, 1)}) {
    // The cast prints the first octet as a number; a uint8_t would be streamed as a character.
    EXPECT_TRUE((*m)->Match(ip)) << int(ip[0]);
  }
  // This address lies in the TEST entry of the geoip file, but the configuration asked for
  // "private" alone. Inverting the same sources below turns the answer round.
  EXPECT_FALSE((*m)->Match(IP4(203, 0, 113, 1)));

  cfg.set_inverse(true);
  m = AtomicIpSetToIPMatcher(cfg, loader_);
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->Match(IP4(203, 0, 113, 1)));

  cfg.mutable_geoip()->add_codes("zz");
  m = AtomicIpSetToIPMatcher(cfg, loader_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "failed to load geoip: zz");

  kivo::geo::AtomicIPSetConfig bad_clash;
  bad_clash.add_clash_files("testdata/missing.yaml");
  m = AtomicIpSetToIPMatcher(bad_clash, loader_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message().rfind("failed to extract cidrs from clash file: ", 0), 0u);
}

TEST_F(AtomicTest, AppSets) {
  kivo::geo::AppSetConfig cfg;
  auto* exact = cfg.add_app_ids();
  exact->set_type(kivo::router::AppId::Exact);
  exact->set_value("/usr/bin/curl");
  auto* kw = cfg.add_app_ids();
  kw->set_type(kivo::router::AppId::Keyword);
  kw->set_value("Firefox");
  cfg.add_clash_files("testdata/rules.yaml");
  auto set = AppSetConfigToAppSet(cfg, loader_);
  ASSERT_TRUE(set) << set.error().Message();
  // Case is ignored for both kinds of rule. Exact compares the whole id, so "curl2" fails, while
  // Keyword accepts its text inside a longer id.
  EXPECT_TRUE((*set)->Match("/USR/BIN/Curl"));
  EXPECT_FALSE((*set)->Match("/usr/bin/curl2"));
  EXPECT_TRUE((*set)->Match("/usr/lib/FIREFOX-esr/firefox"));
  EXPECT_TRUE((*set)->Match("/opt/app/bin/run"));  // the clash file's PROCESS-PATH, lower-cased
  // Two inline rules plus one from the clash file.
  EXPECT_EQ((*set)->Size(), 3u);

  auto* bad = cfg.add_app_ids();
  // The cast yields a type the conversion does not know, and one such record fails the whole set.
  bad->set_type(static_cast<kivo::router::AppId::Type>(7));
  set = AppSetConfigToAppSet(cfg, loader_);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "unknown domain type");

  kivo::geo::AppSetConfig missing;
  missing.add_clash_files("testdata/missing.yaml");
  set = AppSetConfigToAppSet(missing, loader_);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message().rfind("failed to extract apps from clash file: ", 0), 0u);
}

// Uses no fixture, so it brings its own file and loader. It shows that the builders take the
// in-memory loader through the same LoaderOf wrapper as the standard one.
TEST(LoaderTest, MemLoaderServesTheBuilders) {
  TempFile f(ListOf({SiteEntry("CN", {DomainMsg(3, "a.test")})}));
  memloader::MemLoader mem;
  LoaderOf<memloader::MemLoader> loader(mem);
  kivo::geo::AtomicDomainSetConfig cfg;
  cfg.mutable_geosite()->set_filepath(f.path());
  cfg.mutable_geosite()->add_codes("cn");
  auto m = AtomicDomainSetToIndexMatcher(cfg, loader);
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->MatchAny("a.test"));
}

}  // namespace
}  // namespace quarl::geo
