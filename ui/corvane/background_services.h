#pragma once

// The API client and the background services in the object graph. They read the database or reach
// the network, so they are made once the database is open (`AppServices::DatabaseOpened`), in the
// start-up table's order: the API client, the log upload, the geo data helper, the subscription
// updater, the ads provider and the release check. They go in the reverse order when the graph
// goes.
//
// Addresses and the log signing key are settings, read from the environment with the maker's
// values as defaults: KIVO_RELEASE_FEED, KIVO_DOWNLOAD_BASE, KIVO_LOG_ENDPOINT,
// KIVO_LOG_SIGNING_KEY, KIVO_GEOSITE_URL, KIVO_GEOIP_URL, KIVO_AD_ARCHIVE. Loop thread only.

#include "ui/corvane/app_services.h"
#include "ui/runtime/command_runner.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/io_thread.h"
#include "ui/runtime/jobs.h"
#include "ui/utils/paths.h"

#include <string>

namespace corvane {

struct BackgroundValues {
  const utils::Paths& paths;
  std::string documents_dir;  // where "quarlapi.sock" goes
  std::string version = "0.0.0";
  std::string build_number = "0";
};

// The folder of the user's documents: $XDG_DOCUMENTS_DIR, else ~/Documents.
std::string DocumentsDir();

// The subscription updater's announcements, for the controller, which is made at start before the
// updater: the updater relays each finished update through it.
class SubscriptionUpdates final : public runtime::Notifier {
 public:
  using Notifier::Notifier;
  void Relay() { NotifyListeners(); }
};

// With the database: `QuarlApiClient` (its start-up spawned as it is made), `LogUploadService`
// (started when the user shares logs), `GeoDataHelper` (files made available, refresh scheduled),
// `AutoSubscriptionUpdater` (its schedule follows the core's status), `AdsProvider` (loaded,
// refreshed daily) and `AutoUpdateService` (checks daily; a newer release and a downloaded
// installer are only logged until the offer and install dialogs are wired to it). On first use:
// the `Downloader`, the subscription store, and the I/O and blocking threads and the process runner
// they use. `SubscriptionUpdates` must be in the graph.
void RegisterBackgroundServices(AppServices& services, const BackgroundValues& values);

}  // namespace corvane
