#include "ui/app/server/server_page/ssh_keys_cubit.h"

#include "ui/data/ssh_server/ssh_server_secure_storage.h"
#include "ui/utils/log.h"

#include <utility>

namespace corvane::server_page {

AddSshKeyErrors ValidateSshKeyForm(const AddSshKeyForm& form) {
  AddSshKeyErrors e;
  if (form.name.empty()) e.name = l10n::TextId::kHfFieldRequired;
  if (form.sshKey.empty() && form.sshKeyPath.empty()) {
    e.sshKey = l10n::TextId::kServerSshKeyRequired;
  }
  return e;
}

SshKeysCubit::SshKeysCubit(runtime::Loop& loop, database_provider::DatabaseProvider& provider,
                           ssh_server::SecureStorage& storage, common::RootNotices& notices,
                           common::SnowflakeId& ids, ServerSyncPort* sync)
    : Cubit(loop, SshKeysState{}),
      provider_(provider),
      storage_(storage),
      notices_(notices),
      ids_(ids),
      sync_(sync) {
  provider_conn_ = provider_.AddListener([this] { Subscribe(); });
  Subscribe();
}

SshKeysCubit::~SshKeysCubit() { provider_conn_.disconnect(); }

void SshKeysCubit::Subscribe() {
  watch_.Cancel();
  watch_ =
      WatchSshKeys(*provider_.database(), [this](Result<std::vector<database::CommonSshKey>> r) {
        if (!r) return;
        Emit(SshKeysState{std::move(*r)});
      });
}

void SshKeysCubit::Snack(l10n::TextId id, const char* english) {
  const l10n::AppLocalizations* l10n = notices_.rootLocalizations();
  notices_.snack(l10n ? l10n->Text(id) : english);
}

void SshKeysCubit::Add(AddSshKeyForm form) { Start(AddTask(std::move(form)), "add key"); }

runtime::Task<void> SshKeysCubit::AddTask(AddSshKeyForm form) {
  auto id = ids_.generate();
  if (!id) {
    utils::Logger().D("add common ssh key error", id.error().Message());
    Snack(l10n::TextId::kServerSshKeyAddFailed, "Failed to add SSH key");
    co_return;
  }
  database::CommonSshKey row;
  row.id = *id;
  row.name = form.name;
  row.remark = form.remark;
  auto inserted = co_await InsertSshKey(provider_.database(), row);
  if (!inserted) {
    if (IsUniqueViolation(inserted.error())) {
      Snack(l10n::TextId::kServerSshKeySameName,
            "Failed to add SSH key because there is a key with the same name");
    } else {
      // The database refused the row for another reason: say so, and do nothing after it.
      utils::Logger().D("add common ssh key error", inserted.error().Message());
      Snack(l10n::TextId::kServerSshKeyAddFailed, "Failed to add SSH key");
    }
    co_return;
  }
  ssh_server::CommonSshKeySecureStorage secret{form.sshKey, std::string(), form.passphrase};
  const std::string key = ssh_server::CommonSshKeyStorageKey(form.name);
  if (Error err = co_await storage_.write(key, secret.toText())) {
    utils::Logger().D("add common ssh key error", err.Message());
    Snack(l10n::TextId::kServerSshKeyAddFailed, "Failed to add SSH key");
    co_return;
  }
  if (sync_) sync_->addCommonSshKeyOperation(*inserted, key, secret);
}

void SshKeysCubit::Delete(database::CommonSshKey row) {
  Start(DeleteTask(std::move(row)), "delete key");
}

runtime::Task<void> SshKeysCubit::DeleteTask(database::CommonSshKey row) {
  // Failures are not reported: the row stays in the list, where the user sees it.
  Error err = co_await storage_.remove(ssh_server::CommonSshKeyStorageKey(row.name));
  if (err) {
    utils::Logger().D("delete common ssh key error", err.Message());
    co_return;
  }
  auto gone = co_await DeleteSshKey(provider_.database(), row.id);
  if (!gone) {
    utils::Logger().D("delete common ssh key error", gone.error().Message());
    co_return;
  }
  if (sync_) sync_->removeCommonSshKeyOperation(row);
}

}  // namespace corvane::server_page
