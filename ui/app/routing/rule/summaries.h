#pragma once

// The read-only text of a routing rule as the mode page shows it: the target chip, the lines under
// an expanded rule and the lines of one condition. Built here, not in the views, so that the
// texts are the same in the editable list and in the read-only view of a built-in mode.

#include "kivo/router/router.pb.h"
#include "ui/l10n/l10n.h"

#include <functional>
#include <string>
#include <vector>

namespace corvane::route_rule {

// A node's name for the decimal id a rule keeps; empty for an id no node has (a deleted node) and
// for a text that is no decimal id.
using NodeNames = std::function<std::string(const std::string& id_text)>;

enum class LeadingKind { direct, node, selector, block };
struct Leading {
  LeadingKind kind;
  std::string text;
};
Leading getLeading(const kivo::router::RuleConfig& rule, const l10n::AppLocalizations& l10n,
                   const NodeNames& names);

// "Proxy" for the built-in selector's tag, any other name as it is.
std::string selectorDisplayName(const std::string& tag, const l10n::AppLocalizations& l10n);
// "TCP", "UDP", "ICMP"; other values by their schema name, or their number.
std::string networkLabel(int network);

// The conditions a summary shows: `conditions`, else `condition`, else the rule's own fields.
std::vector<kivo::router::Condition> displayConditions(const kivo::router::RuleConfig& rule);

// One line per item that has something to show, in the summary's order; a list reads
// "Label: a, b".
std::vector<std::string> conditionChildren(const kivo::router::Condition& condition,
                                           const l10n::AppLocalizations& l10n);
// "Match All", or the conditions ("Condition N" heads each from two conditions on), then one
// "Fallback:" line when there are fallbacks: each target's text follows without a separator, a
// selector's name with one blank behind it ("Fallback:Proxy Direct").
std::vector<std::string> children(const kivo::router::RuleConfig& rule,
                                  const l10n::AppLocalizations& l10n, const NodeNames& names);

}  // namespace corvane::route_rule
