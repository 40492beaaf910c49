#pragma once

// The one holder of the current UI database. Repositories and services take `database()` at each
// operation, since a restore or a reset replaces it; listeners hear each replacement once.
// Loop thread only.

#include "ui/data/database/app_database.h"
#include "ui/runtime/holders.h"

#include <memory>
#include <utility>

namespace corvane::database_provider {

class DatabaseProvider : public runtime::Notifier {
 public:
  DatabaseProvider(runtime::Loop& loop, std::shared_ptr<database::AppDatabase> first)
      : Notifier(loop), database_(std::move(first)) {}

  const std::shared_ptr<database::AppDatabase>& database() const { return database_; }

  // Replaces the current database and tells the listeners. The replaced one is closed by whoever
  // replaced it (it stays open while someone still holds it).
  void SetDatabase(std::shared_ptr<database::AppDatabase> db) {
    database_ = std::move(db);
    NotifyListeners();
  }

 private:
  std::shared_ptr<database::AppDatabase> database_;
};

}  // namespace corvane::database_provider
