/*
 * Turns the engine's route and reject messages into log entries, and decides how an entry is
 * labelled and whether a filter lets it through. FromRoute and FromReject build the values and
 * copyWith derives the changed copy for an update. ChipOf and LogFilter::show only read an entry
 * and keep no state between calls.
 */
#include "ui/app/log/log_entries.h"

#include "ui/common/validators.h"

namespace corvane::log {
namespace {

WallTime FromUnixSeconds(int64_t seconds) { return WallTime(std::chrono::seconds(seconds)); }

bool Contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

}  // namespace

// "/usr/bin/curl" gives "curl". Text without a slash comes back whole, and text ending in a slash
// gives an empty name.
std::string getAppName(const std::string& text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos) return text;
  return text.substr(slash + 1);
}

// Leaves serial at 0 and the counts, error and fallback unset; the entry has no row key of its own
// until a caller assigns one.
SessionInfo SessionInfo::FromRoute(const kivo::userlogger::RouteMessage& m,
                                   std::optional<std::string> handler_name) {
  SessionInfo s;
  s.time = FromUnixSeconds(m.timestamp());
  s.tag = m.tag();
  s.handlerName = std::move(handler_name);
  s.dst = m.dst();
  s.appId = m.app_id();
  s.sniffDomain = m.sniff_domain();
  s.ipToDomain = m.ip_to_domain();
  s.sid = m.sid();
  s.selectorTag = m.selector_tag();
  s.matchedRule = m.matched_rule();
  s.inboundTag = m.inbound_tag();
  s.network = m.network();
  s.sniffProtocol = m.sniff_protofol();
  s.source = m.source();
  return s;
}

std::string SessionInfo::displayDst() const {
  if (common::isDomain(dst)) return dst;
  if (!sniffDomain.empty()) return sniffDomain;
  return dst;
}

// An unset change can't clear a field: a count, once known, can only be replaced. An error is
// cleared by passing an empty string.
SessionInfo SessionInfo::copyWith(const SessionChanges& c) const {
  SessionInfo s = *this;
  if (c.up) s.up = c.up;
  if (c.down) s.down = c.down;
  if (c.error) s.error = *c.error;
  if (c.resolver) s.resolver = *c.resolver;
  if (c.fallbackTag) s.fallbackTag = c.fallbackTag;
  if (c.fallbackHandlerName) s.fallbackHandlerName = c.fallbackHandlerName;
  if (c.ended) s.ended = *c.ended;
  return s;
}

RejectEntry RejectEntry::FromReject(const kivo::userlogger::RejectMessage& m, uint64_t serial) {
  RejectEntry r;
  r.time = FromUnixSeconds(m.timestamp());
  r.dst = m.dst();
  r.domain = m.domain();
  r.appId = m.app_id();
  r.reason = m.reason();
  r.serial = serial;
  return r;
}

// An empty fallback tag counts as no fallback. With selector "auto", tag "n1" and no handler name,
// the chip reads "auto" while show_handler is off and "n1" while it is on.
RouteChip ChipOf(const SessionInfo& s, bool show_handler) {
  if (s.fallbackTag && !s.fallbackTag->empty()) {
    return {ChipKind::kHandler, s.fallbackHandlerName.value_or(*s.fallbackTag)};
  }
  if (!s.direct() && !show_handler) {
    if (s.selectorTag == "代理") return {ChipKind::kProxy, {}};
    if (!s.selectorTag.empty()) return {ChipKind::kSelector, s.selectorTag};
    return {ChipKind::kHandler, s.handlerName.value_or(s.tag)};
  }
  if (s.direct()) return {ChipKind::kDirect, {}};
  return {ChipKind::kHandler, s.handlerName.value_or(s.tag)};
}

RouteChip ChipOf(const QuarlLog& entry, bool show_handler) {
  if (const auto* s = std::get_if<SessionInfo>(&entry)) return ChipOf(*s, show_handler);
  if (std::holds_alternative<RejectEntry>(entry)) return {ChipKind::kReject, {}};
  return {ChipKind::kStatus, {}};
}

bool IsQuicRefusal(const std::string& error) {
  return Contains(error, "XTLS rejected QUIC") || Contains(error, "reject quic over hysteria2");
}

// Matching is by case-sensitive substring. errorOnly narrows sessions only, so refusals still pass
// under it. A status entry is turned down whatever the filter's settings.
bool LogFilter::show(const QuarlLog& entry) const {
  if (const auto* s = std::get_if<SessionInfo>(&entry)) {
    if (s->direct() ? !isDirectSelected : !isProxySelected) return false;
    if (!substring.empty()) {
      const bool found = Contains(s->displayDst(), substring) ||
                         Contains(s->appName(), substring) || Contains(s->appId, substring) ||
                         Contains(s->ipToDomain, substring);
      if (!found) return false;
    }
    return !errorOnly || s->abnormal();
  }
  if (const auto* r = std::get_if<RejectEntry>(&entry)) {
    if (!showReject) return false;
    if (substring.empty()) return true;
    return Contains(r->displayDst(), substring) || Contains(r->appName(), substring) ||
           Contains(r->appId, substring);
  }
  return false;
}

}  // namespace corvane::log
