#pragma once

// The cards of the home page by id, the window-size presets and their default arrangements. An id
// is either one of the built-in cards, "SUBSCRIPTION_<number>" for a pinned subscription or
// "SELECTOR_<name>" for a pinned selector; anything else names no card and shows nothing.

#include "ui/data/home_layout/home_layout.h"
#include "ui/l10n/l10n.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::home {

// In list order: the standard page's checklist shows them in this order.
enum class HomeWidgetId {
  upload,
  download,
  memory,
  connections,
  nodesHelper,
  route,
  proxySelector,
  inbound,
  subscription,
  nodes,
  realmServer,
};
inline constexpr HomeWidgetId kHomeWidgetIds[] = {
    HomeWidgetId::upload,        HomeWidgetId::download,    HomeWidgetId::memory,
    HomeWidgetId::connections,   HomeWidgetId::nodesHelper, HomeWidgetId::route,
    HomeWidgetId::proxySelector, HomeWidgetId::inbound,     HomeWidgetId::subscription,
    HomeWidgetId::nodes,         HomeWidgetId::realmServer,
};

inline constexpr std::string_view kSubscriptionCardPrefix = "SUBSCRIPTION_";
inline constexpr std::string_view kSelectorCardPrefix = "SELECTOR_";

// The stored id: the value's name.
std::string_view HomeWidgetIdText(HomeWidgetId id);
std::optional<HomeWidgetId> HomeWidgetIdFromId(std::string_view text);
std::string HomeWidgetLabel(HomeWidgetId id, const l10n::AppLocalizations& texts);

// "upload", "download", "memory", "connections": the only cards that can share a row.
bool IsStatisticId(std::string_view id);
// The built-in ids without "subscription", in the editor's order: what the hidden tray offers and
// an edit may create anew.
const std::vector<std::string>& OfferableIds();
bool IsOfferableId(std::string_view id);

// What an id shows.
struct HomeCardRef {
  enum class Kind { none, builtIn, subscription, selector };
  Kind kind = Kind::none;
  HomeWidgetId builtIn = HomeWidgetId::upload;
  int64_t subscriptionId = 0;
  std::string selectorName;
  friend bool operator==(const HomeCardRef&, const HomeCardRef&) = default;
};
HomeCardRef ResolveHomeCard(std::string_view id);

int HomeLayoutPresetColumns(HomeLayoutPreset preset);
// From the whole window's width: below 600 compact, from 1600 large, medium between.
HomeLayoutPreset HomeLayoutPresetForWidth(int window_width);
HomeLayout DefaultHomeWidgetRows(HomeLayoutPreset preset);

// Every id of every row, columns in index order, rows top to bottom (duplicates kept).
std::vector<std::string> AllIds(const HomeLayout& layout);
bool LayoutHolds(const HomeLayout& layout, std::string_view id);
// A copy with one more row, `ids`, at the end of column 0 (made when missing).
HomeLayout CopyAppendingToColumn(const HomeLayout& layout, HomeRow ids);

}  // namespace corvane::home
