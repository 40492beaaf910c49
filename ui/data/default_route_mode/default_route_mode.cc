/*
 * Builds the built-in routing modes as plain data: routing rules, DNS rules, DNS servers and the
 * atomic and composite sets they use, in one of three languages. MakeTemplate gathers the parts of
 * one mode from the per-mode functions, and DumpTemplates prints the modes as text. Rules, servers
 * and sets refer to each other by name only, so the parts fit together because they take each name
 * from the same Text constant in the same language. The functions keep no state; the result
 * depends on the mode, the language and, for the DNS servers alone, the country.
 */
#include "ui/data/default_route_mode/default_route_mode.h"

#include <google/protobuf/text_format.h>

#include <fmt/format.h>

#include <initializer_list>

namespace corvane::default_route_mode {

namespace {

using kivo::dns::DnsRuleConfig;
using kivo::dns::DnsServerConfig;
using kivo::router::RuleConfig;

// One text in the three languages; a missing translation is the English text.
struct Text {
  const char* en;
  const char* ru = nullptr;
  const char* zh = nullptr;
  // ru and zh may be null, en may not. kCnGames has no Russian text, so In(Language::ru) gives "CN
  // Games".
  std::string In(Language language) const {
    switch (language) {
      case Language::ru:
        return ru ? ru : en;
      case Language::zh:
        return zh ? zh : en;
      case Language::en:
        break;
    }
    return en;
  }
};

// This tag is the same in each language, although it is spelled like the Chinese kProxyApps. The
// tag goes into selector_tag and the set name into app_tags, so a change to one must not touch the
// other.
constexpr std::string_view kProxySelector = "代理";
constexpr std::string_view kDirectOutbound = "direct";

// Set names.
constexpr Text kCustomProxy{"Custom Proxy", "Пользовательский прокси", "自定义代理"};
// The custom names are also the keys of stored sets: after a change of text, the next start adds a
// set under the new name beside the old one.
constexpr Text kCustomDirect{"Custom Direct", "Custom Direct", "自定义直连"};
constexpr Text kProxyApps{"Proxy", "Прокси", "代理"};
constexpr Text kDirectApps{"Direct", "Прямой", "直连"};
constexpr Text kPrivate{"Private", "Частный", "私有"};
constexpr Text kCnGames{"CN Games", nullptr, "CN游戏"};
constexpr Text kCn{"CN"};
constexpr Text kGfw{"GFW"};
constexpr Text kGoogle{"Google"};
constexpr Text kFallback{"Fallback"};
constexpr Text kPublic{"Public"};
constexpr Text kRuBlock{"RU Block"};
constexpr Text kRuBlockAll{"RU Block(All)"};

// Composite sets.
constexpr Text kGfwProxyDomains{"GFW Mode Proxy Domains", "Прокси-домены в режиме GFW",
                                "GFW模式代理域名"};
constexpr Text kCnExcludeGfw{"CN Domains Exclude GFW", "CN-домены без GFW", "CN域名排除GFW"};
constexpr Text kCnDirectDomains{"CN Mode Direct Domains", "Прямые домены в режиме CN",
                                "CN模式直连域名"};
// No set has this as its own name. It is the opposite name of kCnDirectDomains, and dnsRules uses
// it as a tag; kAllProxyDomains stands in the same relation to kAllDirectDomains.
constexpr Text kCnProxyDomains{"CN Mode Proxy Domains", "Прокси-домены в режиме CN",
                               "CN模式代理域名"};
constexpr Text kAllDirectDomains{"Proxy-All Mode Direct Domains", "Режим Proxy-All Direct Domains",
                                 "全局模式直连域名"};
constexpr Text kAllProxyDomains{"Proxy-All Mode Proxy Domains", "Режим Proxy-All, домены прокси",
                                "全局模式代理域名"};
constexpr Text kRuProxyDomains{"RU-Block Mode Proxy Domains", "Прокси-домены в режиме RU-блока",
                               "俄罗斯屏蔽模式代理域名"};
constexpr Text kRuAllProxyDomains{"RU-Block(All) Mode Proxy Domains",
                                  "Прокси-домены в режиме RU-блока (всех доменов)",
                                  "俄罗斯屏蔽(全部)模式代理域名"};
constexpr Text kGfwProxyIps{"GFW Mode Proxy IPs", "IP-адреса прокси в режиме GFW", "GFW模式代理IP"};
constexpr Text kCnDirectIps{"CN Mode Direct IPs", "Прямые IP-адреса в режиме CN", "CN模式直连IP"};
constexpr Text kAllDirectIps{"Proxy-All Mode Direct IPs", "Режим прокси-всех, прямые IP-адреса",
                             "全局模式直连IP"};
constexpr Text kRuProxyIps{"RU-Block Mode Proxy IPs", "IP-адреса прокси-сервера в режиме RU-блока",
                           "俄罗斯屏蔽模式代理IP"};
constexpr Text kRuAllProxyIps{"RU-Block(All) Mode Proxy IPs",
                              "IP-адреса прокси в режиме RU-Block (все режимы)",
                              "俄罗斯屏蔽(全部)模式代理IP"};

// DNS servers.
constexpr Text kProxyDns{"Proxy DNS Server", "Прокси-сервер DNS", "代理DNS服务器"};
constexpr Text kDirectDns{"Direct DNS Server", "Прямой DNS-сервер", "直连DNS服务器"};
// Not translated, so templates in different languages share one fake server row, while the proxy
// and direct servers get a row per language.
constexpr std::string_view kFakeDns = "Fake DNS Server";

// Mode names.
constexpr Text kModeNames[] = {
    {"GFW"},
    {"CN"},
    {"Proxy All", "Прокси Все", "全局"},
    {"Russia Blocked", "Россия заблокировала", "俄罗斯屏蔽"},
    {"Russia Blocked(All)", "Россия заблокировала (все)", "俄罗斯屏蔽(全部)"},
    {"Direct", "Прямой", "直连"},
};

// Rule names.
constexpr Text kRuleDefaultProxyDns{"Default Proxy DNS Server", "DNS-сервер по умолчанию (прокси)",
                                    "默认代理DNS服务器"};
constexpr Text kRuleDefaultDirectDns{"Default Direct DNS Server", "DNS-сервер по умолчанию",
                                     "默认直连DNS服务器"};
constexpr Text kRuleProxyApp{"Proxy App", "Прокси-приложение", "代理应用"};
constexpr Text kRuleDirectApp{"Direct App", "Прямое приложение", "直连应用"};
constexpr Text kRuleCustomDirectIp{"Custom Direct IP", "Пользовательский прямой IP-адрес",
                                   "自定义直连IP"};
constexpr Text kRuleCustomDirectDomain{"Custom Direct Domain", "Пользовательский прямой домен",
                                       "自定义直连域名"};
constexpr Text kRuleCnDomainsDirect{"CN domains go direct", "CN-домены напрямую", "CN域名直连"};
constexpr Text kRuleCnIpsDirect{"CN IPs go direct", "CN IP напрямую", "CN IP直连"};
constexpr Text kRuleDefaultDirect{"Default Direct", "Default Direct", "默认直连"};
constexpr Text kRuleCustomProxyDomain{"Custom Proxy Domain", "Пользовательский прокси-домен",
                                      "自定义代理域名"};
constexpr Text kRuleCustomProxyIp{"Custom Proxy IP", "Пользовательский IP-адрес прокси",
                                  "自定义代理IP"};
constexpr Text kRuleDefaultProxy{"Default Proxy", "Прокси по умолчанию", "默认代理"};
// Rule names that stay English in Russian while the tags they name are Russian.
constexpr Text kRuleAllDirectIps{"Proxy-All Mode Direct IPs", "Proxy-All Mode Direct IPs",
                                 "全局模式直连IP"};
constexpr Text kRuleAllDirectDomains{"Proxy-All Mode Direct Domains",
                                     "Proxy-All Mode Direct Domains", "全局模式直连域名"};
constexpr Text kRuleRuAllProxyIps{"RU-Block(All) Mode Proxy IPs", "RU-Block(All) Mode Proxy IPs",
                                  "俄罗斯屏蔽(全部)模式代理IP"};
constexpr Text kRuleRuAllProxyDomains{"RU-Block(All) Mode Proxy Domains",
                                      "RU-Block(All) Mode Proxy Domains",
                                      "俄罗斯屏蔽(全部)模式代理域名"};

// DNS rule names.
constexpr Text kDnsRuleGfwFake{"GFW Mode Proxy Domains & Non CN Domains(A/AAAA)",
                               "Прокси-домены в режиме GFW (A/AAAA)",
                               "GFW模式代理域名 & 非中国大陆域名(A/AAAA)"};
constexpr Text kDnsRuleCnFake{"CN Mode Proxy Domains(A/AAAA)", "Прокси-домены в режиме CN (A/AAAA)",
                              "CN模式代理域名A/AAAA"};
constexpr Text kDnsRuleAllFake{"Proxy-All Mode Proxy Domains(A/AAAA)",
                               "Режим прокси-сервера для всех доменов (A/AAAA)",
                               "全局模式代理域名A/AAAA"};
constexpr Text kDnsRuleRuFake{"RU-Block Mode Proxy Domains(A/AAAA)",
                              "Прокси-домены в режиме RU-блока (A/AAAA)",
                              "俄罗斯屏蔽模式代理域名A/AAAA"};
constexpr Text kDnsRuleRuAllFake{"RU-Block(All) Mode Proxy Domains(A/AAAA)",
                                 "Прокси-домены в режиме RU-блока (все) (A/AAAA)",
                                 "俄罗斯屏蔽(全部)模式代理域名A/AAAA"};
constexpr Text kDnsRuleOthers{"Others", "Другие", "其余"};
constexpr Text kDnsRuleAll{"All", "Все", "全部"};

// The fake-IP pools of the configuration builder.
constexpr std::pair<std::string_view, uint32_t> kFakePools[] = {{"198.18.0.0/15", 65535},
                                                                {"fc00::/18", 65535}};

// Without codes geositeConfig stays unset and attributes are ignored, which is how the custom sets
// start as a bare name. With the code "category-games" and the attribute "cn" the row carries a
// config of one code and one attribute.
database::AtomicDomainSet DomainSet(std::string name, std::initializer_list<const char*> codes = {},
                                    bool bloom = false,
                                    std::initializer_list<const char*> attributes = {},
                                    std::string_view geo_url = {}) {
  database::AtomicDomainSet s;
  s.name = std::move(name);
  if (codes.size() != 0) {
    kivo::geo::GeositeConfig config;
    for (const char* c : codes) config.add_codes(c);
    for (const char* a : attributes) config.add_attributes(a);
    s.geositeConfig = std::move(config);
  }
  s.useBloomFilter = bloom;
  if (!geo_url.empty()) s.geoUrl = std::string(geo_url);
  return s;
}

database::AtomicIpSet IpSet(std::string name, std::initializer_list<const char*> codes = {},
                            bool inverse = false, std::string_view geo_url = {}) {
  database::AtomicIpSet s;
  s.name = std::move(name);
  if (codes.size() != 0) {
    kivo::geo::GeoIPConfig config;
    for (const char* c : codes) config.add_codes(c);
    s.geoIpConfig = std::move(config);
  }
  s.inverse = inverse;
  if (!geo_url.empty()) s.geoUrl = std::string(geo_url);
  return s;
}

// The name and the opposite name are written twice, to the row and to the embedded message, and
// both copies must agree. in and ex hold names of atomic sets; opposite names the complement of
// the result, which rules can use as a tag.
database::GreatDomainSet GreatDomains(std::string name, std::optional<std::string> opposite,
                                      std::vector<std::string> in, std::vector<std::string> ex) {
  database::GreatDomainSet s;
  s.name = name;
  s.oppositeName = opposite;
  s.set.set_name(name);
  if (opposite) s.set.set_opposite_name(*opposite);
  for (auto& n : in) s.set.add_in_names(std::move(n));
  for (auto& n : ex) s.set.add_ex_names(std::move(n));
  return s;
}

database::GreatIpSet GreatIps(std::string name, std::vector<std::string> in,
                              std::vector<std::string> ex) {
  database::GreatIpSet s;
  s.name = name;
  s.greatIpSetConfig.set_name(name);
  for (auto& n : in) s.greatIpSetConfig.add_in_names(std::move(n));
  for (auto& n : ex) s.greatIpSetConfig.add_ex_names(std::move(n));
  return s;
}

enum class Cond { inbound, app, domain, dstIp };

// Makes a rule with one condition holding one tag. cond chooses the field the tag goes into; the
// same text can name both a domain set and an IP set, so a wrong cond points the rule at another
// set.
RuleConfig Rule(std::string name, Cond cond, std::string tag, bool proxy,
                bool has_no_domain = false) {
  RuleConfig r;
  r.set_rule_name(std::move(name));
  // Exactly one target is set: the selector for proxied traffic, the fixed outbound for direct.
  if (proxy) {
    r.set_selector_tag(std::string(kProxySelector));
  } else {
    r.set_outbound_tag(std::string(kDirectOutbound));
  }
  kivo::router::Condition* c = r.add_conditions();
  switch (cond) {
    case Cond::inbound:
      c->add_inbound_tags(std::move(tag));
      break;
    case Cond::app:
      c->add_app_tags(std::move(tag));
      break;
    case Cond::domain:
      c->add_domain_tags(std::move(tag));
      break;
    case Cond::dstIp:
      c->add_dst_ip_tags(std::move(tag));
      break;
  }
  if (has_no_domain) c->set_has_no_domain(true);
  return r;
}

// Has no conditions and matches by match_all alone; every mode's rule list ends with one, so it
// takes what the rules above leave.
RuleConfig MatchAll(std::string name, bool proxy) {
  RuleConfig r;
  r.set_rule_name(std::move(name));
  if (proxy) {
    r.set_selector_tag(std::string(kProxySelector));
  } else {
    r.set_outbound_tag(std::string(kDirectOutbound));
  }
  r.set_match_all(true);
  return r;
}

// With no tags the rule has no domain condition, and without a_aaaa no type condition. Both are
// missing in the closing rules, such as "Others", which therefore take any query that reaches
// them.
DnsRuleConfig DnsRule(std::string name, std::string server, std::vector<std::string> tags,
                      bool a_aaaa) {
  DnsRuleConfig r;
  r.set_rule_name(std::move(name));
  r.set_dns_server_name(std::move(server));
  for (auto& t : tags) r.add_domain_tags(std::move(t));
  if (a_aaaa) {
    // The fake server hands out addresses from IP pools, so its rules are limited to the two
    // address types; other types for the same domains are left to a later rule.
    r.add_included_types(kivo::dns::DnsType_A);
    r.add_included_types(kivo::dns::DnsType_AAAA);
  }
  return r;
}

// The opposite name of `black`'s "CN Domains Exclude GFW".
std::string Not(const std::string& name) { return "!" + name; }

}  // namespace

std::string_view ModeId(DefaultRouteMode mode) {
  switch (mode) {
    case DefaultRouteMode::black:
      return "black";
    case DefaultRouteMode::white:
      return "white";
    case DefaultRouteMode::proxyAll:
      return "proxyAll";
    case DefaultRouteMode::ruBlocked:
      return "ruBlocked";
    case DefaultRouteMode::ruBlockedAll:
      return "ruBlockedAll";
    case DefaultRouteMode::direct:
      return "direct";
  }
  return "proxyAll";
}

std::string toLocalString(DefaultRouteMode mode, Language language) {
  // The enumerator's number is the index into kModeNames, so both orders must match, and a new
  // mode needs an entry there or this reads past the end.
  return kModeNames[static_cast<int>(mode)].In(language);
}

// Compares exactly and in one language only: "Прокси Все" does not match when the language is
// English, while "GFW" and "CN" are spelled alike in all three.
bool isDefaultRouteMode(std::string_view name, Language language) {
  for (DefaultRouteMode m : kDefaultRouteModes) {
    if (toLocalString(m, language) == name) return true;
  }
  return false;
}

std::string getCustomProxy(Language language) { return kCustomProxy.In(language); }
std::string getCustomDirect(Language language) { return kCustomDirect.In(language); }
std::string getProxySetName(Language language) { return kProxyApps.In(language); }
std::string getDirectSetName(Language language) { return kDirectApps.In(language); }
std::string fakeDnsServerName() { return std::string(kFakeDns); }
std::string proxyDnsServerName(Language language) { return kProxyDns.In(language); }
std::string directDnsServerName(Language language) { return kDirectDns.In(language); }

// The order is fixed as fake, proxy, direct, and a reader may pick a server by index, so a new one
// belongs at the end. All modes share this list; the country changes only the direct server.
std::vector<DnsServerConfig> getDnsServerConfigs(Language language, std::string_view country) {
  std::vector<DnsServerConfig> out(3);
  out[0].set_name(std::string(kFakeDns));
  for (const auto& [cidr, lru] : kFakePools) {
    auto* pool = out[0].mutable_fake_dns_server()->add_pool_configs();
    pool->set_cidr(std::string(cidr));
    pool->set_lru_size(lru);
  }
  out[1].set_name(proxyDnsServerName(language));
  out[1].mutable_plain_dns_server()->add_addresses("1.1.1.1:53");
  out[1].set_cache_duration(3600);
  out[2].set_name(directDnsServerName(language));
  auto* direct = out[2].mutable_plain_dns_server();
  direct->add_addresses("1.1.1.1:53");
  if (country == "CN") direct->add_addresses("223.5.5.5:53");
  if (country == "RU") direct->add_addresses("77.88.8.8:53");
  direct->set_use_default_dns(true);
  return out;
}

// These are names of servers from getDnsServerConfigs, not configurations. The fake server is
// never among them, and direct mode leaves out the proxy server because none of its rules uses the
// proxy.
std::vector<std::string> internalDnsServers(DefaultRouteMode mode, Language language) {
  if (mode == DefaultRouteMode::direct) return {directDnsServerName(language)};
  return {directDnsServerName(language), proxyDnsServerName(language)};
}

std::vector<DnsRuleConfig> dnsRules(DefaultRouteMode mode, Language l) {
  const std::string fake(kFakeDns), proxy = proxyDnsServerName(l), direct = directDnsServerName(l);
  // Builds the list shared by four modes. In English, white sends "CN Mode Proxy Domains(A/AAAA)"
  // to the fake server, "CN Mode Proxy Domains" to the proxy server and "Others" to the direct
  // one. The fake rule must come first, because the second has the same tag without a type limit
  // and would take the address queries as well.
  auto three = [&](const Text& fake_rule, const std::string& tag_for_fake, const Text& set) {
    return std::vector<DnsRuleConfig>{
        DnsRule(fake_rule.In(l), fake, {tag_for_fake}, true),
        DnsRule(set.In(l), proxy, {set.In(l)}, false),
        DnsRule(kDnsRuleOthers.In(l), direct, {}, false),
    };
  };
  switch (mode) {
    // Differs from three in the fake rule's second tag, the opposite of kCnExcludeGfw. Domains
    // outside that set get a fake address too, but their other query types fall through to the
    // direct server, since the second rule names only the GFW proxy domains.
    case DefaultRouteMode::black: {
      std::vector<DnsRuleConfig> rules = {
          DnsRule(kDnsRuleGfwFake.In(l), fake, {kGfwProxyDomains.In(l), Not(kCnExcludeGfw.In(l))},
                  true),
          DnsRule(kGfwProxyDomains.In(l), proxy, {kGfwProxyDomains.In(l)}, false),
          DnsRule(kDnsRuleOthers.In(l), direct, {}, false),
      };
      return rules;
    }
    case DefaultRouteMode::white:
      return three(kDnsRuleCnFake, kCnProxyDomains.In(l), kCnProxyDomains);
    case DefaultRouteMode::proxyAll:
      return three(kDnsRuleAllFake, kAllProxyDomains.In(l), kAllProxyDomains);
    case DefaultRouteMode::ruBlocked:
      return three(kDnsRuleRuFake, kRuProxyDomains.In(l), kRuProxyDomains);
    case DefaultRouteMode::ruBlockedAll:
      return three(kDnsRuleRuAllFake, kRuAllProxyDomains.In(l), kRuAllProxyDomains);
    case DefaultRouteMode::direct:
      return {DnsRule(kDnsRuleAll.In(l), direct, {}, false)};
  }
  return {};
}

// Puts the DNS and app rules first, then the mode's own rules, and a match-all at the end. The
// order is part of the result: a match-all placed earlier would take the traffic meant for the
// rules after it.
std::vector<RuleConfig> displayRouterRules(DefaultRouteMode mode, Language l) {
  if (mode == DefaultRouteMode::direct) return {MatchAll(kRuleDefaultDirect.In(l), false)};
  // The inbound tags of the first two rules are DNS server names: the proxy server's own traffic
  // goes through the selector, the direct server's through the direct outbound. They must equal
  // the names getDnsServerConfigs sets.
  std::vector<RuleConfig> rules = {
      Rule(kRuleDefaultProxyDns.In(l), Cond::inbound, proxyDnsServerName(l), true),
      Rule(kRuleDefaultDirectDns.In(l), Cond::inbound, directDnsServerName(l), false),
      Rule(kRuleProxyApp.In(l), Cond::app, getProxySetName(l), true),
      Rule(kRuleDirectApp.In(l), Cond::app, getDirectSetName(l), false),
  };
  auto add = [&](RuleConfig r) { rules.push_back(std::move(r)); };
  switch (mode) {
    case DefaultRouteMode::black: {
      add(Rule(kRuleCustomDirectIp.In(l), Cond::dstIp, kCustomDirect.In(l), false));
      add(Rule(kRuleCustomDirectDomain.In(l), Cond::domain, kCustomDirect.In(l), false));
      add(Rule(kGfwProxyIps.In(l), Cond::dstIp, kGfwProxyIps.In(l), true));
      add(Rule(kGfwProxyDomains.In(l), Cond::domain, kGfwProxyDomains.In(l), true));
      add(Rule(kRuleCnDomainsDirect.In(l), Cond::domain, kCnExcludeGfw.In(l), false));
      // Refers to the atomic IP set CN itself, not to a composite set. has_no_domain limits it to
      // traffic without a known domain, so a domain that matched no rule above goes on to the last
      // rule even if its address is in CN.
      add(Rule(kRuleCnIpsDirect.In(l), Cond::dstIp, kCn.In(l), false, /*has_no_domain=*/true));
      // Only this mode's last rule has a fallback: direct first, and behind it a match-all entry
      // that uses the proxy selector with ip_to_domain set.
      RuleConfig last = MatchAll(kRuleDefaultDirect.In(l), false);
      auto* fb = last.add_fallbacks();
      fb->set_selector_tag(std::string(kProxySelector));
      fb->mutable_action()->set_ip_to_domain(true);
      fb->set_match_all(true);
      add(std::move(last));
      break;
    }
    case DefaultRouteMode::white:
      // The user's proxy sets need rules of their own above the direct ones. The custom direct set
      // needs none, being part of both composite direct sets of this mode.
      add(Rule(kRuleCustomProxyDomain.In(l), Cond::domain, kCustomProxy.In(l), true));
      add(Rule(kRuleCustomProxyIp.In(l), Cond::dstIp, kCustomProxy.In(l), true));
      add(Rule(kCnDirectIps.In(l), Cond::dstIp, kCnDirectIps.In(l), false));
      add(Rule(kCnDirectDomains.In(l), Cond::domain, kCnDirectDomains.In(l), false));
      add(MatchAll(kRuleDefaultProxy.In(l), true));
      break;
    case DefaultRouteMode::proxyAll:
      // The rule name and the tag come from different constants: in Russian the rule name is
      // English, but the tag must be the Russian name under which the set is stored.
      add(Rule(kRuleAllDirectIps.In(l), Cond::dstIp, kAllDirectIps.In(l), false));
      add(Rule(kRuleAllDirectDomains.In(l), Cond::domain, kAllDirectDomains.In(l), false));
      add(MatchAll(kRuleDefaultProxy.In(l), true));
      break;
    case DefaultRouteMode::ruBlocked:
    case DefaultRouteMode::ruBlockedAll: {
      // The two modes differ in names alone. For ruBlocked one Text serves as rule name and tag;
      // for ruBlockedAll the rule name has its own Text, as its Russian form differs from the tag.
      const bool all = mode == DefaultRouteMode::ruBlockedAll;
      add(Rule(kRuleCustomDirectIp.In(l), Cond::dstIp, kCustomDirect.In(l), false));
      add(Rule(kRuleCustomDirectDomain.In(l), Cond::domain, kCustomDirect.In(l), false));
      add(Rule((all ? kRuleRuAllProxyIps : kRuProxyIps).In(l), Cond::dstIp,
               (all ? kRuAllProxyIps : kRuProxyIps).In(l), true));
      add(Rule((all ? kRuleRuAllProxyDomains : kRuProxyDomains).In(l), Cond::domain,
               (all ? kRuAllProxyDomains : kRuProxyDomains).In(l), true));
      add(MatchAll(kRuleDefaultDirect.In(l), false));
      break;
    }
    case DefaultRouteMode::direct:
      break;
  }
  return rules;
}

// Has to return each atomic set that getGreatDomainSets names for the same mode, or the composite
// set would refer to a row the template does not bring. On insert, a set whose name is already
// stored is ignored, so the stored row keeps its content.
std::vector<database::AtomicDomainSet> getAtomicDomainSets(DefaultRouteMode mode, Language l) {
  const std::string cd = kCustomDirect.In(l), cp = kCustomProxy.In(l);
  switch (mode) {
    case DefaultRouteMode::black:
      // "CN Games" too: the mode's composite set "CN Domains Exclude GFW" names it, and a user
      // outside China who adds this mode has no other template to bring it.
      return {DomainSet(cd),
              DomainSet(cp),
              DomainSet(kCn.In(l), {"cn"}, true),
              DomainSet(kGfw.In(l), {"gfw"}),
              DomainSet(kFallback.In(l)),
              DomainSet(kCnGames.In(l), {"category-games"}, false, {"cn"})};
    case DefaultRouteMode::white:
      return {DomainSet(cd),
              DomainSet(cp),
              DomainSet(kPrivate.In(l), {"private"}),
              DomainSet(kGoogle.In(l), {"google"}),
              DomainSet(kCn.In(l), {"cn", "apple-cn", "tld-cn"}, true),
              DomainSet(kCnGames.In(l), {"category-games"}, false, {"cn"})};
    case DefaultRouteMode::proxyAll:
      return {DomainSet(kPrivate.In(l), {"private"}), DomainSet(cd), DomainSet(cp)};
    case DefaultRouteMode::ruBlocked:
      return {DomainSet(cd), DomainSet(cp), DomainSet(kPrivate.In(l), {"private"}),
              DomainSet(kRuBlock.In(l), {"ru-blocked"}, true, {}, kRuSimplifiedGeositeUrl)};
    case DefaultRouteMode::ruBlockedAll:
      return {DomainSet(cd), DomainSet(cp), DomainSet(kPrivate.In(l), {"private"}),
              DomainSet(kRuBlockAll.In(l), {"ru-blocked-all"}, true, {}, kRuBlockedGeositeUrl)};
    case DefaultRouteMode::direct:
      return {};
  }
  return {};
}

std::vector<database::AtomicIpSet> getAtomicIpSets(DefaultRouteMode mode, Language l) {
  const std::string cd = kCustomDirect.In(l), cp = kCustomProxy.In(l);
  switch (mode) {
    case DefaultRouteMode::black:
      return {IpSet(kGfw.In(l), {"telegram", "google", "facebook", "twitter", "tor"}),
              IpSet(kPublic.In(l), {"private"}, true), IpSet(kCn.In(l), {"cn"})};
    case DefaultRouteMode::white:
      return {IpSet(cd), IpSet(cp), IpSet(kPrivate.In(l), {"private"}), IpSet(kCn.In(l), {"cn"}),
              IpSet(kPublic.In(l), {"private"}, true)};
    case DefaultRouteMode::proxyAll:
      return {IpSet(kPrivate.In(l), {"private"}), IpSet(cd), IpSet(cp),
              IpSet(kPublic.In(l), {"private"}, true)};
    case DefaultRouteMode::ruBlocked:
    // Both Russia modes use the same IP set and the same URL; they differ in their domain sets.
    case DefaultRouteMode::ruBlockedAll:
      return {IpSet(cd), IpSet(cp), IpSet(kPrivate.In(l), {"private"}),
              IpSet(kPublic.In(l), {"private"}, true),
              IpSet(kRuBlock.In(l), {"ru-blocked"}, false, kRuBlockedGeoipUrl)};
    case DefaultRouteMode::direct:
      return {};
  }
  return {};
}

// Apart from kCnExcludeGfw, the user's sets take part in each composite: a proxy set has the
// custom proxy set among its in names and the custom direct set as an ex name, and a direct set
// has them the other way round.
std::vector<database::GreatDomainSet> getGreatDomainSets(DefaultRouteMode mode, Language l) {
  const std::string cd = kCustomDirect.In(l), cp = kCustomProxy.In(l);
  switch (mode) {
    case DefaultRouteMode::black: {
      const std::string cn_ex = kCnExcludeGfw.In(l);
      return {GreatDomains(kGfwProxyDomains.In(l), std::nullopt, {kGfw.In(l), cp, kFallback.In(l)},
                           {cd}),
              GreatDomains(cn_ex, Not(cn_ex), {kCn.In(l), kCnGames.In(l)}, {})};
    }
    case DefaultRouteMode::white:
      // One row serves two names. cp and kGoogle are ex names of the direct set, so their domains
      // fall under the opposite name kCnProxyDomains, the tag the DNS rules use.
      return {GreatDomains(kCnDirectDomains.In(l), kCnProxyDomains.In(l),
                           {kPrivate.In(l), kCn.In(l), kCnGames.In(l), cd}, {cp, kGoogle.In(l)})};
    case DefaultRouteMode::proxyAll:
      return {GreatDomains(kAllDirectDomains.In(l), kAllProxyDomains.In(l), {kPrivate.In(l), cd},
                           {cp})};
    case DefaultRouteMode::ruBlocked:
      // No opposite name is needed, since the routing and DNS rules of the Russia modes name only
      // the proxy set.
      return {GreatDomains(kRuProxyDomains.In(l), std::nullopt, {cp, kRuBlock.In(l)}, {cd})};
    case DefaultRouteMode::ruBlockedAll:
      return {GreatDomains(kRuAllProxyDomains.In(l), std::nullopt, {cp, kRuBlockAll.In(l)}, {cd})};
    case DefaultRouteMode::direct:
      return {};
  }
  return {};
}

// IP sets get no opposite name, because no routing rule refers to the complement of one. Each name
// used here is an atomic IP set, even where a domain set has the same text.
std::vector<database::GreatIpSet> getGreatIpSets(DefaultRouteMode mode, Language l) {
  const std::string cd = kCustomDirect.In(l), cp = kCustomProxy.In(l);
  switch (mode) {
    case DefaultRouteMode::black:
      return {GreatIps(kGfwProxyIps.In(l), {kGfw.In(l), cp}, {cd})};
    case DefaultRouteMode::white:
      return {GreatIps(kCnDirectIps.In(l), {kPrivate.In(l), kCn.In(l), cd}, {cp})};
    case DefaultRouteMode::proxyAll:
      return {GreatIps(kAllDirectIps.In(l), {kPrivate.In(l), cd}, {cp})};
    case DefaultRouteMode::ruBlocked:
      return {GreatIps(kRuProxyIps.In(l), {cp, kRuBlock.In(l)}, {cd})};
    case DefaultRouteMode::ruBlockedAll:
      return {GreatIps(kRuAllProxyIps.In(l), {cp, kRuBlock.In(l)}, {cd})};
    case DefaultRouteMode::direct:
      return {};
  }
  return {};
}

// All parts are built with the same language, which is what makes the names in rules, servers and
// sets agree; mixing languages would leave tags that name nothing in the template. country reaches
// only the DNS servers.
RouteModeTemplate MakeTemplate(DefaultRouteMode mode, Language language, std::string_view country) {
  RouteModeTemplate t;
  t.mode = mode;
  t.name = toLocalString(mode, language);
  for (auto& r : displayRouterRules(mode, language)) *t.routerConfig.add_rules() = std::move(r);
  for (auto& r : dnsRules(mode, language)) *t.dnsRules.add_rules() = std::move(r);
  t.internalDnsServers = internalDnsServers(mode, language);
  t.dnsServers = getDnsServerConfigs(language, country);
  t.atomicDomainSets = getAtomicDomainSets(mode, language);
  t.atomicIpSets = getAtomicIpSets(mode, language);
  t.greatDomainSets = getGreatDomainSets(mode, language);
  t.greatIpSets = getGreatIpSets(mode, language);
  return t;
}

namespace {

std::string Message(const google::protobuf::Message& m) {
  google::protobuf::TextFormat::Printer printer;
  // Without this the printer would write the Chinese and Russian names as octal escapes,
  // unreadable in the dump.
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(m, &out);
  return out;
}

// Puts prefix before each line and ends each with a newline, even the last when text has none:
// "a\nb" gives two indented lines. Empty text gives an empty result.
std::string Indent(const std::string& text, std::string_view prefix = "    ") {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out += std::string(prefix) + text.substr(start, nl - start) + "\n";
    start = nl + 1;
  }
  return out;
}

// Doubled braces are fmt's escape for one brace. Indent ends its output with a newline, so the
// closing brace starts its own line; an empty message leaves nothing between the two braces'
// lines.
void Block(std::string& out, std::string_view title, const google::protobuf::Message& m) {
  out += fmt::format("  {} {{\n{}  }}\n", title, Indent(Message(m)));
}

}  // namespace

