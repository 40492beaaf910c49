/*
 * Decides whether a session meets a routing condition. Plain matchers compare a field of the
 * session record in Check; the IP, protocol, domain and application matchers can also wait in
 * Apply for a lookup or a sniff. Conditions joins its members by AND and AllMatcher by OR, and
 * both move the reader-writer from member to member, so a caller must go on with the one in
 * Applied. The session record is shared along the way: what one member's Apply writes there is
 * seen by the next member's Check, so member order can affect the outcome.
 */
#include "app/router/condition.h"

#include <algorithm>
#include <string_view>

#include "app/sniff/sniff.h"
#include "common/errors/errors.h"
#include "common/log/log_context.h"

namespace quarl::router {

namespace asio = boost::asio;

namespace {

// GetTargetDomain without the copy: checks run for every rule the router walks past.
std::string_view TargetDomainView(const session::Info& info) {
  // The view borrows from `info`, so it must not be used after the target address or the sniffed
  // domain changes.
  if (info.target.address.IsDomain()) return info.target.address.Domain();
  return info.sniffed_domain;
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// What a sniff hands back replaces the current reader-writer, except when the sniffer could not
// take the kind at all (then the current one was never touched).
void TakeSniffed(sniff::Sniffer::Sniffed& s, i::SessionStream& rw) {
  if (errors::Is(s.err, sniff::ErrUnsupportedType())) return;
  if (!IsNone(s.rw)) rw = std::move(s.rw);
}

}  // namespace

asio::awaitable<Condition::Applied> Condition::Apply(Context, session::Info& info,
                                                     i::SessionStream rw) const {
  // Taken before `rw` is moved into the result, since Check reads it. A kNeedsApply answer counts
  // as not holding here, so a condition that can give it has to override Apply.
  const bool holds = Check(info, rw) == Verdict::kHolds;
  co_return Applied{std::move(rw), holds};
}

// ---- Conditions ----

Verdict Conditions::Check(const session::Info& info, const i::SessionStream& rw) const {
  if (conditions_.empty()) return Verdict::kFails;
  for (const auto& c : conditions_) {
    Verdict v = c->Check(info, rw);
    // kNeedsApply ends the walk too, even if a later member would fail: that member may depend on
    // what the pending one writes to the session.
    if (v != Verdict::kHolds) return v;
  }
  return Verdict::kHolds;
}

asio::awaitable<Condition::Applied> Conditions::Apply(Context ctx, session::Info& info,
                                                      i::SessionStream rw) const {
  if (conditions_.empty()) co_return Applied{std::move(rw), false};
  for (const auto& c : conditions_) {
    Verdict v = c->Check(info, rw);
    if (v == Verdict::kFails) co_return Applied{std::move(rw), false};
    if (v == Verdict::kHolds) continue;
    Applied a = co_await c->Apply(ctx, info, std::move(rw));
    rw = std::move(a.rw);
    if (!a.holds) co_return Applied{std::move(rw), false};
  }
  co_return Applied{std::move(rw), true};
}

// ---- simple matchers ----

Verdict InboundTagMatcher::Check(const session::Info& info, const i::SessionStream&) const {
  const std::string& tag = info.GetInboundTag();
  return !tag.empty() && Contains(tags_, tag) ? Verdict::kHolds : Verdict::kFails;
}

Verdict Ipv6Matcher::Check(const session::Info& info, const i::SessionStream&) const {
  net::Address ip = info.GetTargetIP();
  auto b = ip.IP();
  if (b.size() != 16) return Verdict::kFails;
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                      b[10] == 0xFF && b[11] == 0xFF;
  return mapped ? Verdict::kFails : Verdict::kHolds;
}

Verdict NetworkMatcher::Check(const session::Info& info, const i::SessionStream&) const {
  const auto n = static_cast<int32_t>(info.GetNetwork());
  // The network's number is the index into the eight flags: 0 to 7 are usable, and anything else
  // fails rather than reading past the array.
  if (n < 0 || n >= static_cast<int32_t>(list_.size())) return Verdict::kFails;
  return list_[static_cast<size_t>(n)] ? Verdict::kHolds : Verdict::kFails;
}

Verdict PortMatcher::Check(const session::Info& info, const i::SessionStream&) const {
  const uint16_t p = (on_source_ ? info.GetSourcePort() : info.GetTargetPort()).Value();
  for (const PortRange& r : ranges_) {
    if (r.from <= p && p <= r.to) return Verdict::kHolds;
  }
  return Verdict::kFails;
}

Verdict UserMatcher::Check(const session::Info& info, const i::SessionStream&) const {
  const auto& user = info.GetUser();
  if (!user) return Verdict::kFails;
  return Contains(users_, user->Uid()) ? Verdict::kHolds : Verdict::kFails;
}

Verdict ConditionFakeIp::Check(const session::Info& info, const i::SessionStream&) const {
  return info.GetFakeIP() ? Verdict::kHolds : Verdict::kFails;
}

Verdict HasNoDomain::Check(const session::Info& info, const i::SessionStream&) const {
  return TargetDomainView(info).empty() ? Verdict::kHolds : Verdict::kFails;
}

// ---- IpMatcher ----

Verdict IpMatcher::Check(const session::Info& info, const i::SessionStream&) const {
  if (options_.match_source_ip) {
    // Source matching ends in this branch and never answers kNeedsApply, so such a matcher can be
    // built without a resolver.
    net::Address ip = info.GetSourceIPs();
    if (!ip) return Verdict::kFails;
    return set_->Match(ip.IP()) ? Verdict::kHolds : Verdict::kFails;
  }
  net::Address ip = info.GetTargetIP();
  if (ip) return set_->Match(ip.IP()) ? Verdict::kHolds : Verdict::kFails;
  // Apply calls `resolver_` without testing it, so a resolve mode, a resolver and a name to look
  // up must all be there before asking for it.
  if (AnyResolveFlag() && resolver_ && !TargetDomainView(info).empty()) {
    return Verdict::kNeedsApply;
  }
  return Verdict::kFails;
}

asio::awaitable<Condition::Applied> IpMatcher::Apply(Context ctx, session::Info& info,
                                                     i::SessionStream rw) const {
  // Checked again because Apply can be called without a Check before it, as Fallback::GetHandler
  // does.
  Verdict v = Check(info, rw);
  if (v != Verdict::kNeedsApply) co_return Applied{std::move(rw), v == Verdict::kHolds};

  // A failed lookup counts as no addresses.
  Result<i::IPList> r = co_await resolver_->LookupIP(ctx, info.GetTargetDomain());
  // Without the empty test, hard mode would hold with no address in the set, as the loop below
  // would find nothing to reject.
  if (!r || r->empty()) co_return Applied{std::move(rw), false};

  const log::Logger logger = log::FromContext(ctx);
  const i::IPList& ips = *r;
  for (size_t index = 0; index < ips.size(); ++index) {
    const net::Address& ip = ips[index];
    if (ip.IsIP() && set_->Match(ip.IP())) {
      logger.Info("ip matched", log::F("index", index), log::F("ip", ip.String()));
      if (options_.resolve_soft_and_rewrite) {
        info.target.address = ip;
        co_return Applied{std::move(rw), true};
      }
      if (options_.resolve_soft_no_rewrite) co_return Applied{std::move(rw), true};
    } else {
      logger.Error("ip not matched", log::F("index", index), log::F("ip", ip.String()));
      if (options_.resolve_hard) co_return Applied{std::move(rw), false};
    }
  }
  // Only hard mode gets here holding: every address was in the set.
  const bool holds = !options_.resolve_soft_and_rewrite && !options_.resolve_soft_no_rewrite;
  co_return Applied{std::move(rw), holds};
}

// ---- sniffing matchers ----

ConditionProtocol::ConditionProtocol(std::shared_ptr<const sniff::Sniffer> sniffer,
                                     std::vector<std::string> protocols)
    : sniffer_(std::move(sniffer)), protocols_(std::move(protocols)) {}

bool ConditionProtocol::Matches(const std::string& protocol) const {
  if (protocol.empty()) return false;
  if (Contains(protocols_, protocol)) return true;
  if (protocol == "http") return Contains(protocols_, "http1");
  if (protocol == "http1") return Contains(protocols_, "http");
  return false;
}

Verdict ConditionProtocol::Check(const session::Info& info, const i::SessionStream& rw) const {
  // A pending sniff goes before the comparison, even if a protocol is already recorded. With no
  // sniffer or no reader-writer, the recorded one decides.
  if (!info.sniffed && sniffer_ && !IsNone(rw)) return Verdict::kNeedsApply;
  return Matches(info.protocol) ? Verdict::kHolds : Verdict::kFails;
}

asio::awaitable<Condition::Applied> ConditionProtocol::Apply(Context ctx, session::Info& info,
                                                             i::SessionStream rw) const {
  if (Check(info, rw) == Verdict::kNeedsApply) {
    sniff::Sniffer::Sniffed s = co_await sniffer_->Sniff(ctx, info, rw);
    TakeSniffed(s, rw);
  }
  // The sniff's finding is read from `info`, so this has to follow it.
  const bool holds = Matches(info.protocol);
  co_return Applied{std::move(rw), holds};
}

Verdict DomainMatcher::Check(const session::Info& info, const i::SessionStream& rw) const {
  if (!info.GetTargetAddr()) return Verdict::kFails;
  std::string_view domain = TargetDomainView(info);
  if (!domain.empty()) return set_->Match(domain) ? Verdict::kHolds : Verdict::kFails;
  if (skip_sniff_) return Verdict::kFails;
  // Only a non-null stream leads to a sniff here; ConditionProtocol asks for one on packet streams
  // as well.
  const auto* stream = std::get_if<i::StreamPtr>(&rw);
  if (!info.sniffed && sniffer_ && stream && *stream) return Verdict::kNeedsApply;
  return Verdict::kFails;
}

asio::awaitable<Condition::Applied> DomainMatcher::Apply(Context ctx, session::Info& info,
                                                         i::SessionStream rw) const {
  Verdict v = Check(info, rw);
  if (v != Verdict::kNeedsApply) co_return Applied{std::move(rw), v == Verdict::kHolds};
  sniff::Sniffer::Sniffed s = co_await sniffer_->Sniff(ctx, info, rw);
  TakeSniffed(s, rw);
  // Check answers kNeedsApply only when no domain is known, so the sniffed one is the sole
  // candidate left.
  const bool holds = !info.sniffed_domain.empty() && set_->Match(info.sniffed_domain);
  co_return Applied{std::move(rw), holds};
}

// ---- AppIdMatcher ----

Verdict AppIdMatcher::Check(const session::Info& info, const i::SessionStream&) const {
  if (info.app_id.empty()) return Verdict::kNeedsApply;
  return set_->Match(info.app_id) ? Verdict::kHolds : Verdict::kFails;
}

asio::awaitable<Condition::Applied> AppIdMatcher::Apply(Context ctx, session::Info& info,
                                                        i::SessionStream rw) const {
  std::string app = co_await info.GetAppId(ctx);
  // An empty answer from the lookup fails without asking the set.
  const bool holds = !app.empty() && set_->Match(app);
  co_return Applied{std::move(rw), holds};
}

// ---- AllMatcher ----

Verdict AllMatcher::Check(const session::Info& info, const i::SessionStream& rw) const {
  for (const auto& m : members_) {
    Verdict v = m->Check(info, rw);
    // A member that needs Apply stops the walk even if a later one would hold, which keeps the
    // order of precedence the same as in Apply.
    if (v != Verdict::kFails) return v;
  }
  return Verdict::kFails;
}

asio::awaitable<Condition::Applied> AllMatcher::Apply(Context ctx, session::Info& info,
                                                      i::SessionStream rw) const {
  for (const auto& m : members_) {
    Verdict v = m->Check(info, rw);
    if (v == Verdict::kHolds) co_return Applied{std::move(rw), true};
    if (v == Verdict::kFails) continue;
    Applied a = co_await m->Apply(ctx, info, std::move(rw));
    rw = std::move(a.rw);
    if (a.holds) co_return Applied{std::move(rw), true};
  }
  co_return Applied{std::move(rw), false};
}

}  // namespace quarl::router
