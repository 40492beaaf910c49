/*
 * Builds a router from the rule configuration and picks an outbound handler for each session.
 * NewRouter turns every rule and fallback into groups of matchers through getCondition, and an
 * error there stops the build. At pick time the rules are walked in order; the groups of a rule
 * are alternatives, and the first rule that holds goes to Resolve, which turns its tag into a
 * handler and attaches its fallbacks. PickHandlerAtOnce does this without waiting and gives
 * nullopt when a condition needs Apply, leaving the pick to PickHandlerWithData. A Fallback later
 * runs its own conditions without a stream, and RouterWrapper forwards picks to the router it
 * holds.
 */
#include "app/router/router.h"

#include <charconv>
#include <chrono>
#include <string_view>
#include <utility>

#include "app/geo/geo.h"
#include "app/sniff/sniff.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/net/address.h"

namespace quarl::router {

namespace asio = boost::asio;
using kivo::router::RuleConfig;

const Error& ErrNoRuleMatched() {
  static const Error e = errors::New("no rule matched");
  return e;
}
// Resolve's answer when the matched rule names neither an outbound nor a selector, so a rule
// without tags refuses the session.
const Error& ErrBlock() {
  static const Error e = errors::New("block");
  return e;
}
const Error& ErrSelectorNotFound() {
  static const Error e = errors::New("selector not found");
  return e;
}
const Error& ErrNoHandler() {
  static const Error e = errors::New("no handler");
  return e;
}
// RouterWrapper's answer while it holds no router, as opposed to ErrNoHandler, where a router ran
// but ended up without a handler.
const Error& ErrNoHandlerPicked() {
  static const Error e = errors::New("no handler picked");
  return e;
}

namespace {

// The longest one sniff read may wait.
constexpr clock::Duration kSniffInterval = std::chrono::milliseconds(10);

std::shared_ptr<const sniff::Sniffer> NewSniffer() {
  return std::make_shared<const sniff::Sniffer>(sniff::DefaultSniffers(), kSniffInterval);
}

// An address, "/", a prefix length; the address need not be masked.
Result<kivo::common::geo::CIDR> ParseCIDR(std::string_view text) {
  auto bad = [&] { return Err(errors::New(fmt::format("invalid CIDR \"{}\"", text))); };
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view addr_text = text.substr(0, slash);
  std::string_view len_text = text.substr(slash + 1);
  // Zones and brackets belong to endpoints, not prefixes.
  if (addr_text.find_first_of("%[] \t") != std::string_view::npos) return bad();
  net::Address ip = net::ParseIPFromString(addr_text);
  if (!ip.IsIP()) return bad();
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), bits);
  // from_chars stops at the first non-digit without an error, so `end` must be compared as well:
  // "24x" would otherwise pass as 24. A sign is refused too, since the unsigned parse accepts
  // none.
  if (len_text.empty() || ec != std::errc() || end != len_text.data() + len_text.size()) {
    return bad();
  }
  auto bytes = ip.IP();
  if (bits > bytes.size() * 8) return bad();
  kivo::common::geo::CIDR c;
  c.set_ip(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  c.set_prefix(bits);
  return c;
}

Result<std::vector<kivo::common::geo::CIDR>> ParseCIDRs(
    const google::protobuf::RepeatedPtrField<std::string>& texts) {
  std::vector<kivo::common::geo::CIDR> out;
  out.reserve(static_cast<size_t>(texts.size()));
  for (const auto& t : texts) {
    QUARL_ASSIGN_OR_RETURN(auto c, ParseCIDR(t));
    out.push_back(std::move(c));
  }
  return out;
}

template <class T>
std::vector<T> ToVector(const google::protobuf::RepeatedPtrField<T>& r) {
  return std::vector<T>(r.begin(), r.end());
}

std::vector<PortRange> ToRanges(
    const google::protobuf::RepeatedPtrField<kivo::common::net::PortRange>& r) {
  std::vector<PortRange> out;
  out.reserve(static_cast<size_t>(r.size()));
  for (const auto& p : r) {
    out.push_back(PortRange{static_cast<uint16_t>(p.from() & 0xFFFF),
                            static_cast<uint16_t>(p.to() & 0xFFFF)});
  }
  return out;
}

// Used for destination and `all_tags` matchers alike, so both resolve domains by the same flags.
// The flags are copied as configured, and more than one can be on.
IpMatcher::Options TargetOptions(const kivo::router::Condition& c) {
  IpMatcher::Options o;
  o.match_source_ip = false;
  o.resolve_hard = c.resolve_domain();
  o.resolve_soft_and_rewrite = c.resolve_soft_rewrite();
  o.resolve_soft_no_rewrite = c.resolve_soft_no_rewrite();
  return o;
}

// A rule without `conditions` or `condition` carries the matcher fields itself.
kivo::router::Condition FromRuleFields(const RuleConfig& r) {
  kivo::router::Condition c;
  *c.mutable_src_cidrs() = r.src_cidrs();
  *c.mutable_src_ip_tags() = r.src_ip_tags();
  *c.mutable_dst_cidrs() = r.dst_cidrs();
  *c.mutable_dst_ip_tags() = r.dst_ip_tags();
  *c.mutable_geo_domains() = r.geo_domains();
  *c.mutable_domain_tags() = r.domain_tags();
  *c.mutable_usernames() = r.usernames();
  *c.mutable_inbound_tags() = r.inbound_tags();
  *c.mutable_networks() = r.networks();
  *c.mutable_src_port_ranges() = r.src_port_ranges();
  *c.mutable_dst_port_ranges() = r.dst_port_ranges();
  *c.mutable_app_ids() = r.app_ids();
  c.set_ipv6(r.ipv6());
  c.set_fake_ip(r.fake_ip());
  *c.mutable_app_tags() = r.app_tags();
  *c.mutable_all_tags() = r.all_tags();
  c.set_resolve_domain(r.resolve_domain());
  c.set_skip_sniff(r.skip_sniff());
  *c.mutable_protocols() = r.protocols();
  c.set_resolve_soft_rewrite(r.resolve_soft_rewrite());
  c.set_resolve_soft_no_rewrite(r.resolve_soft_no_rewrite());
  return c;
}

std::vector<kivo::router::Condition> toConditionConfigs(const RuleConfig& r) {
  // The first source present wins and the others are ignored: the list, then the single condition,
  // then the rule's own fields. Each list entry becomes a group, and one group holding is enough
  // for the rule.
  if (!r.conditions().empty()) return ToVector(r.conditions());
  if (r.has_condition()) return {r.condition()};
  // One group in every case. If the rule's fields are all unset, getCondition builds an empty
  // group, and the rule never matches.
  return {FromRuleFields(r)};
}

Result<std::vector<ConditionPtr>> getConditions(const std::vector<kivo::router::Condition>& cs,
                                                const Params& params) {
  std::vector<ConditionPtr> groups;
  groups.reserve(cs.size());
  for (const auto& c : cs) {
    QUARL_ASSIGN_OR_RETURN(auto g, getCondition(c, params));
    groups.push_back(std::move(g));
  }
  return groups;
}

// One group that holds, not an empty list: Rule and Fallback read an empty list as no match.
std::vector<ConditionPtr> MatchAll() { return {std::make_shared<const ConditionTrue>()}; }

Result<std::vector<ConditionPtr>> FallbackGroups(const RuleConfig::Fallback& f,
                                                 const Params& params) {
  // The first source present wins here too, with `match_all` ahead of the rest. The two tag fields
  // at the end land in one AND group: if both are set, domain and IP must both match, and if
  // neither is, the fallback never applies.
  if (f.match_all()) return MatchAll();
  if (!f.conditions().empty()) return getConditions(ToVector(f.conditions()), params);
  if (f.has_condition()) return getConditions({f.condition()}, params);
  kivo::router::Condition c;
  *c.mutable_domain_tags() = f.domain_tags();
  *c.mutable_dst_ip_tags() = f.dst_ip_tags();
  return getConditions({c}, params);
}

std::vector<std::string> Names(const google::protobuf::RepeatedPtrField<std::string>& r) {
  return std::vector<std::string>(r.begin(), r.end());
}

}  // namespace

