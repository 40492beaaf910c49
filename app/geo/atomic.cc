/*
 * Turns set configurations into matchers, or into plain lists of domains or prefixes, with file
 * material read through the caller's loader. The domain and IP set builders first collect pointers
 * to rules in a local gatherer that also holds the records they point into, then hand the whole
 * span to a converter in one call. The application path instead turns each id into its own
 * matcher, adds it to an index and builds that index last. The first load or conversion error ends
 * a build, so a caller gets either a complete result or an error.
 */
#include "app/geo/atomic.h"

#include "common/clashconfig/clashconfig.h"
#include "common/geo/domain_matcher.h"
#include "common/geo/memloader/memloader.h"
#include "common/strmatcher/groups.h"

namespace quarl::geo {

using kivo::common::geo::CIDR;
using kivo::common::geo::Domain;
using kivo::common::geo::GeoIP;
using kivo::common::geo::GeoSite;
using kivo::router::AppId;

namespace {

// Rules gathered for one set: pointers into records that `owners` (and the configuration) keep
// alive, so that large geosite entries are not copied.
template <class T>
struct Gathered {
  // Each pointer must refer to a record held by an entry of `owners` or by the configuration
  // passed in, so the configuration has to outlive this object too.
  std::vector<const T*> rules;
  std::vector<std::shared_ptr<const void>> owners;

