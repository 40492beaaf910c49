#pragma once

// The entries of the object graph that exist today, registered in the start-up table's order.
// Later entries (the controller, the API client, the background services, the long-lived state
// holders) are registered by their own code between these, in the table's order.

#include "ui/app/ports/ports.h"
#include "ui/common/notices.h"
#include "ui/common/snowflake_id.h"
#include "ui/corvane/app_services.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/loop.h"

#include <functional>
#include <memory>

namespace corvane {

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
};

void RegisterAppServices(AppServices& services, const AppValues& values);

}  // namespace corvane
