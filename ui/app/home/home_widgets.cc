#include "ui/app/home/home_widgets.h"

#include <algorithm>
#include <charconv>

namespace corvane::home {

namespace {

using l10n::TextId;

struct WidgetInfo {
  HomeWidgetId id;
  std::string_view text;
};

constexpr WidgetInfo kInfo[] = {
    {HomeWidgetId::upload, "upload"},
    {HomeWidgetId::download, "download"},
    {HomeWidgetId::memory, "memory"},
    {HomeWidgetId::connections, "connections"},
    {HomeWidgetId::nodesHelper, "nodesHelper"},
    {HomeWidgetId::route, "route"},
    {HomeWidgetId::proxySelector, "proxySelector"},
    {HomeWidgetId::inbound, "inbound"},
    {HomeWidgetId::subscription, "subscription"},
    {HomeWidgetId::nodes, "nodes"},
    {HomeWidgetId::realmServer, "realmServer"},
};

HomeLayout Columns(std::vector<std::vector<HomeRow>> columns) {
  HomeLayout layout;
  for (size_t i = 0; i < columns.size(); ++i) {
    layout.columns.emplace(static_cast<int>(i), std::move(columns[i]));
  }
  return layout;
}

}  // namespace

std::string_view HomeWidgetIdText(HomeWidgetId id) { return kInfo[static_cast<int>(id)].text; }

std::optional<HomeWidgetId> HomeWidgetIdFromId(std::string_view text) {
  for (const WidgetInfo& info : kInfo) {
    if (info.text == text) return info.id;
  }
  return std::nullopt;
}

std::string HomeWidgetLabel(HomeWidgetId id, const l10n::AppLocalizations& texts) {
  switch (id) {
    case HomeWidgetId::upload:
      return texts.Text(TextId::kHomeUpload);
    case HomeWidgetId::download:
      return texts.Text(TextId::kHomeDownload);
    case HomeWidgetId::memory:
      return texts.Text(TextId::kHomeMemory);
    case HomeWidgetId::connections:
      return texts.Text(TextId::kHomeConnections);
    case HomeWidgetId::nodesHelper:
      return texts.Text(TextId::kHomeNodesHelper);
    case HomeWidgetId::route:
      return texts.Text(TextId::kHomeRouting);
    case HomeWidgetId::proxySelector:
      return texts.Text(TextId::kNodeSelection);
    case HomeWidgetId::inbound:
      return texts.Text(TextId::kHomeInbound);
    case HomeWidgetId::subscription:
      return texts.Text(TextId::kHomeSubscription);
    case HomeWidgetId::nodes:
      return texts.Text(TextId::kHomeCurrentNodes);
    case HomeWidgetId::realmServer:
      return texts.Text(TextId::kHomeRealmServer);
  }
  return {};
}

bool IsStatisticId(std::string_view id) {
  return id == "upload" || id == "download" || id == "memory" || id == "connections";
}

const std::vector<std::string>& OfferableIds() {
  static const std::vector<std::string> ids{"upload",  "download",   "memory",        "connections",
                                            "route",   "nodes",      "proxySelector", "nodesHelper",
                                            "inbound", "realmServer"};
  return ids;
}

bool IsOfferableId(std::string_view id) {
  const auto& ids = OfferableIds();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

HomeCardRef ResolveHomeCard(std::string_view id) {
  HomeCardRef ref;
  if (auto builtIn = HomeWidgetIdFromId(id)) {
    ref.kind = HomeCardRef::Kind::builtIn;
    ref.builtIn = *builtIn;
    return ref;
  }
  if (id.starts_with(kSubscriptionCardPrefix)) {
    const std::string_view rest = id.substr(kSubscriptionCardPrefix.size());
    int64_t number = 0;
    const char* end = rest.data() + rest.size();
    auto [p, ec] = std::from_chars(rest.data(), end, number);
    if (rest.empty() || ec != std::errc() || p != end) return ref;
    ref.kind = HomeCardRef::Kind::subscription;
    ref.subscriptionId = number;
    return ref;
  }
  if (id.starts_with(kSelectorCardPrefix) && id.size() > kSelectorCardPrefix.size()) {
    ref.kind = HomeCardRef::Kind::selector;
    ref.selectorName = std::string(id.substr(kSelectorCardPrefix.size()));
  }
  return ref;
}

int HomeLayoutPresetColumns(HomeLayoutPreset preset) {
  switch (preset) {
    case HomeLayoutPreset::compact:
      return 1;
    case HomeLayoutPreset::medium:
      return 2;
    case HomeLayoutPreset::large:
      return 3;
  }
  return 1;
}

HomeLayoutPreset HomeLayoutPresetForWidth(int window_width) {
  if (window_width < 600) return HomeLayoutPreset::compact;
  if (window_width >= 1600) return HomeLayoutPreset::large;
  return HomeLayoutPreset::medium;
}

HomeLayout DefaultHomeWidgetRows(HomeLayoutPreset preset) {
  switch (preset) {
    case HomeLayoutPreset::compact:
      return Columns({{{"upload", "download"},
                       {"memory", "connections"},
                       {"nodes"},
                       {"nodesHelper"},
                       {"route"},
                       {"proxySelector"},
                       {"inbound"},
                       {"realmServer"}}});
    case HomeLayoutPreset::medium:
      return Columns(
          {{{"upload", "download"}, {"route"}, {"proxySelector"}, {"inbound"}, {"realmServer"}},
           {{"memory", "connections"}, {"nodes"}, {"nodesHelper"}}});
    case HomeLayoutPreset::large:
      return Columns({{{"upload", "download"}, {"route"}, {"inbound"}, {"realmServer"}},
                      {{"memory", "connections"}, {"proxySelector"}},
                      {{"nodes"}, {"nodesHelper"}}});
  }
  return {};
}

std::vector<std::string> AllIds(const HomeLayout& layout) {
  std::vector<std::string> ids;
  for (const auto& [index, rows] : layout.columns) {
    for (const HomeRow& row : rows) ids.insert(ids.end(), row.begin(), row.end());
  }
  return ids;
}

bool LayoutHolds(const HomeLayout& layout, std::string_view id) {
  for (const auto& [index, rows] : layout.columns) {
    for (const HomeRow& row : rows) {
      if (std::find(row.begin(), row.end(), id) != row.end()) return true;
    }
  }
  return false;
}

HomeLayout CopyAppendingToColumn(const HomeLayout& layout, HomeRow ids) {
  HomeLayout copy = layout;
  copy.columns[0].push_back(std::move(ids));
  return copy;
}

}  // namespace corvane::home
