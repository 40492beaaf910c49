#pragma once

// `DefaultDataDb` over the UI database itself. Default data is local: it is written with plain
// INSERT OR IGNORE / OR REPLACE statements and never handed to cloud sync.

#include "ui/data/database/app_database.h"
#include "ui/data/default_data/default_data.h"

namespace corvane::default_data {

class AppDatabaseDefaultData final : public DefaultDataDb {
 public:
  // `db` outlives this object (one is made for each run over the provider's current database).
  explicit AppDatabaseDefaultData(database::AppDatabase& db) : db_(db) {}

  runtime::Task<quarl::Error> insertRouteModeTemplate(RouteModeTemplate t, bool setsOnly,
                                                      CustomSetNames names) override;
  runtime::Task<quarl::Result<std::vector<database::CustomRouteMode>>> routeModesNamed(
      std::string name) override;
  runtime::Task<quarl::Result<bool>> setExists(SetTable table, std::string name) override;
  runtime::Task<quarl::Error> insertSet(SetTable table, std::string name) override;

 private:
  database::AppDatabase& db_;
};

}  // namespace corvane::default_data