// Prints the modes in the order of kDefaultRouteModes, each with its parts in a fixed order, so
// two dumps can be compared line by line.
std::string DumpTemplates(Language language, std::string_view country) {
  std::string out;
  for (DefaultRouteMode mode : kDefaultRouteModes) {
    const RouteModeTemplate t = MakeTemplate(mode, language, country);
    out += fmt::format("mode {} {{\n  name: \"{}\"\n", ModeId(mode), t.name);
    for (const auto& s : t.internalDnsServers)
      out += fmt::format("  internal_dns_server: \"{}\"\n", s);
    for (const auto& s : t.dnsServers) Block(out, "dns_server", s);
    Block(out, "dns_rules", t.dnsRules);
    Block(out, "router_config", t.routerConfig);
    for (const auto& s : t.atomicDomainSets) {
      out += fmt::format(
          "  atomic_domain_set {{\n    name: \"{}\"\n    inverse: {}\n"
          "    use_bloom_filter: {}\n",
          s.name, s.inverse, s.useBloomFilter);
      // An unset config is left out rather than printed empty. The single-line printer ends with a
      // space, which is why the format has none before the closing brace.
      if (s.geositeConfig)
        out += fmt::format("    geosite_config {{ {}}}\n", [&] {
          google::protobuf::TextFormat::Printer p;
          p.SetSingleLineMode(true);
          std::string line;
          p.PrintToString(*s.geositeConfig, &line);
          return line;
        }());
      if (s.geoUrl) out += fmt::format("    geo_url: \"{}\"\n", *s.geoUrl);
      out += "  }\n";
    }
    for (const auto& s : t.atomicIpSets) {
      out +=
          fmt::format("  atomic_ip_set {{\n    name: \"{}\"\n    inverse: {}\n", s.name, s.inverse);
      if (s.geoIpConfig)
        out += fmt::format("    geo_ip_config {{ {}}}\n", [&] {
          google::protobuf::TextFormat::Printer p;
          p.SetSingleLineMode(true);
          std::string line;
          p.PrintToString(*s.geoIpConfig, &line);
          return line;
        }());
      if (s.geoUrl) out += fmt::format("    geo_url: \"{}\"\n", *s.geoUrl);
      out += "  }\n";
    }
    for (const auto& s : t.greatDomainSets) {
      out += fmt::format("  great_domain_set {{\n    name: \"{}\"\n", s.name);
      if (s.oppositeName) out += fmt::format("    opposite_name: \"{}\"\n", *s.oppositeName);
      out += fmt::format("    set {{\n{}    }}\n  }}\n", Indent(Message(s.set), "      "));
    }
    for (const auto& s : t.greatIpSets) {
      out += fmt::format("  great_ip_set {{\n    name: \"{}\"\n", s.name);
      out += fmt::format("    config {{\n{}    }}\n  }}\n",
                         Indent(Message(s.greatIpSetConfig), "      "));
    }
    out += "}\n";
  }
  return out;
}

}  // namespace corvane::default_route_mode
