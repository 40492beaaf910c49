#include "ui/widgets/max_width.h"

#include <algorithm>

namespace corvane::widgets {

void MaxWidth::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = 0;
  if (const Gtk::Widget* child = get_child(); child && child->get_visible()) {
    child->get_preferred_width(minimum, natural);
    natural = std::min(std::max(minimum, natural), std::max(minimum, max_width_));
  }
}

// Asked for its height without a width (as a scrolled window asks its child), a wrapping child
// answers for its own natural width, one line per paragraph; the frame answers for the width it
// asks for instead, which is at most `max_width`.
void MaxWidth::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int min_width = 0, nat_width = 0;
  get_preferred_width_vfunc(min_width, nat_width);
  get_preferred_height_for_width_vfunc(nat_width, minimum, natural);
}

void MaxWidth::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  minimum = natural = 0;
  if (const Gtk::Widget* child = get_child(); child && child->get_visible()) {
    child->get_preferred_height_for_width(std::min(width, std::max(max_width_, 1)), minimum,
                                          natural);
  }
}

void MaxWidth::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  Gtk::Widget* child = get_child();
  if (child == nullptr || !child->get_visible()) return;
  int child_min = 0, child_nat = 0;
  child->get_preferred_width(child_min, child_nat);
  const int width = std::max(child_min, std::min(allocation.get_width(), max_width_));
  Gtk::Allocation inner(allocation.get_x() + std::max(0, (allocation.get_width() - width) / 2),
                        allocation.get_y(), width, allocation.get_height());
  child->size_allocate(inner);
}

}  // namespace corvane::widgets
