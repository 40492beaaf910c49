#include "ui/widgets/handler_picker/view/check_menu_view.h"

#include "ui/widgets/name.h"

namespace corvane::handler_picker {

CheckEntry::CheckEntry(bool ticked, Changed changed, const std::string& text, Gtk::Widget* leading)
    : ticked_(ticked), changed_(std::move(changed)), label_(text) {
  label_.set_xalign(0);
  box_.set_active(ticked);
  if (leading != nullptr) {
    row_.pack_start(*leading, Gtk::PACK_SHRINK);
    label_.set_margin_start(8);
    row_.pack_start(label_, Gtk::PACK_EXPAND_WIDGET);
    row_.pack_end(box_, Gtk::PACK_SHRINK);
  } else {
    row_.pack_start(box_, Gtk::PACK_SHRINK);
    row_.pack_start(label_, Gtk::PACK_EXPAND_WIDGET);
  }
  add(row_);
  box_.signal_toggled().connect([this] {
    if (setting_) return;
    if (changed_) changed_(box_.get_active());
  });
  // The keyboard reaches the entry through activation (a click is handled before it).
  signal_activate().connect([this] { Flip(); });
  show_all();
}

void CheckEntry::SetTicked(bool ticked) {
  ticked_ = ticked;
  setting_ = true;
  box_.set_active(ticked);
  setting_ = false;
}

void CheckEntry::Flip() {
  if (changed_) changed_(!ticked_);
}

// Handled here so the menu stays open; the caller's answer sets the new mark.
bool CheckEntry::on_button_release_event(GdkEventButton*) {
  Flip();
  return true;
}

CountryCodeSubmenu::CountryCodeSubmenu(runtime::Loop& loop, HandlerSource& source,
                                       std::vector<std::string> chosen, Changed changed,
                                       outbound_page::Flags& flags,
                                       const l10n::AppLocalizations& l10n, const std::string& name)
    : model_(loop, source),
      chosen_(std::move(chosen)),
      changed_(std::move(changed)),
      flags_(flags),
      name_(name),
      label_(l10n.Text(l10n::TextId::kPickerArea)) {
  widgets::Name(*this, name);
  widgets::Name(menu_, name + "-codes");
  label_.set_xalign(0);
  row_.pack_start(mark_, Gtk::PACK_SHRINK);
  row_.pack_start(label_, Gtk::PACK_EXPAND_WIDGET);
  add(row_);
  set_submenu(menu_);
  model_.changed.connect([this] { Rebuild(); });
  Rebuild();
  show_all();
}

void CountryCodeSubmenu::SetChosen(std::vector<std::string> chosen) {
  chosen_ = std::move(chosen);
  Rebuild();
}

void CountryCodeSubmenu::Rebuild() {
  mark_.set_from_icon_name(
      CountryCodesModel::Ticked(chosen_) ? "object-select-symbolic" : "checkbox-symbolic",
      Gtk::ICON_SIZE_MENU);
  for (Gtk::Widget* child : menu_.get_children()) menu_.remove(*child);
  for (const std::string& code : model_.codes()) {
    auto* flag = Gtk::make_managed<Gtk::Image>();
    if (auto pixbuf = flags_.Get(code, 16)) flag->set(pixbuf);
    auto changed = [this, code](bool ticked) {
      if (changed_) changed_(code, ticked);
    };
    auto* entry = Gtk::make_managed<CheckEntry>(CountryCodesModel::Chosen(chosen_, code), changed,
                                                code, flag);
    widgets::Name(*entry, name_ + "-" + code);
    widgets::Name(entry->box(), name_ + "-" + code + "-box");
    menu_.append(*entry);
  }
  menu_.show_all();
}

}  // namespace corvane::handler_picker
