#pragma once

// The file half of the backup panel: "Export to file" writes a whole copy of the database into a
// folder the user picks, "Select From File" replaces the database by a file the user picks, and
// then the application reads its data anew (no restart). The busy flags are the service's, so
// they stay right when the page is left and opened again. No GTK here.

#include "ui/app/ports/ports.h"
#include "ui/common/notices.h"
#include "ui/data/backup_service/backup_service.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/task.h"

#include <sigc++/connection.h>

#include <functional>
#include <string>

namespace corvane::settings {

struct BackupPanelPorts {
  backup_service::BackupService* service = nullptr;
  ports::FilePicker* picker = nullptr;
  common::RootNotices* notices = nullptr;
  const l10n::AppLocalizations* l10n = nullptr;
  // The backup's file name for the time of the export.
  std::function<std::string()> backup_name = backup_service::LocalBackupFileNameNow;
  // After a restore: every screen reads the database anew and the node page reloads.
  std::function<void()> on_restored;
};

struct BackupPanelState {
  bool backing_up = false;
  bool restoring = false;
  bool operator==(const BackupPanelState&) const = default;
};

class BackupPanelCubit : public runtime::Cubit<BackupPanelState> {
 public:
  BackupPanelCubit(runtime::Loop& loop, BackupPanelPorts ports);
  ~BackupPanelCubit() override;

  // A cancelled picker does nothing and shows nothing.
  runtime::Task<void> ExportToFile();
  runtime::Task<void> SelectFromFile();
  void StartExport() { Start(ExportToFile(), "export backup"); }
  void StartSelect() { Start(SelectFromFile(), "restore backup"); }

 private:
  runtime::Task<std::optional<std::string>> Pick(ports::FilePickRequest request);

  BackupPanelPorts ports_;
  sigc::connection service_conn_;
};

}  // namespace corvane::settings
