#pragma once

// The home page in the application: its route, its cards from the object graph and the editor
// behind the top bar's edit button.

#include "ui/app/router/router_view.h"
#include "ui/corvane/app_services.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/adaptive_dialog.h"

#include <gtkmm.h>

#include <functional>

namespace corvane {

struct HomeRouteDeps {
  AppServices& services;
  Gtk::Window& window;
  widgets::PageHost& pages;
  std::function<const l10n::AppLocalizations&()> texts;
};

void RegisterHomePage(router::PageRegistry& registry, HomeRouteDeps deps);
// What the edit button runs.
std::function<void()> HomeEditOpener(HomeRouteDeps deps);

}  // namespace corvane
