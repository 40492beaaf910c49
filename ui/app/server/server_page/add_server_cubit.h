#pragma once

// The add and edit dialog of a server: its form, the checks of Save, and what Save writes: the
// credential record to secure storage (a new key "server_" + name + "_" + 0..999999 when adding),
// then the row, then the sync operation, then a country lookup that nobody waits for.
//
// The host key is pinned here before anything secret leaves: when the record has no `pubKey`
// (a new server, a changed address, a field left empty), Save first learns the key the server
// presents, by the key exchange alone, and asks the user to accept its fingerprint; only then is
// anything stored, and the next call sends the password to that key alone. Refusing stores nothing
// and keeps the dialog open.

#include "common/errors/errors.h"
#include "ui/app/server/server_api/server_api_port.h"
#include "ui/app/server/server_api/server_gateway.h"
#include "ui/app/server/server_page/server_rows.h"
#include "ui/common/notices.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/data/ssh_server/ssh_server_secure_storage.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/holders.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::server_page {

enum class HowToGetSshKey { content, global };

struct ServerFormTexts {
  std::string name, address, port, user, password, pubKey, sshKey, passphrase;
  bool operator==(const ServerFormTexts&) const = default;
};

struct ServerFormErrors {
  std::optional<l10n::TextId> address, port, user, password, sshKey;
  bool Ok() const { return !address && !port && !user && !password && !sshKey; }
  bool operator==(const ServerFormErrors&) const = default;
};

struct AddServerState {
  bool editing = false;
  bool loading = false;  // the stored record is being read: no form yet
  bool saving = false;
  bool done = false;  // saved: the dialog closes
  // What the fields show; replaced when the stored record arrives (`revision` counts it).
  ServerFormTexts texts;
  int revision = 0;
  database::AuthMethod auth = database::AuthMethod::kPassword;
  HowToGetSshKey way = HowToGetSshKey::content;
  std::vector<std::string> sharedKeys;  // names, in key order
  bool sharedKeysRead = false;
  std::optional<std::string> sharedKey;  // chosen
  ServerFormErrors errors;
  bool operator==(const AddServerState&) const = default;
};

// Port 1 to 65535 (0 is no SSH port).
std::optional<l10n::TextId> CheckSshPort(const std::string& text);

class AddServerCubit final : public runtime::Cubit<AddServerState> {
 public:
  struct Deps {
    database_provider::DatabaseProvider& provider;
    ssh_server::SecureStorage& storage;
    server_api::ServerApiPort& api;
    server_api::HostKeyPrompt& prompt;
    common::RootNotices& notices;
    common::SnowflakeId& ids;
    ServerSyncPort* sync = nullptr;
    // 0 to 999999 for a new storage key.
    std::function<int()> random;
  };
  // `row`: the server to edit; none to add one.
  AddServerCubit(runtime::Loop& loop, Deps deps, std::optional<database::SshServer> row);

  void SetUseSshKey(bool on);
  void SetWay(HowToGetSshKey way);
  void SelectSharedKey(std::string name);
  // The fields as typed.
  void Save(ServerFormTexts texts);

  const ssh_server::SshServerSecureStorage& Record() const { return record_; }

 private:
  runtime::Task<void> Load();
  runtime::Task<void> SaveTask(ServerFormTexts texts, ssh_server::SshServerSecureStorage record);
  runtime::Task<Result<std::string>> NewStorageKey(std::string name);
  void Fail(const Error& err);

  Deps deps_;
  std::optional<database::SshServer> row_;
  ssh_server::SshServerSecureStorage record_;
};

}  // namespace corvane::server_page
