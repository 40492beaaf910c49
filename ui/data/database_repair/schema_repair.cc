/*
 * Adds columns that the live database lacks, with a reference database from the application's
 * assets as the model. The asset is copied to a temporary folder and read into a list of tables
 * with their columns and types; inside a database job that list is compared with the live tables,
 * and a missing column is added with ALTER TABLE. The outermost step stops the core first, then
 * awaits the repair and shows its outcome to the user.
 */
#include "ui/data/database_repair/schema_repair.h"

#include "ui/data/database/schema.h"
#include "ui/utils/log.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace corvane::database_repair {

namespace {

std::string Trim(std::string s) {
  // `unsigned char` matters: `isspace` is undefined for most of the negative values a plain `char`
  // can have.
  const auto not_space = [](unsigned char ch) { return !std::isspace(ch); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

std::string DescribeSchema(const ReferenceSchema& schema) {
  std::string out = "{";
  for (const auto& [table, columns] : schema) {
    if (out.size() > 1) out += ", ";
    out += table + ": {";
    bool first = true;
    for (const auto& [name, type] : columns) {
      if (!first) out += ", ";
      first = false;
      out += name + ": " + type;
    }
    out += "}";
  }
  return out + "}";
}

// A private folder in the system's temporary directory, removed with everything in it.
class TempFolder {
 public:
  static Result<TempFolder> Make() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-clean-db-XXXXXX").string();
    // `mkdtemp` replaces the X's in the buffer itself, so afterwards `tmpl` holds the real name.
    if (!mkdtemp(tmpl.data())) {
      return quarl::Err(quarl::errors::New(
          fmt::format("cannot create a temporary folder: {}", std::strerror(errno))));
    }
    return TempFolder(tmpl);
  }
  // Empties the source's path, which tells its destructor to remove nothing; otherwise a
  // moved-from object would delete the folder its successor still uses.
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

Result<std::string> LoadAsset(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return quarl::Err(quarl::errors::New(fmt::format("cannot read asset {}", path)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return quarl::Err(quarl::errors::New(fmt::format("cannot read asset {}", path)));
  return bytes;
}

}  // namespace

std::string CleanDbAssetPath() {
  std::error_code ec;
  // The link names the running program, so the asset is found whatever the working directory:
  // `/opt/app/bin` gives `/opt/app/assets/clean.db`. If it can't be read, the path is relative to
  // the working directory.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "assets/clean.db";
  return (exe.parent_path() / "assets" / "clean.db").string();
}

Result<ReferenceSchema> ReadSchemaFromCleanDb(const std::string& asset_path) {
  auto bytes = LoadAsset(asset_path);
  if (!bytes) return quarl::Err(bytes.error());
  // SQLite opens the file read-write below and may write beside it, so it gets a copy and the
  // asset stays untouched. `folder` has to outlive the connection, since its destructor deletes
  // the copy.
  auto folder = TempFolder::Make();
  if (!folder) return quarl::Err(folder.error());
  const std::string file = folder->path() + "/clean.db";
  {
    // The inner block closes the stream, and so writes out its buffer, before SQLite opens the
    // file.
    std::ofstream out(file, std::ios::binary);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    if (!out) return quarl::Err(quarl::errors::New(fmt::format("cannot write {}", file)));
  }
  ReferenceSchema schema;
  try {
    SQLite::Database c(file, SQLite::OPEN_READWRITE);
    std::vector<std::string> tables;
    SQLite::Statement names(c,
                            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                            "LIKE 'sqlite_%'");
    while (names.executeStep()) tables.push_back(names.getColumn(0).getString());
    for (const std::string& table : tables) {
      std::vector<std::pair<std::string, std::string>> columns;
      SQLite::Statement info(c, "SELECT name, type FROM pragma_table_info(?)");
      info.bind(1, table);
      while (info.executeStep()) {
        const std::string name = info.getColumn(0).getString();
        if (name.empty()) continue;
        columns.emplace_back(name, Trim(info.getColumn(1).getString()));
      }
      schema.emplace_back(table, std::move(columns));
    }
  } catch (const SQLite::Exception& e) {
    return quarl::Err(database::SqliteError(e));
  }
  utils::Logger().D("schema: " + DescribeSchema(schema));
  return schema;
}

std::set<std::string> TableColumnNames(SQLite::Database& c, std::string_view table) {
  std::set<std::string> names;
  SQLite::Statement info(c, "SELECT name FROM pragma_table_info(?)");
  info.bind(1, std::string(table));
  while (info.executeStep()) names.insert(info.getColumn(0).getString());
  return names;
}

Result<std::vector<std::string>> SelfHealMissingColumnsFromCleanDb(SQLite::Database& c,
                                                                   const std::string& asset_path) {
  auto reference = ReadSchemaFromCleanDb(asset_path);
  if (!reference) return quarl::Err(reference.error());
  std::vector<std::string> issued;
  for (const database::Table& table : database::AllTables()) {
    const std::string name(table.name);
    auto it = std::find_if(reference->begin(), reference->end(),
                           [&](const auto& entry) { return entry.first == name; });
    // Tables the reference doesn't have, or has without columns, are left as they are.
    if (it == reference->end() || it->second.empty()) continue;
    const std::set<std::string> live = TableColumnNames(c, name);
    for (const auto& [column, declared] : it->second) {
      if (live.contains(column)) continue;
      // A column declared without a type has BLOB affinity in SQLite, so the fallback keeps its
      // behaviour.
      const std::string type = declared.empty() ? "BLOB" : declared;
      utils::Logger().W(
          fmt::format("Missing column detected via clean.db, applying self-heal: {}.{} ({})", name,
                      column, type));
      // Carries over name and type alone, without NOT NULL or a default, so existing rows read
      // NULL in the new column. A `note TEXT` missing from table `t` gives `ALTER TABLE t ADD
      // COLUMN note TEXT`.
      const std::string sql = "ALTER TABLE " + name + " ADD COLUMN " + column + " " + type;
      try {
        c.exec(sql);
      } catch (const SQLite::Exception& e) {
        return quarl::Err(database::SqliteError(e));
      }
      // Recorded after the statement went through; an empty list at the end means no column had to
      // be added.
      issued.push_back(sql);
    }
  }
  return issued;
}

// Both parameters are taken by value, so the coroutine keeps the database and the path alive while
// it waits for the job. An error is reported here and still handed to the caller.
runtime::Task<Result<std::vector<std::string>>> SelfHealSchema(
    std::shared_ptr<database::AppDatabase> db, std::string asset_path) {
  auto heal = [asset_path](SQLite::Database& c) {
    return SelfHealMissingColumnsFromCleanDb(c, asset_path);
  };
  Result<std::vector<std::string>> result = co_await db->Run(std::move(heal));
  if (!result) utils::ReportError("selfHealSchema", result.error());
  co_return result;
}

runtime::Task<Result<void>> RepairDatabaseSchema(RepairPorts ports) {
  const l10n::AppLocalizations* l10n = ports.l10n;
  if (ports.stop_core) {
    // A failed stop ends the repair before the schema is touched, and without a notice.
    Result<void> stopped = co_await ports.stop_core();
    if (!stopped) co_return stopped;
  }
  Result<std::vector<std::string>> healed =
      co_await SelfHealSchema(ports.database, ports.asset_path);
  // Success includes the case where no column was missing. The notice needs both `notices` and
  // `l10n`; without them the result is the same.
  if (healed) {
    if (ports.notices != nullptr && l10n != nullptr) {
      ports.notices->snack(
          std::string(l10n->Pick("Database schema repaired successfully",
                                 "Схема базы данных восстановлена", "数据库结构已修复")));
    }
    co_return Result<void>{};
  }
  utils::Logger().E("Failed to repair database schema", healed.error().Message());
  if (ports.notices != nullptr && l10n != nullptr) {
    ports.notices->snack(std::string(l10n->Pick("Failed to repair database schema: ",
                                                "Не удалось восстановить схему базы данных: ",
                                                "修复数据库结构失败：")) +
                         healed.error().Message());
  }
  co_return quarl::Err(healed.error());
}

}  // namespace corvane::database_repair