// Builds one AND group with a matcher for each kind of field that is set; with none set the group
// is empty and never holds. The order of the blocks is the order of evaluation: the inbound tag is
// tested before a destination lookup or a sniff can start, so moving a block can change when
// sessions wait and what later matchers see.
Result<std::shared_ptr<const Conditions>> getCondition(const kivo::router::Condition& c,
                                                       const Params& params) {
  std::vector<ConditionPtr> m;
  if (!c.inbound_tags().empty()) {
    m.push_back(std::make_shared<const InboundTagMatcher>(Names(c.inbound_tags())));
  }
  if (c.ipv6()) m.push_back(std::make_shared<const Ipv6Matcher>());
  if (!c.src_cidrs().empty() || !c.src_ip_tags().empty()) {
    QUARL_ASSIGN_OR_RETURN(auto cidrs, ParseCIDRs(c.src_cidrs()));
    QUARL_ASSIGN_OR_RETURN(auto set, geo::NewIPSet(Names(c.src_ip_tags()), params.geo, cidrs));
    IpMatcher::Options o;
    o.match_source_ip = true;
    // No resolver is needed: with `match_source_ip` set, IpMatcher returns before it would look at
    // one.
    m.push_back(std::make_shared<const IpMatcher>(std::move(set), nullptr, o));
  }
  if (!c.dst_cidrs().empty() || !c.dst_ip_tags().empty()) {
    QUARL_ASSIGN_OR_RETURN(auto cidrs, ParseCIDRs(c.dst_cidrs()));
    QUARL_ASSIGN_OR_RETURN(auto set, geo::NewIPSet(Names(c.dst_ip_tags()), params.geo, cidrs));
    m.push_back(
        std::make_shared<const IpMatcher>(std::move(set), params.ip_resolver, TargetOptions(c)));
  }
  if (!c.protocols().empty()) {
    m.push_back(std::make_shared<const ConditionProtocol>(NewSniffer(), Names(c.protocols())));
  }
  if (!c.geo_domains().empty() || !c.domain_tags().empty()) {
    QUARL_ASSIGN_OR_RETURN(
        auto set, geo::NewDomainSet(Names(c.domain_tags()), params.geo, ToVector(c.geo_domains())));
    m.push_back(
        std::make_shared<const DomainMatcher>(std::move(set), c.skip_sniff(), NewSniffer()));
  }
  if (!c.networks().empty()) {
    std::array<bool, 8> list{};
    for (int n : c.networks()) {
      if (n < 0 || n >= static_cast<int>(list.size())) {
        log::Warn("ignoring unknown network in routing condition", log::F("network", n));
        continue;
      }
      list[static_cast<size_t>(n)] = true;
    }
    // Added even if every entry was skipped. With just network 9 configured, all eight flags stay
    // false and the group never holds, whereas leaving the matcher out would lift the restriction.
    m.push_back(std::make_shared<const NetworkMatcher>(list));
  }
  if (!c.src_port_ranges().empty()) {
    m.push_back(std::make_shared<const PortMatcher>(ToRanges(c.src_port_ranges()), true));
  }
  if (!c.dst_port_ranges().empty()) {
    m.push_back(std::make_shared<const PortMatcher>(ToRanges(c.dst_port_ranges()), false));
  }
  if (!c.usernames().empty()) {
    m.push_back(std::make_shared<const UserMatcher>(Names(c.usernames())));
  }
  if (!c.app_ids().empty() || !c.app_tags().empty()) {
    QUARL_ASSIGN_OR_RETURN(auto set,
                           geo::NewAppSet(Names(c.app_tags()), params.geo, ToVector(c.app_ids())));
    m.push_back(std::make_shared<const AppIdMatcher>(std::move(set)));
  }
  if (c.fake_ip()) m.push_back(std::make_shared<const ConditionFakeIp>());
  if (c.has_no_domain()) m.push_back(std::make_shared<const HasNoDomain>());
  if (!c.all_tags().empty()) {
    // The same names serve as domain, IP and application tags, and a match in one of the three
    // sets is enough. The AllMatcher is still one member of the AND group, so the other configured
    // fields have to hold as well.
    const std::vector<std::string> names = Names(c.all_tags());
    QUARL_ASSIGN_OR_RETURN(auto domains, geo::NewDomainSet(names, params.geo, {}));
    QUARL_ASSIGN_OR_RETURN(auto ips, geo::NewIPSet(names, params.geo, {}));
    QUARL_ASSIGN_OR_RETURN(auto apps, geo::NewAppSet(names, params.geo, {}));
    m.push_back(std::make_shared<const AllMatcher>(
        std::make_shared<const DomainMatcher>(std::move(domains), c.skip_sniff(), NewSniffer()),
        std::make_shared<const IpMatcher>(std::move(ips), params.ip_resolver, TargetOptions(c)),
        std::make_shared<const AppIdMatcher>(std::move(apps))));
  }
  return std::make_shared<const Conditions>(std::move(m));
}

