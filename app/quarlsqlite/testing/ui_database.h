#pragma once

// Test support: a fresh copy of the user interface's database file (every table, foreign key and
// trigger its creation step makes), and plain writers of the rows the core maps.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/quarlsqlite/records.h"

namespace quarl::quarlsqlite::testing {

// A copy of the clean database (KIVO_CLEAN_DB, made by the user interface's creation step) in a
// folder of its own, removed at the end.
class UiDatabaseFile {
 public:
  UiDatabaseFile() {
    static std::atomic<int> n{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo_ui_db_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "app.db").string();
    const char* clean = std::getenv("KIVO_CLEAN_DB");
    if (clean == nullptr || !std::filesystem::exists(clean)) {
      ADD_FAILURE() << "KIVO_CLEAN_DB names no clean UI database (set by ctest)";
      return;
    }
    std::filesystem::copy_file(clean, path_);
  }
  ~UiDatabaseFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  UiDatabaseFile(const UiDatabaseFile&) = delete;
  UiDatabaseFile& operator=(const UiDatabaseFile&) = delete;

  const std::string& Path() const { return path_; }
  const std::filesystem::path& Dir() const { return dir_; }

  // A connection of the test's own, as the user interface would have.
  SQLite::Database Open() const {
    SQLite::Database db(path_, SQLite::OPEN_READWRITE, 5000);
    db.exec("PRAGMA foreign_keys = ON");
    return db;
  }

  void AddSubscription(const Subscription& s) const {
    auto db = Open();
    SQLite::Statement q(db,
                        "INSERT INTO subscriptions (id, name, link, remaining_data, end_time, "
                        "website, description, last_update, last_success_update, "
                        "share_link_query_extra) VALUES (?,?,?,?,?,?,?,?,?,?)");
    q.bind(1, s.ID);
    q.bind(2, s.Name);
    q.bind(3, s.Link);
    q.bind(4, s.RemainingData);
    q.bind(5, s.EndTime);
    q.bind(6, s.Website);
    q.bind(7, s.Description);
    q.bind(8, s.LastUpdate);
    q.bind(9, s.LastSuccessUpdate);
    q.bind(10, s.ShareLinkQueryExtra);
    q.exec();
  }

  void AddHandler(const OutboundHandler& h) const {
    auto db = Open();
    SQLite::Statement q(db,
                        "INSERT INTO outbound_handlers (id, selected, country_code, ok, speed, "
                        "speed_test_time, ping, ping_test_time, sub_id, config, sni, server_ip, "
                        "support6, support6_test_time) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    q.bind(1, h.ID);
    q.bind(2, h.Selected ? 1 : 0);
    q.bind(3, h.CountryCode);
    q.bind(4, h.Ok);
    q.bind(5, h.Speed);
    q.bind(6, h.SpeedTestTime);
    q.bind(7, h.Ping);
    q.bind(8, h.PingTestTime);
    if (h.SubId) {
      q.bind(9, *h.SubId);
    } else {
      q.bind(9);
    }
    q.bind(10, h.Config.data(), static_cast<int>(h.Config.size()));
    q.bind(11, h.Sni);
    q.bind(12, h.ServerIp);
    q.bind(13, h.Support6);
    q.bind(14, h.Support6TestTime);
    q.exec();
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace quarl::quarlsqlite::testing
