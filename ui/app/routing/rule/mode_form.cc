/*
 * Converts between the stored forms of a rule's or fallback's conditions and the plain list the
 * editor works on, and holds the small tests and labels that go with it. Loading picks one stored
 * form by precedence and returns copies; after that the clearers can wipe the older forms without
 * losing what was loaded. Copying, clearing and the emptiness test expand the same two field
 * lists, so a matcher field added there reaches all three at once. The section map is written out
 * by hand and has to be extended separately.
 */
#include "ui/app/routing/rule/mode_form.h"

#include "ui/common/validators.h"

#include <string>

namespace corvane::route_rule {
namespace {

// The matcher fields a rule shares with `Condition` (same names and numbers); `has_no_domain`
// exists only on the condition.
#define KIVO_RULE_MATCHER_LISTS(X)                                                          \
  X(src_cidrs)                                                                              \
  X(src_ip_tags)                                                                            \
  X(dst_cidrs)                                                                              \
  X(dst_ip_tags)                                                                            \
  X(geo_domains) X(domain_tags) X(usernames) X(inbound_tags) X(networks) X(src_port_ranges) \
      X(dst_port_ranges) X(app_ids) X(app_tags) X(all_tags) X(protocols)
#define KIVO_RULE_MATCHER_FLAGS(X) \
  X(ipv6)                          \
  X(fake_ip) X(resolve_domain) X(skip_sniff) X(resolve_soft_rewrite) X(resolve_soft_no_rewrite)

// Builds one condition from the matchers written on the rule itself. `has_no_domain` keeps its
// default of false, and `match_all`, the targets and the name are not carried over.
Condition FromRuleFields(const RuleConfig& rule) {
  Condition c;
#define COPY_LIST(f) *c.mutable_##f() = rule.f();
#define COPY_FLAG(f) c.set_##f(rule.f());
  // Expands to one assignment per listed field, such as `*c.mutable_src_cidrs() =
  // rule.src_cidrs();`, so the accessor names must match in both messages.
  KIVO_RULE_MATCHER_LISTS(COPY_LIST)
  KIVO_RULE_MATCHER_FLAGS(COPY_FLAG)
#undef COPY_LIST
#undef COPY_FLAG
  return c;
}

}  // namespace

// The result has at least one element: a rule without any matcher gives a single empty condition,
// not an empty vector.
std::vector<Condition> loadConditionsFromRuleConfig(const RuleConfig& rule) {
  // The iterator pair selects the range constructor. A non-empty list hides `condition` and the
  // rule's own fields completely; nothing is merged.
  if (rule.conditions_size() > 0) return {rule.conditions().begin(), rule.conditions().end()};
  if (rule.has_condition()) return {rule.condition()};
  return {FromRuleFields(rule)};
}

std::vector<Condition> loadConditionsFromFallback(const Fallback& fallback) {
  if (fallback.conditions_size() > 0) {
    return {fallback.conditions().begin(), fallback.conditions().end()};
  }
  if (fallback.has_condition()) return {fallback.condition()};
  Condition c;
  *c.mutable_domain_tags() = fallback.domain_tags();
  *c.mutable_dst_ip_tags() = fallback.dst_ip_tags();
  return {c};
}

// Must run after the conditions have been loaded, since two of the three forms are wiped here.
// `match_all` goes as well, so a caller that wants it sets it again afterwards.
void clearLegacyRuleConditionFields(RuleConfig& rule) {
  rule.clear_condition();
#define CLEAR(f) rule.clear_##f();
  KIVO_RULE_MATCHER_LISTS(CLEAR)
  KIVO_RULE_MATCHER_FLAGS(CLEAR)
#undef CLEAR
  rule.set_match_all(false);
}

void clearLegacyFallbackConditionFields(Fallback& fallback) {
  fallback.clear_condition();
  fallback.clear_dst_ip_tags();
  fallback.clear_domain_tags();
}

// The saving code drops conditions for which this returns true, so a field left out of the test
// would lose user data.
bool conditionIsEmpty(const Condition& c) {
// Each term brings its own leading `&&`, which is why the expression below starts with `true`.
#define EMPTY_LIST(f) &&c.f##_size() == 0
#define EMPTY_FLAG(f) &&!c.f()
  return true KIVO_RULE_MATCHER_LISTS(EMPTY_LIST) KIVO_RULE_MATCHER_FLAGS(EMPTY_FLAG) &&
         !c.has_no_domain();
#undef EMPTY_LIST
#undef EMPTY_FLAG
}

// The names are indexed by the enum's numeric value, so their order must follow the declaration of
// `ConditionSection`; `srcIp` is 7 and picks the eighth name.
std::string ToString(ConditionSection section) {
  static constexpr const char* kNames[] = {"fake",    "hasNoDomain", "ipv6", "network",
                                           "inbound", "domain",      "ip",   "srcIp",
                                           "app",     "all",         "port", "protocol"};
  return std::string("ConditionSection.") + kNames[static_cast<int>(section)];
}

void updateConditionNontrivial(const Condition& c, std::map<ConditionSection, bool>& s) {
  s[ConditionSection::inbound] = c.inbound_tags_size() > 0;
  // `skip_sniff` belongs to the domain section, so a condition with that flag alone still marks
  // the section as used. The `resolve_*` flags and `usernames` mark no section.
  s[ConditionSection::domain] =
      c.geo_domains_size() > 0 || c.domain_tags_size() > 0 ? true : c.skip_sniff();
  s[ConditionSection::ip] = c.dst_cidrs_size() > 0 || c.dst_ip_tags_size() > 0;
  s[ConditionSection::srcIp] = c.src_cidrs_size() > 0 || c.src_ip_tags_size() > 0;
  s[ConditionSection::ipv6] = c.ipv6();
  s[ConditionSection::hasNoDomain] = c.has_no_domain();
  s[ConditionSection::app] = c.app_ids_size() > 0 || c.app_tags_size() > 0;
  s[ConditionSection::fake] = c.fake_ip();
  s[ConditionSection::all] = c.all_tags_size() > 0;
  s[ConditionSection::network] = c.networks_size() > 0;
  s[ConditionSection::port] = c.src_port_ranges_size() > 0 || c.dst_port_ranges_size() > 0;
  s[ConditionSection::protocol] = c.protocols_size() > 0;
}

const database::HandlerSelector& proxySelector() {
  // Allocated once and never freed, so the address that callers compare against stays valid until
  // the process ends.
  static const database::HandlerSelector* const kProxy = [] {
    auto* s = new database::HandlerSelector();
    s->name = std::string(kProxySelectorTag);
    return s;
  }();
  return *kProxy;
}

const database::OutboundHandler& directHandler() {
  static const database::OutboundHandler* const kDirect = [] {
    auto* h = new database::OutboundHandler();
    h->id = -1;
    h->config.mutable_outbound()->set_tag(std::string(kDirectTag));
    return h;
  }();
  return *kDirect;
}

std::string portRangeLabel(const PortRange& range) {
  if (range.from() == range.to()) return std::to_string(range.from());
  return std::to_string(range.from()) + "-" + std::to_string(range.to());
}

std::optional<std::vector<PortRange>> parsePortSection(std::string_view text) {
  // Finding a first non-blank character guarantees a last one, so the length below cannot
  // underflow. For " 443 " b is 1 and the last index is 3, giving length 3.
  const size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return std::nullopt;
  text = text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
  std::optional<std::vector<PortRange>> ranges = common::tryParsePorts(text);
  // An empty result counts as a failure, so a returned vector holds at least one range.
  if (!ranges || ranges->empty()) return std::nullopt;
  for (const PortRange& r : *ranges) {
    // One bad range rejects the whole text: "443,90-80" adds nothing, not even 443. A `from` above
    // 65535 needs no test of its own, because it would exceed either `to` or the limit on `to`.
    if (r.from() < 1 || r.to() > 65535 || r.from() > r.to()) return std::nullopt;
  }
  return ranges;
}

}  // namespace corvane::route_rule
