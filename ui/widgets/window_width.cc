/*
 * Works out a layout width from the current allocation, using the toplevel's own width when it has
 * no window child to measure.
 */
#include "ui/widgets/window_width.h"

namespace corvane::widgets {

std::optional<int> WindowContentWidth(Gtk::Widget& inside) {
  Gtk::Widget* top = inside.get_toplevel();
  // Outside a window, get_toplevel returns the topmost ancestor, or the widget itself, so a
  // non-null result is not enough.
  if (top == nullptr || !top->get_is_toplevel()) return std::nullopt;
  auto* window = dynamic_cast<Gtk::Window*>(top);
  Gtk::Widget* content = window != nullptr ? window->get_child() : nullptr;
  if (content == nullptr) return top->get_allocated_width();
  // An allocated width leaves out the margins: 575 with 12 on each side gives 599.
  return content->get_allocated_width() + content->get_margin_start() + content->get_margin_end();
}

}  // namespace corvane::widgets
