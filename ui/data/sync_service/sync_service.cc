#include "ui/data/sync_service/sync_service.h"
#include "ui/utils/local_time.h"

#include "ui/data/database/app_database.h"
#include "ui/data/ssh_server/ssh_server_secure_storage.h"
#include "ui/data/sync_service/sync_apply.h"
#include "ui/data/sync_service/sync_data.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

namespace corvane::sync_service {

namespace db = corvane::database;
using utils::Level;

namespace {

struct Group {
  std::string_view preference;
  std::initializer_list<std::string_view> tables;
};

const Group kGroups[] = {
    {"syncNodeSub",
     {"outbound_handlers", "subscriptions", "outbound_handler_groups",
      "outbound_handler_group_relations"}},
    {"syncRoute",
     {"great_ip_sets", "atomic_ip_sets", "app_sets", "cidrs", "geo_domains", "atomic_domain_sets",
      "great_domain_sets", "dns_servers", "dns_records", "apps", "custom_route_modes",
      "handler_selectors"}},
    {"syncServer", {"ssh_servers", "common_ssh_keys"}},
    {"syncSelectorSetting",
     {"selector_handler_relations", "selector_handler_group_relations",
      "selector_subscription_relations"}},
};

const Group* GroupOf(std::string_view table) {
  for (const Group& g : kGroups) {
    for (std::string_view t : g.tables) {
      if (t == table) return &g;
    }
  }
  return nullptr;
}

Error SyncFail(std::string text) { return quarl::errors::New(std::move(text)); }

kivo::SQLType WireType(db::SqlType type) {
  switch (type) {
    case db::SqlType::kInsert:
      return kivo::INSERT;
    case db::SqlType::kUpdate:
      return kivo::UPDATE;
    case db::SqlType::kDelete:
      return kivo::DELETE;
  }
  return kivo::INSERT;
}


// "server_" + the row's name + "_" + 0 to 999999: a synced server may name no other entry (the
// sync and backup passwords, another server's or a key's record).
bool IsServerStorageKey(std::string_view key, std::string_view name) {
  const std::string prefix = "server_" + std::string(name) + "_";
  if (!key.starts_with(prefix)) return false;
  std::string_view number = key.substr(prefix.size());
  if (number.empty() || number.size() > 6) return false;
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A received credential record without its key-file path: a path names a file of the sending
// device, and one kept here could make this device read a file it never chose.
Result<std::string> ServerRecordText(const std::string& text) {
  auto record = ssh_server::SshServerSecureStorage::fromText(text);
  if (!record) return quarl::Err(record.error());
  record->sshKeyPath.reset();
  return record->toText();
}

Result<std::string> KeyRecordText(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return quarl::Err(SyncFail("The key's record is not a JSON object"));
  }
  ssh_server::CommonSshKeySecureStorage record;
  for (auto [name, target] : {std::pair{"sshKey", &record.sshKey},
                              std::pair{"passphrase", &record.passphrase}}) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return quarl::Err(SyncFail(std::string("The key's record has a bad ") + name));
    *target = it->get<std::string>();
  }
  return record.toText();
}

template <class Row>
Result<Row> ParseRow(const std::string& text) {
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return quarl::Err(SyncFail("The row is not JSON"));
  return Row::fromJson(j);
}

}  // namespace

SyncLog DefaultSyncLog() {
  return [](Level level, std::string message, std::string error) {
    utils::Logger().Log(level, message, error);
  };
}

SyncService::SyncService(runtime::Loop& loop, SyncPorts ports)
    : runtime::Notifier(loop), loop_(loop), ports_(std::move(ports)), prefs_(*ports_.preferences) {
  if (!ports_.log) ports_.log = DefaultSyncLog();
  if (!ports_.wall_clock) ports_.wall_clock = [] { return std::chrono::system_clock::now(); };
  Log(Level::kInfo, "SyncService initialized with deviceId: " + ports_.device_id);
  if (ports_.auth) {
    auth_connection_ = ports_.auth->Listen([this](const AuthState&) { Run(reset(), "sync reset"); });
  }
}

