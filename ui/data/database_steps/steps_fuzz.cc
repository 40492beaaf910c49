// Upgrades the version-4 and version-10 fixture files with fuzzed stored values: the route mode's
// domain_sets_proxy_dns text and the configuration blobs the steps decode. Whatever the values, the
// upgrade either reaches version 15 with a sound file or fails with an error, and then rolling back
// leaves the file exactly as it was.
#include "ui/data/database_steps/steps.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using corvane::database_steps::RunSteps;
using corvane::database_steps::StepOptions;

// Aborting on an empty read keeps a wrong fixture directory from passing as a run over an empty
// database.
std::string ReadFixture(const char* name) {
  std::ifstream in(std::string(KIVO_STEPS_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  if (s.str().empty()) std::abort();
  return s.str();
}

// Writes the schema, every row and the header version into one string, so that two states of the
// file can be compared with a single equality. Table names are collected first and read
// afterwards.
std::string Dump(SQLite::Database& c) {
  std::string out;
  std::vector<std::string> tables;
  SQLite::Statement master(c,
                           "SELECT type, name, ifnull(sql, '') FROM sqlite_master ORDER BY name");
  while (master.executeStep()) {
    out += master.getColumn(2).getString() + "\n";
    if (master.getColumn(0).getString() == "table")
      tables.push_back(master.getColumn(1).getString());
  }
  for (const std::string& t : tables) {
    SQLite::Statement rows(c, "SELECT * FROM \"" + t + "\"");
    while (rows.executeStep()) {
      for (int i = 0; i < rows.getColumnCount(); ++i) {
        const SQLite::Column col = rows.getColumn(i);
        // The type code keeps equal-looking values apart: integer 7 becomes "1:7|" and text '7'
        // becomes "3:7|". It is read before getBlob, which may convert the value.
        out += std::to_string(col.getType()) + ":";
        // SQLite returns a null pointer for NULL and for a zero-length blob, and append needs a
        // valid one.
        out.append(
            static_cast<const char*>(col.getBlob()) ? static_cast<const char*>(col.getBlob()) : "",
            col.getBytes());
        out += "|";
      }
      out += "\n";
    }
  }
  return out + std::to_string(c.execAndGet("PRAGMA user_version").getInt());
}

// The pointer-and-length form binds a blob, so zero bytes in the input are kept.
void Bind(SQLite::Statement& st, int index, std::string_view bytes) {
  st.bind(index, bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kV4 = ReadFixture("v4.sql");
  static const std::string kV10 = ReadFixture("v10.sql");
  if (size < 1) return 0;
  // The lowest bit of the first byte picks the fixture: even means version 4, odd version 10.
  const bool v4 = (data[0] & 1) == 0;
  // The rest splits at 0xff bytes into up to three values.
  std::vector<std::string> parts(3);
  size_t part = 0;
  for (size_t i = 1; i < size; ++i) {
    // After two separators a further 0xff is ordinary data. The bytes 00 61 ff 62 give version 4
    // with the parts "a", "b" and an empty third.
    if (data[i] == 0xff && part < 2) {
      ++part;
      continue;
    }
    parts[part].push_back(static_cast<char>(data[i]));
  }

  SQLite::Database c(":memory:", SQLite::OPEN_READWRITE);
  c.exec(v4 ? kV4 : kV10);
  if (v4) {
    SQLite::Statement mode(c,
                           "UPDATE custom_route_modes SET domain_sets_proxy_dns = ? WHERE id = 1");
    mode.bind(1, parts[0]);
    mode.exec();
    SQLite::Statement set(c, "UPDATE great_domain_sets SET \"set\" = ? WHERE name = 'gd-proxy'");
    Bind(set, 1, parts[2]);
    set.exec();
  } else {
    SQLite::Statement chain(c, "UPDATE outbound_handlers SET config = ? WHERE id = 6");
    Bind(chain, 1, parts[2]);
    chain.exec();
  }
  SQLite::Statement node(c, "UPDATE outbound_handlers SET config = ? WHERE id = 5");
  Bind(node, 1, parts[1]);
  node.exec();

  // Taken after the fuzzed values are stored, since that is the state a rollback has to restore.
  const std::string before = Dump(c);
  c.exec("PRAGMA foreign_keys = OFF");
  c.exec("BEGIN IMMEDIATE");
  // A fixed country keeps a run independent of the machine's locale, so an input reproduces
  // anywhere.
  const quarl::Error err = RunSteps(c, v4 ? 4 : 10, 15, StepOptions{"CN"});
  if (err) {
    if (err.Message().empty()) std::abort();
    c.exec("ROLLBACK");
    if (Dump(c) != before) std::abort();
    // This setting belongs to the connection and is not undone by ROLLBACK, so a failing step has
    // to reset it itself.
    if (c.execAndGet("PRAGMA legacy_alter_table").getInt() != 0) std::abort();
    return 0;
  }
  c.exec("COMMIT");
  if (c.execAndGet("PRAGMA user_version").getInt() != 15) std::abort();
  if (c.execAndGet("PRAGMA integrity_check").getString() != "ok") std::abort();
  if (c.execAndGet("PRAGMA legacy_alter_table").getInt() != 0) std::abort();
  return 0;
}
