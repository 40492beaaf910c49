#pragma once

// The TUN settings editor: a dialog from a window width of 600, a page below it (the kit's
// adaptive editor), with the form of the nine device values.

#include "ui/app/settings/tun_setting_cubit.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

namespace corvane::settings {

class TunSettingForm : public Gtk::Box {
 public:
  TunSettingForm(TunSettingCubit& cubit, const l10n::AppLocalizations& l10n);

  // The texts as typed, with the menu's and the switch's values.
  TunSettingValues Typed() const;

 private:
  void OnState(const TunSettingState& s);

  TunSettingCubit& cubit_;
  const l10n::AppLocalizations& l10n_;
  widgets::DropDown tun46_;
  Gtk::Label description_;
  widgets::TextField cidr4_, cidr6_, dns4_, dns6_, routes4_, routes6_, mtu_;
  widgets::SwitchRow reject_;
  Gtk::Label reject_help_;
  widgets::ScopedConnection state_;
};

// Opens the editor over `place`; true when the user saved (the values are then stored and a
// connected core restarts through `restart`, which is not waited for).
runtime::Task<bool> ShowTunSettings(widgets::EditorPlace place,
                                    pref_helper::PrefHelperExtension& prefs,
                                    std::function<void()> restart);

}  // namespace corvane::settings
