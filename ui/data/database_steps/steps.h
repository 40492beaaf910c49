#pragma once

// The upgrade of a UI database file written by an older release: one step per schema version,
// from 1 to 15, each turning the tables of version N into those of N+1 as that version's snapshot
// gives them and converting the stored data on the way. They run inside the opening's upgrade
// transaction with foreign keys off (AppDatabase), on the database's own connection.

#include "common/errors/errors.h"
#include "ui/data/database/app_database.h"

#include <SQLiteCpp/Database.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace corvane::database_steps {

using quarl::Error;
using quarl::Result;

class SnapshotTable;

// The country of the platform locale (LC_ALL, else LANG), upper case; empty when it names none.
std::string LocaleCountry();

struct StepOptions {
  // The country whose resolver the built-in direct DNS server adds ("CN", "RU"); empty: none.
  std::string country = LocaleCountry();
};

// Carries the file from `from` up to `to`, one version at a time, writing each reached version to
// the header. A `to` below `from` is refused.
Error RunSteps(SQLite::Database& c, int from, int to, const StepOptions& options = {});

// One step from `version`; the version reached. "Unknown migration from N" outside 1..14.
Result<int> MigrationSteps(int version, SQLite::Database& c, const StepOptions& options = {});

// Opening options whose upgrade runs these steps up to the current version.
database::OpenOptions WithUpgradeSteps(database::OpenOptions options = {});

// Rebuilds a live table to `shape`: the copy takes `expressions` for the columns named there, the
// column default for `new_columns` without one, and the same-named old column otherwise. The
// table's indexes and triggers are made again; its views keep working.
void RebuildTable(SQLite::Database& c, const SnapshotTable& shape,
                  const std::map<std::string, std::string>& expressions = {},
                  const std::set<std::string>& new_columns = {});

// The current type URL for a protocol settings type URL of the old message names; empty when the
// URL is not an old one.
std::string_view NewTypeUrl(std::string_view old_type_url);

}  // namespace corvane::database_steps
