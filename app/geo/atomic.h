#pragma once

// Compiles the material of one atomic set into a matcher: inline rules, codes of geosite and
// geoip files, Clash rule files and downloaded rule files. Builders keep no state; each call reads
// through the loader it is given and returns a new matcher, immutable once returned.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "i/sets.h"
#include "common/errors/errors.h"
#include "common/geo/ip_matcher.h"
#include "common/strmatcher/index_matcher.h"
#include "kivo/common/geo/geo.pb.h"
#include "kivo/geo/geo.pb.h"
#include "kivo/router/router.pb.h"

namespace quarl::geo {

// How the builders read files: Clash rule files (the first three) and codes of geo files.
class Loader {
 public:
  virtual ~Loader() = default;
  virtual Result<std::vector<kivo::router::AppId>> LoadApps(const std::string& path) = 0;
  virtual Result<std::vector<kivo::common::geo::CIDR>> LoadCidrs(const std::string& path) = 0;
  virtual Result<std::vector<kivo::common::geo::Domain>> LoadDomains(const std::string& path) = 0;
  virtual Result<std::shared_ptr<const kivo::common::geo::GeoIP>> LoadIP(const std::string& path,
                                                                         std::string_view code) = 0;
  virtual Result<std::shared_ptr<const kivo::common::geo::GeoSite>> LoadSite(
      const std::string& path, std::string_view code) = 0;
};

// A Loader over any object with the five operations (stdloader::StandardLoader,
// memloader::MemLoader); the object must outlive the adapter.
template <class T>
class LoaderOf final : public Loader {
 public:
  explicit LoaderOf(T& impl) : impl_(impl) {}
  Result<std::vector<kivo::router::AppId>> LoadApps(const std::string& path) override {
    return impl_.LoadApps(path);
  }
  Result<std::vector<kivo::common::geo::CIDR>> LoadCidrs(const std::string& path) override {
    return impl_.LoadCidrs(path);
  }
  Result<std::vector<kivo::common::geo::Domain>> LoadDomains(const std::string& path) override {
    return impl_.LoadDomains(path);
  }
  Result<std::shared_ptr<const kivo::common::geo::GeoIP>> LoadIP(const std::string& path,
                                                                 std::string_view code) override {
    return impl_.LoadIP(path, code);
  }
  Result<std::shared_ptr<const kivo::common::geo::GeoSite>> LoadSite(
      const std::string& path, std::string_view code) override {
    return impl_.LoadSite(path, code);
  }

 private:
  T& impl_;
};

// An application set over a compiled index matcher: matches the lower-cased application id.
class StrmatcherToAppSet final : public i::AppSet {
 public:
  explicit StrmatcherToAppSet(std::unique_ptr<strmatcher::IndexMatcher> m) : m_(std::move(m)) {}
  bool Match(std::string_view app_id) const override;
  // The operations of the wrapped matcher.
  bool MatchAny(std::string_view input) const { return m_->MatchAny(input); }
  std::uint32_t Size() const { return m_->Size(); }
  const strmatcher::IndexMatcher& IndexMatcher() const { return *m_; }

 private:
  std::unique_ptr<strmatcher::IndexMatcher> m_;
};

// An atomic IP set: the IP matcher as an IP set.
class IPMatcherSet final : public i::IPSet {
 public:
  explicit IPMatcherSet(std::unique_ptr<IPMatcher> m) : m_(std::move(m)) {}
  bool Match(std::span<const std::uint8_t> ip) const override { return m_->Match(ip); }
  const IPMatcher& Matcher() const { return *m_; }

 private:
  std::unique_ptr<IPMatcher> m_;
};

// Geosite material, then the inline domains, then Clash files, then downloaded rule files; with
// `use_bloom_filter` domain rules go to a Bloom filter sized for the gathered rules plus 1000.
Result<std::unique_ptr<strmatcher::IndexMatcher>> AtomicDomainSetToIndexMatcher(
    const kivo::geo::AtomicDomainSetConfig& config, Loader& loader);

// Geoip codes, inline prefixes, Clash files, downloaded rule files.
Result<std::unique_ptr<IPMatcher>> AtomicIpSetToIPMatcher(
    const kivo::geo::AtomicIPSetConfig& config, Loader& loader);

// `app_ids` and the applications of each Clash file.
Result<std::shared_ptr<StrmatcherToAppSet>> AppSetConfigToAppSet(
    const kivo::geo::AppSetConfig& config, Loader& loader);

// The domains of every code, in order, kept when they carry a wanted attribute (when any is
// wanted).
Result<std::vector<kivo::common::geo::Domain>> GeositeConfigToGeoDomains(
    const kivo::geo::GeositeConfig& config, Loader& loader);

// The prefixes of every code; a code that fails gives "failed to load geoip: <code>".
Result<std::vector<kivo::common::geo::CIDR>> GeoIpConfigToCidrs(
    const kivo::geo::GeoIPConfig& config, Loader& loader);

// The application id's value lower-cased: Keyword a keyword, Prefix a prefix and Exact a full
// matcher; any other type fails with "unknown domain type".
Result<strmatcher::MatcherPtr> ToStrMatcher(const kivo::router::AppId& app);

}  // namespace quarl::geo
