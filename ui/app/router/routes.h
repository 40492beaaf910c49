#pragma once

// The application's two route tables and its main places.

#include "ui/app/router/router.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::router {

// The main places in their order, each with its path.
enum class NaviDestination { home, outbound, log, route, server, settings };
inline constexpr NaviDestination kDestinations[] = {
    NaviDestination::home,  NaviDestination::outbound, NaviDestination::log,
    NaviDestination::route, NaviDestination::server,   NaviDestination::settings};
std::string_view PathOf(NaviDestination d);
// The first destination, in order, whose path is a prefix of `path`; none when no path is.
std::optional<NaviDestination> DestinationFromPath(std::string_view path);

// The settings entries' path segments, in the settings list's order.
inline constexpr std::string_view kSettingSegments[] = {
    "account",  "advanced", "general", "privacy", "contactUs", "openSourceSoftwareNotice",
    "debugLog", "ads"};
bool IsSettingSegment(std::string_view segment);

// Below 600 pixels: five branches, the settings over the whole window, "/" to "/home".
RouteTable CompactRouteConfig();
// From 600: six branches (the settings are the sixth), "/" to the stored start location.
RouteTable LargeScreenRouteConfig(std::function<std::string()> initial_location);

// Routes of widgets whose real page comes later, mounted only when KIVO_TEST_ROUTES=1: each
// "/test/<name>" for a name given here.
void AddTestRoutes(RouteTable& table, const std::vector<std::string>& names);
bool TestRoutesEnabled();

}  // namespace corvane::router
