#include "common/geo/memconservative/memconservative.h"

#include "common/geo/memloader/memloader.h"

namespace quarl::memconservative {

using kivo::common::geo::GeoIP;
using kivo::common::geo::GeoSite;

namespace {

std::string Key(const std::string& path, std::string_view code) {
  std::string text = path;
  text += ':';
  text += code;
  return memloader::ToLower(text);
}

template <class Entry, class Cache, class ParseList, class ParseEntry, class NotFound>
Result<std::shared_ptr<const Entry>> Unmarshal(Cache& entries, const std::string& path,
                                               std::string_view code, ParseList parse_list,
                                               ParseEntry parse_entry, NotFound not_found) {
  std::string key = Key(path, code);
  if (auto it = entries.find(key); it != entries.end()) return it->second;
  auto bytes = memloader::Decode(path, code);
  if (bytes) {
    QUARL_ASSIGN_OR_RETURN(auto entry, parse_entry(*bytes));
    entries.emplace(std::move(key), entry);
    return entry;
  }
  if (errors::Is(bytes.error(), memloader::ErrCodeNotFound())) {
    return Err(not_found(code, path));
  }
  if (!memloader::IsLayoutError(bytes.error())) return Err(bytes.error());
  QUARL_ASSIGN_OR_RETURN(std::string data, memloader::ReadFile(path));
  auto list = parse_list(data);
  data = std::string();
  if (!list) return Err(list.error());
  for (const auto& e : (*list)->entry()) {
    if (memloader::EqualFold(e.country_code(), code)) {
      // Keep only the entry: a copy, so the rest of the decoded file can go.
      auto entry = std::make_shared<const Entry>(e);
      entries.emplace(std::move(key), entry);
      return std::shared_ptr<const Entry>(entry);
    }
  }
  return Err(not_found(code, path));
}

template <class T>
Result<T> Wrapped(const std::string& path, Result<T> r) {
  memloader::ReleaseMemory();
  if (r) return r;
  return Err(errors::Base("failed to decode geodata file: " + path, r.error()));
}

}  // namespace

Result<std::string> Decode(const std::string& path, std::string_view code) {
  return memloader::Decode(path, code);
}

Result<std::shared_ptr<const GeoSite>> GeoSiteCache::Unmarshal(const std::string& path,
                                                               std::string_view code) {
  return memconservative::Unmarshal<GeoSite>(entries_, path, code, memloader::ParseGeoSiteList,
                                             memloader::ParseGeoSite, memloader::SiteNotFound);
}

Result<std::shared_ptr<const GeoIP>> GeoIPCache::Unmarshal(const std::string& path,
                                                           std::string_view code) {
  return memconservative::Unmarshal<GeoIP>(entries_, path, code, memloader::ParseGeoIPList,
                                           memloader::ParseGeoIP, memloader::IPNotFound);
}

Result<std::shared_ptr<const GeoSite>> MemConservativeLoader::LoadSite(const std::string& path,
                                                                       std::string_view code) {
  return Wrapped(path, geosite_cache_.Unmarshal(path, code));
}

Result<std::shared_ptr<const GeoIP>> MemConservativeLoader::LoadIP(const std::string& path,
                                                                   std::string_view code) {
  return Wrapped(path, geoip_cache_.Unmarshal(path, code));
}

}  // namespace quarl::memconservative
