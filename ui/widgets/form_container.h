#pragma once

// A framed group of form parts: a column aligned at the start, 16 pixels inside a box with
// corners of radius 10, a thin grey border and the low surface-container colour.

#include <gtkmm.h>

#include <vector>

namespace corvane::widgets {

class FormContainer : public Gtk::Box {
 public:
  explicit FormContainer(const std::vector<Gtk::Widget*>& children = {});
  void Add(Gtk::Widget& child);
};

}  // namespace corvane::widgets
