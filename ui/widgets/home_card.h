#pragma once

// The frame of a home card: a header row (the icon, 14 pixels, in a small rounded badge of the
// primary container colour; the title in small type cut with an ellipsis, or a title row in its
// place; then the trailing control), a gap of 10 and the body, in a rounded box (radius 16) with
// a faint outline and a light shadow, padded 16 across and 14 down.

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

}  // namespace corvane::widgets