SyncService::~SyncService() { auth_connection_.disconnect(); }

void SyncService::Log(Level level, std::string message, std::string error) const {
  ports_.log(level, std::move(message), std::move(error));
}

std::string SyncService::Bearer() const {
  auto session = ports_.backend->session();
  return "Bearer " + (session ? session->access_token : std::string());
}

bool SyncService::shouldSync(std::string_view table) const {
  const Group* g = GroupOf(table);
  if (!g) return sync_enabled_;
  return ports_.preferences->getBool(g->preference).value_or(false);
}

runtime::Task<void> SyncService::reset() {
  Log(Level::kDebug, "reset");
  bool any_group = false;
  for (const Group& g : kGroups) {
    any_group = any_group || ports_.preferences->getBool(g.preference).value_or(false);
  }
  const bool signed_in = ports_.auth && ports_.auth->State().user.has_value();
  sync_enabled_ = signed_in && any_group;
  auto stored = co_await ports_.storage->read(std::string(ssh_server::kSyncPasswordKey));
  password_ = stored ? *stored : std::nullopt;
  if (sync_enabled_) {
    Log(Level::kDebug, "enable sync");
    Error err = co_await updateDeviceIdToken();
    if (err) {
      Log(Level::kError, "Failed to register this device", err.Message());
      co_return;
    }
    StartPeriodic();
  } else {
    Log(Level::kDebug, "disable sync");
    apply_timer_.Cancel();
    if (!downloaded_.empty()) Run(processBatchedOperations(), "sync apply");
    upload_timer_.Cancel();
    upload_queue_.clear();
    StopPeriodic();
  }
}

runtime::Task<Error> SyncService::setPassword(std::string password) {
  password_ = password;
  co_return co_await ports_.storage->write(std::string(ssh_server::kSyncPasswordKey),
                                           std::move(password));
}

kivo::SyncOperation SyncService::Stamped() {
  kivo::SyncOperation op;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      ports_.wall_clock().time_since_epoch());
  op.set_time(static_cast<uint64_t>(ms.count()));
  return op;
}

void SyncService::sqlOperation(db::SqlOperation op) {
  if (!shouldSync(op.table)) return;
  kivo::SyncOperation out = Stamped();
  kivo::SqlOperation* sql = out.mutable_sqloperation();
  sql->set_type(WireType(op.type));
  sql->set_table(op.table);
  for (std::string& row : op.rows) sql->add_rows(std::move(row));
  for (int64_t id : op.ids) sql->add_ids(id);
  for (std::string& name : op.names) sql->add_names(std::move(name));
  Upload(std::move(out));
}

void SyncService::addServerOperation(const db::SshServer& row, std::string record,
                                     std::string storage_key) {
  if (!shouldSync("ssh_servers")) return;
  kivo::SyncOperation out = Stamped();
  kivo::ServerOperation* s = out.mutable_serveroperation();
  s->set_type(kivo::ServerOperation::ADD);
  s->set_row(row.toJson().dump());
  s->set_storagekey(std::move(storage_key));
  s->set_securestorage(std::move(record));
  Upload(std::move(out));
}

void SyncService::updateServerOperation(const db::SshServer& row, std::string record,
                                        std::string storage_key) {
  if (!shouldSync("ssh_servers")) return;
  kivo::SyncOperation out = Stamped();
  kivo::ServerOperation* s = out.mutable_serveroperation();
  s->set_type(kivo::ServerOperation::UPDATE);
  s->set_row(row.toJson().dump());
  s->set_storagekey(std::move(storage_key));
  s->set_securestorage(std::move(record));
  Upload(std::move(out));
}

void SyncService::addCommonSshKeyOperation(const db::CommonSshKey& row, std::string storage_key,
                                           std::string record) {
  if (!shouldSync("common_ssh_keys")) return;
  kivo::SyncOperation out = Stamped();
  kivo::CommonSshKeyOperation* k = out.mutable_commonsshkeyoperation();
  k->set_type(kivo::CommonSshKeyOperation::ADD);
  k->set_row(row.toJson().dump());
  k->set_storagekey(std::move(storage_key));
  k->set_securestorage(std::move(record));
  Upload(std::move(out));
}

