#pragma once

// A chip with a delete menu: a right click or a long press on the chip opens a menu with the one
// item "Delete", enabled only when a delete action is given.

#include "ui/l10n/l10n.h"
#include "ui/runtime/loop.h"
#include "ui/widgets/press.h"

#include <gtkmm.h>

#include <functional>
#include <string>

namespace corvane::widgets {

class DeleteMenuAnchor : public Gtk::Box {
 public:
  // `chip` must outlive the anchor; the item is named "<chip's name>-delete".
  DeleteMenuAnchor(runtime::Loop& loop, const l10n::AppLocalizations& l10n, Gtk::Widget& chip,
                   std::function<void()> on_delete);
  ContextMenu& context_menu() { return menu_; }

 private:
  Gtk::Widget& chip_;
  const l10n::AppLocalizations& l10n_;
  std::function<void()> on_delete_;
  ContextMenu menu_;
  PressWatcher watcher_;
};

}  // namespace corvane::widgets
