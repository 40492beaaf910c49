#pragma once

// The shared SSH keys: one watch of `common_ssh_keys` in key order, adding (the row first, so a
// taken name stops the add before another key's secret could be overwritten, then the secret
// under "common_ssh_key_" + name) and deleting (the secret, then the row).

#include "common/errors/errors.h"
#include "ui/app/server/server_page/server_rows.h"
#include "ui/common/notices.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/holders.h"

#include <sigc++/connection.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::server_page {

// What the add dialog returns, as typed (not trimmed).
struct AddSshKeyForm {
  std::string name, remark, sshKey, sshKeyPath, passphrase;
};

struct AddSshKeyErrors {
  std::optional<l10n::TextId> name, sshKey;
  bool Ok() const { return !name && !sshKey; }
  bool operator==(const AddSshKeyErrors&) const = default;
};
AddSshKeyErrors ValidateSshKeyForm(const AddSshKeyForm& form);

struct SshKeysState {
  std::vector<database::CommonSshKey> keys;
  bool operator==(const SshKeysState&) const = default;
};

class SshKeysCubit final : public runtime::Cubit<SshKeysState> {
 public:
  SshKeysCubit(runtime::Loop& loop, database_provider::DatabaseProvider& provider,
               ssh_server::SecureStorage& storage, common::RootNotices& notices,
               common::SnowflakeId& ids, ServerSyncPort* sync);
  ~SshKeysCubit() override;

  // A form that passed `ValidateSshKeyForm`.
  void Add(AddSshKeyForm form);
  void Delete(database::CommonSshKey row);

 private:
  void Subscribe();
  runtime::Task<void> AddTask(AddSshKeyForm form);
  runtime::Task<void> DeleteTask(database::CommonSshKey row);
  void Snack(l10n::TextId id, const char* english);

  database_provider::DatabaseProvider& provider_;
  ssh_server::SecureStorage& storage_;
  common::RootNotices& notices_;
  common::SnowflakeId& ids_;
  ServerSyncPort* sync_;
  database::WatchHandle watch_;
  sigc::connection provider_conn_;
};

}  // namespace corvane::server_page
