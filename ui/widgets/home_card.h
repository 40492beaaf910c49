#pragma once

// The frame of a home card: a header row (the icon, 14 pixels, in a small rounded badge of the
// primary container colour; the title in small type cut with an ellipsis, or a title row in its
// place; then the trailing control), a gap of 10 and the body, in a rounded box (radius 16) with
// a faint outline and a light shadow, padded 16 across and 14 down.

#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <string>

namespace corvane::widgets {

class HomeCard : public Gtk::Box {
 public:
  HomeCard(const std::string& name, const std::string& title, const std::string& icon,
           Gtk::Widget& body, Gtk::Widget* title_row = nullptr, Gtk::Widget* trailing = nullptr);
  void SetTitle(const std::string& title) { title_.set_text(title); }

 private:
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Box badge_;
  Gtk::Image icon_;
  Gtk::Label title_;
};

// Keeps a list inside a card from scrolling the page around it: a wheel step that the list cannot
// follow, because it is at its edge in that direction, is used up here instead of reaching the
// page. Shift with a mouse wheel scrolls across. Lives as long as the list.
class AbsorbScrollAtEdge {
 public:
  explicit AbsorbScrollAtEdge(Gtk::ScrolledWindow& content);
  // Whether a step of `delta` along a range [lower, upper] shown `page` at a time, now at
  // `value`, is used up: the range has an extent and the step moves nothing.
  static bool UsedUp(double value, double lower, double upper, double page, double delta);

 private:
  bool OnScroll(GdkEventScroll* event);

  Gtk::ScrolledWindow& content_;
  ScopedConnection conn_;
};

}  // namespace corvane::widgets
