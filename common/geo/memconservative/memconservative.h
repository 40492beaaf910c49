#pragma once

// A walking loader (see memloader) with a cache per loader, keyed by path and code, for one
// request that takes many codes out of geo files.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "kivo/common/geo/geo.pb.h"

namespace quarl::memconservative {

// The same walk as memloader::Decode.
Result<std::string> Decode(const std::string& path, std::string_view code);

// Entries by key: the lower-cased text of path ":" code.
class GeoSiteCache {
 public:
  // The cached entry, or the entry found by the walk (or a whole-file decode when the walk cannot
  // follow the file), which is cached. Failures cache nothing.
  Result<std::shared_ptr<const kivo::common::geo::GeoSite>> Unmarshal(const std::string& path,
                                                                      std::string_view code);

 private:
  std::map<std::string, std::shared_ptr<const kivo::common::geo::GeoSite>, std::less<>> entries_;
};

class GeoIPCache {
 public:
  Result<std::shared_ptr<const kivo::common::geo::GeoIP>> Unmarshal(const std::string& path,
                                                                    std::string_view code);

 private:
  std::map<std::string, std::shared_ptr<const kivo::common::geo::GeoIP>, std::less<>> entries_;
};

// Used by one task at a time; the caches live as long as the loader.
class MemConservativeLoader {
 public:
  // Errors read "failed to decode geodata file: " path, a line feed, and the cause.
  Result<std::shared_ptr<const kivo::common::geo::GeoSite>> LoadSite(const std::string& path,
                                                                     std::string_view code);
  Result<std::shared_ptr<const kivo::common::geo::GeoIP>> LoadIP(const std::string& path,
                                                                 std::string_view code);

 private:
  GeoIPCache geoip_cache_;
  GeoSiteCache geosite_cache_;
};

}  // namespace quarl::memconservative
