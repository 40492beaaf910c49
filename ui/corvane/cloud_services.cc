/*
 * Puts the hosted backend's objects into the graph as makers that run on first use and take what
 * they need from the graph, so asking for one brings its dependencies into being first. The sync
 * service is wired once the database is made: a start-up object hands it to the current database
 * and to later ones, hooks node reloads, and spawns the restoring of the session. Sign-in and sync
 * meet in one shared auth object. Slow work, such as sealing a realm address, runs on a pool or
 * job thread and is awaited from the loop.
 */
#include "ui/corvane/cloud_services.h"

#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/data/ssh_server/secure_storage.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/io_thread.h"
#include "ui/runtime/jobs.h"
#include "ui/utils/realm.h"
#include "ui/utils/realm_url_crypto.h"
#include "ui/utils/log.h"

#include <cstdlib>

namespace corvane {

namespace {

constexpr const char* kBackendUrl = "https://api.halvorn.com";

// A variable that is set but empty counts as unset: KIVO_BACKEND_URL="" still gives the default
// address.
std::string CloudSetting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Attaches cloud sync to the database in use and to each one that replaces it, has applied node
// changes reload the node list, and finds the stored session again. Made with the database,
// after the service; lives for the run.
class CloudStart {
 public:
  explicit CloudStart(AppServices& g) : g_(g) {
    // weak_from_this is empty unless a shared_ptr already owns the service, so the graph must hold
    // it by the time Get returns. It comes before Attach, which passes sync_ on.
    sync_ = g.Get<sync_service::SyncService>().weak_from_this();
    Attach();
    database_conn_ = g.DatabaseChanged().connect([this] { Attach(); });
    // The callback captures the graph, not this object, as the service keeps it. The IsMade test
    // stops a sync from creating the node list merely to reload it.
    AppServices* services = &g;
    g.Get<sync_service::SyncService>().SetNodesChanged([services] {
      if (services->IsMade<outbounds_bloc::OutboundBloc>()) {
        services->Get<outbounds_bloc::OutboundBloc>().Add(outbound::SyncEvent{});
      }
    });
    // A constructor cannot await, so the refresh is spawned. Refresh reads g_ through this object,
    // hence the tie to lifetime_.
    runtime::Spawn(g.Get<runtime::Loop>(), lifetime_.Ref(), Refresh(), "refresh user");
  }
  // The slot captures this; left connected, a later database change would call Attach on a
  // destroyed object.
  ~CloudStart() { database_conn_.disconnect(); }

 private:
  // Asks the provider afresh each time, so a replacement database is the one attached; a null
  // database is skipped.
  void Attach() {
    auto db = g_.Get<database_provider::DatabaseProvider>().database();
    if (db) db->SetSyncService(sync_);
  }
  // A failure ends as a warning in the log; the attachment made in the constructor stays as it is.
  runtime::Task<void> Refresh() {
    quarl::Error err = co_await g_.Get<backend::BackendAuth>().refreshUser();
    if (err) {
      utils::Logger().Log(utils::Level::kWarning, "The stored sign-in was not restored",
                          err.Message());
    }
  }

