#pragma once

// The database half of applying another device's changes: every function here runs inside a job
// on the database thread and writes the rows directly (nothing is handed to sync again).
//
// Row operations carry the JSON of rows. A node keeps what this device measured and chose: only
// its id, configuration and stamp are written. Servers and shared keys never travel as row
// operations, since their credential records must travel with them.
//
// Written-out statements are another device's SQL, so they are checked before anything runs:
// exactly one statement, prepared alone with foreign keys off under an authorizer that allows only
// an INSERT, UPDATE or DELETE of the kind the operation names, of one synced table (servers and
// keys excepted), its own columns read and written, and nothing else: no function, no subselect,
// no ATTACH, PRAGMA, transaction or schema change. Only then is it prepared again (foreign keys
// back on, so that cascades and checks of the schema run) and stepped with its arguments bound.
// The checked text and the run text are the same, so what is added the second time is only the
// schema's own foreign-key and trigger code.

#include "common/errors/errors.h"
#include "kivo/sync/sync.pb.h"
#include "ui/data/database/records.h"
#include "ui/data/database/schema.h"
#include "ui/data/database/values.h"

#include <SQLiteCpp/Database.h>

#include <functional>
#include <string>
#include <string_view>

namespace corvane::sync_service {

using quarl::Error;
using quarl::Result;

inline constexpr std::string_view kInvalidTable = "Invalid table: ";
inline constexpr std::string_view kInvalidSqlType = "Invalid SQL type: ";
inline constexpr std::string_view kNoSuchTable = "No table of the database is named ";
inline constexpr std::string_view kStorageKeyMismatch =
    "The storage key does not match the record's row";
inline constexpr std::string_view kNotOneDeleted = "Expected exactly one deleted row, got ";
inline constexpr std::string_view kStatementRefused = "The received statement was refused: ";

// The value set `row_text` (one row's JSON object) writes to `table`.
Result<database::ValueSet> GetInsertable(std::string_view table, const std::string& row_text);

// Whether `op` writes several rows and so must run inside one transaction.
bool NeedsTransaction(const kivo::SqlOperation& op);

// The rows of `op` (INSERT, UPDATE or DELETE) written on `c`.
Result<void> ApplyRowsOn(SQLite::Database& c, const kivo::SqlOperation& op);

// Replaces the stored row with the key of `values`: the given columns set, the absent ones with a
// declared default reset to it, the others left. A key that is not stored changes nothing.
Result<void> ReplaceRowOn(SQLite::Database& c, const database::Table& table,
                          const database::ValueSet& values);

// The server of `row` (all of its columns) inserted or replaced.
Result<void> InsertServerOn(SQLite::Database& c, const database::SshServer& row);
Result<void> ReplaceServerOn(SQLite::Database& c, const database::SshServer& row);
// The deleted server; fails unless exactly one row went.
Result<database::SshServer> DeleteServerOn(SQLite::Database& c, int64_t id);
Result<void> InsertCommonKeyOn(SQLite::Database& c, const database::CommonSshKey& row);
Result<database::CommonSshKey> DeleteCommonKeyOn(SQLite::Database& c, int64_t id);

// Whether a table takes part in sync on this device now.
using TableFilter = std::function<bool(std::string_view table)>;

// Checks and runs a received statement (see above). `c` must not be inside a transaction. The
// error never holds the statement or its arguments.
Result<void> RunReceivedStatementOn(SQLite::Database& c, const kivo::SqlQuery& query,
                                    const TableFilter& synced);

}  // namespace corvane::sync_service
