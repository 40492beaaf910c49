#pragma once

// The one way a control gets its name. Tests find controls by widget name, AT-SPI scenarios by
// accessible name, and screen readers read the accessible name: all three must agree, so every
// button, entry, switch, toggle, combo and tree view is named through `Name` and nothing else.
// The testkit's unnamed-control walk checks that both names are set and equal.

#include <glibmm/ustring.h>

namespace Gtk {
class Widget;
}  // namespace Gtk

namespace corvane::widgets {

// Sets the widget name and the accessible name of `widget` to `name`; returns `widget`.
Gtk::Widget& Name(Gtk::Widget& widget, const Glib::ustring& name);

template <class W>
W& Named(W& widget, const Glib::ustring& name) {
  Name(widget, name);
  return widget;
}

}  // namespace corvane::widgets