  // The list moves to the heap before any address is taken. Being const and shared, it cannot
  // reallocate afterwards, and moving the shared pointer into `owners` leaves the elements where
  // they are.
  void AddOwned(std::vector<T> list) {
    auto owned = std::make_shared<const std::vector<T>>(std::move(list));
    for (const auto& r : *owned) rules.push_back(&r);
    owners.push_back(std::move(owned));
  }
};

// Trims and lower-cases the attributes and drops blank ones: " CN " and "  " give just "cn". A
// list of nothing but blanks comes back empty, which the caller treats as no filter at all.
std::vector<std::string> WantedAttributes(const kivo::geo::GeositeConfig& config) {
  std::vector<std::string> wanted;
  for (const auto& a : config.attributes()) {
    std::string w = memloader::ToLower(clashconfig::detail::TrimSpace(a));
    if (!w.empty()) wanted.push_back(std::move(w));
  }
  return wanted;
}

// One shared key is enough, and case is ignored. Only the key is compared, not the value the
// attribute carries.
bool HasWantedAttribute(const Domain& d, const std::vector<std::string>& wanted) {
  for (const auto& attr : d.attribute()) {
    for (const auto& w : wanted) {
      if (memloader::EqualFold(attr.key(), w)) return true;
    }
  }
  return false;
}

// Appends to `out`, so several configurations can share one gatherer. When a later code fails,
// rules of earlier codes stay in `out`; callers drop it on error.
Error GatherGeosite(const kivo::geo::GeositeConfig& config, Loader& loader, Gathered<Domain>& out) {
  std::vector<std::string> wanted = WantedAttributes(config);
  for (const auto& code : config.codes()) {
    auto site = loader.LoadSite(config.filepath(), code);
    if (!site) return site.error();
    for (const auto& d : (*site)->domain()) {
      if (wanted.empty() || HasWantedAttribute(d, wanted)) out.rules.push_back(&d);
    }
    // The pointers taken above refer to the loaded record, not to this handle, so moving the
    // handle keeps them valid.
    out.owners.push_back(std::move(*site));
  }
  return Error();
}

}  // namespace

// Patterns are lower-cased when they are compiled, so the query must be folded the same way: a
// rule "Com.Example" is stored as "com.example" and still matches the id "COM.Example".
bool StrmatcherToAppSet::Match(std::string_view app_id) const {
  return m_->MatchAny(memloader::ToLower(app_id));
}

Result<std::vector<Domain>> GeositeConfigToGeoDomains(const kivo::geo::GeositeConfig& config,
                                                      Loader& loader) {
  Gathered<Domain> g;
  if (Error err = GatherGeosite(config, loader, g)) return Err(err);
  std::vector<Domain> out;
  out.reserve(g.rules.size());
  // The result needs full copies, because the loaded records may be released when `g` goes out of
  // scope.
  for (const Domain* d : g.rules) out.push_back(*d);
  return out;
}

Result<std::vector<CIDR>> GeoIpConfigToCidrs(const kivo::geo::GeoIPConfig& config, Loader& loader) {
  std::vector<CIDR> out;
  for (const auto& code : config.codes()) {
    auto ip = loader.LoadIP(config.filepath(), code);
    if (!ip) return Err(errors::New(fmt::format("failed to load geoip: {}", code)));
    out.insert(out.end(), (*ip)->cidr().begin(), (*ip)->cidr().end());
  }
  return out;
}

Result<std::unique_ptr<strmatcher::IndexMatcher>> AtomicDomainSetToIndexMatcher(
    const kivo::geo::AtomicDomainSetConfig& config, Loader& loader) {
  Gathered<Domain> g;
  // The single geosite field and the repeated one are both honoured, the single one first. Each
  // keeps its own attribute filter, so they are gathered separately.
  std::vector<const kivo::geo::GeositeConfig*> geosites;
  if (config.has_geosite()) geosites.push_back(&config.geosite());
  for (const auto& gs : config.geosites()) geosites.push_back(&gs);
  for (const auto* gs : geosites) {
    if (Error err = GatherGeosite(*gs, loader, g)) {
      return Err(errors::Wrap("geosite.ToGeoDomains failed: {}", err));
    }
  }
  // Only the type and the value of inline rules count; the records are used in place.
  for (const auto& d : config.domains()) g.rules.push_back(&d);
  for (const auto& path : config.clash_files()) {
    auto list = loader.LoadDomains(path);
    if (!list) {
      return Err(errors::Wrap("failed to extract domains from clash file: {}", list.error()));
    }
    g.AddOwned(std::move(*list));
  }
  for (const auto& remote : config.remote_geo_files()) {
    // An entry without a path contributes nothing and does not fail the build.
    if (remote.filepath().empty()) continue;
    auto list = loader.LoadDomains(remote.filepath());
    if (!list) {
      return Err(errors::Wrap("failed to extract domains from remote geo file: {}", list.error()));
    }
    g.AddOwned(std::move(*list));
  }
  std::vector<strmatcher::MphIndexMatcherOption> options;
  if (config.use_bloom_filter()) {
    // The capacity counts every gathered rule, not just suffix rules: 500 rules give 1500. It is
    // computed here because the total is known only once all sources are read.
    options.push_back(strmatcher::WithSuffixMatcherGroup(
        std::make_shared<strmatcher::MatcherGroupBF>(g.rules.size() + 1000, 0.01)));
  }
  auto m = ToMphIndexMatcher(std::span<const Domain* const>(g.rules), options);
  if (!m) return Err(errors::Wrap("failed to convert []*geo.Domain to matcher: {}", m.error()));
  return m;
}

Result<std::unique_ptr<IPMatcher>> AtomicIpSetToIPMatcher(
    const kivo::geo::AtomicIPSetConfig& config, Loader& loader) {
  Gathered<CIDR> g;
  if (config.has_geoip()) {
    for (const auto& code : config.geoip().codes()) {
      auto ip = loader.LoadIP(config.geoip().filepath(), code);
      if (!ip) return Err(errors::New(fmt::format("failed to load geoip: {}", code)));
      for (const auto& c : (*ip)->cidr()) g.rules.push_back(&c);
      // Taken over only after the loop has read the prefixes, since `ip` is empty after the move.
      g.owners.push_back(std::move(*ip));
    }
  }
  for (const auto& c : config.cidrs()) g.rules.push_back(&c);
  for (const auto& path : config.clash_files()) {
    auto list = loader.LoadCidrs(path);
    if (!list) {
      return Err(errors::Wrap("failed to extract cidrs from clash file: {}", list.error()));
    }
    g.AddOwned(std::move(*list));
  }
  for (const auto& remote : config.remote_geo_files()) {
    if (remote.filepath().empty()) continue;
    auto list = loader.LoadCidrs(remote.filepath());
    if (!list) {
      return Err(errors::Wrap("failed to extract cidrs from remote geo file: {}", list.error()));
    }
    g.AddOwned(std::move(*list));
  }
  // Inversion is left to the matcher; the gathered prefixes are the same either way.
  return NewIPMatcherFromGeoCidrs(std::span<const CIDR* const>(g.rules), config.inverse());
}

// An empty value is not rejected here; it goes to the matcher factory like any other.
Result<strmatcher::MatcherPtr> ToStrMatcher(const AppId& app) {
  std::string value = memloader::ToLower(app.value());
  switch (app.type()) {
    case AppId::Keyword:
      return strmatcher::New(strmatcher::Type::Substr, value);
    case AppId::Prefix:
      return strmatcher::New(strmatcher::Type::Prefix, value);
    case AppId::Exact:
      return strmatcher::New(strmatcher::Type::Full, value);
    default:
      return Err(errors::New("unknown domain type"));
  }
}

Result<std::shared_ptr<StrmatcherToAppSet>> AppSetConfigToAppSet(
    const kivo::geo::AppSetConfig& config, Loader& loader) {
  // All files are loaded before the index is created, so an unreadable file is reported ahead of a
  // bad inline id.
  std::vector<AppId> from_files;
  for (const auto& path : config.clash_files()) {
    auto list = loader.LoadApps(path);
    if (!list) return Err(errors::Wrap("failed to extract apps from clash file: {}", list.error()));
    from_files.insert(from_files.end(), std::make_move_iterator(list->begin()),
                      std::make_move_iterator(list->end()));
  }
  auto m = std::make_unique<strmatcher::MphIndexMatcher>();
  // Captures the index by reference, so it may be used only until `m` is moved into the result.
  auto add = [&](const AppId& app) -> Error {
    auto sm = ToStrMatcher(app);
    if (!sm) return sm.error();
    m->Add(std::move(*sm));
    return Error();
  };
  for (const auto& app : config.app_ids()) {
    if (Error err = add(app)) return Err(err);
  }
  for (const auto& app : from_files) {
    if (Error err = add(app)) return Err(err);
  }
  // Runs once, after the last add, and must succeed before the index is wrapped for matching.
  if (Error err = m->Build()) return Err(err);
  return std::make_shared<StrmatcherToAppSet>(std::move(m));
}

}  // namespace quarl::geo
