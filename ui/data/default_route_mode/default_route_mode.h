#pragma once

// The six built-in routing modes as templates: for a language (and, for the direct DNS server, the
// user's country) each produces the data a routing mode needs, as rows and messages not yet
// stored. Everything produced here is stored data (names of modes and sets, rule names, the tags
// rules name), so each text exists in English, Russian and Chinese; the proxy selector's tag "代理"
// and the outbound tag "direct" are the same in every language.

#include "kivo/dns/dns.pb.h"
#include "kivo/router/router.pb.h"
#include "ui/data/database/records.h"
#include "ui/l10n/l10n.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvane::default_route_mode {

using l10n::Language;

enum class DefaultRouteMode { black = 0, white, proxyAll, ruBlocked, ruBlockedAll, direct };
inline constexpr DefaultRouteMode kDefaultRouteModes[] = {
    DefaultRouteMode::black,     DefaultRouteMode::white,        DefaultRouteMode::proxyAll,
    DefaultRouteMode::ruBlocked, DefaultRouteMode::ruBlockedAll, DefaultRouteMode::direct};

// "black", "white", ...
std::string_view ModeId(DefaultRouteMode mode);

// The template's name: "GFW", "CN", "Proxy All", ...
std::string toLocalString(DefaultRouteMode mode, Language language);
// Whether `name` is, character for character, one of the six names in `language`.
bool isDefaultRouteMode(std::string_view name, Language language);

// The sets that hold the user's own exceptions.
std::string getCustomProxy(Language language);
std::string getCustomDirect(Language language);
std::string getProxySetName(Language language);
std::string getDirectSetName(Language language);

// Names of the DNS servers every template uses.
std::string fakeDnsServerName();
std::string proxyDnsServerName(Language language);
std::string directDnsServerName(Language language);

// The three DNS servers, the same for every template. `country` is the locale's country code
// ("CN" and "RU" add their own resolver to the direct server).
std::vector<kivo::dns::DnsServerConfig> getDnsServerConfigs(Language language,
                                                            std::string_view country);
std::vector<std::string> internalDnsServers(DefaultRouteMode mode, Language language);
std::vector<kivo::dns::DnsRuleConfig> dnsRules(DefaultRouteMode mode, Language language);
std::vector<kivo::router::RuleConfig> displayRouterRules(DefaultRouteMode mode, Language language);

std::vector<database::AtomicDomainSet> getAtomicDomainSets(DefaultRouteMode mode,
                                                           Language language);
std::vector<database::AtomicIpSet> getAtomicIpSets(DefaultRouteMode mode, Language language);
std::vector<database::GreatDomainSet> getGreatDomainSets(DefaultRouteMode mode, Language language);
std::vector<database::GreatIpSet> getGreatIpSets(DefaultRouteMode mode, Language language);

// Where the geo files of the Russia templates are downloaded from (settings; the file names are
// fixed).
inline constexpr std::string_view kRuSimplifiedGeositeUrl =
    "https://cdn.jsdelivr.net/gh/runetfreedom/russia-blocked-geosite@release/"
    "simplified_geosite_ru.dat";
inline constexpr std::string_view kRuBlockedGeositeUrl =
    "https://raw.githubusercontent.com/runetfreedom/russia-blocked-geosite/release/geosite.dat";
inline constexpr std::string_view kRuBlockedGeoipUrl =
    "https://raw.githubusercontent.com/runetfreedom/russia-blocked-geoip/release/geoip.dat";

// Everything one template produces.
struct RouteModeTemplate {
  DefaultRouteMode mode = DefaultRouteMode::proxyAll;
  std::string name;
  kivo::router::RouterConfig routerConfig;
  kivo::dns::DnsRules dnsRules;
  std::vector<std::string> internalDnsServers;
  std::vector<kivo::dns::DnsServerConfig> dnsServers;
  std::vector<database::AtomicDomainSet> atomicDomainSets;
  std::vector<database::AtomicIpSet> atomicIpSets;
  std::vector<database::GreatDomainSet> greatDomainSets;
  std::vector<database::GreatIpSet> greatIpSets;
};
RouteModeTemplate MakeTemplate(DefaultRouteMode mode, Language language, std::string_view country);

// A readable text of every template in `language`, messages in Protocol Buffers text format: what
// the checked-in dumps hold.
std::string DumpTemplates(Language language, std::string_view country);

}  // namespace corvane::default_route_mode
