/*
 * Copies the database into a picked folder, or restores it from a picked file. Each flow waits for
 * the picker, ends if nothing was picked or the panel has gone, then spawns the service's
 * operation as a task of its own. That task works only on what it was handed, not on the panel,
 * and wakes the waiting flow through a Completion.
 */
#include "ui/app/settings/backup_panel.h"

#include "ui/runtime/completion.h"
#include "ui/utils/log.h"

namespace corvane::settings {

using l10n::TextId;
using runtime::Task;

namespace {

// The operation and its report run to their end whoever started them: a restore makes the
// screens anew, the panel that asked for it among them, and its outcome must still be told.
Task<void> RunAndReport(Task<quarl::Result<void>> operation, std::string failure_log,
                        std::string success, common::RootNotices* notices,
                        std::function<void()> after, runtime::Completion<bool> done) {
  quarl::Result<void> r = co_await std::move(operation);
  if (!r) {
    utils::Logger().E(failure_log, r.error().Message());
    notices->snack(r.error().Message());
  } else {
    notices->snack(success);
    // Only a success gets here, so a failed restore does not make the screens read their data
    // again.
    if (after) after();
  }
  // Completed on failure too, or the flow waiting for it would never go on.
  done.Complete(r.has_value());
}

}  // namespace

// The base is built before ports_, so the first state is read from the parameter before it is
// moved away.
BackupPanelCubit::BackupPanelCubit(runtime::Loop& loop, BackupPanelPorts ports)
    : runtime::Cubit<BackupPanelState>(
          loop, BackupPanelState{ports.service->backingUp(), ports.service->restoring()},
          {.drop_equal = true}),
      ports_(std::move(ports)) {
  service_conn_ = ports_.service->AddListener([this] {
    Emit(BackupPanelState{ports_.service->backingUp(), ports_.service->restoring()});
  });
}

// The listener captures this, so it must not outlive the panel.
BackupPanelCubit::~BackupPanelCubit() { service_conn_.disconnect(); }

// Turns the picker's callback into something to await; an empty optional means cancelled.
Task<std::optional<std::string>> BackupPanelCubit::Pick(ports::FilePickRequest request) {
  runtime::Completion<std::optional<std::string>> done(GetLoop());
  ports_.picker->Pick(std::move(request),
                      [done](std::optional<std::string> path) mutable { done.Complete(path); });
  auto wait = done.Wait();
  co_return co_await wait;
}

Task<void> BackupPanelCubit::ExportToFile() {
  runtime::OwnerRef owner = Owner();
  ports::FilePickRequest request;
  request.title = ports_.l10n->Text(TextId::kBackupChooseFolder);
  request.folder = true;
  // Backups go where the restore looks first.
  request.in_documents = true;
  std::optional<std::string> folder = co_await Pick(std::move(request));
  // The owner is checked before ports_ is touched again, since the panel may have been destroyed
  // while the picker was open.
  if (owner.expired() || !folder) co_return;
  std::string target = *folder;
  // "/data" and "/data/" both lead to "/data/" plus the backup's name.
  if (!target.empty() && target.back() != '/') target += '/';
  target += ports_.backup_name();
  runtime::Completion<bool> done(GetLoop());
  // Always in English.
  runtime::Spawn(GetLoop(),
                 RunAndReport(ports_.service->saveLocalBackup(target), "saveLocalBackup",
                              "Local backup saved", ports_.notices, nullptr, done),
                 "save local backup");
  auto wait = done.Wait();
  co_await wait;
}

Task<void> BackupPanelCubit::SelectFromFile() {
  runtime::OwnerRef owner = Owner();
  ports::FilePickRequest request;
  request.title = ports_.l10n->Text(TextId::kBackupChooseFile);
  request.patterns = {"*.db", "*.encrypted"};
  request.in_documents = true;
  std::optional<std::string> file = co_await Pick(std::move(request));
  if (owner.expired() || !file) co_return;
  runtime::Completion<bool> done(GetLoop());
  runtime::Spawn(
      GetLoop(),
      RunAndReport(ports_.service->restoreFromLocalBackup(*file), "restoreFromLocalBackup",
                   "Local backup restored", ports_.notices, ports_.on_restored, done),
      "restore local backup");
  auto wait = done.Wait();
  co_await wait;
}

}  // namespace corvane::settings
