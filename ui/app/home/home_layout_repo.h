#pragma once

// The single owner of the home layouts, one per window-size preset, and the small holders that
// choose and shape the home page. Loop thread only.
//
// A preset's stored text is parsed once, on first use, and kept; the pages read the cache, so a
// page build never parses JSON. A preset without a stored layout shows its default, which is not
// written until an edit.

#include "ui/app/home/home_widgets.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"

#include <map>
#include <set>
#include <string>

namespace corvane::home {

class HomeLayoutRepo final : public runtime::Notifier {
 public:
  HomeLayoutRepo(runtime::Loop& loop, pref_helper::PrefHelperExtension& prefs)
      : Notifier(loop), prefs_(prefs) {}

  const HomeLayout& getHomeWidgets(HomeLayoutPreset preset);
  // Stores and notifies.
  void setHomeWidgets(HomeLayoutPreset preset, HomeLayout layout);
  // The default applies again; the stored text is removed. Notifies.
  void clearHomeWidgets(HomeLayoutPreset preset);
  // Pins a card at the end of column 0 of every preset (again when it is there already), with one
  // notification per preset.
  void addWidgetIdToHome(const std::string& id);

 private:
  pref_helper::PrefHelperExtension& prefs_;
  std::map<HomeLayoutPreset, HomeLayout> cache_;
};

// Whether the customizable page is used; written to the preferences after each change.
class HomePageCubit final : public runtime::Cubit<bool> {
 public:
  HomePageCubit(runtime::Loop& loop, pref_helper::PrefHelperExtension& prefs)
      : Cubit(loop, prefs.useCustomizableHomePage()), prefs_(prefs) {}
  void setUseCustomizableHomePage(bool value) {
    Emit(value);
    prefs_.setUseCustomizableHomePage(value);
  }

 private:
  pref_helper::PrefHelperExtension& prefs_;
};

// The cards hidden on the standard page. The set is read from the preferences on every access.
class StandardHomeWidgetVisibilityNotifier final : public runtime::Notifier {
 public:
  StandardHomeWidgetVisibilityNotifier(runtime::Loop& loop, pref_helper::PrefHelperExtension& prefs)
      : Notifier(loop), prefs_(prefs) {}
  std::set<std::string> hiddenIds() const { return prefs_.hiddenHomeWidgetIds(); }
  bool isHidden(HomeWidgetId id) const;
  void hide(const std::string& id);
  void show(const std::string& id);
  // Whether any of the four statistic cards is shown.
  bool anyStatisticShown() const;

 private:
  pref_helper::PrefHelperExtension& prefs_;
};

}  // namespace corvane::home
