/*
 * Turns two routing schema values into text for display, keeping no state: an app-id kind is
 * looked up in the given localizations, and a CIDR's raw address bytes go through inet_ntop.
 */
#include "ui/app/routing/labels/routing_labels.h"

#include <arpa/inet.h>

namespace corvane::routing_labels {

std::string toLocalString(kivo::router::AppId::Type type, const l10n::AppLocalizations& l10n) {
  switch (type) {
    case kivo::router::AppId::Keyword:
      return l10n.Text(l10n::TextId::kAppIdKeyword);
    case kivo::router::AppId::Prefix:
      return l10n.Text(l10n::TextId::kAppIdPrefix);
    case kivo::router::AppId::Exact:
      return l10n.Text(l10n::TextId::kAppIdExact);
    default:
      return "Unknown";
  }
}

std::string cidrToString(const kivo::common::geo::CIDR& cidr) {
  const std::string& ip = cidr.ip();
  char text[INET6_ADDRSTRLEN] = {};
  uint32_t full = 0;
  if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), text, sizeof(text));
    full = 32;
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), text, sizeof(text));
    full = 128;
  } else {
    text[0] = '?';
  }
  // An address of another length leaves `full` at 0, so prefix 24 gives "?/24" while prefix 0
  // gives a bare "?".
  if (cidr.prefix() == full) return text;
  return std::string(text) + "/" + std::to_string(cidr.prefix());
}

}  // namespace corvane::routing_labels