Result<std::shared_ptr<Router>> NewRouter(const Params& params) {
  auto router = std::make_shared<Router>(params.om, params.selectors);
  if (!params.config) return router;
  for (const RuleConfig& r : params.config->rules()) {
    std::vector<ConditionPtr> groups;
    if (r.match_all()) {
      groups = MatchAll();
    } else {
      QUARL_ASSIGN_OR_RETURN(groups, getConditions(toConditionConfigs(r), params));
    }
    std::vector<i::FallbackPtr> retries;
    retries.reserve(static_cast<size_t>(r.fallbacks().size()));
    for (const RuleConfig::Fallback& f : r.fallbacks()) {
      Fallback::Settings settings;
      QUARL_ASSIGN_OR_RETURN(settings.conditions, FallbackGroups(f, params));
      settings.selector_tag = f.selector_tag();
      settings.outbound_tag = f.outbound_tag();
      settings.has_action = f.has_action();
      settings.ip_to_domain = f.has_action() && f.action().ip_to_domain();
      settings.final = f.last();
      retries.push_back(
          std::make_shared<Fallback>(std::move(settings), params.om, params.selectors));
    }
    router->AddRule(Rule(std::move(groups), r.outbound_tag(), r.selector_tag(), r.rule_name(),
                         std::move(retries)));
  }
  return router;
}

