/*
 * Builds a paragraph label owned by the container it is added to, with its look set by one or two
 * style classes.
 */
#include "ui/app/settings/setting_text_view.h"

namespace corvane::settings {

Gtk::Label* SettingText(const std::string& text, const char* type_class, bool variant) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_xalign(0);
  l->set_line_wrap(true);
  l->set_max_width_chars(60);
  l->get_style_context()->add_class(type_class);
  if (variant) l->get_style_context()->add_class("kivo-variant");
  return l;
}

}  // namespace corvane::settings
