#pragma once

// The hosted backend's entries in the object graph: the backend client, the signed-in user
// (`backend::AuthBloc`), sign-in (`backend::BackendAuth`), cloud sync (`sync_service::SyncService`),
// the account's device list (`realm_device::RealmDeviceService`) and the server screen's sync
// port. The backend's address is the setting KIVO_BACKEND_URL (the maker's address by default),
// its public key KIVO_BACKEND_API_KEY.
//
// With the database: sign-in finds the stored session again, and the sync service is attached to
// the database (and to each one that replaces it), so that committed writes reach it; applied node
// changes reload the node list. Needs the I/O thread of the background services. Loop thread.

#include "ui/app/quick_actions/quick_actions_cubit.h"
#include "ui/app/server/server_page/server_rows.h"
#include "ui/backend/backend_auth.h"
#include "ui/backend/backend_client.h"
#include "ui/corvane/app_services.h"
#include "ui/data/realm_device/realm_device.h"
#include "ui/data/sync_service/sync_service.h"

#include <memory>
#include <string>

namespace corvane {

struct CloudValues {
  std::string backend_url;
  std::string api_key;
};

// KIVO_BACKEND_URL and KIVO_BACKEND_API_KEY, with the maker's values where unset.
CloudValues CloudValuesFromEnvironment();

// The sync operations of the server editor and the key list, as cloud sync takes them.
class ServerSync final : public server_page::ServerSyncPort {
 public:
  explicit ServerSync(sync_service::SyncService& sync) : sync_(sync) {}
  void addServerOperation(const database::SshServer& row,
                          const ssh_server::SshServerSecureStorage& record,
                          const std::string& storage_key) override;
  void updateServerOperation(const database::SshServer& row,
                             const ssh_server::SshServerSecureStorage& record,
                             const std::string& storage_key) override;
  void addCommonSshKeyOperation(const database::CommonSshKey& row, const std::string& storage_key,
                                const ssh_server::CommonSshKeySecureStorage& record) override;
  void removeCommonSshKeyOperation(const database::CommonSshKey& row) override;

 private:
  sync_service::SyncService& sync_;
};

// The logo's quick action "Sync": one fetch now.
class SyncNow final : public quick_actions::SyncPort {
 public:
  explicit SyncNow(sync_service::SyncService& sync) : sync_(sync) {}
  void sync() override { sync_.StartSync(); }

 private:
  sync_service::SyncService& sync_;
};

// The pool that encrypts and decrypts for sync and the cloud backup.
struct CloudPool {
  runtime::BlockingPool pool{1, "cloud"};
};

void RegisterCloudServices(AppServices& services, const CloudValues& values);

}  // namespace corvane