// ---- Rule ----

Verdict Rule::Check(const session::Info& info, const i::SessionStream& rw) const {
  // A group that needs Apply is reported before later groups are asked, though one of them might
  // hold outright. Rule::Apply then repeats the walk from the first group.
  for (const auto& g : conditions_) {
    Verdict v = g->Check(info, rw);
    if (v != Verdict::kFails) return v;
  }
  return Verdict::kFails;
}

asio::awaitable<Condition::Applied> Rule::Apply(Context ctx, session::Info& info,
                                                i::SessionStream rw) const {
  for (const auto& g : conditions_) {
    Verdict v = g->Check(info, rw);
    if (v == Verdict::kHolds) co_return Condition::Applied{std::move(rw), true};
    if (v == Verdict::kFails) continue;
    Condition::Applied a = co_await g->Apply(ctx, info, std::move(rw));
    // A group that does not hold may still have sniffed the stream or changed the session, so the
    // next group goes on with what it returned.
    rw = std::move(a.rw);
    if (a.holds) co_return Condition::Applied{std::move(rw), true};
  }
  co_return Condition::Applied{std::move(rw), false};
}

// ---- Router ----

i::Router::Pick Router::NoRules(i::SessionStream rw) const {
  i::OutboundPtr h;
  // "direct" is tried just when the first lookup finds nothing. Without `om_`, or with neither
  // handler found, the pick carries ErrNoHandler, and `rw` goes back to the caller either way.
  if (om_) {
    h = om_->GetHandler("");
    if (!h) h = om_->GetHandler("direct");
  }
  if (!h) return Pick{std::move(rw), nullptr, {}, ErrNoHandler()};
  return Pick{std::move(rw), std::move(h), {}, Error()};
}

asio::awaitable<i::Router::Pick> Router::PickHandlerWithData(Context ctx, session::Info& info,
                                                             i::SessionStream rw) {
  if (rules_.empty()) co_return NoRules(std::move(rw));
  for (const Rule& rule : rules_) {
    Verdict v = rule.Check(info, rw);
    bool holds = v == Verdict::kHolds;
    if (v == Verdict::kNeedsApply) {
      Condition::Applied a = co_await rule.Apply(ctx, info, std::move(rw));
      // Kept even if the rule does not hold: the old `rw` was moved into Apply, and the next rule
      // or the final Pick needs the one it returned.
      rw = std::move(a.rw);
      holds = a.holds;
    }
    // The first rule that holds ends the walk even if Resolve then reports an error: a tag without
    // a handler does not lead on to the next rule.
    if (holds) co_return Resolve(ctx, info, rule, std::move(rw));
  }
  co_return Pick{std::move(rw), nullptr, {}, ErrNoRuleMatched()};
}

std::optional<i::Router::Pick> Router::PickHandlerAtOnce(const Context& ctx, session::Info& info,
                                                         i::SessionStream& rw) {
  // `rw` is moved out of the caller's variable only where a Pick is returned. After nullopt the
  // caller still has it and can start PickHandlerWithData, which begins again at the first rule.
  if (rules_.empty()) return NoRules(std::move(rw));
  // Checking reads the record and the stream without changing them, so stopping at the first rule
  // that needs more leaves both as they were for the awaitable pick.
  for (const Rule& rule : rules_) {
    switch (rule.Check(info, rw)) {
      case Verdict::kHolds:
        return Resolve(ctx, info, rule, std::move(rw));
      case Verdict::kNeedsApply:
        return std::nullopt;
      case Verdict::kFails:
        break;
    }
  }
  return Pick{std::move(rw), nullptr, {}, ErrNoRuleMatched()};
}

