#pragma once

// The sync panel of "Sync & Backup" (holder: sync_panel.h): the cloud and LAN chips with the sync
// button, three help lines, the four group switches, and the password field with "Save".

#include "ui/app/settings/sync_panel.h"
#include "ui/l10n/l10n.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/page_actions.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <memory>

namespace corvane::settings {

class SyncPanelView : public Gtk::Box {
 public:
  SyncPanelView(SyncPanelCubit& cubit, const l10n::AppLocalizations& l10n);

 private:
  void OnState(const SyncPanelState& s);

  SyncPanelCubit& cubit_;
  const l10n::AppLocalizations& l10n_;
  Gtk::Box chips_row_{Gtk::ORIENTATION_HORIZONTAL, 5};
  // The two chips wrap under each other where the page is narrow; the sync button stays at the end.
  widgets::ChipWrap kinds_{5};
  widgets::ChoiceChip cloud_;
  widgets::ChoiceChip lan_;
  Gtk::Stack sync_place_;
  Gtk::Button sync_;
  Gtk::Spinner spinner_;
  Gtk::Box help_{Gtk::ORIENTATION_VERTICAL, 2};
  widgets::SwitchRow node_sub_, route_, selector_setting_, server_;
  widgets::TextField password_;
  Gtk::Box save_row_{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::Button save_;
  SyncPanelState shown_;
  std::unique_ptr<widgets::PageActions> actions_;
  widgets::ScopedConnection state_;
};

}  // namespace corvane::settings
