#pragma once

// The small add button beside chip lists: a compact tonal icon button with the add icon (18
// pixels) and no inner margin.

#include <gtkmm.h>

#include <functional>
#include <string>

namespace corvane::widgets {

class SmallAddButton : public Gtk::Button {
 public:
  SmallAddButton(const std::string& name, std::function<void()> on_press);

 private:
  Gtk::Image icon_;
};

}  // namespace corvane::widgets
