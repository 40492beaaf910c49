#include "ui/data/default_route_mode/default_route_mode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace corvane::default_route_mode {
namespace {

// The templates of each language against the checked-in dump; KIVO_UPDATE_GOLDEN=1 rewrites the
// dumps (then read the difference before committing it).
TEST(DefaultRouteModeTest, TemplatesMatchTheCheckedInDumps) {
  for (Language l : l10n::kLanguages) {
    const std::string path = "testdata/templates_" + std::string(l10n::LanguageCode(l)) + ".txtpb";
    const std::string dump = DumpTemplates(l, "Unknown");
    if (std::getenv("KIVO_UPDATE_GOLDEN")) {
      std::ofstream(path, std::ios::binary) << dump;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(dump, want) << path;
  }
}

TEST(DefaultRouteModeTest, NamesAndBuiltInModes) {
  for (Language l : l10n::kLanguages) {
    EXPECT_TRUE(isDefaultRouteMode("GFW", l));
    EXPECT_TRUE(isDefaultRouteMode("CN", l));
    EXPECT_FALSE(isDefaultRouteMode("Direct ", l));
    EXPECT_FALSE(isDefaultRouteMode("gfw", l));
  }
  EXPECT_TRUE(isDefaultRouteMode("Proxy All", Language::en));
  EXPECT_FALSE(isDefaultRouteMode("Proxy All", Language::ru));
  EXPECT_FALSE(isDefaultRouteMode("Proxy All", Language::zh));
  EXPECT_EQ(toLocalString(DefaultRouteMode::proxyAll, Language::ru), "Прокси Все");
  EXPECT_EQ(toLocalString(DefaultRouteMode::proxyAll, Language::zh), "全局");
  EXPECT_EQ(getCustomDirect(Language::ru), "Custom Direct");
  EXPECT_EQ(getCustomProxy(Language::ru), "Пользовательский прокси");
  EXPECT_EQ(fakeDnsServerName(), "Fake DNS Server");
}

TEST(DefaultRouteModeTest, DirectServerFollowsTheCountry) {
  struct Case {
    std::string country;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"CN", {"1.1.1.1:53", "223.5.5.5:53"}},
                                         {"RU", {"1.1.1.1:53", "77.88.8.8:53"}},
                                         {"DE", {"1.1.1.1:53"}},
                                         {"Unknown", {"1.1.1.1:53"}}}) {
    SCOPED_TRACE(c.country);
    auto servers = getDnsServerConfigs(Language::en, c.country);
    ASSERT_EQ(servers.size(), 3u);
    const auto& direct = servers[2].plain_dns_server();
    EXPECT_EQ(std::vector<std::string>(direct.addresses().begin(), direct.addresses().end()),
              c.want);
    EXPECT_TRUE(direct.use_default_dns());
    EXPECT_EQ(servers[2].cache_duration(), 0u);
    EXPECT_EQ(servers[1].cache_duration(), 3600u);
  }
}

// Every name a template's rules, DNS rules and composite sets use is a set, an application set or
// a DNS server that the template provides, or one of the custom sets that every start ensures.
TEST(DefaultRouteModeTest, EveryNameUsedIsProvided) {
  for (Language l : l10n::kLanguages) {
    for (DefaultRouteMode m : kDefaultRouteModes) {
      SCOPED_TRACE(std::string(ModeId(m)) + "/" + std::string(l10n::LanguageCode(l)));
      const RouteModeTemplate t = MakeTemplate(m, l, "Unknown");
      std::set<std::string> domains = {getCustomDirect(l), getCustomProxy(l)};
      std::set<std::string> ips = {getCustomDirect(l), getCustomProxy(l)};
      std::set<std::string> dns;
      for (const auto& s : t.atomicDomainSets) domains.insert(s.name);
      for (const auto& s : t.atomicIpSets) ips.insert(s.name);
      for (const auto& s : t.greatDomainSets) {
        for (const auto& n : s.set.in_names()) EXPECT_TRUE(domains.count(n)) << n;
        for (const auto& n : s.set.ex_names()) EXPECT_TRUE(domains.count(n)) << n;
        domains.insert(s.name);
        if (s.oppositeName) domains.insert(*s.oppositeName);
        EXPECT_EQ(s.set.name(), s.name);
      }
      for (const auto& s : t.greatIpSets) {
        for (const auto& n : s.greatIpSetConfig.in_names()) EXPECT_TRUE(ips.count(n)) << n;
        for (const auto& n : s.greatIpSetConfig.ex_names()) EXPECT_TRUE(ips.count(n)) << n;
        ips.insert(s.name);
      }
      for (const auto& s : t.dnsServers) dns.insert(s.name());
      for (const auto& n : t.internalDnsServers) EXPECT_TRUE(dns.count(n)) << n;
      for (const auto& r : t.dnsRules.rules()) {
        EXPECT_TRUE(dns.count(r.dns_server_name())) << r.dns_server_name();
        for (const auto& n : r.domain_tags()) EXPECT_TRUE(domains.count(n)) << n;
      }
      const std::set<std::string> apps = {getProxySetName(l), getDirectSetName(l)};
      int fallbacks = 0;
      for (const auto& r : t.routerConfig.rules()) {
        EXPECT_TRUE(r.selector_tag() == "代理" || r.outbound_tag() == "direct") << r.rule_name();
        fallbacks += r.fallbacks_size();
        if (r.match_all()) {
          EXPECT_EQ(r.conditions_size(), 0);
          continue;
        }
        ASSERT_EQ(r.conditions_size(), 1) << r.rule_name();
        const auto& c = r.conditions(0);
        for (const auto& n : c.domain_tags()) EXPECT_TRUE(domains.count(n)) << n;
        for (const auto& n : c.dst_ip_tags()) EXPECT_TRUE(ips.count(n)) << n;
        for (const auto& n : c.inbound_tags()) EXPECT_TRUE(dns.count(n)) << n;
        for (const auto& n : c.app_tags()) EXPECT_TRUE(apps.count(n)) << n;
      }
      EXPECT_EQ(fallbacks, m == DefaultRouteMode::black ? 1 : 0);
      if (m == DefaultRouteMode::direct) {
        EXPECT_EQ(t.routerConfig.rules_size(), 1);
        EXPECT_EQ(t.dnsRules.rules_size(), 1);
        EXPECT_EQ(t.internalDnsServers.size(), 1u);
        EXPECT_TRUE(t.atomicDomainSets.empty() && t.atomicIpSets.empty() &&
                    t.greatDomainSets.empty() && t.greatIpSets.empty());
      }
    }
  }
}

TEST(DefaultRouteModeTest, RuBlockedSetsDifferFromRuBlockedAllInEveryLanguage) {
  for (Language l : l10n::kLanguages) {
    auto a = getGreatDomainSets(DefaultRouteMode::ruBlocked, l);
    auto b = getGreatDomainSets(DefaultRouteMode::ruBlockedAll, l);
    EXPECT_NE(a[0].name, b[0].name);
    EXPECT_NE(getGreatIpSets(DefaultRouteMode::ruBlocked, l)[0].name,
              getGreatIpSets(DefaultRouteMode::ruBlockedAll, l)[0].name);
  }
}

}  // namespace
}  // namespace corvane::default_route_mode
