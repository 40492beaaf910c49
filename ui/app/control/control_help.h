#pragma once

// The points of the control panel's help dialog, in their order.

#include "ui/l10n/l10n.h"

#include <string>
#include <vector>

namespace corvane::control {

std::vector<std::string> ControlHelpTexts(const l10n::AppLocalizations& texts);

}  // namespace corvane::control
