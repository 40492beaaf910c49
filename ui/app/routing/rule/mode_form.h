#pragma once

// The shared helpers of the rule editor, without GTK: where a rule or a fallback keeps its
// conditions, and the two fixed target entries.
//
// A rule (and a fallback) can hold its conditions in three stored forms: the list `conditions`
// (any-of), the single `condition`, or matcher fields written on the rule itself (for a fallback
// only `domain_tags` and `dst_ip_tags`). The editor reads all three alike and writes only the
// list. The loaders return copies; the clearers change the message they are given.

#include "kivo/common/net/net.pb.h"
#include "kivo/router/router.pb.h"
#include "ui/data/database/outbound_handler.h"
#include "ui/data/database/records.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::route_rule {

using kivo::common::net::PortRange;
using kivo::router::Condition;
using kivo::router::RuleConfig;
using Fallback = kivo::router::RuleConfig::Fallback;

// The outbound tag of the core's direct outbound, and the built-in proxy selector's tag (the
// same literal in every language).
inline constexpr std::string_view kDirectTag = "direct";
inline constexpr std::string_view kProxySelectorTag = "代理";

std::vector<Condition> loadConditionsFromRuleConfig(const RuleConfig& rule);
std::vector<Condition> loadConditionsFromFallback(const Fallback& fallback);
// Clears `condition`, the matcher fields on the rule and `match_all`; leaves the targets, the
// name, the fallbacks and `conditions`.
void clearLegacyRuleConditionFields(RuleConfig& rule);
// Clears `condition`, `dst_ip_tags` and `domain_tags`; leaves everything else (`last` too).
void clearLegacyFallbackConditionFields(Fallback& fallback);
// True only when no field of the condition is set.
bool conditionIsEmpty(const Condition& condition);

// The groups of a condition the editor tracks, in the editor's order.
enum class ConditionSection {
  fake,
  hasNoDomain,
  ipv6,
  network,
  inbound,
  domain,
  ip,
  srcIp,
  app,
  all,
  port,
  protocol
};
inline constexpr ConditionSection kConditionSections[] = {
    ConditionSection::fake,    ConditionSection::hasNoDomain, ConditionSection::ipv6,
    ConditionSection::network, ConditionSection::inbound,     ConditionSection::domain,
    ConditionSection::ip,      ConditionSection::srcIp,       ConditionSection::app,
    ConditionSection::all,     ConditionSection::port,        ConditionSection::protocol};
// "ConditionSection.srcIp".
std::string ToString(ConditionSection section);
// Writes all twelve entries.
void updateConditionNontrivial(const Condition& condition,
                               std::map<ConditionSection, bool>& sections);

// The fixed entries, made once and recognised by their address, never by value: the built-in
// proxy selector (name "代理") and the direct outbound (id -1, tag "direct").
const database::HandlerSelector& proxySelector();
const database::OutboundHandler& directHandler();

// "443", or "1080-1090" when the ends differ.
std::string portRangeLabel(const PortRange& range);
// What a port field's add button stores: the trimmed text parsed as "443,444,1080-1090", or none
// when a piece is no number or range of two numbers, lies outside 1..65535 or runs from a larger
// to a smaller port. Duplicates stay.
std::optional<std::vector<PortRange>> parsePortSection(std::string_view text);

}  // namespace corvane::route_rule
