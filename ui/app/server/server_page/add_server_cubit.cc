#include "ui/app/server/server_page/add_server_cubit.h"

#include "ui/common/form_integer.h"
#include "ui/common/validators.h"
#include "ui/data/ssh_server/server_credentials.h"
#include "ui/utils/log.h"

#include <random>
#include <utility>

namespace corvane::server_page {

using l10n::TextId;

std::optional<TextId> CheckSshPort(const std::string& text) {
  if (text.empty()) return TextId::kHfFieldRequired;
  if (!common::ParseFormIntegerIn(text, 1, 65535)) return TextId::kHfInvalidPort;
  return std::nullopt;
}

namespace {

int DefaultRandom() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 999999)(gen);
}

// Runs after the dialog is gone; holds nothing of it.
runtime::Task<void> LookUpCountry(server_api::ServerApiPort& api,
                                  std::shared_ptr<database::AppDatabase> db, int64_t id,
                                  std::string address) {
  std::optional<std::string> country = co_await api.getCountryCode(address);
  auto set = co_await SetServerCountry(std::move(db), id, std::move(country));
  if (!set) utils::Logger().D("set server country error", set.error().Message());
}

}  // namespace

AddServerCubit::AddServerCubit(runtime::Loop& loop, Deps deps,
                               std::optional<database::SshServer> row)
    : Cubit(loop, AddServerState{}), deps_(std::move(deps)), row_(std::move(row)) {
  if (!deps_.random) deps_.random = DefaultRandom;
  AddServerState s;
  s.editing = row_.has_value();
  s.loading = row_.has_value();
  if (row_) {
    s.texts.name = row_->name;
    s.texts.address = row_->address;
    s.auth = row_->authMethod;
  }
  Emit(std::move(s));
  Start(Load(), "load server");
}

runtime::Task<void> AddServerCubit::Load() {
  if (row_) {
    auto text = co_await deps_.storage.read(row_->storageKey);
    AddServerState s = State();
    if (!text) {
      // The form stays reachable: it starts empty, and Save writes a fresh record.
      utils::Logger().D("read server error", text.error().Message());
    } else if (!*text) {
      utils::Logger().D("Server not found: " + row_->storageKey);
    } else if (auto record = ssh_server::SshServerSecureStorage::fromText(**text); !record) {
      utils::Logger().D("read server error", record.error().Message());
    } else {
      record_ = std::move(*record);
      s.texts.port = std::to_string(record_.port);
      s.texts.user = record_.user;
      s.texts.pubKey = record_.pubKey.value_or("");
      s.texts.password = record_.password.value_or("");
    }
    s.texts.sshKey = record_.sshKey.value_or("");
    s.texts.passphrase = record_.passphrase.value_or("");
    s.way = (!record_.sshKey && !record_.sshKeyPath && record_.globalSshKeyName &&
             !record_.globalSshKeyName->empty())
                ? HowToGetSshKey::global
                : HowToGetSshKey::content;
    s.sharedKey = record_.globalSshKeyName;
    s.loading = false;
    ++s.revision;
    Emit(std::move(s));
  }
  auto keys = co_await ReadSshKeys(deps_.provider.database());
  AddServerState s = State();
  s.sharedKeysRead = true;
  if (keys) {
    s.sharedKeys.clear();
    for (const auto& k : *keys) s.sharedKeys.push_back(k.name);
  }
  Emit(std::move(s));
}

void AddServerCubit::SetUseSshKey(bool on) {
  AddServerState s = State();
  s.auth = on ? database::AuthMethod::kSshKey : database::AuthMethod::kPassword;
  if (!on) {
    record_.globalSshKeyName.reset();
    record_.sshKey.reset();
    record_.sshKeyPath.reset();
    record_.passphrase.reset();
    s.sharedKey.reset();
  }
  Emit(std::move(s));
}

void AddServerCubit::SetWay(HowToGetSshKey way) {
  AddServerState s = State();
  s.way = way;
  if (way == HowToGetSshKey::content) {
    record_.globalSshKeyName.reset();
    s.sharedKey.reset();
  } else {
    record_.sshKey.reset();
    record_.sshKeyPath.reset();
    record_.passphrase.reset();
    s.texts.sshKey.clear();
    s.texts.passphrase.clear();
    ++s.revision;
  }
  Emit(std::move(s));
}

void AddServerCubit::SelectSharedKey(std::string name) {
  AddServerState s = State();
  record_.globalSshKeyName = name;
  s.sharedKey = std::move(name);
  Emit(std::move(s));
}

