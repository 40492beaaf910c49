#pragma once

// Schema values as the routing screens write them.

#include "kivo/geo/geo.pb.h"
#include "kivo/router/router.pb.h"
#include "ui/l10n/l10n.h"

#include <string>

namespace corvane::routing_labels {

// "Keyword", "Prefix", "Exact" in the interface language; "Unknown" in every language for a value
// outside the three.
std::string toLocalString(kivo::router::AppId::Type type, const l10n::AppLocalizations& l10n);

// "10.0.0.0/8", "2001:db8::/32"; the bare address when the prefix covers the whole address
// ("10.0.0.1", "::1"). An address that is neither 4 nor 16 bytes long is written as "?".
std::string cidrToString(const kivo::common::geo::CIDR& cidr);

}  // namespace corvane::routing_labels