i::Router::Pick Router::Resolve(const Context& ctx, session::Info& info, const Rule& rule,
                                i::SessionStream rw) const {
  // Recorded before the tags are resolved, so the session names its rule even when the pick ends
  // in an error.
  info.matched_rule = rule.Name();
  if (log::Enabled(log::Level::kDebug)) {
    log::FromContext(ctx).Debug("matched rule", log::F("matched_rule", rule.Name()));
  }

  i::OutboundPtr h;
  if (!rule.OutboundTag().empty()) {
    if (om_) h = om_->GetHandler(rule.OutboundTag());
  } else if (rule.SelectorTag().empty()) {
    return Pick{std::move(rw), nullptr, {}, ErrBlock()};
  } else {
    i::SelectorPtr sel = selectors_ ? selectors_->GetSelector(rule.SelectorTag()) : nullptr;
    if (!sel) {
      log::FromContext(ctx).Warn("selector not found", log::F("selector_tag", rule.SelectorTag()));
      return Pick{std::move(rw), nullptr, {}, ErrSelectorNotFound()};
    }
    // Set before the selector is asked, since GetHandler receives `info`; it stays set if no
    // handler comes back.
    info.used_selector = rule.SelectorTag();
    h = sel->GetHandler(info);
  }
  if (!h) return Pick{std::move(rw), nullptr, {}, ErrNoHandler()};
  return Pick{std::move(rw), std::move(h), rule.Retries(), Error()};
}

asio::awaitable<Result<i::OutboundPtr>> Router::PickHandler(Context ctx, session::Info& info) {
  // With a null stream the sniffing matchers do not ask for a sniff and decide from the session
  // record. Address and application lookups can still make this wait.
  Pick p = co_await PickHandlerWithData(std::move(ctx), info, i::StreamPtr());
  if (p.err) co_return Err(p.err);
  co_return std::move(p.handler);
}

// ---- Fallback ----

asio::awaitable<i::Fallback::Next> Fallback::GetHandler(Context ctx, session::Info& info, Error) {
  bool holds = false;
  for (const auto& g : settings_.conditions) {
    // No reader-writer: what a condition would sniff is not there, so it does not hold.
    i::SessionStream none = i::StreamPtr();
    // Called without a Check first, as each Apply decides on its own. The returned stream is
    // dropped, but changes to the session last: a target rewritten by an IpMatcher is what the
    // next group and the selector see.
    Condition::Applied a = co_await g->Apply(ctx, info, std::move(none));
    if (a.holds) {
      holds = true;
      break;
    }
  }
  if (!holds) co_return Next{nullptr, false};

  if (settings_.ip_to_domain && info.GetTargetIP()) {
    std::string domain = info.GetTargetDomain();
    // A sniffed "domain" may itself be an IP literal; it then stays an IP target.
    if (!domain.empty()) info.target.address = net::ParseAddress(domain);
  }

  // Here a selector tag goes before the outbound tag, the reverse of Router::Resolve.
  if (settings_.selector_tag.empty()) {
    i::OutboundPtr handler;
    if (om_) handler = om_->GetHandler(settings_.outbound_tag);
    co_return Next{std::move(handler), settings_.final};
  }
  i::SelectorPtr sel;
  if (selectors_) sel = selectors_->GetSelector(settings_.selector_tag);
  if (!sel) co_return Next{nullptr, false};
  i::OutboundPtr handler = sel->GetHandler(info);
  co_return Next{std::move(handler), settings_.final};
}

// ---- RouterWrapper ----

asio::awaitable<i::Router::Pick> RouterWrapper::PickHandlerWithData(Context ctx,
                                                                    session::Info& info,
                                                                    i::SessionStream rw) {
  // Fetched once and held in a local across the await, so one pick runs against one router from
  // start to end.
  RouterPtr r = GetRouter();
  if (!r) co_return Pick{std::move(rw), nullptr, {}, ErrNoHandlerPicked()};
  co_return co_await r->PickHandlerWithData(std::move(ctx), info, std::move(rw));
}

std::optional<i::Router::Pick> RouterWrapper::PickHandlerAtOnce(const Context& ctx,
                                                                session::Info& info,
                                                                i::SessionStream& rw) {
  RouterPtr r = GetRouter();
  // A finished Pick, not nullopt: waiting would only bring the same error.
  if (!r) return Pick{std::move(rw), nullptr, {}, ErrNoHandlerPicked()};
  return r->PickHandlerAtOnce(ctx, info, rw);
}

asio::awaitable<Result<i::OutboundPtr>> RouterWrapper::PickHandler(Context ctx,
                                                                   session::Info& info) {
  RouterPtr r = GetRouter();
  if (!r) co_return Err(ErrNoHandlerPicked());
  co_return co_await r->PickHandler(std::move(ctx), info);
}

}  // namespace quarl::router
