#include "ui/app/settings/backup_panel.h"

#include "ui/runtime/completion.h"
#include "ui/utils/log.h"

namespace corvane::settings {

using l10n::TextId;
using runtime::Task;

BackupPanelCubit::BackupPanelCubit(runtime::Loop& loop, BackupPanelPorts ports)
    : runtime::Cubit<BackupPanelState>(
          loop, BackupPanelState{ports.service->backingUp(), ports.service->restoring()},
          {.drop_equal = true}),
      ports_(std::move(ports)) {
  service_conn_ = ports_.service->AddListener([this] {
    Emit(BackupPanelState{ports_.service->backingUp(), ports_.service->restoring()});
  });
}

BackupPanelCubit::~BackupPanelCubit() { service_conn_.disconnect(); }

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
  std::optional<std::string> folder = co_await Pick(std::move(request));
  if (owner.expired() || !folder) co_return;
  std::string target = *folder;
  if (!target.empty() && target.back() != '/') target += '/';
  target += ports_.backup_name();
  quarl::Result<void> saved = co_await ports_.service->saveLocalBackup(target);
  if (owner.expired()) co_return;
  if (!saved) {
    utils::Logger().E("saveLocalBackup", saved.error().Message());
    ports_.notices->snack(saved.error().Message());
    co_return;
  }
  // Always in English.
  ports_.notices->snack(std::string("Local backup saved"));
}

Task<void> BackupPanelCubit::SelectFromFile() {
  runtime::OwnerRef owner = Owner();
  ports::FilePickRequest request;
  request.title = ports_.l10n->Text(TextId::kBackupChooseFile);
  request.patterns = {"*.db", "*.encrypted"};
  std::optional<std::string> file = co_await Pick(std::move(request));
  if (owner.expired() || !file) co_return;
  quarl::Result<void> restored = co_await ports_.service->restoreFromLocalBackup(*file);
  if (owner.expired()) co_return;
  if (!restored) {
    utils::Logger().E("restoreFromLocalBackup", restored.error().Message());
    ports_.notices->snack(restored.error().Message());
    co_return;
  }
  ports_.notices->snack(std::string("Local backup restored"));
  if (ports_.on_restored) ports_.on_restored();
}

}  // namespace corvane::settings
