#pragma once

#include <gtkmm.h>

#include <string>

namespace corvane::settings {

// A settings page's paragraph: left-aligned, wrapping at 60 characters, in the given type style;
// `variant` gives it the quieter colour of help lines.
Gtk::Label* SettingText(const std::string& text, const char* type_class, bool variant = false);

}  // namespace corvane::settings
