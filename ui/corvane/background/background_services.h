#pragma once

// The API client and the background services in the object graph. Start-up makes, in this order,
// the API client, the log upload, (the geo data helper,) the controller, (the ads provider,) the
// release check and the log state; so the graph's owner calls `RegisterApiAndLogUpload` before it
// registers the controller and `RegisterReleaseCheck` after it.
//
// Addresses and the log signing key are settings, read from the environment with the maker's
// values as defaults: KIVO_RELEASE_FEED, KIVO_DOWNLOAD_BASE, KIVO_LOG_ENDPOINT,
// KIVO_LOG_SIGNING_KEY, KIVO_GEOSITE_URL, KIVO_GEOIP_URL, KIVO_AD_ARCHIVE. Loop thread only.

#include "ui/corvane/app_services.h"
#include "ui/runtime/command_runner.h"
#include "ui/runtime/io_thread.h"
#include "ui/runtime/jobs.h"
#include "ui/utils/paths.h"

#include <string>

namespace corvane::background {

struct BackgroundValues {
  const utils::Paths& paths;
  std::string documents_dir;  // where "quarlapi.sock" goes
  std::string version = "0.0.0";
  std::string build_number = "0";
};

// The folder of the user's documents: $XDG_DOCUMENTS_DIR, else ~/Documents.
std::string DocumentsDir();

// At start: `QuarlApiClient` (its start-up spawned as it is made), `LogUploadService` (started
// when the user shares logs) and `GeoDataHelper` (files made available, refresh scheduled); on
// first use the `Downloader` and the I/O and blocking threads and the process runner they use.
void RegisterApiAndLogUpload(AppServices& services, const BackgroundValues& values);
// At start: `AdsProvider` (loaded, refreshed daily) and `AutoUpdateService` (checks daily; a newer
// release and a downloaded installer are only logged until the offer and install dialogs are wired
// to it).
void RegisterReleaseCheck(AppServices& services, const BackgroundValues& values);

}  // namespace corvane::background
