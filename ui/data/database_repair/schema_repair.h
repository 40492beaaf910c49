#pragma once

// Repair of a UI database whose tables lack columns, from a clean reference database kept among
// the application's assets ("assets/clean.db", a version-15 file made at build time by the
// creation step). Every table the application knows is compared with the reference's table of the
// same name, and each reference column the live table lacks is added with its declared type only:
// rows stay, and the added columns are empty in them. Nothing else about a column (NOT NULL,
// default, key, check) is carried over, and columns or tables only one side has are left alone.
//
// The names in the ALTER statements come from the application's own tables and its own asset,
// never from the user. There is no transaction around the statements: a failure keeps the columns
// added before it.

#include "common/errors/errors.h"
#include "ui/common/notices.h"
#include "ui/data/database/app_database.h"
#include "ui/runtime/task.h"

#include <SQLiteCpp/Database.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::database_repair {

using quarl::Error;
using quarl::Result;

// Table name -> its columns in order, each with its declared type (trimmed; empty when none).
using ReferenceSchema =
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

// Where the asset lies in the installed tree: "assets/clean.db" beside the running program.
std::string CleanDbAssetPath();

// Copies the asset into a new private temporary folder ("kivo-clean-db-..."), reads the tables and
// their columns there and removes the folder again, also on failure.
Result<ReferenceSchema> ReadSchemaFromCleanDb(const std::string& asset_path);

// The column names of a live table (none for a missing table).
std::set<std::string> TableColumnNames(SQLite::Database& c, std::string_view table);

// Adds the missing columns, one ALTER statement each; the statements issued, in order.
Result<std::vector<std::string>> SelfHealMissingColumnsFromCleanDb(SQLite::Database& c,
                                                                   const std::string& asset_path);

// The self-heal on the database's connection; a failure is reported as "selfHealSchema".
runtime::Task<Result<std::vector<std::string>>> SelfHealSchema(
    std::shared_ptr<database::AppDatabase> db, std::string asset_path);

// What the settings action needs from the rest of the application.
struct RepairPorts {
  std::shared_ptr<database::AppDatabase> database;  // the one the provider holds now
  std::function<runtime::Task<Result<void>>()> stop_core;
  common::RootNotices* notices = nullptr;
  const l10n::AppLocalizations* l10n = nullptr;
  std::string asset_path = CleanDbAssetPath();
};

// "Repair DB Schema": stops the core, repairs, and tells the user how it went. A failed stop ends
// the action before any statement, without a snack bar of its own.
runtime::Task<Result<void>> RepairDatabaseSchema(RepairPorts ports);

}  // namespace corvane::database_repair
