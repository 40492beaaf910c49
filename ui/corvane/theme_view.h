#pragma once

// The theme in force: light from the seed 0xFF208EFD (the kit's own colours), dark from the
// standard blue seed 0xFF2196F3, or the desktop's choice. The schemes are fixed tables (computed
// once from the seeds, not at run time).

#include "ui/pref_helper/pref_helper.h"

namespace corvane {

// Applies `mode` to the default screen; the last call wins.
void ApplyTheme(pref_helper::ThemeMode mode);
// Whether the dark scheme is in force after the last `ApplyTheme`.
bool DarkThemeInForce();

}  // namespace corvane
