/*
 * Gives a widget and its accessible object the same name, skipping the latter when there is none.
 */
#include "ui/widgets/name.h"

#include <atkmm/object.h>
#include <gtkmm/widget.h>

namespace corvane::widgets {

Gtk::Widget& Name(Gtk::Widget& widget, const Glib::ustring& name) {
  widget.set_name(name);
  if (Glib::RefPtr<Atk::Object> accessible = widget.get_accessible()) accessible->set_name(name);
  return widget;
}

}  // namespace corvane::widgets
