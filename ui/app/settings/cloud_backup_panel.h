#pragma once

// The cloud half of the backup panel: "Current Backup" with the newest cloud backup's time,
// "Upload", "Restore" and "Delete database in cloud" for a signed-in user, and the backup
// password, which lives in secure storage under "backupPassword" and takes effect only once
// saved. The busy flags are the backup service's. No GTK here.

#include "common/errors/errors.h"
#include "ui/common/notices.h"
#include "ui/data/backup_service/backup_service.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/task.h"

#include <sigc++/connection.h>

#include <functional>
#include <optional>
#include <string>

namespace corvane::settings {

// The cloud backup's operations (ui/backend/cloud_backup.h).
struct CloudBackupActions {
  std::function<runtime::Task<quarl::Result<std::optional<std::string>>>()> upload;
  std::function<runtime::Task<quarl::Result<std::optional<std::string>>>()> latest;
  std::function<runtime::Task<quarl::Error>()> restore;
  std::function<runtime::Task<quarl::Error>()> remove;
};

struct CloudBackupPanelPorts {
  CloudBackupActions actions;
  backup_service::BackupService* service = nullptr;
  ssh_server::SecureStorage* storage = nullptr;
  common::RootNotices* notices = nullptr;
  const l10n::AppLocalizations* l10n = nullptr;
  bool signed_in = false;  // when the panel is made
  std::function<void()> on_restored;
};

struct CloudBackupPanelState {
  std::optional<std::string> current_backup;  // the object's name
  std::string password_text;
  bool unsaved = false;
  std::optional<std::string> saved_password;
  bool backing_up = false;
  bool restoring = false;
  bool signed_in = false;
  bool operator==(const CloudBackupPanelState&) const = default;
};

// "2026-12-29 21:04:05" of an object named "2026-12-29T21:04:05.123.db"; none for another name.
std::optional<std::string> BackupTimeText(const std::string& name);

class CloudBackupPanelCubit : public runtime::Cubit<CloudBackupPanelState> {
 public:
  CloudBackupPanelCubit(runtime::Loop& loop, CloudBackupPanelPorts ports);
  ~CloudBackupPanelCubit() override;

  runtime::Task<void> Load();
  void EditPassword(std::string text);
  void SavePassword();
  runtime::Task<void> Upload();
  runtime::Task<void> Restore();
  runtime::Task<void> Delete();
  void StartLoad() { Start(Load(), "load cloud backup"); }
  void StartUpload() { Start(Upload(), "upload backup"); }
  void StartRestore() { Start(Restore(), "restore backup"); }
  void StartDelete() { Start(Delete(), "delete cloud backup"); }

 private:
  void Fail(const quarl::Error& err);
  CloudBackupPanelPorts ports_;
  sigc::connection service_conn_;
};

}  // namespace corvane::settings
