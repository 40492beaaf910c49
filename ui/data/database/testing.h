#pragma once

// Helpers for tests of the UI database: a temporary folder, awaiting a database job from the test
// thread on a FakeLoop, and the sqlite3 command-line tool as an independent reader and writer.

#include "ui/data/database/app_database.h"
#include "ui/runtime/fake_loop.h"
#include "ui/runtime/task.h"

#include <SQLiteCpp/Statement.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane::database::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo_db_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

template <class R, class A>
runtime::Task<void> Collect(A awaitable, std::optional<R>* out) {
  R r = co_await std::move(awaitable);
  out->emplace(std::move(r));
}

// Awaits a database job (db.Run(..) or db.Transaction(..)) on the loop and returns its result.
template <class A>
auto Await(runtime::FakeLoop& loop, A awaitable) {
  using R = decltype(std::declval<A&>().await_resume());
  std::optional<R> out;
  runtime::Spawn(loop, Collect<R>(std::move(awaitable), &out));
  if (!loop.RunUntil([&] { return out.has_value(); })) throw std::runtime_error("job never ended");
  return std::move(*out);
}

// The rows `sql` reads, as text: columns joined by "|", NULL for a null, one line a row; "?" when
// the job fails.
inline std::string QueryText(runtime::FakeLoop& loop, AppDatabase& db, const std::string& sql) {
  auto read = [sql](SQLite::Database& c) {
    SQLite::Statement q(c, sql);
    std::string out;
    while (q.executeStep()) {
      for (int i = 0; i < q.getColumnCount(); ++i) {
        if (i) out += "|";
        out += q.getColumn(i).isNull() ? "NULL" : q.getColumn(i).getString();
      }
      out += "\n";
    }
    return out;
  };
  return Await(loop, db.Run(std::move(read))).value_or("?");
}

// Runs the sqlite3 tool on `file` with `args` (already quoted for the shell); its output.
inline std::string Sqlite3(const std::string& file, const std::string& args) {
  const std::string cmd = "sqlite3 '" + file + "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run sqlite3");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// `n` nodes with 200 random bytes of configuration each, through the sqlite3 tool.
inline std::string AddNodes(const std::string& file, int n) {
  return Sqlite3(file,
                 "\"WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                     std::to_string(n) +
                     ") INSERT INTO outbound_handlers (id, selected, country_code, sni, "
                     "server_ip, config) SELECT i, 0, 'US', 'sni', '10.0.0.1', "
                     "randomblob(200) FROM k\"");
}

// The numbers of the pages of a table or index ("leaf", "internal", ... or "" for all), from
// SQLite's page statistics.
inline std::vector<int64_t> PagesOf(const std::string& file, const std::string& name,
                                    const std::string& type = "") {
  std::string sql = "SELECT pageno FROM dbstat WHERE name = '" + name + "'";
  if (!type.empty()) sql += " AND pagetype = '" + type + "'";
  std::vector<int64_t> pages;
  std::stringstream lines(Sqlite3(file, "\"" + sql + " ORDER BY pageno\""));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      pages.push_back(std::stoll(line));
    }
  }
  return pages;
}

// Writes random bytes over whole pages of a closed database file (pages count from 1).
inline void OverwritePages(const std::string& file, const std::vector<int64_t>& pages,
                           unsigned seed) {
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  unsigned char be[2];
  f.seekg(16);  // the page size, big-endian; 1 means 65536
  f.read(reinterpret_cast<char*>(be), 2);
  int64_t page_size = (be[0] << 8) | be[1];
  if (page_size == 1) page_size = 65536;
  std::mt19937 gen(seed);
  std::string junk(static_cast<size_t>(page_size), '\0');
  for (int64_t page : pages) {
    for (char& c : junk) c = static_cast<char>(gen());
    f.seekp((page - 1) * page_size);
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
}

// Runs the test in a fixed zone and puts the process's zone back afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* saved = std::getenv("TZ")) saved_ = saved;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace corvane::database::testing
