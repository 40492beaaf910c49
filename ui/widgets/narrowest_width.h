#pragma once

// A container that picks its arrangement from the width it is allocated asks for the minimum width
// of its narrowest arrangement, not of the one it shows. Asking for the shown one's minimum would
// hold the window at that width: the narrower arrangement is picked only once a narrower width is
// allocated, so one request below it (a window manager snapping the window to half the screen)
// would never be met. Below the shown arrangement's minimum the allocation is short until the
// arrangement for the new width replaces it, right after that allocation.
//
//   class Shell : public widgets::NarrowestWidth<Gtk::Overlay> {
//     int NarrowestMinimumWidth() const override { return narrow_frame_minimum; }
//   };

#include <gtkmm.h>

#include <algorithm>

namespace corvane::widgets {

template <class Base>
class NarrowestWidth : public Base {
 public:
  using Base::Base;

 protected:
  // What the narrowest arrangement needs, measured now.
  virtual int NarrowestMinimumWidth() const = 0;

  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    Base::get_preferred_width_vfunc(minimum, natural);
    minimum = std::min(minimum, std::max(0, NarrowestMinimumWidth()));
  }
  void get_preferred_width_for_height_vfunc(int height, int& minimum,
                                            int& natural) const override {
    Base::get_preferred_width_for_height_vfunc(height, minimum, natural);
    minimum = std::min(minimum, std::max(0, NarrowestMinimumWidth()));
  }
  // A short allocation lays the children out past its edge; what lies there is not drawn, or it
  // would stay on the window's frame after the arrangement changes.
  bool on_draw(const ::Cairo::RefPtr<::Cairo::Context>& cr) override {
    cr->rectangle(0, 0, this->get_allocated_width(), this->get_allocated_height());
    cr->clip();
    return Base::on_draw(cr);
  }
};

// The minimum width `widget` asks for, 0 for a hidden one.
inline int MinimumWidth(const Gtk::Widget& widget) {
  if (!widget.get_visible()) return 0;
  int minimum = 0, natural = 0;
  widget.get_preferred_width(minimum, natural);
  return minimum;
}

}  // namespace corvane::widgets
