/*
 * Switches the default GTK screen between the kit's plain style and the same style with dark
 * colour definitions added. ApplyTheme settles whether dark is wanted, tells GTK through its
 * prefer-dark setting, then adds or removes one CSS provider. The provider, the remembered desktop
 * preference and the flag behind DarkThemeInForce are process-wide and have no lock, so calls
 * belong on the GTK thread.
 */
#include "ui/corvane/theme_view.h"

#include "ui/widgets/style.h"

#include <gtkmm.h>

namespace corvane {
namespace {

// Tones of the dark scheme of 0xFF2196F3: 80 (main), 20 (on main), 30 (container), 90 (on
// container), neutral 6..22 for surfaces.
constexpr char kDark[] = R"css(
@define-color kivo_primary #9ecaff;
@define-color kivo_on_primary #003258;
@define-color kivo_primary_container #00497d;
@define-color kivo_on_primary_container #d1e4ff;
@define-color kivo_secondary_container #3b4858;
@define-color kivo_on_secondary_container #d7e3f7;
@define-color kivo_surface #1a1c1e;
@define-color kivo_on_surface #e2e2e6;
@define-color kivo_surface_container_low #1a1c1e;
@define-color kivo_surface_container #1e2022;
@define-color kivo_on_surface_variant #c3c7cf;
@define-color kivo_outline #8d9199;
@define-color kivo_outline_variant #43474e;
@define-color kivo_error #ffb4ab;
@define-color kivo_error_container #93000a;
@define-color kivo_on_error_container #ffdad6;
@define-color kivo_inverse_surface #e2e2e6;
@define-color kivo_inverse_on_surface #2f3033;
@define-color kivo_inverse_primary #0061a4;
)css";

// Set exactly while the provider is on the screen, which lets ApplyTheme tell a change from a
// repeat: a second dark call adds nothing.
Glib::RefPtr<Gtk::CssProvider>& DarkProvider() {
  static Glib::RefPtr<Gtk::CssProvider> provider;
  return provider;
}

bool g_dark = false;
bool g_system_dark_known = false;
bool g_system_dark = false;

}  // namespace

void ApplyTheme(pref_helper::ThemeMode mode) {
  auto screen = Gdk::Screen::get_default();
  auto settings = Gtk::Settings::get_default();
  // Without a display nothing changes, and DarkThemeInForce keeps its earlier answer.
  if (!screen || !settings) return;
  widgets::InstallKitStyle();
  // Read once, because the set_value below overwrites the same property: after a dark call, a
  // later system mode would read back true and stay dark.
  if (!g_system_dark_known) {
    // What the desktop asked for before this program changed anything.
    g_system_dark = settings->property_gtk_application_prefer_dark_theme().get_value();
    g_system_dark_known = true;
  }
  const bool dark = mode == pref_helper::ThemeMode::dark ||
                    (mode == pref_helper::ThemeMode::system && g_system_dark);
  settings->property_gtk_application_prefer_dark_theme().set_value(dark);
  auto& provider = DarkProvider();
  if (dark && !provider) {
    provider = Gtk::CssProvider::create();
    provider->load_from_data(kDark);
    Gtk::StyleContext::add_provider_for_screen(screen, provider, widgets::kThemePriority);
  } else if (!dark && provider) {
    Gtk::StyleContext::remove_provider_for_screen(screen, provider);
    provider.reset();
  }
  g_dark = dark;
}

bool DarkThemeInForce() { return g_dark; }

}  // namespace corvane
