#pragma once

// The look the kit's widgets share: named colours, the type scale and the classes the widgets
// carry. Colours are GTK named colours ("@kivo_primary"); the defaults here are the light scheme
// of the application's seed colour, and the theme replaces them by defining the same names in a
// provider of higher priority (`kThemePriority`), so no widget names a colour value itself.

#include <string_view>

namespace corvane::widgets {

// The kit's provider sits at the application priority; the theme's colours go above it.
inline constexpr unsigned kKitPriority = 600;  // GTK_STYLE_PROVIDER_PRIORITY_APPLICATION
inline constexpr unsigned kThemePriority = 610;

// Adds the kit's style sheet to the default screen, once; later calls do nothing.
void InstallKitStyle();
// The style sheet itself (for a test that parses it, and for the documentation).
std::string_view KitStyleSheet();

// Class names of the type scale, usable on any label.
namespace type {
inline constexpr const char* kTitleLarge = "kivo-title-large";    // 22 px
inline constexpr const char* kTitleMedium = "kivo-title-medium";  // 16 px, 500
inline constexpr const char* kTitleSmall = "kivo-title-small";    // 14 px, 500
inline constexpr const char* kBodyLarge = "kivo-body-large";      // 16 px
inline constexpr const char* kBodyMedium = "kivo-body-medium";    // 14 px
inline constexpr const char* kBodySmall = "kivo-body-small";      // 12 px
inline constexpr const char* kLabelLarge = "kivo-label-large";    // 14 px, 500
inline constexpr const char* kLabelMedium = "kivo-label-medium";  // 12 px, 500
inline constexpr const char* kLabelSmall = "kivo-label-small";    // 11 px, 500
}  // namespace type

}  // namespace corvane::widgets
