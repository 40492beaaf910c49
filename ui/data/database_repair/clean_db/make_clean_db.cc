// Writes the clean reference database of the application's assets: a new file put through the
// database's own creation step, so that it holds exactly the tables a fresh file gets.
#include "ui/data/database/app_database.h"

#include <SQLiteCpp/Database.h>

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_clean_db OUT\n");
    return 2;
  }
  const std::string out = argv[1];
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(out + suffix, ignored);
  }
  {
    corvane::database::detail::Engine engine(out, {});
    engine.Open();
    if (!engine.IsOpen()) {
      std::fprintf(stderr, "make_clean_db: the creation step failed for %s\n", out.c_str());
      return 1;
    }
  }
  try {
    // One self-contained file: no write-ahead log beside it.
    SQLite::Database c(out, SQLite::OPEN_READWRITE);
    c.exec("PRAGMA journal_mode = DELETE");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_clean_db: %s\n", e.what());
    return 1;
  }
  return 0;
}
