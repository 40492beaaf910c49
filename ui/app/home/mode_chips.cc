/*
 * Matches a chip's name against the localised built-in mode names to find its tooltip, and
 * compares it with the mode in force to judge a tap.
 */
#include "ui/app/home/mode_chips.h"

#include "ui/data/default_route_mode/default_route_mode.h"

namespace corvane::home {

namespace dm = default_route_mode;
using l10n::TextId;

std::optional<std::string> BuiltInModeDescription(std::string_view name,
                                                  const l10n::AppLocalizations& texts) {
  // Indexed by the enum's numeric value, so the entries must keep the order of DefaultRouteMode
  // and cover each mode in kDefaultRouteModes.
  static constexpr TextId kDescriptions[] = {
      TextId::kRuleModeDescBlack,        TextId::kRuleModeDescWhite,
      TextId::kRuleModeDescProxyAll,     TextId::kRuleModeDescRuBlocked,
      TextId::kRuleModeDescRuBlockedAll, TextId::kRuleModeDescDirect};
  for (dm::DefaultRouteMode mode : dm::kDefaultRouteModes) {
    if (dm::toLocalString(mode, texts.language()) == name) {
      return texts.Text(kDescriptions[static_cast<int>(mode)]);
    }
  }
  return std::nullopt;
}

bool ChoosesRouteMode(const std::optional<std::string>& in_force, std::string_view name) {
  return !in_force || *in_force != name;
}

}  // namespace corvane::home
