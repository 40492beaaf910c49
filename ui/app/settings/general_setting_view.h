#pragma once

// The general settings page: the entries to the language page and to "Sync & Backup" (its file
// backup row), then theme, latency method, geo refresh, node tests, speed-test size and the live
// speed sampling. The entries' pages are pushed on the page's own stack. Rules live in
// general_setting.h and backup_panel.h.

#include "ui/app/settings/backup_panel.h"
#include "ui/app/settings/cloud_backup_panel.h"
#include "ui/app/settings/setting_sub_page_view.h"
#include "ui/app/settings/sync_panel.h"
#include "ui/app/settings/general_setting.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace corvane::settings {

struct GeneralPageDeps {
  runtime::Loop& loop;
  const l10n::AppLocalizations& l10n;
  GeneralPorts ports;
  // The backup row of "Sync & Backup"; none: the page shows no file row.
  std::optional<BackupPanelPorts> backup;
  // The sync panel above it, shown to a signed-in user; none: never shown.
  std::optional<SyncPanelPorts> sync;
  // The cloud half of the backup panel; none: only the file row.
  std::optional<CloudBackupPanelPorts> cloud_backup;
  // The cloud half's operations over the backup service the settings pages share (which the
  // pages fill in, with the service); none: those of `cloud_backup` as given.
  std::function<CloudBackupActions(backup_service::BackupService&)> cloud_actions = {};
  // Where the language and "Sync & Backup" pages open (over the window below 600); none: on the
  // page's own stack.
  std::function<widgets::EditorPlace()> editor_place = {};
};

class GeneralSettingView : public Gtk::ScrolledWindow {
 public:
  GeneralSettingView(GeneralSettingCubit& cubit, const l10n::AppLocalizations& l10n,
                     std::function<void()> open_language, std::function<void()> open_sync);

 private:
  void OnState(const GeneralState& s);

  GeneralSettingCubit& cubit_;
  Gtk::Box box_{Gtk::ORIENTATION_VERTICAL, 8};
  widgets::DropDown* theme_ = nullptr;
  widgets::DropDown* ping_ = nullptr;
  Gtk::Label* ping_note_ = nullptr;
  widgets::SwitchRow* auto_geo_ = nullptr;
  widgets::TextField* geo_interval_ = nullptr;
  Gtk::Button geo_update_, geo_restore_;
  Gtk::Label geo_update_label_, geo_restore_label_;
  Gtk::Spinner geo_update_spin_, geo_restore_spin_;
  widgets::SwitchRow* node_tests_ = nullptr;
  widgets::TextField* node_interval_ = nullptr;
  widgets::DropDown* sampling_ = nullptr;
  bool writing_ = false;
  widgets::ScopedConnection state_conn_;
};

// The language page: a radio row per language, the machine-translated ones after the note.
class LanguageView : public Gtk::Box {
 public:
  LanguageView(GeneralSettingCubit& cubit, const l10n::AppLocalizations& l10n);

 private:
  std::vector<std::pair<l10n::Language, Gtk::RadioButton*>> rows_;
};

// The file row of the backup panel: "Export to file" and "Select From File", each replaced by a
// spinner and disabled while its operation runs. The two wrap under each other where the page is
// narrow.
class BackupFileRowView : public Gtk::Box {
 public:
  BackupFileRowView(BackupPanelCubit& cubit, const l10n::AppLocalizations& l10n);

 private:
  void OnState(const BackupPanelState& s);

  BackupPanelCubit& cubit_;
  widgets::ChipWrap row_{8};
  Gtk::Button export_, select_;
  Gtk::Label export_label_, select_label_;
  Gtk::Spinner export_spin_, select_spin_;
  widgets::ScopedConnection state_conn_;
};

// The page of the general entry: the list, and the language and "Sync & Backup" pages opened from
// it (setting_sub_page_view.h).
class GeneralSettingPage : public Gtk::Stack {
 public:
  explicit GeneralSettingPage(GeneralPageDeps deps);

  GeneralSettingCubit& Cubit() { return cubit_; }
  void Open(const std::string& name);
  void Back();

 private:
  void DropPage(Gtk::Widget* page);

  GeneralPageDeps deps_;
  GeneralSettingCubit cubit_;
  std::unique_ptr<BackupPanelCubit> backup_;
  // The sync panel of each open "Sync & Backup" page, by page (one may still be leaving).
  std::map<Gtk::Widget*, std::unique_ptr<SyncPanelCubit>> sync_panels_;
  std::map<Gtk::Widget*, std::unique_ptr<CloudBackupPanelCubit>> cloud_panels_;
  GeneralSettingView* list_ = nullptr;
  // After the panels: the page over the window goes before them.
  SettingSubPage pushed_;
};

}  // namespace corvane::settings
