#pragma once

// The simplified geo files built into the application. The full public geosite and geoip files
// are large and downloaded; after each download the API server cuts them down to the simplified
// files that the built-in routing modes need. Until that has happened once (or when the core
// cannot read what is on disk), these built-in copies stand in: they hold every code of the
// simplified lists, with the well-known entries of each, so that the core starts and the modes
// work in the main, and the next geo update replaces them with the full data.

#include "common/errors/errors.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"

#include <string>

namespace corvane::utils {

// The codes the simplified files hold, in the order they are written.
inline constexpr const char* kSimplifiedGeositeCodes[] = {"cn",      "apple-cn",       "tld-cn",
                                                          "private", "category-games", "gfw"};
inline constexpr const char* kSimplifiedGeoipCodes[] = {"cn",       "private", "telegram", "google",
                                                        "facebook", "twitter", "tor"};

// The encoded built-in files (a `GeoSiteList` and a `GeoIPList`).
std::string BuiltInSimplifiedGeosite();
std::string BuiltInSimplifiedGeoip();

// Writes both to "geosite_simplified.dat" and "geoip_simplified.dat" in the application-support
// folder `support_dir`, each replaced whole (mode 0644: a root core reads them too). Blocking.
quarl::Error writeStaticGeo(const std::string& support_dir);

// The same on `pool`, for the loop.
runtime::Task<quarl::Error> writeStaticGeoOn(runtime::BlockingPool& pool, std::string support_dir);

}  // namespace corvane::utils
