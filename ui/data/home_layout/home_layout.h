#pragma once

// The layout of the customizable home page: for each column (by index) the rows of cards in it,
// each row a list of card identifiers. Kept in the preferences as JSON text, one layout per preset:
//
//   {"0": [["speed", "status"], ["nodes"]], "1": [["log"]]}
//
// Keys are column indexes in decimal (no sign, no leading zero); values are lists of rows.

#include "common/errors/errors.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::home {

using HomeRow = std::vector<std::string>;

struct HomeLayout {
  std::map<int, std::vector<HomeRow>> columns;

  std::string toJson() const;
  // Fails with "Invalid JSON" on any text that is not such an object.
  static quarl::Result<HomeLayout> fromJson(std::string_view text);

  friend bool operator==(const HomeLayout&, const HomeLayout&) = default;
};

// The layouts the user keeps apart for small, medium and large windows.
enum class HomeLayoutPreset { compact = 0, medium = 1, large = 2 };
inline constexpr HomeLayoutPreset kHomeLayoutPresets[] = {
    HomeLayoutPreset::compact, HomeLayoutPreset::medium, HomeLayoutPreset::large};

// The text that follows "homeWidgetRows." in the preference of the preset's layout.
std::string_view HomeLayoutPresetKey(HomeLayoutPreset preset);

}  // namespace corvane::home
