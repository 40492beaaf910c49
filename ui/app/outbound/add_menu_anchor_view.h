#pragma once

// The add menu of the node screens: "Clipboard", "Realm device", "Input Manually" and "Select From
// File" under a "+" button, which opens the menu when it is closed and closes it when it is open.
// It holds no rule: each entry hands its request to the importer, or to the caller's action for
// the entries whose dialogs live elsewhere (an entry without an action is shown disabled).

#include "ui/app/outbound/import/node_import.h"
#include "ui/l10n/l10n.h"

#include <gtkmm.h>

#include <functional>
#include <string>

namespace corvane::outbound {

struct AddMenuLook {
  // A small tonal "+" button, 30 by 30 with a 20-pixel icon (the subscription page).
  bool small = false;
  // A filled button with "+" and "Add Node" (an empty node list, the home node card); `small`
  // wins over it. Neither: a plain "+" icon button (the node table's header).
  bool labelled = false;
};

struct AddMenuActions {
  std::function<void()> realmDevice;
  std::function<void()> inputManually;
};

class AddMenuAnchor : public Gtk::MenuButton {
 public:
  // `name` is the button's control name; the entries are named after it: "<name>-clipboard",
  // "<name>-realm-device", "<name>-manually" and "<name>-file".
  AddMenuAnchor(node_import::NodeImporter& importer, const l10n::AppLocalizations& l10n,
                AddMenuLook look = {}, AddMenuActions actions = {},
                const std::string& name = "node-add");
  ~AddMenuAnchor() override;

 private:
  node_import::NodeImporter& importer_;
  AddMenuActions actions_;
  Gtk::Box face_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image icon_;
  Gtk::Label label_;
  Gtk::Menu menu_;
  Gtk::MenuItem clipboard_, realm_, manually_, file_;
};

}  // namespace corvane::outbound
