#include "common/geo/stdloader/stdloader.h"

#include "common/geo/memloader/memloader.h"
#include "common/log/log.h"
#include "common/platform/file/file.h"

namespace quarl::stdloader {

using kivo::common::geo::GeoIP;
using kivo::common::geo::GeoIPList;
using kivo::common::geo::GeoSite;
using kivo::common::geo::GeoSiteList;

namespace {

template <class List, class Cache, class Parse>
Result<std::shared_ptr<const List>> Cached(Cache& cache, const std::string& path,
                                           std::string_view size_message, Parse parse) {
  if (auto it = cache.find(path); it != cache.end()) return it->second;
  auto data = memloader::ReadFile(path);
  if (!data) {
    // A refused file (a directory, a device, too large) says why; a missing one needs no more.
    if (file::Refused.Of(data.error())) {
      return Err(errors::Wrap("failed to open file: {}: {}", file::QuotePath(path), data.error()));
    }
    return Err(errors::New("failed to open file: " + file::QuotePath(path)));
  }
  log::Debug(log::Msg(size_message), log::F("size", static_cast<double>(data->size()) / 1048576.0));
  QUARL_ASSIGN_OR_RETURN(auto list, parse(*data));
  std::shared_ptr<const List> shared = std::move(list);
  cache.emplace(path, shared);
  return shared;
}

template <class Entry, class List>
Result<std::shared_ptr<const Entry>> Find(const std::shared_ptr<const List>& list,
                                          std::string_view code) {
  for (const auto& e : list->entry()) {
    // Shares ownership with the cached list; no copy.
    if (memloader::EqualFold(e.country_code(), code)) return std::shared_ptr<const Entry>(list, &e);
  }
  return Err(Error());
}

}  // namespace

Result<std::shared_ptr<const GeoSite>> StandardLoader::LoadSite(const std::string& path,
                                                                std::string_view code) {
  QUARL_ASSIGN_OR_RETURN(auto list, Cached<GeoSiteList>(siteCache_, path, "geosite file size",
                                                        memloader::ParseGeoSiteList));
  auto entry = Find<GeoSite>(list, code);
  if (!entry) return Err(errors::New(fmt::format("list not found in {}: {}", path, code)));
  return entry;
}

Result<std::shared_ptr<const GeoIP>> StandardLoader::LoadIP(const std::string& path,
                                                            std::string_view code) {
  QUARL_ASSIGN_OR_RETURN(
      auto list, Cached<GeoIPList>(ipCache_, path, "geoip file size", memloader::ParseGeoIPList));
  auto entry = Find<GeoIP>(list, code);
  if (!entry) return Err(errors::New(fmt::format("country not found in {}: {}", path, code)));
  return entry;
}

Result<std::vector<kivo::common::geo::Domain>> StandardLoader::LoadDomains(
    const std::string& path) {
  return memloader::LoadClashDomains(path);
}

Result<std::vector<kivo::common::geo::CIDR>> StandardLoader::LoadCidrs(const std::string& path) {
  return memloader::LoadClashCidrs(path);
}

Result<std::vector<kivo::router::AppId>> StandardLoader::LoadApps(const std::string& path) {
  return memloader::LoadClashApps(path);
}

}  // namespace quarl::stdloader
