#pragma once

// Cloud sync: this device's changes go to the user's other devices through the hosted backend,
// and theirs come back and are applied here.
//
// - Local writes (through the database's synced operations, the server editor and the key list)
//   become `SyncOperation`s when their table's group is on; a burst leaves as one batch 1 s after
//   its last change, one upload at a time. A failed upload loses its batch (it is logged).
// - A fetch takes (deletes and returns) the batches kept for this device; their operations are
//   applied 1 s after the last fetch, in the order of their time, one after another. A failed
//   operation is logged and the pass goes on.
// - While sync is on (signed in and a group on) a fetch runs every 300 s, and the device's
//   registration at the backend is renewed when older than 15 days.
//
// No log line carries a payload: the data text, row JSON, credential records, statements and
// arguments never reach the log. Loop thread only.

#include "common/errors/errors.h"
#include "kivo/sync/sync.pb.h"
#include "ui/data/database/records.h"
#include "ui/data/database/sync_port.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/task.h"
#include "ui/utils/log.h"

#include <sigc++/connection.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::sync_service {

using quarl::Error;
using quarl::Result;

struct User {
  std::string id;
  std::string email;
  bool operator==(const User&) const = default;
};

struct AuthState {
  std::optional<User> user;
  bool operator==(const AuthState&) const = default;
};

// The signed-in session of the backend client.
struct BackendSession {
  std::string user_id;
  std::string access_token;
};

// What sync needs of the hosted backend.
class SyncBackend {
 public:
  virtual ~SyncBackend() = default;
  virtual std::optional<BackendSession> session() const = 0;
  // POSTs `body` (JSON text) to the backend function `name` with `authorization` as its
  // "Authorization" header; the reply's status (200 to 299), any other status an error.
  virtual runtime::Task<Result<int>> invokeFunction(std::string name, std::string authorization,
                                                    std::string body) = 0;
  // Deletes the rows of "sync_operations" of this user and device and returns their "data" texts,
  // in the order the backend returned them.
  virtual runtime::Task<Result<std::vector<std::string>>> takeSyncOperations(
      std::string user_id, std::string device_id) = 0;
  // Updates the row of "device_id_tokens" of this user and device.
  virtual runtime::Task<Error> updateDeviceIdToken(std::string user_id, std::string device_id,
                                                   std::string updated_at,
                                                   std::optional<std::string> fcm_token) = 0;
};

// Told after node changes were applied, so that the node list reloads.
using NodesChanged = std::function<void()>;

// Where the service's lines go; `error` is the error's text, never a payload.
using SyncLog = std::function<void(utils::Level level, std::string message, std::string error)>;
SyncLog DefaultSyncLog();

inline constexpr auto kUploadDebounce = std::chrono::seconds(1);
inline constexpr auto kApplyDelay = std::chrono::seconds(1);
inline constexpr auto kPeriodicFetch = std::chrono::seconds(300);
inline constexpr auto kRegistrationAge = std::chrono::seconds(1296000);

inline constexpr std::string_view kSyncFunction = "syncrhonization";
inline constexpr std::string_view kRegisterFunction = "insert-deviceIdToken";

struct SyncPorts {
  runtime::StateHolder<AuthState>* auth = nullptr;
  database_provider::DatabaseProvider* provider = nullptr;
  SyncBackend* backend = nullptr;
  ssh_server::SecureStorage* storage = nullptr;
  pref_helper::PreferenceStore* preferences = nullptr;
  runtime::BlockingPool* pool = nullptr;
  std::string device_id;
  SyncLog log;  // none: DefaultSyncLog()
  // The wall clock for `time` stamps and the registration (the loop's clock is steady time).
  std::function<std::chrono::system_clock::time_point()> wall_clock;
};

class SyncService final : public database::SyncService,
                          public runtime::Notifier,
                          public std::enable_shared_from_this<SyncService> {
 public:
  SyncService(runtime::Loop& loop, SyncPorts ports);
  ~SyncService() override;

  // database::SyncService
  bool enabled() const override { return sync_enabled_; }
  void sqlOperation(database::SqlOperation op) override;

  runtime::Task<void> reset();
  // One fetch; failures are logged as "Failed to sync".
  runtime::Task<void> sync();
  runtime::Task<Error> setPassword(std::string password);
  // The same, started for the service's own life (callers that do not wait).
  void StartReset() { Run(reset(), "sync reset"); }
  void StartSync() { Run(sync(), "sync"); }
  void StartSetPassword(std::string password) {
    Run(setPassword(std::move(password)), "sync password");
  }
  const std::optional<std::string>& password() const { return password_; }
  bool isSyncing() const { return is_syncing_; }

  void addServerOperation(const database::SshServer& row, std::string record,
                          std::string storage_key);
  void updateServerOperation(const database::SshServer& row, std::string record,
                             std::string storage_key);
  void addCommonSshKeyOperation(const database::CommonSshKey& row, std::string storage_key,
                                std::string record);
  void removeCommonSshKeyOperation(const database::CommonSshKey& row);

  runtime::Task<Error> updateDeviceIdToken();
  void dispose();

  bool shouldSync(std::string_view table) const;
  void SetNodesChanged(NodesChanged fn) { nodes_changed_ = std::move(fn); }

  // For tests: what waits.
  size_t QueuedUploads() const { return upload_queue_.size(); }
  size_t DownloadedOperations() const { return downloaded_.size(); }
  bool PeriodicRunning() const { return periodic_.Active(); }
  int UploadsDone() const { return uploads_done_; }
  int FetchesDone() const { return fetches_done_; }
  int PassesDone() const { return passes_done_; }

  // Applies every fetched operation now (the apply timer's work).
  runtime::Task<void> processBatchedOperations();

 private:
  void Upload(kivo::SyncOperation op);
  kivo::SyncOperation Stamped();
  runtime::Task<void> UploadBatch();
  runtime::Task<Error> ApplyOperation(kivo::SyncOperation op);
  runtime::Task<Error> ApplySqlOperation(kivo::SqlOperation op);
  runtime::Task<Error> ApplyServerOperation(kivo::ServerOperation op);
  runtime::Task<Error> ApplyCommonKeyOperation(kivo::CommonSshKeyOperation op);
  runtime::Task<Error> ApplySqlQuery(kivo::SqlQuery op);
  void StartPeriodic();
  void StopPeriodic();
  std::string Bearer() const;
  void Log(utils::Level level, std::string message, std::string error = {}) const;
  template <class T>
  void Run(runtime::Task<T> task, std::string name) {
    runtime::Spawn(loop_, lifetime_.Ref(), std::move(task), std::move(name));
  }

  runtime::Loop& loop_;
  SyncPorts ports_;
  pref_helper::PrefHelperExtension prefs_;
  std::optional<std::string> push_token_;
  bool sync_enabled_ = false;
  std::optional<std::string> password_;
  std::vector<kivo::SyncOperation> upload_queue_;
  bool is_uploading_ = false;
  std::vector<kivo::SyncOperation> downloaded_;
  bool is_syncing_ = false;
  NodesChanged nodes_changed_;
  int uploads_done_ = 0;
  int fetches_done_ = 0;
  int passes_done_ = 0;
  runtime::Timer upload_timer_;
  runtime::Timer apply_timer_;
  runtime::Timer periodic_;
  sigc::connection auth_connection_;
  runtime::Lifetime lifetime_;  // last: tasks end before the members go
};

}  // namespace corvane::sync_service
