#pragma once

// The proxy-sharing page: the switch, what sharing does, and while it is on the address, port and
// UDP associate address, with the warning while the proxy would be open to the network. "Save"
// checks the shown fields and stores them together (proxy_share_setting.h).

#include "ui/app/settings/proxy_share_setting.h"
#include "ui/widgets/form_fields.h"

#include <gtkmm.h>

#include <functional>

namespace corvane::settings {

class ProxyShareSettingView : public Gtk::Box {
 public:
  // `on_change` hands a saved change to a running core; `on_saved` closes the page.
  ProxyShareSettingView(pref_helper::PrefHelperExtension& prefs, const l10n::AppLocalizations& l10n,
                        std::function<void()> on_change, std::function<void()> on_saved);

  ProxyShareForm Form() const;
  // What "Save" does; true when the form was stored.
  bool Save();

 private:
  void Refresh();

  pref_helper::PrefHelperExtension& prefs_;
  const l10n::AppLocalizations& l10n_;
  std::function<void()> on_change_;
  std::function<void()> on_saved_;
  widgets::SwitchRow enabled_;
  Gtk::Label description_;
  Gtk::Label warning_;
  Gtk::Box fields_{Gtk::ORIENTATION_VERTICAL, 8};
  widgets::TextField address_, port_, udp_;
  Gtk::Button save_;
};

}  // namespace corvane::settings