void SyncService::removeCommonSshKeyOperation(const db::CommonSshKey& row) {
  if (!shouldSync("common_ssh_keys")) return;
  kivo::SyncOperation out = Stamped();
  kivo::CommonSshKeyOperation* k = out.mutable_commonsshkeyoperation();
  k->set_type(kivo::CommonSshKeyOperation::DELETE);
  k->set_id(row.id);
  Upload(std::move(out));
}

void SyncService::Upload(kivo::SyncOperation op) {
  if (!sync_enabled_) {
    Log(Level::kDebug, "Sync is disabled, skipping operation");
    return;
  }
  upload_queue_.push_back(std::move(op));
  Log(Level::kDebug, fmt::format("Cached operation ({} total)", upload_queue_.size()));
  upload_timer_ = loop_.After(kUploadDebounce, [this] { Run(UploadBatch(), "sync upload"); });
}

runtime::Task<void> SyncService::UploadBatch() {
  if (upload_queue_.empty() || is_uploading_) co_return;
  is_uploading_ = true;
  std::vector<kivo::SyncOperation> batch = std::move(upload_queue_);
  upload_queue_.clear();
  Log(Level::kInfo, fmt::format("Uploading {} batched operations", batch.size()));
  Result<std::string> data = co_await EncodeSyncData(*ports_.pool, std::move(batch), password_);
  Result<int> status = quarl::Err(Error());
  if (data) {
    nlohmann::json body = {{"deviceId", ports_.device_id}, {"data", *data}};
    if (push_token_) body["fcmToken"] = *push_token_;
    status = co_await ports_.backend->invokeFunction(std::string(kSyncFunction), Bearer(),
                                                     body.dump());
  } else {
    status = quarl::Err(data.error());
  }
  is_uploading_ = false;
  ++uploads_done_;
  if (status) {
    Log(Level::kInfo, fmt::format("Syncrhonization response: {}", *status));
  } else {
    Log(Level::kError, "Failed to upload batched operations: " + status.error().Message());
  }
}

runtime::Task<void> SyncService::sync() {
  is_syncing_ = true;
  NotifyListeners();
  Error failure;
  std::vector<kivo::SyncOperation> fetched;
  auto session = ports_.backend->session();
  if (!session || !ports_.auth || !ports_.auth->State().user) {
    failure = SyncFail("No signed-in user");
  } else {
    auto rows = co_await ports_.backend->takeSyncOperations(session->user_id, ports_.device_id);
    if (!rows) {
      failure = rows.error();
    } else {
      for (std::string& data : *rows) {
        auto ops = co_await DecodeSyncData(*ports_.pool, std::move(data), password_);
        if (!ops) {
          failure = ops.error();
          break;
        }
        for (kivo::SyncOperation& op : *ops) fetched.push_back(std::move(op));
      }
    }
  }
  if (failure) {
    Log(Level::kError, "Failed to sync", failure.Message());
  } else {
    std::printf("sync operations: %zu\n", fetched.size());
    std::fflush(stdout);
    for (kivo::SyncOperation& op : fetched) downloaded_.push_back(std::move(op));
    apply_timer_ = loop_.After(kApplyDelay, [this] { Run(processBatchedOperations(), "sync apply"); });
  }
  is_syncing_ = false;
  ++fetches_done_;
  NotifyListeners();
}

