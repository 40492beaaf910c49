#pragma once

// The names a set picker offers: every composite ("large") set, its opposite name right after it
// when it has one, and every small set, each list in the database's order. Both lists are read
// once, when the model is made; a list is none until its read has delivered, and stays none when
// the read fails. Later changes are not followed: a picker made later sees them.

#include "ui/app/routing/repo/db_helper.h"
#include "ui/runtime/holders.h"

#include <optional>
#include <string>
#include <vector>

namespace corvane::set_picker {

enum class SetKind { domain, ip };

struct SetNames {
  std::optional<std::vector<std::string>> large;
  std::optional<std::vector<std::string>> small;
};

class SetPickerModel final : public runtime::Cubit<SetNames> {
 public:
  SetPickerModel(runtime::Loop& loop, repo::DbHelper& db, SetKind kind);
  void Close() override;

 private:
  runtime::Task<void> LoadSmall(repo::DbHelper* db, SetKind kind);
  void TookLarge(std::vector<std::string> names);

  database::WatchHandle large_watch_;
};

}  // namespace corvane::set_picker
