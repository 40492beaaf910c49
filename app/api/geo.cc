// Geo data for the desktop: countries of addresses, geo files cut down to the codes in use, a
// geosite or geoip selection expanded, and the contents of a Clash rule file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/api/kit.h"
#include "app/geo/atomic.h"
#include "common/clashconfig/clashconfig.h"
#include "common/geo/ip_matcher.h"
#include "common/geo/memconservative/memconservative.h"
#include "common/geo/memloader/memloader.h"
#include "common/signal/activity_checker.h"
#include "kivo/common/geo/geo.pb.h"

namespace quarl::api {
namespace {

namespace pb = kivo::api;

constexpr auto kGeoIdle = std::chrono::seconds(10);

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(errors::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Err(errors::New(fmt::format("read {}: {}", path, std::strerror(errno))));
  return s.str();
}

// The country table of the geoip file, with the checker that drops it after 10 to 20 idle
// seconds; the same table to every caller while it lives.
Result<std::shared_ptr<const CountryTable>> CountryMatcher(const KitPtr& kit) {
  std::lock_guard l(kit->geo_mu);
  if (!kit->geo_table) {
    auto bytes = ReadWholeFile(kit->config.geoip_path());
    if (!bytes) return Err(errors::Wrap("failed to open geo ip file: {}", bytes.error()));
    kivo::common::geo::GeoIPList list;
    if (!list.ParseFromString(*bytes)) {
      return Err(
          errors::New(fmt::format("failed to decode geoip file {}", kit->config.geoip_path())));
    }
    auto table = std::make_shared<CountryTable>();
    for (const auto& entry : list.entry()) {
      if (entry.country_code().size() != 2) continue;
      auto m = geo::NewIPMatcherFromGeoCidrs(entry.cidr(), false);
      if (!m) return Err(m.error());
      (*table)[entry.country_code()] = std::shared_ptr<const geo::IPMatcher>(std::move(*m));
    }
    kit->geo_table = std::move(table);
    std::weak_ptr<Kit> weak = kit;
    kit->geo_checker = signal::ActivityChecker::New(
        [weak] {
          auto k = weak.lock();
          if (!k) return;
          std::lock_guard l(k->geo_mu);
          k->geo_table.reset();
          k->geo_checker.reset();
        },
        kit->core->Control());
    kit->geo_checker->SetTimeout(kGeoIdle);
  }
  kit->geo_checker->Update();
  return kit->geo_table;
}

// Writes `bytes` to `path` + ".tmp" (mode 0644) and moves it over `path`.
Error ReplaceFile(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errors::New(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return errors::New(fmt::format("write {}: {}", tmp, std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errors::New(fmt::format("close {}: {}", tmp, std::strerror(e)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errors::New(fmt::format("rename {} {}: {}", tmp, path, std::strerror(e)));
  }
  return {};
}

}  // namespace

Reply<pb::GeoIPResponse> GeoIP(KitPtr kit, Context, pb::GeoIPRequest req) {
  auto load = [kit] { return CountryMatcher(kit); };
  auto table = co_await task::RunBlocking(load);
  if (!table) co_return Err(table.error());
  pb::GeoIPResponse out;
  for (const auto& text : req.ips()) {
    net::Address ip = net::ParseIPFromString(text);
    std::string code;
    if (ip.IsIP()) {
      for (const auto& [c, m] : **table) {
        if (m->Match(ip.IP())) {
          code = c;
          break;
        }
      }
    }
    out.add_countries(std::move(code));
  }
  co_return out;
}

Reply<pb::ProcessGeoFilesResponse> ProcessGeoFiles(KitPtr, Context,
                                                   pb::ProcessGeoFilesRequest req) {
  auto work = [req]() -> Error {
    memconservative::MemConservativeLoader loader;
    kivo::common::geo::GeoSiteList sites;
    for (const auto& code : req.geosite_codes()) {
      auto s = loader.LoadSite(req.geosite_path(), code);
      if (!s) return s.error();
      *sites.add_entry() = **s;
    }
    kivo::common::geo::GeoIPList ips;
    for (const auto& code : req.geoip_codes()) {
      auto g = loader.LoadIP(req.geoip_path(), code);
      if (!g) return g.error();
      *ips.add_entry() = **g;
    }
    std::string site_bytes, ip_bytes;
    if (!sites.SerializeToString(&site_bytes) || !ips.SerializeToString(&ip_bytes)) {
      return errors::New("failed to encode geo data");
    }
    if (Error err = ReplaceFile(req.dst_geosite_path(), site_bytes)) return err;
    return ReplaceFile(req.dst_geoip_path(), ip_bytes);
  };
  if (Error err = co_await task::RunBlocking(work)) co_return Err(err);
  co_return pb::ProcessGeoFilesResponse();
}

Reply<pb::ParseGeositeConfigResponse> ParseGeositeConfig(KitPtr, Context,
                                                         pb::ParseGeositeConfigRequest req) {
  auto work = [req] {
    memloader::MemLoader impl;
    geo::LoaderOf<memloader::MemLoader> loader(impl);
    return geo::GeositeConfigToGeoDomains(req.config(), loader);
  };
  auto domains = co_await task::RunBlocking(work);
  if (!domains) co_return Err(domains.error());
  pb::ParseGeositeConfigResponse out;
  for (auto& d : *domains) *out.add_domains() = std::move(d);
  co_return out;
}

Reply<pb::ParseGeoIPConfigResponse> ParseGeoIPConfig(KitPtr, Context,
                                                     pb::ParseGeoIPConfigRequest req) {
  auto work = [req] {
    memloader::MemLoader impl;
    geo::LoaderOf<memloader::MemLoader> loader(impl);
    return geo::GeoIpConfigToCidrs(req.config(), loader);
  };
  auto cidrs = co_await task::RunBlocking(work);
  if (!cidrs) co_return Err(cidrs.error());
  pb::ParseGeoIPConfigResponse out;
  for (auto& c : *cidrs) *out.add_cidrs() = std::move(c);
  co_return out;
}

Reply<pb::ParseClashRuleFileResponse> ParseClashRuleFile(KitPtr, Context,
                                                         pb::ParseClashRuleFileRequest req) {
  pb::ParseClashRuleFileResponse out;
  {
    std::istringstream in(req.content());
    auto apps = clashconfig::ExtractAppsFromClashRules(in);
    if (!apps) co_return Err(apps.error());
    for (auto& a : *apps) *out.add_app_ids() = std::move(a);
  }
  {
    std::istringstream in(req.content());
    auto cidrs = clashconfig::ExtractCidrFromClashRules(in);
    if (!cidrs) co_return Err(cidrs.error());
    for (auto& c : *cidrs) *out.add_cidrs() = std::move(c);
  }
  {
    std::istringstream in(req.content());
    auto domains = clashconfig::ExtractDomainsFromClashRules(in);
    if (!domains) co_return Err(domains.error());
    for (auto& d : *domains) *out.add_domains() = std::move(d);
  }
  co_return out;
}

}  // namespace quarl::api
