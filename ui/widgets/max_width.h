#pragma once

// A frame that gives its child at most `max_width` of its width, centred, and asks for no more
// than the child's own minimum: content "at most N wide" that still shrinks with the window.

#include <gtkmm.h>

namespace corvane::widgets {

class MaxWidth : public Gtk::Bin {
 public:
  explicit MaxWidth(int max_width) : max_width_(max_width) {}
  int Max() const { return max_width_; }

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  int max_width_;
};

}  // namespace corvane::widgets