void AddServerCubit::Save(ServerFormTexts texts) {
  const AddServerState& now = State();
  if (now.loading || now.saving || now.done) return;
  ServerFormErrors e;
  ssh_server::SshServerSecureStorage record = record_;
  if (texts.address.empty()) {
    e.address = TextId::kHfFieldRequired;
  } else if (!common::isValidIp(texts.address) && !common::isDomain(texts.address)) {
    e.address = TextId::kServerInvalidAddress;
  }
  e.port = CheckSshPort(texts.port);
  if (!e.port) record.port = *common::ParseFormIntegerIn(texts.port, 1, 65535);
  if (texts.user.empty()) {
    e.user = TextId::kHfFieldRequired;
  } else {
    record.user = texts.user;
  }
  if (now.auth == database::AuthMethod::kPassword && texts.password.empty()) {
    e.password = TextId::kServerPasswordRequired;
  } else {
    record.password = texts.password;
  }
  if (now.auth == database::AuthMethod::kSshKey && now.way == HowToGetSshKey::content) {
    if (texts.sshKey.empty()) {
      e.sshKey = TextId::kHfFieldRequired;
    } else {
      record.sshKey = texts.sshKey;
    }
    record.passphrase = texts.passphrase;
  }
  record.pubKey = texts.pubKey;

  AddServerState s = now;
  s.errors = e;
  s.texts = texts;
  const bool key_missing = now.auth == database::AuthMethod::kSshKey &&
                           !(record.sshKey && !record.sshKey->empty()) &&
                           !(record.sshKeyPath && !record.sshKeyPath->empty()) &&
                           !(record.globalSshKeyName && !record.globalSshKeyName->empty());
  if (!e.Ok() || key_missing) {
    Emit(std::move(s));
    return;
  }
  s.saving = true;
  Emit(std::move(s));
  Start(SaveTask(std::move(texts), std::move(record)), "save server");
}

void AddServerCubit::Fail(const Error& err) {
  utils::Logger().D("save server error", err.Message());
  deps_.notices.snack(err.Message());
  AddServerState s = State();
  s.saving = false;
  Emit(std::move(s));
}

runtime::Task<Result<std::string>> AddServerCubit::NewStorageKey(std::string name) {
  // A key already in use would make two servers share one record: draw again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string key = ssh_server::ServerStorageKey(name, deps_.random() % 1000000);
    auto used = co_await StorageKeyInUse(deps_.provider.database(), key);
    if (!used) co_return quarl::Err(used.error());
    if (*used) continue;
    auto stored = co_await deps_.storage.read(key);
    if (!stored) co_return quarl::Err(stored.error());
    if (*stored) continue;
    co_return key;
  }
  co_return quarl::Err(quarl::errors::New("no free storage key for " + name));
}

runtime::Task<void> AddServerCubit::SaveTask(ServerFormTexts texts,
                                             ssh_server::SshServerSecureStorage record) {
  if (row_ && texts.address != row_->address) record.pubKey.reset();
  if (!record.pubKey || record.pubKey->empty()) {
    auto presented = co_await server_api::FetchPresentedKey(deps_.api, texts.address,
                                                            static_cast<uint32_t>(record.port));
    if (!presented) {
      Fail(presented.error());
      co_return;
    }
    bool accepted = co_await deps_.prompt.AcceptHostKey(texts.address, presented->fingerprint);
    if (!accepted) {
      const l10n::AppLocalizations* l10n = deps_.notices.rootLocalizations();
      deps_.notices.snack(l10n ? l10n->Text(TextId::kServerHostKeyNotAccepted)
                               : std::string(server_api::kHostKeyNotAccepted));
      AddServerState s = State();
      s.saving = false;
      Emit(std::move(s));
      co_return;
    }
    record.pubKey = ssh_server::EncodeBase64(presented->wire);
  }

  auto db = deps_.provider.database();
  database::SshServer saved;
  std::string storage_key;
  if (!row_) {
    auto key = co_await NewStorageKey(texts.name);
    if (!key) {
      Fail(key.error());
      co_return;
    }
    storage_key = *key;
    if (Error err = co_await deps_.storage.write(storage_key, record.toText())) {
      Fail(err);
      co_return;
    }
    auto id = deps_.ids.generate();
    if (!id) {
      Fail(id.error());
      co_return;
    }
    database::SshServer row;
    row.id = *id;
    row.name = texts.name;
    row.address = texts.address;
    row.storageKey = storage_key;
    row.authMethod = State().auth;
    auto inserted = co_await InsertServer(db, std::move(row));
    if (!inserted) {
      Fail(inserted.error());
      co_return;
    }
    saved = *inserted;
    if (deps_.sync) deps_.sync->addServerOperation(saved, record, storage_key);
  } else {
    storage_key = row_->storageKey;
    if (Error err = co_await deps_.storage.write(storage_key, record.toText())) {
      Fail(err);
      co_return;
    }
    database::SshServer row = *row_;
    row.name = texts.name;
    row.address = texts.address;
    row.authMethod = State().auth;
    auto updated = co_await UpdateServer(db, std::move(row));
    if (!updated) {
      Fail(updated.error());
      co_return;
    }
    saved = *updated;
    if (deps_.sync) deps_.sync->updateServerOperation(saved, record, storage_key);
  }
  record_ = record;
  runtime::Spawn(GetLoop(), LookUpCountry(deps_.api, db, saved.id, texts.address), "country");
  AddServerState s = State();
  s.saving = false;
  s.done = true;
  Emit(std::move(s));
}

}  // namespace corvane::server_page