  AppServices& g_;
  std::weak_ptr<sync_service::SyncService> sync_;
  sigc::connection database_conn_;
  runtime::Lifetime lifetime_;
};

// Reads the os-release files: off the loop.
runtime::Task<std::string> DefaultDeviceName(runtime::JobThread* blocking) {
  std::string name = co_await blocking->Run([] { return utils::defaultRealmDeviceName(); });
  co_return name;
}

// The key chain takes milliseconds: off the loop.
runtime::Task<quarl::Result<std::string>> SealRealmUrl(runtime::BlockingPool* pool, std::string url,
                                                       std::string password) {
  // The job owns both strings, so nothing on the pool's thread refers to the caller's copies.
  auto job = [url = std::move(url), password = std::move(password)] {
    return utils::encryptRealmUrl(url, password);
  };
  quarl::Result<std::string> sealed = co_await pool->Run(std::move(job));
  co_return sealed;
}

}  // namespace

// Both fields are strings filled by position: swapping the two would still compile.
CloudValues CloudValuesFromEnvironment() {
  return CloudValues{CloudSetting("KIVO_BACKEND_URL", kBackendUrl),
                     CloudSetting("KIVO_BACKEND_API_KEY", "")};
}

void ServerSync::addServerOperation(const database::SshServer& row,
                                    const ssh_server::SshServerSecureStorage& record,
                                    const std::string& storage_key) {
  sync_.addServerOperation(row, record.toText(), storage_key);
}

void ServerSync::updateServerOperation(const database::SshServer& row,
                                       const ssh_server::SshServerSecureStorage& record,
                                       const std::string& storage_key) {
  sync_.updateServerOperation(row, record.toText(), storage_key);
}

// Here the storage key comes before the record, the reverse of the two server operations.
void ServerSync::addCommonSshKeyOperation(const database::CommonSshKey& row,
                                          const std::string& storage_key,
                                          const ssh_server::CommonSshKeySecureStorage& record) {
  sync_.addCommonSshKeyOperation(row, storage_key, record.toText());
}

void ServerSync::removeCommonSshKeyOperation(const database::CommonSshKey& row) {
  sync_.removeCommonSshKeyOperation(row);
}

void RegisterCloudServices(AppServices& s, const CloudValues& values) {
  // The makers run after this call has returned, so they capture a copy, not the caller's
  // reference.
  const CloudValues v = values;
  s.OnFirstUse<CloudPool>([](AppServices&) { return std::make_unique<CloudPool>(); });
  s.OnFirstUse<backend::BackendClient>([v](AppServices& g) {
    // initBackend: the address only; the key is a secret of the deployment.
    utils::Logger().I("backendUrl: " + v.backend_url);
    return std::make_unique<backend::BackendClient>(g.Get<runtime::IoThread>(),
                                                    backend::BackendConfig{v.backend_url, v.api_key});
  });
  s.OnFirstUse<backend::AuthBloc>(
      [](AppServices& g) { return std::make_unique<backend::AuthBloc>(g.Get<runtime::Loop>()); });
  s.OnFirstUse<backend::BackendAuth>([](AppServices& g) {
    return std::make_unique<backend::BackendAuth>(
        g.Get<backend::BackendClient>(), g.Get<ssh_server::SecureStorage>(),
        g.Get<backend::AuthBloc>(), g.Get<pref_helper::PreferenceStore>(),
        g.Get<ports::UrlOpener>());
  });
  s.OnFirstUse<sync_service::SyncService>([](AppServices& g) {
    // These are borrowed pointers, so their objects must outlive the service. The provider is
    // passed rather than a database, because the database can be replaced.
    sync_service::SyncPorts p;
    p.auth = &g.Get<backend::AuthBloc>();
    p.provider = &g.Get<database_provider::DatabaseProvider>();
    p.backend = &g.Get<backend::BackendClient>();
    p.storage = &g.Get<ssh_server::SecureStorage>();
    p.preferences = &g.Get<pref_helper::PreferenceStore>();
    p.pool = &g.Get<CloudPool>().pool;
    p.device_id = g.Get<pref_helper::PrefHelperExtension>().uniqueDeviceId();
    return std::make_unique<sync_service::SyncService>(g.Get<runtime::Loop>(), std::move(p));
  });
  // The account's device list: this device's realm and file-transfer addresses, the others'.
  s.OnFirstUse<realm_device::RealmDeviceService>([](AppServices& g) {
    realm_device::RealmDevicePorts p;
    p.backend = &g.Get<backend::BackendClient>();
    p.prefs = &g.Get<pref_helper::PrefHelperExtension>();
    p.wall_clock = [] { return std::chrono::system_clock::now(); };
    // The thread and the pool are looked up now, so the stored functions hold plain pointers and
    // need no graph when called.
    runtime::JobThread* blocking = &g.Get<runtime::JobThread>();
    p.default_name = [blocking] { return DefaultDeviceName(blocking); };
    runtime::BlockingPool* pool = &g.Get<CloudPool>().pool;
    p.encrypt = [pool](std::string url, std::string password) {
      return SealRealmUrl(pool, std::move(url), std::move(password));
    };
    return std::make_unique<realm_device::RealmDeviceService>(std::move(p));
  });
  s.OnFirstUse<server_page::ServerSyncPort>([](AppServices& g) {
    return std::make_unique<ServerSync>(g.Get<sync_service::SyncService>());
  });
  // After the service's maker has run, when the graph holds it: the database keeps it weakly.
  s.WithDatabase<CloudStart>([](AppServices& g) { return std::make_unique<CloudStart>(g); });
}

}  // namespace corvane
