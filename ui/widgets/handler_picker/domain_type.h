#pragma once

// The display name of a domain match type, as the rule conditions and the domain sets show it.

#include "kivo/common/geo/geo.pb.h"
#include "ui/l10n/l10n.h"

#include <string>

namespace corvane::handler_picker {

// "Exact", "Root Domain", "Keyword", "Regular Expression"; "Unknown" (in every language) for a
// value outside the four.
std::string domainTypeToLocalString(kivo::common::geo::Domain::Type type,
                                    const l10n::AppLocalizations& l10n);

}  // namespace corvane::handler_picker
