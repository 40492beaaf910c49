#pragma once

// Draws a form's item tree with the kit's widgets: text fields with their errors under them,
// switches, drop-downs, buttons, framed cards, collapsible tiles and captioned dividers. Every
// control is named after its item's path, so its widget name and accessible name are the path.
//
// The tree is drawn anew when its form says it changed shape; the draw waits for the loop to be
// idle, so a control whose callback changed the form is not destroyed inside its own signal, and
// the field that had the focus gets it back with its cursor where it was.

#include "ui/widgets/form_fields.h"
#include "ui/widgets/outbound_handler_form/form_items.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::outbound_handler_form {

class ItemsView : public Gtk::Box {
 public:
  // `build` gives the current tree; `prefix` goes before every control's path in its name, so
  // two forms in one window stay apart ("chain/member/0/" + "form/address").
  explicit ItemsView(std::function<Items()> build, std::string prefix = {});
  ~ItemsView() override;

  // Draws the tree now.
  void Render();
  // Draws it once the loop is idle (several calls, one draw).
  void RenderSoon();
  // Shows the error (or none) of every text field as its state holds it.
  void ShowErrors();
  // Draws happened so far; for tests.
  int renders() const { return renders_; }

 private:
  struct MultiLine;
  Gtk::Widget* Make(const Item& item);
  Gtk::Widget* MakeText(const TextItem& t);

  std::function<Items()> build_;
  std::string prefix_;
  Items items_;  // what is on screen: the callbacks the widgets call live here
  std::vector<widgets::TextField*> fields_;
  std::vector<std::pair<const TextItem*, MultiLine*>> multi_;
  sigc::connection idle_;
  int renders_ = 0;
};

}  // namespace corvane::outbound_handler_form
