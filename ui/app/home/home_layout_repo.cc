#include "ui/app/home/home_layout_repo.h"

#include <utility>

namespace corvane::home {

const HomeLayout& HomeLayoutRepo::getHomeWidgets(HomeLayoutPreset preset) {
  auto it = cache_.find(preset);
  if (it != cache_.end()) return it->second;
  // A damaged text is logged and removed by the reader; the default then shows.
  std::optional<HomeLayout> stored = prefs_.getHomeWidgetRows(preset);
  HomeLayout layout = stored ? std::move(*stored) : DefaultHomeWidgetRows(preset);
  return cache_.insert_or_assign(preset, std::move(layout)).first->second;
}

void HomeLayoutRepo::setHomeWidgets(HomeLayoutPreset preset, HomeLayout layout) {
  // The cache first: a read on this loop right after sees the new layout.
  const HomeLayout& stored = cache_.insert_or_assign(preset, std::move(layout)).first->second;
  prefs_.setHomeWidgetRows(preset, stored);
  NotifyListeners();
}

void HomeLayoutRepo::clearHomeWidgets(HomeLayoutPreset preset) {
  cache_.erase(preset);
  prefs_.clearHomeWidgetRows(preset);
  NotifyListeners();
}

void HomeLayoutRepo::addWidgetIdToHome(const std::string& id) {
  for (HomeLayoutPreset preset : kHomeLayoutPresets) {
    setHomeWidgets(preset, CopyAppendingToColumn(getHomeWidgets(preset), {id}));
  }
}

bool StandardHomeWidgetVisibilityNotifier::isHidden(HomeWidgetId id) const {
  return hiddenIds().count(std::string(HomeWidgetIdText(id))) > 0;
}

void StandardHomeWidgetVisibilityNotifier::hide(const std::string& id) {
  std::set<std::string> ids = hiddenIds();
  ids.insert(id);
  prefs_.setHiddenHomeWidgetIds(ids);
  NotifyListeners();
}

void StandardHomeWidgetVisibilityNotifier::show(const std::string& id) {
  std::set<std::string> ids = hiddenIds();
  ids.erase(id);
  prefs_.setHiddenHomeWidgetIds(ids);
  NotifyListeners();
}

bool StandardHomeWidgetVisibilityNotifier::anyStatisticShown() const {
  const std::set<std::string> hidden = hiddenIds();
  for (const char* id : {"upload", "download", "memory", "connections"}) {
    if (!hidden.count(id)) return true;
  }
  return false;
}

}  // namespace corvane::home
