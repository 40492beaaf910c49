/*
 * Stacks the given widgets in a vertical box, 8 pixels apart, each at its natural height.
 */
#include "ui/widgets/form_container.h"

namespace corvane::widgets {

FormContainer::FormContainer(const std::vector<Gtk::Widget*>& children)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8) {
  get_style_context()->add_class("kivo-form-container");
  set_halign(Gtk::ALIGN_FILL);
  for (Gtk::Widget* child : children) Add(*child);
}

void FormContainer::Add(Gtk::Widget& child) {
  // CENTER and END become START; FILL, the GTK default, stays.
  child.set_halign(child.get_halign() == Gtk::ALIGN_FILL ? Gtk::ALIGN_FILL : Gtk::ALIGN_START);
  pack_start(child, Gtk::PACK_SHRINK);
}

}  // namespace corvane::widgets
