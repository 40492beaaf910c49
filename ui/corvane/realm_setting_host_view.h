#pragma once

// The realm server's settings page as the application assembles it: its holder's ports over the
// object graph (preferences, secure storage, the core's API, the account, the device list, the
// controller, the clipboard), and the editor's place.

#include "ui/corvane/app_services.h"
#include "ui/widgets/adaptive_dialog.h"

#include <gtkmm.h>

#include <functional>

namespace corvane {

// A managed page, or null when the graph lacks what it needs (no core API in this run).
Gtk::Widget* MakeHysteriaRealmPage(AppServices& g, const l10n::AppLocalizations& l10n,
                                   std::function<widgets::EditorPlace()> editor_place);

}  // namespace corvane
