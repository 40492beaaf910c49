#pragma once

// What the routing-mode chips of the home card show and do, decided without a display.

#include "ui/l10n/l10n.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvane::home {

// The description of the built-in routing mode named `name` in `texts`' language, as the chip's
// tooltip; none for a mode of the user's own (or a built-in name of another language).
std::optional<std::string> BuiltInModeDescription(std::string_view name,
                                                  const l10n::AppLocalizations& texts);

// Whether tapping the chip of `name` asks for a change: the mode in force asks for nothing.
bool ChoosesRouteMode(const std::optional<std::string>& in_force, std::string_view name);

}  // namespace corvane::home
