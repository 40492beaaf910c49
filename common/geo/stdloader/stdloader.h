#pragma once

// Decodes each geo file whole, once, and keeps the decoded list per path for the loader's
// lifetime: one loader serves one build of the geo sets, so a file named by many sets is read
// once, and a file changed on disk is seen at the next build.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "kivo/common/geo/geo.pb.h"
#include "kivo/router/router.pb.h"

namespace quarl::stdloader {

// Used by one task at a time.
class StandardLoader {
 public:
  // The first entry, in file order, whose code equals `code` without regard to case. The entry
  // is shared with the loader's cache.
  Result<std::shared_ptr<const kivo::common::geo::GeoSite>> LoadSite(const std::string& path,
                                                                     std::string_view code);
  Result<std::shared_ptr<const kivo::common::geo::GeoIP>> LoadIP(const std::string& path,
                                                                 std::string_view code);
  // Clash rule files, read anew each time.
  Result<std::vector<kivo::common::geo::Domain>> LoadDomains(const std::string& path);
  Result<std::vector<kivo::common::geo::CIDR>> LoadCidrs(const std::string& path);
  Result<std::vector<kivo::router::AppId>> LoadApps(const std::string& path);

 private:
  std::map<std::string, std::shared_ptr<const kivo::common::geo::GeoIPList>, std::less<>> ipCache_;
  std::map<std::string, std::shared_ptr<const kivo::common::geo::GeoSiteList>, std::less<>>
      siteCache_;
};

}  // namespace quarl::stdloader
