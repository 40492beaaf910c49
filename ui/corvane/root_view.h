#pragma once

// Corvane's root widget until the application shell takes its place: the arguments of the launch
// that built it, one line each, and below them the arguments of every later launch handed over to
// this instance (a second start of the program, links the desktop opens with it).

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <string>
#include <vector>

namespace corvane {

class RootView : public Gtk::ScrolledWindow {
 public:
  explicit RootView(const std::vector<std::string>& args);

  // Shows the arguments of a later launch after those shown so far.
  void AddLaunch(const std::vector<std::string>& args);

  // The texts of the argument lines, in the order shown.
  std::vector<std::string> Lines() const;

 private:
  void AddLine(const std::string& arg);

  Gtk::Box lines_box_;
  std::vector<Gtk::Label*> lines_;  // owned by lines_box_
};

}  // namespace corvane
