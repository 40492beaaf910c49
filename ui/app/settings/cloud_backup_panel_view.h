#pragma once

// The cloud half of the backup panel on screen (holder: cloud_backup_panel.h), in two parts around
// the file row: "Current Backup" with the cloud buttons above it, the backup password and "Save"
// below it.

#include "ui/app/settings/cloud_backup_panel.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/page_actions.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <memory>

namespace corvane::settings {

class CloudBackupTopView : public Gtk::Box {
 public:
  CloudBackupTopView(CloudBackupPanelCubit& cubit, const l10n::AppLocalizations& l10n);

 private:
  void OnState(const CloudBackupPanelState& s);

  CloudBackupPanelCubit& cubit_;
  const l10n::AppLocalizations& l10n_;
  Gtk::Label current_;
  widgets::ChipWrap row_{8};
  Gtk::Button upload_, restore_, delete_;
  std::unique_ptr<widgets::PageActions> actions_;
  widgets::ScopedConnection state_;
};

class CloudBackupPasswordView : public Gtk::Box {
 public:
  CloudBackupPasswordView(CloudBackupPanelCubit& cubit, const l10n::AppLocalizations& l10n);

 private:
  void OnState(const CloudBackupPanelState& s);

  CloudBackupPanelCubit& cubit_;
  widgets::TextField password_;
  Gtk::Box save_row_{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::Button save_;
  bool unsaved_shown_ = false;
  bool typing_ = false;
  std::unique_ptr<widgets::PageActions> actions_;
  widgets::ScopedConnection state_;
};

}  // namespace corvane::settings
