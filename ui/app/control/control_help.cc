#include "ui/app/control/control_help.h"

namespace corvane::control {

std::vector<std::string> ControlHelpTexts(const l10n::AppLocalizations& texts) {
  using l10n::TextId;
  std::vector<std::string> out;
  for (TextId id :
       {TextId::kControlHelp1, TextId::kControlHelp2, TextId::kControlHelp3, TextId::kControlHelp4,
        TextId::kControlHelp5, TextId::kControlHelp6, TextId::kControlHelp7}) {
    out.push_back(texts.Text(id));
  }
  return out;
}

}  // namespace corvane::control
