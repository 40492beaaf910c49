#include "ui/data/home_layout/home_layout.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

namespace corvane::home {

namespace {

quarl::Error Invalid() { return quarl::errors::New("Invalid JSON"); }

// A column index: decimal digits, no leading zero, within int.
bool ParseIndex(std::string_view key, int& out) {
  if (key.empty() || (key.size() > 1 && key[0] == '0')) return false;
  const char* end = key.data() + key.size();
  auto [p, ec] = std::from_chars(key.data(), end, out);
  return ec == std::errc() && p == end && out >= 0;
}

}  // namespace

std::string HomeLayout::toJson() const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [index, rows] : columns) doc[std::to_string(index)] = rows;
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

quarl::Result<HomeLayout> HomeLayout::fromJson(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return quarl::Err(Invalid());
  HomeLayout layout;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    int index = 0;
    if (!ParseIndex(it.key(), index)) return quarl::Err(Invalid());
    // A column written as null is there, with no rows.
    if (it.value().is_null()) {
      layout.columns.emplace(index, std::vector<HomeRow>{});
      continue;
    }
    if (!it.value().is_array()) return quarl::Err(Invalid());
    std::vector<HomeRow> rows;
    rows.reserve(it.value().size());
    for (const auto& row : it.value()) {
      if (!row.is_array()) return quarl::Err(Invalid());
      HomeRow cards;
      cards.reserve(row.size());
      for (const auto& card : row) {
        if (!card.is_string()) return quarl::Err(Invalid());
        cards.push_back(card.get<std::string>());
      }
      rows.push_back(std::move(cards));
    }
    layout.columns.emplace(index, std::move(rows));
  }
  return layout;
}

std::string_view HomeLayoutPresetKey(HomeLayoutPreset preset) {
  switch (preset) {
    case HomeLayoutPreset::compact:
      return "compact";
    case HomeLayoutPreset::medium:
      return "medium";
    case HomeLayoutPreset::large:
      return "large";
  }
  return "compact";
}

}  // namespace corvane::home
