/*
 * Turns a routing rule into the short texts that describe it: a leading label for its target and a
 * list of lines for what it matches and where it falls back. `children` builds the lines, taking
 * each condition through `conditionChildren`, which drops whatever is not set. Node tags are
 * resolved by a caller's function that may be absent, and most labels come from the localized
 * texts. Nothing is stored between calls, so the texts have to be built again when the rule, the
 * node names or the language change.
 */
#include "ui/app/routing/rule/summaries.h"

#include "kivo/common/net/net.pb.h"
#include "ui/app/routing/labels/routing_labels.h"
#include "ui/app/routing/rule/mode_form.h"

#include <string>

namespace corvane::route_rule {

using l10n::TextId;

// Only the fixed Proxy tag has a translated name; the tag of any other selector is its name and is
// shown as it is.
std::string selectorDisplayName(const std::string& tag, const l10n::AppLocalizations& l10n) {
  return tag == kProxySelectorTag ? l10n.Text(TextId::kProxySelectorName) : tag;
}

// Direct is also an outbound tag, so it has to be tested before the general node case, which would
// otherwise look it up as a node. A rule with neither tag blocks.
Leading getLeading(const RuleConfig& rule, const l10n::AppLocalizations& l10n,
                   const NodeNames& names) {
  if (rule.outbound_tag() == kDirectTag)
    return {LeadingKind::direct, l10n.Text(TextId::kRouteDirect)};
  if (!rule.outbound_tag().empty()) {
    // Without a lookup function the kind is still node, but the text is empty.
    return {LeadingKind::node, names ? names(rule.outbound_tag()) : std::string()};
  }
  if (!rule.selector_tag().empty()) {
    return {LeadingKind::selector, selectorDisplayName(rule.selector_tag(), l10n)};
  }
  return {LeadingKind::block, l10n.Text(TextId::kRuleBlock)};
}

// Takes a plain number because the repeated enum field yields ints, which may hold values the enum
// does not declare.
std::string networkLabel(int network) {
  using kivo::common::net::Network;
  switch (network) {
    case Network::TCP:
      return "TCP";
    case Network::UDP:
      return "UDP";
    case Network::ICMP:
      return "ICMP";
    default:
      break;
  }
  // Declared values without a label above get their protobuf name. The check comes first because
  // an undeclared value has no name; it is shown as its number instead.
  if (kivo::common::net::Network_IsValid(network)) {
    return kivo::common::net::Network_Name(static_cast<Network>(network));
  }
  return std::to_string(network);
}

std::vector<Condition> displayConditions(const RuleConfig& rule) {
  return loadConditionsFromRuleConfig(rule);
}

namespace {

// Adds one "label: a, b" line, or none when there is nothing to show. Empty texts are skipped
// before the comma is added, so "a", "", "b" gives "a, b". Callers can thus pass every field
// without testing it first.
void AddLabeled(std::vector<std::string>& out, const std::string& label,
                const std::vector<std::string>& texts) {
  std::string joined;
  for (const auto& t : texts) {
    if (t.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += t;
  }
  if (joined.empty()) return;
  out.push_back(label + ": " + joined);
}

// Copies a repeated string field into the vector that AddLabeled takes.
template <class List>
std::vector<std::string> Texts(const List& list) {
  return {list.begin(), list.end()};
}

std::string DomainTypeName(kivo::common::geo::Domain::Type type,
                           const l10n::AppLocalizations& l10n) {
  using D = kivo::common::geo::Domain;
  switch (type) {
    case D::Plain:
      return l10n.Text(TextId::kDomainPlain);
    case D::Regex:
      return l10n.Text(TextId::kDomainRegex);
    case D::RootDomain:
      return l10n.Text(TextId::kDomainRootDomain);
    case D::Full:
      return l10n.Text(TextId::kDomainFull);
    default:
      return "Unknown";
  }
}

}  // namespace

// The order of the statements is the order of the lines on screen. Flags add a line only when on,
// lists only when they hold a text that is not empty, so an empty condition gives no lines.
std::vector<std::string> conditionChildren(const Condition& c, const l10n::AppLocalizations& l10n) {
  std::vector<std::string> out;
  const std::string destination = l10n.Text(TextId::kRuleDestination);
  const std::string source = l10n.Text(TextId::kRuleSource);
  const std::string port = l10n.Text(TextId::kRulePort);
  AddLabeled(out, l10n.Text(TextId::kRuleInbound), Texts(c.inbound_tags()));
  if (c.fake_ip()) out.push_back("Fake IP");
  if (c.has_no_domain()) out.push_back(l10n.Text(TextId::kRuleNoDomainInfo));
  if (c.ipv6()) out.push_back("IPv6");
  std::vector<std::string> networks;
  for (int n : c.networks()) networks.push_back(networkLabel(n));
  AddLabeled(out, l10n.Text(TextId::kRuleNetwork), networks);
  AddLabeled(out, l10n.Text(TextId::kRuleDomainSet), Texts(c.domain_tags()));
  std::vector<std::string> domains;
  for (const auto& d : c.geo_domains()) {
    // The type stands in brackets right before the value, since the same value matches differently
    // as, say, a full domain or a regular expression.
    domains.push_back("(" + DomainTypeName(d.type(), l10n) + ")" + d.value());
  }
  AddLabeled(out, l10n.Text(TextId::kRuleDomain), domains);
  if (c.skip_sniff()) out.push_back(l10n.Text(TextId::kRuleNoSniff));
  AddLabeled(out, l10n.Text(TextId::kRuleAppSet), Texts(c.app_tags()));
  std::vector<std::string> apps;
  for (const auto& a : c.app_ids()) {
    apps.push_back("(" + routing_labels::toLocalString(a.type(), l10n) + ")" + a.value());
  }
  AddLabeled(out, l10n.Text(TextId::kRuleApp), apps);
  AddLabeled(out, destination + " IP", Texts(c.dst_cidrs()));
  AddLabeled(out, destination + " " + l10n.Text(TextId::kRuleIpSet), Texts(c.dst_ip_tags()));
  if (c.resolve_domain()) out.push_back(l10n.Text(TextId::kRuleResolveDomain));
  if (c.resolve_soft_rewrite()) out.push_back("Resolve domain (soft, rewrite)");
  if (c.resolve_soft_no_rewrite()) out.push_back("Resolve domain (soft, no rewrite)");
  AddLabeled(out, source + " IP", Texts(c.src_cidrs()));
  AddLabeled(out, source + " " + l10n.Text(TextId::kRuleIpSet), Texts(c.src_ip_tags()));
  AddLabeled(out, l10n.Text(TextId::kRuleDomain) + "/IP", Texts(c.all_tags()));
  std::vector<std::string> src_ports, dst_ports;
  for (const auto& r : c.src_port_ranges()) src_ports.push_back(portRangeLabel(r));
  for (const auto& r : c.dst_port_ranges()) dst_ports.push_back(portRangeLabel(r));
  AddLabeled(out, source + " " + port, src_ports);
  AddLabeled(out, destination + " " + port, dst_ports);
  AddLabeled(out, l10n.Text(TextId::kRuleProtocol), Texts(c.protocols()));
  AddLabeled(out, "User", Texts(c.usernames()));
  return out;
}

// Match All replaces the condition lines altogether, so conditions still stored in such a rule are
// not shown. The fallback line is added in both cases.
std::vector<std::string> children(const RuleConfig& rule, const l10n::AppLocalizations& l10n,
                                  const NodeNames& names) {
  std::vector<std::string> out;
  if (rule.match_all()) {
    out.push_back(l10n.Text(TextId::kRuleMatchAll));
  } else {
    const std::vector<Condition> conditions = displayConditions(rule);
    for (size_t i = 0; i < conditions.size(); ++i) {
      // Headings appear only when there are several conditions to tell apart, counted from 1: two
      // conditions get numbers 1 and 2, a single one gets no heading.
      if (conditions.size() >= 2) {
        out.push_back(l10n.Text(TextId::kRuleCondition) + " " + std::to_string(i + 1));
      }
      for (auto& line : conditionChildren(conditions[i], l10n)) out.push_back(std::move(line));
    }
  }
  if (rule.fallbacks_size() > 0) {
    std::string line = l10n.Text(TextId::kRuleFallback) + ":";
    for (const auto& f : rule.fallbacks()) {
      if (!f.selector_tag().empty()) {
        line += selectorDisplayName(f.selector_tag(), l10n) + " ";
      } else if (f.outbound_tag() == kDirectTag) {
        line += l10n.Text(TextId::kRouteDirect);
      } else {
        line += names ? names(f.outbound_tag()) : std::string();
      }
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace corvane::route_rule
