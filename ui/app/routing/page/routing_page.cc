#include "ui/app/routing/page/routing_page.h"

namespace corvane::routing_page {

RoutePageCubit::RoutePageCubit(runtime::Loop& loop, pref_helper::PrefHelperExtension& prefs)
    : Cubit(loop, RoutePageState{prefs.advanceRouteMode()}, runtime::HolderOptions{true}),
      prefs_(prefs) {}

void RoutePageCubit::toggleAdvanced() {
  RoutePageState s = State();
  s.advanced = !s.advanced;
  Emit(s);
  prefs_.setAdvanceRouteMode(s.advanced);
}

void RoutePageCubit::chooseSimple(SimpleRoutePageSegment segment) {
  RoutePageState s = State();
  s.simple = segment;
  Emit(s);
}

void RoutePageCubit::chooseAdvanced(AdvancedRoutePageSegment segment) {
  RoutePageState s = State();
  s.page = segment;
  Emit(s);
}

void RoutePageCubit::chooseCategory(RouteCategory c) {
  RoutePageState s = State();
  s.category = c;
  Emit(s);
}

}  // namespace corvane::routing_page
