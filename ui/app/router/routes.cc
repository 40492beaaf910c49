#include "ui/app/router/routes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace corvane::router {

std::string_view PathOf(NaviDestination d) {
  switch (d) {
    case NaviDestination::home:
      return "/home";
    case NaviDestination::outbound:
      return "/node";
    case NaviDestination::log:
      return "/log";
    case NaviDestination::route:
      return "/route";
    case NaviDestination::server:
      return "/server";
    case NaviDestination::settings:
      return "/setting";
  }
  return "/home";
}

std::optional<NaviDestination> DestinationFromPath(std::string_view path) {
  for (NaviDestination d : kDestinations) {
    if (path.substr(0, PathOf(d).size()) == PathOf(d)) return d;
  }
  return std::nullopt;
}

bool IsSettingSegment(std::string_view segment) {
  return std::find(std::begin(kSettingSegments), std::end(kSettingSegments), segment) !=
         std::end(kSettingSegments);
}

namespace {

std::vector<std::vector<Route>> FiveBranches() {
  std::vector<std::vector<Route>> b;
  for (NaviDestination d : kDestinations) {
    if (d == NaviDestination::settings) break;
    b.push_back({Route{std::string(PathOf(d)), nullptr, nullptr}});
  }
  return b;
}

}  // namespace

RouteTable CompactRouteConfig() {
  RouteTable t;
  t.name = "compact";
  t.branches = FiveBranches();
  t.outside.push_back(Route{"/setting", nullptr, nullptr});
  for (std::string_view seg : {"account", "general", "privacy", "contactUs",
                               "openSourceSoftwareNotice", "advanced", "ads", "debugLog"}) {
    t.outside.push_back(Route{"/setting/" + std::string(seg), nullptr, nullptr});
  }
  t.outside.push_back(Route{"/setting/advanced/system-proxy", nullptr, nullptr});
  t.redirect = [](const std::string& location) -> std::optional<std::string> {
    if (router::PathOf(location) == "/") return "/home";
    return std::nullopt;
  };
  return t;
}

RouteTable LargeScreenRouteConfig(std::function<std::string()> initial_location) {
  RouteTable t;
  t.name = "large";
  t.branches = FiveBranches();
  t.branches.push_back({
      Route{"/setting",
            [](const RouteMatch&) -> std::optional<std::string> { return "/setting/account"; },
            nullptr},
      Route{"/setting/:settingItem", nullptr,
            [](const RouteMatch& m) { return IsSettingSegment(m.params.at("settingItem")); }},
  });
  t.redirect = [initial = std::move(initial_location)](
                   const std::string& location) -> std::optional<std::string> {
    if (router::PathOf(location) != "/") return std::nullopt;
    std::string to = initial ? initial() : "/node";
    // A stored "/" would send the redirect round in circles.
    if (to.empty() || router::PathOf(to) == "/") to = "/node";
    return to;
  };
  return t;
}

void AddTestRoutes(RouteTable& table, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    table.outside.push_back(Route{"/test/" + name, nullptr, nullptr});
  }
}

bool TestRoutesEnabled() {
  const char* v = std::getenv("KIVO_TEST_ROUTES");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace corvane::router
