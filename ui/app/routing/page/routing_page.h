#pragma once

// What the routing page shows: the simple or the advanced form (kept in "advanceRouteMode", read
// once when the page is made, written after each switch without waiting), the chosen direction
// of the simple form, the chosen page of the advanced form and, in the narrow simple view, the
// chosen item kind. The choices other than the form live as long as the page.

#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/holders.h"

namespace corvane::routing_page {

enum class SimpleRoutePageSegment { proxy, direct };
enum class AdvancedRoutePageSegment { mode, set, selector, dns };
enum class RouteCategory { domain, app, ip };

struct RoutePageState {
  bool advanced = false;
  SimpleRoutePageSegment simple = SimpleRoutePageSegment::proxy;
  AdvancedRoutePageSegment page = AdvancedRoutePageSegment::mode;
  RouteCategory category = RouteCategory::domain;

  bool operator==(const RoutePageState&) const = default;
};

class RoutePageCubit final : public runtime::Cubit<RoutePageState> {
 public:
  RoutePageCubit(runtime::Loop& loop, pref_helper::PrefHelperExtension& prefs);

  void toggleAdvanced();
  void chooseSimple(SimpleRoutePageSegment s);
  void chooseAdvanced(AdvancedRoutePageSegment s);
  void chooseCategory(RouteCategory c);

 private:
  pref_helper::PrefHelperExtension& prefs_;
};

}  // namespace corvane::routing_page
