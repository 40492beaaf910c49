#pragma once

// Filter menus with check marks: an entry that flips without closing its menu (several values are
// usually picked in a row), and the "Area" submenu of the known country codes built from them.

#include "ui/app/outbound/outbound_page/flags_view.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/handler_picker/handler_picker.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::handler_picker {

class CheckEntry : public Gtk::MenuItem {
 public:
  using Changed = std::function<void(bool)>;
  // With `leading`, it stands in front and the box at the end; without, the box is in front.
  CheckEntry(bool ticked, Changed changed, const std::string& text, Gtk::Widget* leading = nullptr);

  void SetTicked(bool ticked);
  bool ticked() const { return ticked_; }
  Gtk::CheckButton& box() { return box_; }
  // What a click on the entry does: the opposite of the current mark is asked for.
  void Flip();

 protected:
  bool on_button_release_event(GdkEventButton* event) override;

 private:
  bool ticked_;
  bool setting_ = false;
  Changed changed_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label label_;
  Gtk::CheckButton box_;
};

// "Area": ticked once any code is chosen; one entry per known code, ascending, with its flag.
class CountryCodeSubmenu : public Gtk::MenuItem {
 public:
  using Changed = std::function<void(const std::string& code, bool ticked)>;
  CountryCodeSubmenu(runtime::Loop& loop, HandlerSource& source, std::vector<std::string> chosen,
                     Changed changed, outbound_page::Flags& flags,
                     const l10n::AppLocalizations& l10n, const std::string& name = "area");

  void SetChosen(std::vector<std::string> chosen);
  Gtk::Menu& codes() { return menu_; }
  Gtk::Image& mark() { return mark_; }

 private:
  void Rebuild();

  CountryCodesModel model_;
  std::vector<std::string> chosen_;
  Changed changed_;
  outbound_page::Flags& flags_;
  std::string name_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image mark_;
  Gtk::Label label_;
  Gtk::Menu menu_;
};

}  // namespace corvane::handler_picker
