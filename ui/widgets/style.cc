/*
 * Holds the GTK CSS for the kit's widgets as one compile-time string and registers it with the
 * default screen. The string begins with named colours and the rules after them refer to those
 * names, so replacing a name recolours the rules that use it, including the tints built with
 * alpha(). Reading the text needs no display; installing does, and it parses a copy into a
 * provider that the screen then applies to its widgets. One flag per process is set after success,
 * so repeated calls are harmless and a call made too early can be repeated later.
 */
#include "ui/widgets/style.h"

#include <gtkmm.h>

namespace corvane::widgets {
namespace {

// Light scheme of the seed colour 0xFF208EFD, and the three accent schemes (green 0xFF30E12E,
// pink 0xFFEE348B, purple 0xFFB433F7): tones 40 (main), 90 (container), 10 (on container).
constexpr std::string_view kSheet = R"css(
@define-color kivo_primary #0061a4;
@define-color kivo_on_primary #ffffff;
@define-color kivo_primary_container #d1e4ff;
@define-color kivo_on_primary_container #001d36;
@define-color kivo_secondary_container #d7e3f7;
@define-color kivo_on_secondary_container #101c2b;
@define-color kivo_surface #fdfcff;
@define-color kivo_on_surface #1a1c1e;
@define-color kivo_surface_container_low #f4f3f7;
@define-color kivo_surface_container #eeedf1;
@define-color kivo_on_surface_variant #43474e;
@define-color kivo_outline #73777f;
@define-color kivo_outline_variant #c3c7cf;
@define-color kivo_error #ba1a1a;
@define-color kivo_error_container #ffdad6;
@define-color kivo_on_error_container #410002;
@define-color kivo_inverse_surface #2f3033;
@define-color kivo_inverse_on_surface #f1f0f4;
@define-color kivo_inverse_primary #9ecaff;
@define-color kivo_accent_blue #208efd;
@define-color kivo_green #006e1c;
@define-color kivo_green_container #94f990;
@define-color kivo_pink #b8006b;
@define-color kivo_pink_container #ffd9e4;
@define-color kivo_purple #8a1fc9;
@define-color kivo_purple_container #f6d9ff;
@define-color kivo_series_upload #ee348b;
@define-color kivo_series_download #208efd;
@define-color kivo_series_memory #b433f7;
@define-color kivo_series_connections #30e12e;

.kivo-title-large { font-size: 22px; }
.kivo-title-medium { font-size: 16px; font-weight: 500; }
.kivo-title-small { font-size: 14px; font-weight: 500; }
.kivo-body-large { font-size: 16px; }
.kivo-body-medium { font-size: 14px; }
.kivo-body-small { font-size: 12px; }
.kivo-label-large { font-size: 14px; font-weight: 500; }
.kivo-label-medium { font-size: 12px; font-weight: 500; }
.kivo-label-small { font-size: 11px; font-weight: 500; }
.kivo-variant { color: @kivo_on_surface_variant; }

.kivo-field-error { color: @kivo_error; font-size: 12px; }
.kivo-field-helper { color: @kivo_on_surface_variant; font-size: 12px; }
entry.kivo-invalid { border-color: @kivo_error; }

.kivo-form-container {
  border: 1px solid @kivo_outline_variant;
  border-radius: 10px;
  background-color: @kivo_surface_container_low;
  padding: 16px;
}

.kivo-text-divider label { color: @kivo_on_surface_variant; font-size: 12px; font-weight: 500; }

button.kivo-filled, button.kivo-tonal, button.kivo-error, button.kivo-error-container {
  background-image: none;
  border: none;
  box-shadow: none;
  border-radius: 20px;
  text-shadow: none;
}
button.kivo-filled { background-color: @kivo_primary; color: @kivo_on_primary; }
/* Account actions that cannot be taken back: error-coloured text, and the error container. */
button.kivo-error { background-color: @kivo_surface_container_low; color: @kivo_error; }
button.kivo-error-container { background-color: @kivo_error_container; color: @kivo_on_error_container; }

/* The connect button: a floating button in three sizes, on the error container while connected. */
button.kivo-start-close {
  background-image: none;
  border: none;
  text-shadow: none;
  background-color: @kivo_primary_container;
  color: @kivo_on_primary_container;
  box-shadow: none;
}
button.kivo-start-close.small { border-radius: 12px; min-width: 40px; min-height: 40px; padding: 0; }
button.kivo-start-close.middle { border-radius: 16px; min-width: 56px; min-height: 56px; padding: 0; }
button.kivo-start-close.large { border-radius: 16px; min-height: 48px; padding: 0 16px; }
button.kivo-start-close.raised { box-shadow: 0 1px 3px alpha(black, 0.3); }
button.kivo-start-close:hover { box-shadow: none; }
button.kivo-start-close.error { background-color: @kivo_error_container; color: @kivo_on_error_container; }
button.kivo-start-close:disabled { color: @kivo_on_primary_container; }
button.kivo-start-close.error:disabled { color: @kivo_on_error_container; }
button.kivo-filled:disabled { background-color: alpha(@kivo_on_surface, 0.12); }
button.kivo-tonal {
  background-color: @kivo_secondary_container;
  color: @kivo_on_secondary_container;
  box-shadow: 0 1px 2px alpha(black, 0.2);
}
button.kivo-small-add {
  background-image: none;
  background-color: @kivo_secondary_container;
  border: none;
  border-radius: 16px;
  padding: 0;
  min-width: 28px;
  min-height: 28px;
}

.kivo-clickable { border-radius: 16px; }
.kivo-clickable:hover { background-color: alpha(@kivo_on_surface, 0.05); }
.kivo-clickable:active { background-color: alpha(@kivo_on_surface, 0.10); }

.kivo-mini-bar {
  border-radius: 12px;
  padding: 8px 8px 8px 12px;
  border: 1px solid alpha(@kivo_outline_variant, 0.7);
  background-color: @kivo_surface_container_low;
  box-shadow: 0 2px 6px alpha(black, 0.18);
}
.kivo-mini-bar > button, .kivo-mini-bar > button:hover {
  border: none; background: none; box-shadow: none; padding: 0;
}
.kivo-home-card {
  border-radius: 16px;
  border: 1px solid alpha(@kivo_outline_variant, 0.7);
  background-color: @kivo_surface;
  box-shadow: 0 1px 3px alpha(black, 0.10);
  padding: 14px 16px;
}
.kivo-quick-actions { border-radius: 8px; }
.kivo-quick-actions:hover { background-color: alpha(@kivo_on_surface, 0.08); }
label.kivo-help-mark {
  border: 2px solid currentColor;
  border-radius: 10px;
  min-width: 16px;
  min-height: 16px;
  font-size: 12px;
  font-weight: 700;
}
.kivo-dot { background-color: @kivo_error; border-radius: 4px; min-width: 8px; min-height: 8px; }
.kivo-home-card-badge {
  background-color: @kivo_primary_container;
  color: @kivo_on_primary_container;
  border-radius: 6px;
  padding: 3px;
}
.kivo-home-card-title { font-size: 11pt; font-weight: 500; letter-spacing: 0.2px; }
.kivo-home-drop-strip { border-radius: 16px; border: 1px solid alpha(@kivo_outline, 0.3); }
.kivo-realm-dot-on { background-color: @kivo_green; border-radius: 4px; }
.kivo-realm-dot-off { background-color: @kivo_outline; border-radius: 4px; }
.kivo-realm-registered { color: @kivo_green; font-weight: 600; }
.kivo-realm-address { font-family: monospace; font-size: 11pt; }
.kivo-realm-discovering { font-style: italic; }
.kivo-nodes-helper-divider { background-color: alpha(@kivo_outline, 0.1); min-height: 1px; }
.kivo-nodes-helper-protocol { font-size: 10pt; color: @kivo_outline; }
.kivo-nodes-helper-speed, .kivo-nodes-helper-speed image { color: @kivo_accent_blue; font-size: 11pt;
  font-weight: 600; }
.kivo-nodes-helper-latency { font-size: 11pt; }
button.kivo-nodes-helper-test { border-radius: 8px; padding: 2px; }
.kivo-segmented.kivo-nodes-helper-segments button { padding: 6px 8px; }
switch.kivo-nodes-helper-switch { min-width: 38px; min-height: 20px; }
switch.kivo-nodes-helper-switch slider { min-width: 18px; min-height: 18px; }
.kivo-node-stat { border: 1px solid alpha(@kivo_outline, 0.2); border-radius: 8px; padding: 10px; }
.kivo-node-stat-label { font-size: 10pt; }
.kivo-node-stat-value { font-size: 12pt; font-weight: bold; }
.kivo-node-stat-rate, .kivo-node-stat-rate image { color: @kivo_purple; }
.kivo-node-stat-latency, .kivo-node-stat-latency image { color: @kivo_primary; }
.kivo-node-stat-upload, .kivo-node-stat-upload image { color: @kivo_pink; }
.kivo-node-stat-download, .kivo-node-stat-download image { color: @kivo_accent_blue; }
.kivo-ad-mark { font-size: 8pt; font-weight: 600; background-color: @kivo_primary_container;
  color: @kivo_on_primary_container; padding: 0 3px; }
.kivo-home-drop-hover { border-color: @kivo_primary;
  background-color: alpha(@kivo_primary, 0.08); }
.kivo-home-drop-hover { border-radius: 18px; box-shadow: inset 0 0 0 2px @kivo_primary;
  transition: box-shadow 150ms; }

button.kivo-chip {
  background-image: none;
  background-color: transparent;
  border: 1px solid @kivo_outline;
  border-radius: 8px;
  box-shadow: none;
  padding: 4px 12px;
  text-shadow: none;
}
button.kivo-chip:checked {
  background-color: @kivo_secondary_container;
  color: @kivo_on_secondary_container;
  border-color: @kivo_secondary_container;
}

/* A value shown as a chip that does nothing when pressed (an address, a member, a server). */
label.kivo-chip {
  background-color: @kivo_secondary_container;
  color: @kivo_on_secondary_container;
  border-radius: 5px;
  padding: 2px 8px;
}

button.kivo-list-tile {
  background-image: none;
  border: none;
  border-radius: 28px;
  box-shadow: none;
  text-shadow: none;
}
button.kivo-list-tile.kivo-selected {
  background-color: @kivo_secondary_container;
  color: @kivo_on_secondary_container;
}

.kivo-segmented button {
  background-image: none;
  background-color: transparent;
  border: 1px solid @kivo_outline;
  border-radius: 0;
  box-shadow: none;
  padding: 6px 16px;
  text-shadow: none;
}
.kivo-segmented button:first-child { border-radius: 20px 0 0 20px; }
.kivo-segmented button:last-child { border-radius: 0 20px 20px 0; }
.kivo-segmented button:checked {
  background-color: @kivo_secondary_container;
  color: @kivo_on_secondary_container;
}

.kivo-snack {
  background-color: @kivo_inverse_surface;
  color: @kivo_inverse_on_surface;
  border-radius: 4px;
  box-shadow: 0 2px 6px alpha(black, 0.3);
}
.kivo-snack label { color: @kivo_inverse_on_surface; }
.kivo-snack button {
  background-image: none;
  background-color: transparent;
  border: none;
  box-shadow: none;
  color: @kivo_inverse_primary;
  text-shadow: none;
}
.kivo-snack button label { color: @kivo_inverse_primary; }

.kivo-app-bar { min-height: 48px; padding: 0 4px; border-bottom: 1px solid @kivo_outline_variant; }
.kivo-page { background-color: @kivo_surface; }
.kivo-dialog-body { padding: 10px 0; }
/* The server list's cards. */
.kivo-server-card { border-radius: 12px; background-color: @kivo_surface_container_low;
  border: 1px solid @kivo_outline_variant; padding: 6px 12px; }
label.kivo-server-card-address { font-size: 12px; color: @kivo_on_surface_variant; }

/* The node page's cards and cells. */
.kivo-node-card { border-radius: 16px; background-color: @kivo_surface_container_low; }
.kivo-node-card-plain { border: none; }
.kivo-node-card-chosen { border: 2px solid @kivo_accent_blue;
  background-image: linear-gradient(to bottom right, alpha(@kivo_accent_blue, 0.10),
                                    alpha(@kivo_accent_blue, 0.05)); }
.kivo-node-card-marked { border: 2.5px solid @kivo_primary;
  background-image: linear-gradient(to bottom right, alpha(@kivo_primary, 0.12),
                                    alpha(@kivo_primary, 0.06)); }
.kivo-node-card-highlighted { border: 2.5px solid @kivo_primary_container;
  background-image: linear-gradient(to bottom right, alpha(@kivo_primary_container, 0.45),
                                    alpha(@kivo_primary_container, 0.18));
  box-shadow: 0 0 18px 2px alpha(@kivo_primary_container, 0.45); }
label.kivo-node-card-name { font-weight: bold; color: @kivo_on_surface; }
label.kivo-node-card-name.kivo-node-card-chosen { color: @kivo_accent_blue; border: none;
  background-image: none; box-shadow: none; }
label.kivo-node-card-name.kivo-node-card-marked { color: @kivo_primary; border: none;
  background-image: none; box-shadow: none; }
label.kivo-node-card-name.kivo-node-card-highlighted,
label.kivo-node-card-name.kivo-node-card-plain { border: none; background-image: none;
  box-shadow: none; }
.kivo-node-card-protocol { font-size: 11px; color: @kivo_outline; }
.kivo-node-card-small { font-size: 10px; color: @kivo_outline; }
.kivo-node-card-value { font-size: 12px; font-weight: bold; }
.kivo-node-tone-green { color: @kivo_green; }
.kivo-node-tone-orange { color: #ff9800; }
.kivo-node-tone-red { color: @kivo_error; }
.kivo-node-tone-grey { color: @kivo_outline; }
.kivo-node-tone-plain { color: @kivo_on_surface; }
.kivo-node-flag-tile { border-radius: 16px; background-color: @kivo_surface;
  box-shadow: 0 1px 2px alpha(black, 0.15); }
.kivo-node-address { border-radius: 8px; padding: 2px 6px;
  background-color: alpha(@kivo_surface_container, 0.5); }
.kivo-node-metric { border-radius: 8px; padding: 0; border-width: 0; }
.kivo-node-card-check { border-radius: 10px; background-color: alpha(@kivo_surface_container, 0.92); }
.kivo-node-sorting, .kivo-node-sorting image, .kivo-node-sorting label { color: @kivo_accent_blue; }
.kivo-node-delete { background-image: none; background-color: @kivo_error_container;
  color: @kivo_on_error_container; }
#node-table header button { background-image: none; background-color: @kivo_secondary_container;
  min-height: 24px; }
/* Subscription tiles: flat with an outline; a pinned one raised, framed in the primary colour. */
.kivo-sub-tile { border-radius: 16px; border: 1px solid @kivo_outline_variant;
  background-color: @kivo_surface; padding: 12px 14px; }
.kivo-sub-tile-pinned { border: 1.5px solid alpha(@kivo_primary, 0.3);
  box-shadow: 0 1px 3px alpha(black, 0.15); }
.kivo-sub-error, .kivo-sub-error image { color: @kivo_error; }
.kivo-sub-muted { color: @kivo_on_surface_variant; }
.kivo-rule-condition, .kivo-rule-fallback, .kivo-rule-list { border: 1px solid @kivo_outline_variant;
  border-radius: 10px; }
.kivo-rule-section-on > title > label { color: @kivo_primary; }
.kivo-rule-warning { color: @kivo_error; }
.kivo-rule-list > expander:not(:first-child) { border-top: 1px solid @kivo_outline_variant; }
.kivo-rule-domain-header { border-radius: 5px; padding: 2px 6px; }
.kivo-rule-domain-plain { background-color: @kivo_pink_container; }
.kivo-rule-domain-root { background-color: @kivo_green_container; }
.kivo-rule-domain-full { background-color: @kivo_secondary_container; }
.kivo-rule-domain-regex { background-color: @kivo_purple_container; }
.kivo-rule-lead { border-radius: 5px; padding: 0 4px; font-size: 14px; font-weight: 500; }
.kivo-rule-lead-direct { background-color: @kivo_pink_container; }
.kivo-rule-lead-node { background-color: @kivo_secondary_container;
  color: @kivo_on_secondary_container; }
.kivo-rule-lead-selector { background-color: @kivo_green_container; }
.kivo-rule-lead-block { background-color: @kivo_error; color: @kivo_on_primary; }
)css";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and the caller frees
// nothing. It is the same text the installer parses. Some classes appear both on a container and
// on a label: a label with kivo-node-card-name and kivo-node-card-chosen also matches the plain
// .kivo-node-card-chosen rule, which draws a 2px border and a gradient. The longer label selector
// outweighs that rule and resets both; without it the name would get a frame of its own. A new
// card state that draws a frame needs the same reset.
std::string_view KitStyleSheet() { return kSheet; }

// Finds the screen, parses the sheet, registers it and only then records success, so leaving at an
// earlier step changes nothing on the screen. Call it on the thread that runs GTK, because neither
// the flag nor the GTK calls are guarded by a lock. Widgets that already exist pick up the rules
// as well, since GTK recomputes styles when a provider is added to their screen; calling before
// the first window is shown merely avoids a visible change of look.
void InstallKitStyle() {
  // Being static inside the function, the flag keeps its value between calls and is shared by
  // every caller in the process. It means that the sheet was installed, not that an install was
  // attempted, and the early return for a missing screen depends on that difference.
  static bool installed = false;
  // Each run past this point creates a new provider, which GTK cannot recognise as a duplicate of
  // the earlier one. Without the check, every call would parse the sheet again and leave another
  // copy on the screen, to be searched whenever a style is computed.
  if (installed) return;
  // The default screen belongs to the default display, so it exists only after GTK or GDK has
  // opened that display. The sheet goes to the screen that is the default at this moment; because
  // of the flag, a different default chosen later does not receive it.
  Glib::RefPtr<Gdk::Screen> screen = Gdk::Screen::get_default();
  // A null screen means there is no default display, for example before GTK is initialised or in a
  // run without a display. Returning with the flag still false keeps the next call useful: a first
  // call before initialisation does nothing, and a second one after it installs the sheet. Setting
  // the flag before this test would leave the widgets unstyled for the rest of the run.
  if (!screen) return;
  // One provider carries the whole sheet, so its rules share a priority and are settled by
  // specificity, then by position. On the connect button, .raised and :hover weigh the same, and
  // the later :hover removes the shadow; swapped, a hovered raised button would keep it. In the
  // same way :disabled overrides the text colour of the earlier .error rule, so a rule naming
  // both, one step more specific, brings the error text colour back. Keep this order when moving
  // rules.
  auto provider = Gtk::CssProvider::create();
  // The parser takes a std::string, and a string_view does not convert to one implicitly, hence
  // the explicit copy. Text that GTK cannot parse makes this call throw a Glib::Error, which goes
  // on to the caller with the flag still false and nothing registered. A mistyped @name is not
  // such an error: GTK looks colour names up when it computes a widget's style, so the sheet still
  // loads and the mistake shows only on the widgets that use the name.
  provider->load_from_data(std::string(kSheet));
  // Registering for the screen reaches all its widgets, whereas a provider added to a single style
  // context would style that one widget and not its children. The screen keeps its own reference,
  // so the provider outlives the local pointer. GTK compares priority before specificity: at 600
  // these rules beat the desktop theme at 200 however detailed its selectors are, and a provider
  // at 610 beats them with even a plain selector. Names are looked up across providers too, so a
  // colour defined at 610 is used by rules here, whichever provider was added first.
  Gtk::StyleContext::add_provider_for_screen(screen, provider, kKitPriority);
  // Set last, so that an exception from the parse leaves it false and a later call starts again
  // from the beginning. From here on the function returns at its first test, and the provider
  // stays on the screen, as nothing here keeps a handle for removing it.
  installed = true;
}

}  // namespace corvane::widgets