runtime::Task<Error> SyncService::updateDeviceIdToken() {
  const auto now = ports_.wall_clock();
  std::optional<pref_helper::TimePoint> last = prefs_.deviceIdRefreshTime();
  if (!last) {
    nlohmann::json body = {{"deviceId", ports_.device_id}, {"fcmToken", nullptr}};
    if (push_token_) body["fcmToken"] = *push_token_;
    Result<int> r = co_await ports_.backend->invokeFunction(std::string(kRegisterFunction),
                                                            Bearer(), body.dump());
    if (!r) co_return r.error();
  } else if (*last >= now - kRegistrationAge && prefs_.fcmToken() == push_token_) {
    prefs_.setFcmToken(push_token_);
    co_return Error();
  } else {
    auto session = ports_.backend->session();
    if (!session) co_return SyncFail("No signed-in user");
    Error err = co_await ports_.backend->updateDeviceIdToken(session->user_id, ports_.device_id,
                                                             utils::LocalIsoTime(now), push_token_);
    if (err) co_return err;
  }
  prefs_.setDeviceIdUpdateTime(now);
  prefs_.setFcmToken(push_token_);
  co_return Error();
}

void SyncService::StartPeriodic() {
  periodic_.Cancel();
  periodic_ = loop_.Every(kPeriodicFetch, [this] {
    Log(Level::kInfo, "Running periodic sync...");
    Run(sync(), "periodic sync");
  });
  Log(Level::kInfo, "Periodic sync started (every 5 minutes)");
  Run(sync(), "sync");
}

void SyncService::StopPeriodic() {
  periodic_.Cancel();
  Log(Level::kInfo, "Periodic sync stopped");
}

void SyncService::dispose() {
  StopPeriodic();
  apply_timer_.Cancel();
  upload_timer_.Cancel();
  auth_connection_.disconnect();
  if (!upload_queue_.empty()) Run(UploadBatch(), "sync upload");
  Log(Level::kInfo, "SyncService disposed");
}

runtime::Task<void> SyncService::processBatchedOperations() {
  if (downloaded_.empty()) co_return;
  std::vector<kivo::SyncOperation> ops = std::move(downloaded_);
  downloaded_.clear();
  std::stable_sort(ops.begin(), ops.end(),
                   [](const kivo::SyncOperation& a, const kivo::SyncOperation& b) {
                     return a.time() < b.time();
                   });
  for (kivo::SyncOperation& op : ops) {
    Error err = co_await ApplyOperation(std::move(op));
    if (err) Log(Level::kError, "Failed to apply sync operation: " + err.Message());
  }
  Log(Level::kInfo, fmt::format("Applied {} batched sync operations", ops.size()));
  ++passes_done_;
}

runtime::Task<Error> SyncService::ApplyOperation(kivo::SyncOperation op) {
  switch (op.operation_case()) {
    case kivo::SyncOperation::kSqlQuery:
      co_return co_await ApplySqlQuery(std::move(*op.mutable_sqlquery()));
    case kivo::SyncOperation::kSqlOperation: {
      std::string table = op.sqloperation().table();
      Error err = co_await ApplySqlOperation(std::move(*op.mutable_sqloperation()));
      if (err) co_return err;
      auto database = ports_.provider->database();
      if (table == "outbound_handlers") {
        if (nodes_changed_) nodes_changed_();
        database->NotifyUpdates({{"subscriptions", std::nullopt},
                                 {"outbound_handler_groups", std::nullopt}});
      } else if (table.find("selector") != std::string::npos) {
        database->NotifyUpdates({{"handler_selectors", db::UpdateKind::kUpdate}});
      }
      co_return Error();
    }
    case kivo::SyncOperation::kServerOperation:
      co_return co_await ApplyServerOperation(std::move(*op.mutable_serveroperation()));
    case kivo::SyncOperation::kCommonSshKeyOperation:
      co_return co_await ApplyCommonKeyOperation(std::move(*op.mutable_commonsshkeyoperation()));
    default:
      co_return Error();
  }
}

runtime::Task<Error> SyncService::ApplySqlOperation(kivo::SqlOperation op) {
  if (!shouldSync(op.table())) co_return Error();
  Log(Level::kDebug, "Applying sql operation: " + op.table());
  auto database = ports_.provider->database();
  const bool transaction = NeedsTransaction(op);
  auto job = [op = std::move(op)](SQLite::Database& c) { return ApplyRowsOn(c, op); };
  Result<void> done;
  if (transaction) {
    done = co_await database->Transaction(std::move(job));
  } else {
    done = co_await database->Run(std::move(job));
  }
  if (!done) co_return done.error();
  co_return Error();
}

