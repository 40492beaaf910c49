#pragma once

// A subscription's extra link query: pairs added to the link of every node of the subscription
// before the link is parsed. Stored as the user typed it, either a JSON object
// ({"tx":10,"b":true}) or a URL query string in the HTML form encoding (?tx=10&foo=1).

#include "common/errors/errors.h"

#include <map>
#include <string>
#include <string_view>

namespace corvane::subscription {

// The stored text as pairs. A JSON object gives its members (strings as they are, other values as
// their JSON text); any other text is read as a query string, where a malformed escape fails.
quarl::Result<std::map<std::string, std::string>> shareLinkQueryExtraFromStored(
    std::string_view stored);

// Whether the typed text is acceptable: blank, a JSON object, or a query string that reads.
// A text starting with "{" must be a JSON object: the form rejects "{bad" although reading it
// as a query would succeed.
bool isValidShareLinkQueryExtra(std::string_view typed);

}  // namespace corvane::subscription
