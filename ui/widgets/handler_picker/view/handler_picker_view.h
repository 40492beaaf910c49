#pragma once

// The node pickers on screen: the "+" button that adds a node picked from the node groups, and
// the chip of one chosen landing node. The holders (handler_picker.h) keep what was loaded; these
// only show it and pass the user's choice to the caller.

#include "ui/app/outbound/outbound_page/flags_view.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/handler_picker/handler_picker.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::handler_picker {

// The "+" button; its menu has one submenu per group, named "<name>-group-<i>", whose entries
// are named "<name>-node-<id>".
class HandlerPicker : public Gtk::Stack {
 public:
  using Picked = std::function<void(const OutboundHandler&)>;
  HandlerPicker(runtime::Loop& loop, HandlerSource& source, HandlerPickerModel::Groups groups,
                outbound_page::Flags& flags, const l10n::AppLocalizations& l10n, Picked picked,
                const std::string& name = "handler-picker");
  ~HandlerPicker() override;

  Gtk::Menu& menu() { return menu_; }
  HandlerPickerModel& model() { return model_; }

 private:
  void Rebuild();
  void Open();

  HandlerPickerModel model_;
  outbound_page::Flags& flags_;
  Picked picked_;
  std::string name_;
  Gtk::Button button_;
  Gtk::Spinner spinner_;
  Gtk::Menu menu_;
  std::vector<std::unique_ptr<Gtk::Menu>> submenus_;
};

// A chosen landing node: blank while looked up, "Deleted Node" when it is gone, else its flag and
// name with an arrow. A click toggles the pick menu (one submenu per group) that replaces it; a
// secondary click or a long press offers "Delete".
class LandHandlerChip : public Gtk::EventBox {
 public:
  struct Callbacks {
    std::function<void()> remove;
    std::function<void(int64_t)> change;
  };
  LandHandlerChip(runtime::Loop& loop, HandlerSource& source, int64_t id,
                  std::vector<NodeGroup> groups, outbound_page::Flags& flags,
                  const l10n::AppLocalizations& l10n, Callbacks callbacks,
                  const std::string& name = "land-chip");
  ~LandHandlerChip() override;

  void SetId(int64_t id) { model_.SetId(id); }
  LandHandlerChipModel& model() { return model_; }
  Gtk::Menu& pickMenu() { return pick_; }
  Gtk::Menu& contextMenu() { return context_; }
  Gtk::Label& label() { return label_; }
  // Opens the pick menu when closed, closes it when open.
  void Toggle();

 private:
  void Show();

  runtime::Loop& loop_;
  HandlerSource& source_;
  LandHandlerChipModel model_;
  outbound_page::Flags& flags_;
  Callbacks callbacks_;
  std::string name_;
  Gtk::Box face_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Image icon_;
  Gtk::Label label_;
  Gtk::Image arrow_;
  Gtk::Menu pick_;
  Gtk::Menu context_;
  Gtk::MenuItem delete_;
  std::vector<std::unique_ptr<GroupHandlersModel>> groups_;
  std::vector<std::unique_ptr<Gtk::Menu>> submenus_;
  Glib::RefPtr<Gtk::GestureLongPress> long_press_;
  std::string deleted_text_;
};

}  // namespace corvane::handler_picker
