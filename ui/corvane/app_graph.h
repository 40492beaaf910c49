#pragma once

// The entries of the object graph that exist today, registered in the start-up table's order.
// Later entries (the API client, the background services, the other long-lived state holders) are
// registered by their own code between these, in the table's order.
//
// The core's entries: `quarl_config::RoutingAssembly` (on first use; a stand-in until the routing
// assembly over the database replaces it), `quarl_config::QuarlConfigHelper` and
// `controller::ConfigBuilder` (the same object, on first use), `controller::SystemProxy` (on first
// use), `controller::QuarlController` (at start), `start_close::StartCloseCubit` and
// `start_close::InboundCubit` (on first use), `SubscriptionUpdates` (on first use). All live for
// the whole run. With background values, the API client and the background services follow
// (background_services.h); the geo files the routing step asks for then come from the geo data
// helper and the downloader. The quick actions'
// holder and its two services (stand-ins until file transfer and sync are there) are made on first
// use.

#include "ui/app/controller/quarl_controller.h"
#include "ui/app/ports/ports.h"
#include "ui/common/notices.h"
#include "ui/common/snowflake_id.h"
#include "ui/corvane/app_services.h"
#include "ui/corvane/background_services.h"
#include "ui/corvane/cloud_services.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/command_runner.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/loop.h"
#include "ui/tm/tm.h"

#include <functional>
#include <memory>
#include <string>

namespace corvane {

// The start's questions as the controller sees them, made before any view: the root view answers
// them while it is mounted. Without it a start asks nothing: no password (the core runs in this
// process) and the reverse-path notice taken as read.
class DialogsRelay final : public controller::ControllerDialogs {
 public:
  void Mount(controller::ControllerDialogs* host) { host_ = host; }
  runtime::Task<bool> rpmNotice() override;
  runtime::Task<std::optional<controller::SudoAnswer>> sudoPassword() override;

 private:
  controller::ControllerDialogs* host_ = nullptr;
};

// What the core's entries (the configuration assembly, the controller, the desktop proxy and the
// connection holders) need from outside the graph.
struct CoreValues {
  tm::TmPlatform& platform;
  runtime::BlockingPool& blocking;
  runtime::CommandRunner& commands;
  // The start's questions; the root view answers them once it is there.
  controller::ControllerDialogs& dialogs;
  // The application-support folder ("grpc.sock", "config", the core's database and logs) and the
  // folder of the proxy environment script.
  std::string support_dir;
  std::string script_dir;
  std::string version;
  std::function<bool()> is_rpm;
  std::function<bool()> is_admin;
};

struct AppValues {
  runtime::Loop& loop;
  pref_helper::PreferenceStore& store;
  pref_helper::PrefHelperExtension& prefs;
  common::RootNotices& notices;
  common::SnowflakeId& ids;
  ports::UrlOpener& urls;
  ports::Clipboard& clipboard;
  ports::FilePicker& files;
  ports::WindowPort& window;
  // Makes the provider over the database that start-up opened (or a temporary one); called on
  // the provider's first use.
  std::function<std::unique_ptr<database_provider::DatabaseProvider>()> database;
  // None: the graph has no core entries (tests of the other entries).
  const CoreValues* core = nullptr;
  // None: no API client and no background services.
  const BackgroundValues* background = nullptr;
  // None: no hosted backend (no sign-in, cloud sync or cloud backup). Needs `background`.
  const CloudValues* cloud = nullptr;
};

void RegisterAppServices(AppServices& services, const AppValues& values);

// The graph's current database, or none when its provider was never made.
std::shared_ptr<database::AppDatabase> GraphDatabase(AppServices& services);

// Ends once every job given to `db` before it has come back to the loop. A service's task that
// waits on a database job holds the database, and its frame ends only when that completion reaches
// the loop: the owner of the loop awaits this after the graph has gone and before the loop goes,
// so that no completion is posted to a loop that no longer exists.
runtime::Task<void> DatabaseJobsReturned(std::shared_ptr<database::AppDatabase> db);

}  // namespace corvane