runtime::Task<Error> SyncService::ApplyServerOperation(kivo::ServerOperation op) {
  if (!shouldSync("ssh_servers")) co_return Error();
  auto database = ports_.provider->database();
  if (op.type() == kivo::ServerOperation::ADD || op.type() == kivo::ServerOperation::UPDATE) {
    auto row = ParseRow<db::SshServer>(op.row());
    if (!row) co_return row.error();
    if (op.storagekey() != row->storageKey || !IsServerStorageKey(op.storagekey(), row->name)) {
      co_return SyncFail(std::string(kStorageKeyMismatch));
    }
    auto record = ServerRecordText(op.securestorage());
    if (!record) co_return record.error();
    const bool add = op.type() == kivo::ServerOperation::ADD;
    auto job = [row = *row, add](SQLite::Database& c) {
      return add ? InsertServerOn(c, row) : ReplaceServerOn(c, row);
    };
    Result<void> written = co_await database->Run(std::move(job));
    if (!written) co_return written.error();
    co_return co_await ports_.storage->write(op.storagekey(), std::move(*record));
  }
  auto job = [id = op.id()](SQLite::Database& c) { return DeleteServerOn(c, id); };
  Result<db::SshServer> deleted = co_await database->Run(std::move(job));
  if (!deleted) co_return deleted.error();
  co_return co_await ports_.storage->remove(deleted->storageKey);
}

runtime::Task<Error> SyncService::ApplyCommonKeyOperation(kivo::CommonSshKeyOperation op) {
  if (!shouldSync("common_ssh_keys")) co_return Error();
  auto database = ports_.provider->database();
  if (op.type() == kivo::CommonSshKeyOperation::ADD) {
    auto row = ParseRow<db::CommonSshKey>(op.row());
    if (!row) co_return row.error();
    if (op.storagekey() != ssh_server::CommonSshKeyStorageKey(row->name)) {
      co_return SyncFail(std::string(kStorageKeyMismatch));
    }
    auto record = KeyRecordText(op.securestorage());
    if (!record) co_return record.error();
    auto job = [row = *row](SQLite::Database& c) { return InsertCommonKeyOn(c, row); };
    Result<void> written = co_await database->Run(std::move(job));
    if (!written) co_return written.error();
    co_return co_await ports_.storage->write(op.storagekey(), std::move(*record));
  }
  if (op.type() != kivo::CommonSshKeyOperation::DELETE) {
    co_return SyncFail("Invalid key operation type");
  }
  auto job = [id = op.id()](SQLite::Database& c) { return DeleteCommonKeyOn(c, id); };
  Result<db::CommonSshKey> deleted = co_await database->Run(std::move(job));
  if (!deleted) co_return deleted.error();
  co_return co_await ports_.storage->remove(ssh_server::CommonSshKeyStorageKey(deleted->name));
}

runtime::Task<Error> SyncService::ApplySqlQuery(kivo::SqlQuery op) {
  if (!sync_enabled_) co_return Error();
  // The groups as they stand now, so that the check reads no preference off the loop.
  std::set<std::string, std::less<>> synced;
  for (const db::Table& t : db::AllTables()) {
    if (shouldSync(t.name)) synced.emplace(t.name);
  }
  auto database = ports_.provider->database();
  auto job = [op = std::move(op), synced = std::move(synced)](SQLite::Database& c) {
    TableFilter filter = [&synced](std::string_view t) { return synced.contains(t); };
    return RunReceivedStatementOn(c, op, filter);
  };
  Result<void> done = co_await database->Run(std::move(job));
  // A refused or failed statement is not a failure of the pass.
  if (!done) Log(Level::kError, "Error applying sync operation", done.error().Message());
  co_return Error();
}

}  // namespace corvane::sync_service
