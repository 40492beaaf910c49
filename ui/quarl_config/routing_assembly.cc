/*
 * Reads the routing side of the core's configuration out of the database and the preferences: DNS,
 * router rules with the geo sets they name, selectors, and node lookups. The results feed each
 * other: the DNS section goes into getRouterGeoConfig, whose router goes into getSelectorsConfig.
 * A Run gathers the named sets recursively, together with the rule files they need, and
 * getRouterGeoConfig then downloads the files that are not on disk. Missing sets, deleted landing
 * nodes and failed downloads become config exceptions, while database errors are passed on as they
 * are.
 */
#include "ui/quarl_config/routing_assembly.h"

#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/app/routing/rule/mode_form.h"
#include "ui/common/validators.h"
#include "ui/data/database/records.h"
#include "ui/data/database/synced.h"
#include "ui/runtime/completion.h"
#include "ui/utils/log.h"
#include "ui/utils/paths.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <utility>

namespace corvane::quarl_config {

using quarl::Error;
using quarl::Result;
using runtime::Task;
namespace synced = database::synced;

namespace {

// The one name of both node sets, the domain one and the IP one. getRouterGeoConfig appends them
// after the sets that the rules name.
constexpr std::string_view kNodeSetName = "__node__";
constexpr std::string_view kHijackServer = "Hijack";
// The duration handed to the download notice; hideSnack takes the notice down once all downloads
// have ended.
constexpr auto kDownloadSnackDuration = std::chrono::seconds(100);

// The codes the simplified files hold; any other code needs the full file.
constexpr std::string_view kSimplifiedGeositeCodes[] = {"cn",      "apple-cn",       "tld-cn",
                                                        "private", "category-games", "gfw"};
constexpr std::string_view kSimplifiedGeoipCodes[] = {"cn",       "private", "telegram", "google",
                                                      "facebook", "twitter", "tor"};

// One code outside the list is enough for false: {"cn", "gfw"} passes against the geosite list,
// {"cn", "example"} does not. The comparison is exact, so "CN" does not count as "cn". An empty
// list gives true, and the callers test for that case first.
template <size_t N>
bool AllSimplified(const google::protobuf::RepeatedPtrField<std::string>& codes,
                   const std::string_view (&simplified)[N]) {
  for (const auto& code : codes) {
    if (std::find(std::begin(simplified), std::end(simplified), code) == std::end(simplified)) {
      return false;
    }
  }
  return true;
}

// While no translations are loaded, the Chinese text is used; getSelectorsConfig falls back in the
// same way for its longer message.
std::string_view Localized(const common::RootNotices& notices, std::string_view en,
                           std::string_view ru, std::string_view zh) {
  const l10n::AppLocalizations* texts = notices.rootLocalizations();
  return texts != nullptr ? texts->Pick(en, ru, zh) : zh;
}

// The name a selector is shown under: the proxy selector under its translated name.
std::string ShownSelectorName(const common::RootNotices& notices, const std::string& tag) {
  if (tag != pref_helper::kProxySelectorTag) return tag;
  return std::string(Localized(notices, "Proxy", "Прокси", "代理"));
}

// The parameters are taken by value because a coroutine keeps them in its frame; references could
// dangle once it suspends. The reading function in turn owns the statement and its arguments while
// the database runs it.
template <class Row>
Task<Result<std::vector<Row>>> Select(std::shared_ptr<database::AppDatabase> db, std::string sql,
                                      std::vector<database::SqlValue> args) {
  auto read = [sql = std::move(sql), args = std::move(args)](SQLite::Database& c) {
    return synced::selectRows<Row>(c, sql, args);
  };
  co_return co_await db->Run(std::move(read));
}

// The rows whose column of `sql` ("?1") is `name`.
template <class Row>
Task<Result<std::vector<Row>>> SelectNamed(std::shared_ptr<database::AppDatabase> db,
                                           std::string sql, std::string name) {
  std::vector<database::SqlValue> args;
  args.emplace_back(std::move(name));
  co_return co_await Select<Row>(std::move(db), std::move(sql), std::move(args));
}

// No row is a success with an empty optional, so callers can tell "not there" from a failed read.
// Of several rows the first is taken, so a statement that can match more than one has to order
// them.
template <class Row>
Task<Result<std::optional<Row>>> SelectOne(std::shared_ptr<database::AppDatabase> db,
                                           std::string sql, std::string name) {
  Result<std::vector<Row>> rows =
      co_await SelectNamed<Row>(std::move(db), std::move(sql), std::move(name));
  if (!rows) co_return quarl::Err(rows.error());
  if (rows->empty()) co_return std::optional<Row>();
  co_return std::optional<Row>(std::move(rows->front()));
}

// The tag lists of one condition that name sets.
struct SetNames {
  // The first, third and fourth list have to name existing IP, domain and app sets. A name in
  // all_tags may be a set of any of these kinds and is looked up as each of them.
  std::vector<std::string> dst_ip_tags, all_tags, domain_tags, app_tags;
};

// A template, so that it takes whichever condition message the rule loaders return, as long as it
// has these four lists.
template <class M>
SetNames NamesOf(const M& m) {
  SetNames n;
  n.dst_ip_tags.assign(m.dst_ip_tags().begin(), m.dst_ip_tags().end());
  n.all_tags.assign(m.all_tags().begin(), m.all_tags().end());
  n.domain_tags.assign(m.domain_tags().begin(), m.domain_tags().end());
  n.app_tags.assign(m.app_tags().begin(), m.app_tags().end());
  return n;
}

// The set names of a rule's or a fallback's conditions, read as the rule editor reads them.
std::vector<SetNames> RuleConditions(const kivo::router::RuleConfig& rule) {
  std::vector<SetNames> out;
  for (const auto& c : route_rule::loadConditionsFromRuleConfig(rule)) out.push_back(NamesOf(c));
  return out;
}

std::vector<SetNames> FallbackConditions(const kivo::router::RuleConfig::Fallback& fallback) {
  std::vector<SetNames> out;
  for (const auto& c : route_rule::loadConditionsFromFallback(fallback)) out.push_back(NamesOf(c));
  return out;
}

bool ValidSubnet(const std::string& raw) {
  const size_t b = raw.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return false;
  const std::string text = raw.substr(b, raw.find_last_not_of(" \t\r\n") - b + 1);
  const size_t slash = text.find('/');
  // A bare address without a slash is refused, and so is text with a second slash.
  if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) return false;
  auto trim = [](std::string s) {
    const size_t f = s.find_first_not_of(" \t");
    if (f == std::string::npos) return std::string();
    return s.substr(f, s.find_last_not_of(" \t") - f + 1);
  };
  const std::string ip = trim(text.substr(0, slash));
  const std::string bits = trim(text.substr(slash + 1));
  // Room for an IPv6 address, the longer of the two. The bytes are not used; the parse result
  // alone matters.
  unsigned char buf[16];
  int max = 0;
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
    max = 32;
  } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    max = 128;
  } else {
    return false;
  }
  int n = 0;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  // from_chars stops at the first character that is no digit, so the end is compared as well:
  // "24x" is refused. Empty text and numbers too large for an int set the error code, and a
  // negative number fails the range test below.
  if (ec != std::errc() || end != bits.data() + bits.size()) return false;
  return n > 0 && n <= max;
}

std::string TrimmedCopy(const std::string& raw) {
  const size_t b = raw.find_first_not_of(" \t\r\n");
  // Blank text gives an empty string. Past this test there is at least one character to keep, so
  // the search from the end cannot come up empty.
  if (b == std::string::npos) return {};
  return raw.substr(b, raw.find_last_not_of(" \t\r\n") - b + 1);
}

// The tag of a decimal node id.
std::optional<kivo::common::geo::CIDR> AddressCidr(const std::string& address) {
  unsigned char buf[16];
  kivo::common::geo::CIDR cidr;
  if (inet_pton(AF_INET, address.c_str(), buf) == 1) {
    cidr.set_ip(std::string(reinterpret_cast<const char*>(buf), 4));
    cidr.set_prefix(32);
    return cidr;
  }
  if (inet_pton(AF_INET6, address.c_str(), buf) == 1) {
    cidr.set_ip(std::string(reinterpret_cast<const char*>(buf), 16));
    cidr.set_prefix(128);
    return cidr;
  }
  return std::nullopt;
}

kivo::common::geo::Domain FullDomain(const std::string& value) {
  kivo::common::geo::Domain d;
  d.set_type(kivo::common::geo::Domain::Full);
  d.set_value(value);
  return d;
}

// Carries one download to its end and passes its error, or the empty one, to the completion. This
// lets several downloads run at the same time while the caller waits for them one after another.
Task<void> Deliver(Task<Error> download, runtime::Completion<Error> done) {
  done.Complete(co_await std::move(download));
}

// A config exception, with text such as "Domain set ads not found".
Error NotFound(std::string_view kind, const std::string& name) {
  return controller::MakeConfigException(fmt::format("{} {} not found", kind, name));
}

}  // namespace

// The functions may be left unset. Calling an empty std::function would throw, so each of these
// three methods returns an ordinary error in that case.
Task<Error> GeoFileFunctions::writeStaticGeo() {
  if (!write_static_geo) co_return quarl::errors::New("no geo file service");
  co_return co_await write_static_geo();
}

Task<Error> GeoFileFunctions::downloadAndProcessGeo() {
  if (!download_and_process_geo) co_return quarl::errors::New("no geo file service");
  co_return co_await download_and_process_geo();
}

Task<Error> GeoFileFunctions::downloadProxyFirst(std::string url, std::string path) {
  if (!download_proxy_first) co_return quarl::errors::New("no geo file service");
  co_return co_await download_proxy_first(std::move(url), std::move(path));
}

std::string SimplifiedGeositePath(const std::string& dir) {
  return dir + "/geosite_simplified.dat";
}
std::string SimplifiedGeoipPath(const std::string& dir) { return dir + "/geoip_simplified.dat"; }
std::string FullGeositePath(const std::string& dir) { return dir + "/geosite.dat"; }
std::string FullGeoipPath(const std::string& dir) { return dir + "/geoip.dat"; }
// The hash turns a URL, whose slashes could not stand in a file name, into a fixed-length name.
// The same URL gives the same path each time, so the path written into a set and the download
// target agree without a table.
std::string ClashRulePath(const std::string& dir, const std::string& url) {
  return dir + "/clash_rules/" + utils::Sha256Hex(url);
}
// Kept in a folder of its own, so a URL used both as a clash rule and as a geo file has two
// separate files.
std::string GeoUrlPath(const std::string& dir, const std::string& url) {
  return dir + "/geo/" + utils::Sha256Hex(url);
}

// The working state of one routing run.
class DbRoutingAssembly::Run {
 public:
  Run(std::shared_ptr<database::AppDatabase> db, std::string support_dir)
      : db_(std::move(db)), dir_(std::move(support_dir)) {}

  // In these lookups, required decides what an unknown name means: an error when set, nothing when
  // not. The names are taken by value, since the coroutines suspend while they still need them.
  Task<Error> DomainSet(std::string name, bool required);
  Task<Error> IpSet(std::string name, bool required);
  Task<Error> AppSet(std::string name, bool required);
  Task<Error> Names(const SetNames& n);

  // The result, and also the memory of the run: the lookups scan it to see whether a name has been
  // collected already.
  kivo::geo::GeoConfig geo;
  // Set when a set needs codes that the simplified file does not hold, so that getRouterGeoConfig
  // makes sure the full files exist.
  bool full_geosite = false;
  bool full_geoip = false;
  // The sources of the files that the collected sets refer to, in order of first use.
  std::vector<std::string> clash_urls;
  std::vector<std::string> geo_urls;

 private:
  Task<Error> AtomicIpSet(std::string name, bool required);
  Task<Result<std::vector<std::string>>> ClashFiles(
      const std::optional<std::vector<std::string>>& urls);
  // Keeps each URL once, so a file shared by several sets is downloaded a single time.
  void AddUrl(std::vector<std::string>& list, const std::string& url) {
    if (std::find(list.begin(), list.end(), url) == list.end()) list.push_back(url);
  }

  // Shared ownership keeps the database open while a lookup is suspended.
  std::shared_ptr<database::AppDatabase> db_;
  std::string dir_;
  std::vector<std::string> resolving_;  // great domain sets whose members are being resolved
};

Task<Result<std::vector<std::string>>> DbRoutingAssembly::Run::ClashFiles(
    const std::optional<std::vector<std::string>>& urls) {
  // Nothing in here can fail, which is why the callers read the result without testing it. No list
  // and an empty list both give no files. The paths are fixed now although the files may not exist
  // yet; the recorded URLs tell getRouterGeoConfig what to fetch.
  std::vector<std::string> files;
  if (urls) {
    for (const auto& url : *urls) {
      AddUrl(clash_urls, url);
      files.push_back(ClashRulePath(dir_, url));
    }
  }
  co_return files;
}

Task<Error> DbRoutingAssembly::Run::DomainSet(std::string name, bool required) {
  // A name collected before, as either kind of set, ends the lookup at once. This keeps sets that
  // are named by many rules from being added again.
  for (const auto& s : geo.great_domain_sets()) {
    if (s.name() == name) co_return Error();
  }
  for (const auto& s : geo.atomic_domain_sets()) {
    if (s.name() == name) co_return Error();
  }
  // Atomic sets are tried first, so when both tables hold the name the atomic one wins. IpSet
  // looks in the opposite order.
  Result<std::optional<database::AtomicDomainSet>> atomic =
      co_await SelectOne<database::AtomicDomainSet>(
          db_, "SELECT * FROM \"atomic_domain_sets\" WHERE \"name\" = ?", name);
  if (!atomic) co_return atomic.error();
  if (*atomic) {
    const database::AtomicDomainSet& row = **atomic;
    kivo::geo::AtomicDomainSetConfig set;
    set.set_name(row.name);
    set.set_inverse(row.inverse);
    set.set_use_bloom_filter(false);
    if (row.geositeConfig) {
      kivo::geo::GeositeConfig* geosite = set.mutable_geosite();
      *geosite = *row.geositeConfig;
      // Three sources, in this order: the set's own file when it has a URL, the full file when a
      // code is not in the simplified list, and otherwise the simplified file. Codes "cn" and
      // "gfw" stay with the simplified one. Without codes there is nothing to look up, and the
      // stored path is left as it is.
      if (geosite->codes_size() > 0) {
        if (row.geoUrl && !row.geoUrl->empty()) {
          geosite->set_filepath(GeoUrlPath(dir_, *row.geoUrl));
          AddUrl(geo_urls, *row.geoUrl);
        } else if (!AllSimplified(geosite->codes(), kSimplifiedGeositeCodes)) {
          geosite->set_filepath(FullGeositePath(dir_));
          full_geosite = true;
        } else {
          geosite->set_filepath(SimplifiedGeositePath(dir_));
        }
      }
    }
    Result<std::vector<std::string>> files = co_await ClashFiles(row.clashRuleUrls);
    for (auto& f : *files) set.add_clash_files(std::move(f));
    Result<std::vector<database::GeoDomain>> domains = co_await SelectNamed<database::GeoDomain>(
        db_, "SELECT * FROM \"geo_domains\" WHERE \"domain_set_name\" = ?", name);
    // The set joins the result only after this last read, so a failure here leaves no half-filled
    // set behind.
    if (!domains) co_return domains.error();
    for (auto& d : *domains) *set.add_domains() = std::move(d.geoDomain);
    *geo.add_atomic_domain_sets() = std::move(set);
    co_return Error();
  }
  // A great set answers to two names. The comparison in ORDER BY is 1 for a row whose own name
  // matches and 0 for one matched by its opposite name, so the descending order prefers the own
  // name.
  Result<std::optional<database::GreatDomainSet>> great =
      co_await SelectOne<database::GreatDomainSet>(
          db_,
          "SELECT * FROM \"great_domain_sets\" WHERE \"name\" = ?1 OR \"opposite_name\" = ?1 "
          "ORDER BY \"name\" = ?1 DESC LIMIT 1",
          name);
  if (!great) co_return great.error();
  // Both tables have been searched by now. For an optional name this is the normal end, because
  // the name may belong to an IP or app set.
  if (!*great) co_return required ? NotFound("Domain set", name) : Error();
  const kivo::geo::GreatDomainSetConfig config = (*great)->set;
  // A set reached again through its opposite name while its own members are being resolved
  // would be collected without end.
  const std::string row_name = (*great)->name;
  // Say set A has the opposite name B and lists B as a member. Resolving A asks for B, no
  // collected set is called B, and the query finds row A again; A is on the stack, so the lookup
  // ends here.
  if (std::find(resolving_.begin(), resolving_.end(), row_name) != resolving_.end()) {
    co_return Error();
  }
  *geo.add_great_domain_sets() = config;
  // Included and excluded members are both collected, since the set refers to both by name.
  std::vector<std::string> members(config.in_names().begin(), config.in_names().end());
  members.insert(members.end(), config.ex_names().begin(), config.ex_names().end());
  resolving_.push_back(row_name);
  Error failed;
  for (auto& member : members) {
    // Members are required even when the set itself was optional: a great set with a missing part
    // fails the run.
    failed = co_await DomainSet(std::move(member), true);
    // Leaves the loop rather than the function, so that the stack entry is removed on failure as
    // well.
    if (failed) break;
  }
  resolving_.pop_back();
  co_return failed;
}

Task<Error> DbRoutingAssembly::Run::IpSet(std::string name, bool required) {
  for (const auto& s : geo.great_ip_sets()) {
    if (s.name() == name) co_return Error();
  }
  for (const auto& s : geo.atomic_ip_sets()) {
    if (s.name() == name) co_return Error();
  }
  // Great sets come first here, matched by own or opposite name with the own name preferred, as
  // for domains.
  Result<std::optional<database::GreatIpSet>> great = co_await SelectOne<database::GreatIpSet>(
      db_,
      "SELECT * FROM \"great_ip_sets\" WHERE \"name\" = ?1 OR \"opposite_name\" = ?1 "
      "ORDER BY \"name\" = ?1 DESC LIMIT 1",
      name);
  if (!great) co_return great.error();
  // Not a great set, so the name is tried as an atomic one. The caller's required flag goes along,
  // because that lookup is the last that can find it.
  if (!*great) co_return co_await AtomicIpSet(std::move(name), required);
  const kivo::geo::GreatIPSetConfig config = (*great)->greatIpSetConfig;
  *geo.add_great_ip_sets() = config;
  std::vector<std::string> members(config.in_names().begin(), config.in_names().end());
  members.insert(members.end(), config.ex_names().begin(), config.ex_names().end());
  // Members of a great IP set are atomic sets.
  for (auto& member : members) {
    // A missing member is an error, whatever the caller said about the great set.
    Error err = co_await AtomicIpSet(std::move(member), true);
    if (err) co_return err;
  }
  co_return Error();
}

Task<Error> DbRoutingAssembly::Run::AtomicIpSet(std::string name, bool required) {
  Result<std::optional<database::AtomicIpSet>> atomic = co_await SelectOne<database::AtomicIpSet>(
      db_, "SELECT * FROM \"atomic_ip_sets\" WHERE \"name\" = ?", name);
  if (!atomic) co_return atomic.error();
  if (!*atomic) co_return required ? NotFound("IP set", name) : Error();
  const database::AtomicIpSet& row = **atomic;
  kivo::geo::AtomicIPSetConfig set;
  set.set_name(row.name);
  set.set_inverse(row.inverse);
  // The same choice between own, full and simplified file as for geosite codes, here against the
  // geoip list: "telegram" stays simplified, while a country code other than "cn" needs the full
  // file.
  if (row.geoIpConfig) {
    kivo::geo::GeoIPConfig* geoip = set.mutable_geoip();
    *geoip = *row.geoIpConfig;
    if (geoip->codes_size() > 0) {
      if (row.geoUrl && !row.geoUrl->empty()) {
        geoip->set_filepath(GeoUrlPath(dir_, *row.geoUrl));
        AddUrl(geo_urls, *row.geoUrl);
      } else if (!AllSimplified(geoip->codes(), kSimplifiedGeoipCodes)) {
        geoip->set_filepath(FullGeoipPath(dir_));
        full_geoip = true;
      } else {
        geoip->set_filepath(SimplifiedGeoipPath(dir_));
      }
    }
  }
  Result<std::vector<std::string>> files = co_await ClashFiles(row.clashRuleUrls);
  for (auto& f : *files) set.add_clash_files(std::move(f));
  Result<std::vector<database::Cidr>> cidrs = co_await SelectNamed<database::Cidr>(
      db_, "SELECT * FROM \"cidrs\" WHERE \"ip_set_name\" = ?", name);
  // As for domains, the set is added after its last read has succeeded.
  if (!cidrs) co_return cidrs.error();
  for (auto& c : *cidrs) *set.add_cidrs() = std::move(c.cidr);
  *geo.add_atomic_ip_sets() = std::move(set);
  co_return Error();
}

Task<Error> DbRoutingAssembly::Run::AppSet(std::string name, bool required) {
  // App sets have a single kind and no opposite name, so one scan and one query settle a name.
  for (const auto& s : geo.app_sets()) {
    if (s.name() == name) co_return Error();
  }
  Result<std::optional<database::AppSet>> row = co_await SelectOne<database::AppSet>(
      db_, "SELECT * FROM \"app_sets\" WHERE \"name\" = ?", name);
  if (!row) co_return row.error();
  if (!*row) co_return required ? NotFound("App set", name) : Error();
  kivo::geo::AppSetConfig set;
  set.set_name(name);
  Result<std::vector<database::App>> apps = co_await SelectNamed<database::App>(
      db_, "SELECT * FROM \"apps\" WHERE \"app_set_name\" = ?", name);
  if (!apps) co_return apps.error();
  for (auto& a : *apps) *set.add_app_ids() = std::move(a.appId);
  // Clash rule files can supply a set's apps too; they are recorded for download like those of the
  // other sets.
  Result<std::vector<std::string>> files = co_await ClashFiles((*row)->clashRuleUrls);
  for (auto& f : *files) set.add_clash_files(std::move(f));
  *geo.add_app_sets() = std::move(set);
  co_return Error();
}

// Looks up all names of one condition and stops at the first error. A name from all_tags is tried
// as an IP, a domain and an app set in turn, each time as optional, so it may match several kinds,
// and one that matches none is passed over without an error.
Task<Error> DbRoutingAssembly::Run::Names(const SetNames& n) {
  for (const auto& name : n.dst_ip_tags) {
    if (Error err = co_await IpSet(name, true)) co_return err;
  }
  for (const auto& name : n.all_tags) {
    if (Error err = co_await IpSet(name, false)) co_return err;
  }
  for (const auto& name : n.domain_tags) {
    if (Error err = co_await DomainSet(name, true)) co_return err;
  }
  for (const auto& name : n.all_tags) {
    if (Error err = co_await DomainSet(name, false)) co_return err;
  }
  for (const auto& name : n.app_tags) {
    if (Error err = co_await AppSet(name, true)) co_return err;
  }
  for (const auto& name : n.all_tags) {
    if (Error err = co_await AppSet(name, false)) co_return err;
  }
  co_return Error();
}

DbRoutingAssembly::DbRoutingAssembly(RoutingAssemblyDeps d)
    : prefs_(d.prefs),
      databases_(d.databases),
      outbounds_(d.outbounds),
      geo_(d.geo),
      notices_(d.notices),
      blocking_(d.blocking),
      support_dir_(std::move(d.support_dir)) {}

namespace {

std::string SelectRoutingMode(const common::RootNotices& notices) {
  return std::string(Localized(notices, "Please select a routing mode",
                               "Пожалуйста, выберите режим маршрутизации.", "请选择一个路由模式"));
}

// The routing mode in force.
Task<Result<database::CustomRouteMode>> CurrentMode(std::shared_ptr<database::AppDatabase> db,
                                                    const pref_helper::PrefHelperExtension& prefs,
                                                    const common::RootNotices& notices) {
  // No mode chosen is something the user can put right, so it is a config exception in the user's
  // language. A chosen name without a row is a plain error that carries the name.
  std::optional<std::string> name = prefs.routingMode();
  if (!name) co_return quarl::Err(controller::MakeConfigException(SelectRoutingMode(notices)));
  Result<std::optional<database::CustomRouteMode>> row =
      co_await SelectOne<database::CustomRouteMode>(
          std::move(db), "SELECT * FROM \"custom_route_modes\" WHERE \"name\" = ?", *name);
  if (!row) co_return quarl::Err(row.error());
  if (!*row) {
    co_return quarl::Err(quarl::errors::New(fmt::format("routing mode \"{}\" not found", *name)));
  }
  co_return std::move(**row);
}

}  // namespace

std::string DbRoutingAssembly::selectRoutingModeText() const { return SelectRoutingMode(notices_); }

// Works from the outside in: the stored records and the mode's DNS rules, then the servers those
// rules name, then the internal servers, and at last the members of the groups added on the way. A
// named server without a row fails the build.
Task<Result<kivo::dns::DnsConfig>> DbRoutingAssembly::getDnsConfig() {
  // Held for the whole call, so all reads go to the same database even across suspensions.
  std::shared_ptr<database::AppDatabase> db = databases_.database();
  kivo::dns::DnsConfig dns;
  dns.mutable_dns_hijack()->set_enable_fake_dns(prefs_.fakeDns());
  dns.mutable_request_domain_resolver()->add_dns_servers(std::string(kHijackServer));
  std::vector<database::SqlValue> no_args;
  Result<std::vector<database::DnsRecord>> records =
      co_await Select<database::DnsRecord>(db, "SELECT * FROM \"dns_records\"", no_args);
  if (!records) co_return quarl::Err(records.error());
  for (auto& r : *records) *dns.add_records() = std::move(r.dnsRecord);

  Result<database::CustomRouteMode> mode = co_await CurrentMode(db, prefs_, notices_);
  if (!mode) co_return quarl::Err(mode.error());
  for (const auto& rule : mode->dnsRules.rules()) *dns.mutable_dns_hijack()->add_dns_rules() = rule;

  // Looks at single servers alone; a name that belongs to a group is never found here.
  auto has_single = [&dns](const std::string& name) {
    for (const auto& s : dns.dns_servers()) {
      if (s.name() == name) return true;
    }
    return false;
  };
  // A plain function that returns the query's task. It captures its own share of the database and
  // hands the name on by value.
  auto load = [db](std::string name) {
    return SelectOne<database::DnsServer>(db, "SELECT * FROM \"dns_servers\" WHERE \"name\" = ?",
                                          std::move(name));
  };
  // A group is appended once for each time it is named; single servers once.
  auto add = [&](std::string name) -> Task<Error> {
    if (has_single(name)) co_return Error();
    Result<std::optional<database::DnsServer>> row = co_await load(name);
    if (!row) co_return row.error();
    if (!*row) co_return NotFound("DNS server", name);
    // A row describes one of three forms: a single server, a group asked concurrently or a group
    // asked in series. The first form present is the one added.
    if ((*row)->dnsServer) {
      *dns.add_dns_servers() = *(*row)->dnsServer;
    } else if ((*row)->concurrentDnsServer) {
      *dns.add_concurrent_dns_servers() = *(*row)->concurrentDnsServer;
    } else if ((*row)->serialDnsServer) {
      *dns.add_serial_dns_servers() = *(*row)->serialDnsServer;
    }
    co_return Error();
  };
  // Groups do not nest: a member that is a group adds nothing.
  auto ensure = [&](std::string name) -> Task<Error> {
    if (has_single(name)) co_return Error();
    Result<std::optional<database::DnsServer>> row = co_await load(name);
    if (!row) co_return row.error();
    if (!*row) co_return NotFound("DNS server", name);
    if ((*row)->dnsServer) *dns.add_dns_servers() = *(*row)->dnsServer;
    co_return Error();
  };

  // Walks a copy, because add() writes into the same message while the loop is suspended.
  const std::vector<kivo::dns::DnsRuleConfig> rules(dns.dns_hijack().dns_rules().begin(),
                                                    dns.dns_hijack().dns_rules().end());
  for (const auto& rule : rules) {
    Error err = co_await add(rule.dns_server_name());
    if (err) co_return quarl::Err(err);
  }
  // The resolver receives all the names in the mode's order, the hijacker's included; the loop
  // after this one loads the rows behind them.
  for (const auto& name : mode->internalDnsServers) {
    dns.mutable_internal_resolver()->add_dns_servers(name);
  }
  for (const auto& name : mode->internalDnsServers) {
    // The core registers its hijacker under this name itself; no row may bear it.
    if (name == kHijackServer) continue;
    Error err = co_await add(name);
    if (err) co_return quarl::Err(err);
  }
  // By now no further group can be added, since ensure() appends single servers only, so one pass
  // over the groups is enough. With a group of a and b where a rule has already brought in a, only
  // b is loaded.
  std::vector<std::string> members;
  for (const auto& group : dns.concurrent_dns_servers()) {
    members.insert(members.end(), group.dns_servers().begin(), group.dns_servers().end());
  }
  for (const auto& group : dns.serial_dns_servers()) {
    members.insert(members.end(), group.dns_servers().begin(), group.dns_servers().end());
  }
  for (const auto& name : members) {
    Error err = co_await ensure(name);
    if (err) co_return quarl::Err(err);
  }
  co_return dns;
}

// A preference that is blank or not a valid subnet is left out without an error, so the list has
// zero, one or two entries.
std::vector<std::string> DbRoutingAssembly::tunSubnetCidrs() const {
  std::vector<std::string> out;
  for (const std::string& cidr : {prefs_.tunCidr4(), prefs_.tunCidr6()}) {
    if (ValidSubnet(cidr)) out.push_back(TrimmedCopy(cidr));
  }
  return out;
}

Task<Result<RouterGeo>> DbRoutingAssembly::getRouterGeoConfig(const kivo::dns::DnsConfig& dns_in) {
  // The parameter is a reference and this coroutine suspends many times, so it works on its own
  // copy. getSelectorsConfig does the same with its router.
  const kivo::dns::DnsConfig dns = dns_in;
  std::shared_ptr<database::AppDatabase> db = databases_.database();
  Result<database::CustomRouteMode> mode = co_await CurrentMode(db, prefs_, notices_);
  if (!mode) co_return quarl::Err(mode.error());

  RouterGeo out;
  // Full-length prefixes, 32 bits for IPv4 and 128 for IPv6, so that the rules match the DNS
  // addresses alone.
  const std::string dns4 = prefs_.tunDns4() + "/32";
  const std::string dns6 = prefs_.tunDns6() + "/128";
  {
    // The built-in rules go in ahead of the mode's own. This one also stands before the rejection
    // of the tun subnet, because the DNS addresses may lie inside that subnet.
    auto* rule = out.router.add_rules();
    rule->set_rule_name("default-dns go dns handler");
    rule->add_inbound_tags("tun");
    rule->add_dst_cidrs(dns4);
    rule->add_dst_cidrs(dns6);
    auto* ports = rule->add_dst_port_ranges();
    ports->set_from(53);
    ports->set_to(53);
    rule->set_outbound_tag("dns");
  }
  // Left out when neither preference is a valid subnet, as the rule would then carry no condition
  // at all.
  if (std::vector<std::string> subnets = tunSubnetCidrs(); !subnets.empty()) {
    auto* rule = out.router.add_rules();
    rule->set_rule_name("reject traffic to tun subnet");
    for (auto& s : subnets) rule->add_dst_cidrs(std::move(s));
  }
  {
    auto* rule = out.router.add_rules();
    rule->set_rule_name("reject default dns over tls");
    rule->add_dst_cidrs(dns4);
    rule->add_dst_cidrs(dns6);
    // A range with equal ends is a single port, here 853, the standard port of DNS over TLS.
    auto* ports = rule->add_dst_port_ranges();
    ports->set_from(853);
    ports->set_to(853);
  }
  for (const auto& rule : mode->routerConfig.rules()) *out.router.add_rules() = rule;

  // The built-in simplified files stand in until the downloaded ones exist.
  const std::string dir = support_dir_;
  // Runs on the blocking pool because it touches the disk, with its own copy of the folder. A path
  // that cannot be examined counts as missing, since the error code form of exists returns false
  // then.
  auto simplified_missing = [dir] {
    std::error_code ec;
    return !std::filesystem::exists(SimplifiedGeositePath(dir), ec) ||
           !std::filesystem::exists(SimplifiedGeoipPath(dir), ec);
  };
  if (co_await blocking_.Run(std::move(simplified_missing))) {
    Error err = co_await geo_.writeStaticGeo();
    // Logged and not fatal: the build goes on without the simplified files.
    if (err) utils::Logger().E("writeStaticGeo error", err.Message());
  }

  Run run(db, support_dir_);
  // The fallbacks are walked along with their rule, since a fallback has conditions of its own
  // that may name other sets.
  for (const auto& rule : out.router.rules()) {
    for (const SetNames& names : RuleConditions(rule)) {
      if (Error err = co_await run.Names(names)) co_return quarl::Err(err);
    }
    for (const auto& fallback : rule.fallbacks()) {
      for (const SetNames& names : FallbackConditions(fallback)) {
        if (Error err = co_await run.Names(names)) co_return quarl::Err(err);
      }
    }
  }
  // The DNS section names sets as well: domain sets in its rules and IP sets in its single
  // servers. All of them are required.
  for (const auto& rule : dns.dns_hijack().dns_rules()) {
    for (const auto& name : rule.domain_tags()) {
      if (Error err = co_await run.DomainSet(name, true)) co_return quarl::Err(err);
    }
  }
  for (const auto& server : dns.dns_servers()) {
    for (const auto& name : server.ip_tags()) {
      if (Error err = co_await run.IpSet(name, true)) co_return quarl::Err(err);
    }
  }

  Result<controller::NodeSets> nodes = co_await getNodeSet();
  if (!nodes) co_return quarl::Err(nodes.error());
  // Only the sets are moved out; the flags and URL lists of the run are still read below.
  out.geo = std::move(run.geo);
  *out.geo.add_atomic_domain_sets() = std::move(nodes->domains);
  *out.geo.add_atomic_ip_sets() = std::move(nodes->ips);

  // What is missing on disk, and the folders the downloads write into.
  struct Missing {
    bool full = false;
    std::vector<std::pair<std::string, std::string>> files;  // url, path
    Error error;
  };
  // One download brings both full files, so either flag asks for it, and the check below wants
  // both files present.
  const bool need_full = run.full_geosite || run.full_geoip;
  std::vector<std::pair<std::string, std::string>> wanted;
  // The same functions that gave the sets their file paths, so each download lands exactly where
  // its set points.
  for (const auto& url : run.clash_urls) wanted.emplace_back(url, ClashRulePath(dir, url));
  for (const auto& url : run.geo_urls) wanted.emplace_back(url, GeoUrlPath(dir, url));
  auto check = [dir, need_full, wanted] {
    Missing m;
    std::error_code ec;
    m.full = need_full && (!std::filesystem::exists(FullGeositePath(dir), ec) ||
                           !std::filesystem::exists(FullGeoipPath(dir), ec));
    for (const auto& [url, path] : wanted) {
      // Presence is enough: a file that exists is used without a look at its age or content.
      if (std::filesystem::exists(path, ec)) continue;
      // The part before the last slash, for example the clash_rules folder. It is created only
      // when a file has to be written into it.
      const std::string folder = path.substr(0, path.rfind('/'));
      if (Error err = utils::MakeDirs(folder)) {
        m.error = err;
        return m;
      }
      m.files.emplace_back(url, path);
    }
    return m;
  };
  Missing missing = co_await blocking_.Run(std::move(check));
  if (missing.error) {
    co_return quarl::Err(controller::MakeConfigException("Failed to download geo files: " +
                                                         missing.error.Message()));
  }
  if (missing.full || !missing.files.empty()) {
    notices_.snack(
        std::string(Localized(notices_, "Downloading needed geo files...",
                              "Загрузка необходимых геофайлов...", "正在下载Geo文件...")),
        kDownloadSnackDuration);
    // Started together, awaited together.
    runtime::Loop& loop = db->loop();
    std::vector<runtime::Completion<Error>> done;
    // Each download starts at once. The completion kept in the list and the copy given to Deliver
    // stand for the same result, so growth of the list does not disturb a running download.
    auto start = [&loop, &done](Task<Error> download) {
      runtime::Completion<Error> completion(loop);
      done.push_back(completion);
      runtime::Spawn(loop, Deliver(std::move(download), completion), "geo download");
    };
    if (missing.full) start(geo_.downloadAndProcessGeo());
    for (auto& [url, path] : missing.files) start(geo_.downloadProxyFirst(url, path));
    // All downloads are awaited even after one has failed, so none is still writing when this
    // function returns. The error kept is the first in starting order, the full files coming
    // before the single ones.
    Error first;
    for (auto& completion : done) {
      Error err = co_await completion.Wait();
      if (err && !first) first = err;
    }
    // Before the error return, so the notice disappears on failure too.
    notices_.hideSnack();
    if (first) {
      co_return quarl::Err(
          controller::MakeConfigException("Failed to download geo files: " + first.Message()));
    }
  }
  co_return out;
}

Task<Result<kivo::router::SelectorsConfig>> DbRoutingAssembly::getSelectorsConfig(
    const kivo::router::RouterConfig& router_in) {
  const kivo::router::RouterConfig router = router_in;
  std::shared_ptr<database::AppDatabase> db = databases_.database();
  kivo::router::SelectorsConfig out;
  // The tags in rule order, each rule's own before those of its fallbacks; this becomes the order
  // of the selectors.
  std::vector<std::string> names;
  for (const auto& rule : router.rules()) {
    names.push_back(rule.selector_tag());
    for (const auto& f : rule.fallbacks()) names.push_back(f.selector_tag());
  }
  for (const auto& name : names) {
    // A rule that sends its traffic to an outbound directly has no selector tag.
    if (name.empty()) continue;
    // Several rules usually share a selector, which must appear once in the result.
    bool seen = false;
    for (const auto& s : out.selectors()) seen = seen || s.tag() == name;
    if (seen) continue;
    kivo::router::SelectorConfig selector;
    // In manual mode the proxy selector is the user's own choice of nodes, kept in the
    // preferences; any stored row of that tag is not read then.
    if (name == pref_helper::kProxySelectorTag &&
        prefs_.proxySelectorMode() == pref_helper::ProxySelectorMode::manual) {
      selector = prefs_.manualSelectorConfig();
    } else {
      Result<std::optional<kivo::router::SelectorConfig>> stored =
          co_await synced::getSelectorConfig(db, name);
      if (!stored) co_return quarl::Err(stored.error());
      // The running core finds no selector of this tag.
      if (!*stored) continue;
      selector = std::move(**stored);
    }
    *out.add_selectors() = selector;
    // Each landing node has to exist still. The first one without a row stops the build with a
    // message that names the selector, so the user knows where to remove it.
    for (int64_t id : selector.land_handlers()) {
      Result<std::optional<database::OutboundHandler>> node =
          co_await outbounds_.getHandlerById(id);
      if (!node) co_return quarl::Err(node.error());
      if (*node) continue;
      const std::string shown = ShownSelectorName(notices_, name);
      const l10n::AppLocalizations* texts = notices_.rootLocalizations();
      std::string message;
      // No translations loaded counts as Chinese, the same fallback as in Localized.
      if (texts == nullptr || texts->language() == l10n::Language::zh) {
        message = "选择器" + shown + "使用已删除的节点作为落地节点，请删除该落地节点并重试";
      } else if (texts->language() == l10n::Language::ru) {
        message = "Селектор " + shown +
                  " использует удаленный узел в качестве целевого узла, пожалуйста, удалите его и "
                  "повторите попытку.";
      } else {
        // For the proxy selector this reads "Selector Proxy uses a deleted node ...", since it
        // goes by its translated name; other selectors go by their tag.
        message = "Selector " + shown +
                  " uses a deleted node as landing node, please remove it and retry";
      }
      co_return quarl::Err(controller::MakeConfigException(std::move(message)));
    }
  }
  co_return out;
}

Task<Result<controller::NodeSets>> DbRoutingAssembly::getNodeSet() {
  Result<std::vector<database::OutboundHandler>> nodes = co_await outbounds_.getAllHandlers();
  if (!nodes) co_return quarl::Err(nodes.error());
  controller::NodeSets sets;
  sets.domains.set_name(std::string(kNodeSetName));
  sets.ips.set_name(std::string(kNodeSetName));
  for (const auto& node : *nodes) {
    // A single outbound counts itself and a chain counts through its first handler. A node with
    // neither, or with an empty chain, is skipped.
    const kivo::outbound::OutboundHandlerConfig* hop = nullptr;
    if (node.config.has_outbound()) {
      hop = &node.config.outbound();
    } else if (node.config.has_chain() && node.config.chain().handlers_size() > 0) {
      hop = &node.config.chain().handlers(0);
    }
    if (hop == nullptr) continue;
    const std::string& address = hop->address();
    // A domain goes into the domain set and a literal address into the IP set. Text that is
    // neither, including an empty address, adds nothing.
    if (!address.empty() && common::isDomain(address)) {
      *sets.domains.add_domains() = FullDomain(address);
    } else if (std::optional<kivo::common::geo::CIDR> cidr = AddressCidr(address)) {
      *sets.ips.add_cidrs() = std::move(*cidr);
    }
    // A protocol whose settings cannot be read has no server name to add.
    Result<std::string> sni = database::getSNI(*hop);
    // The server name is added besides the address, but only as a domain: one that is a literal IP
    // is passed over.
    if (sni && !sni->empty() && common::isDomain(*sni))
      *sets.domains.add_domains() = FullDomain(*sni);
  }
  co_return sets;
}

Task<Result<std::vector<std::string>>> DbRoutingAssembly::currentModeSelectors() {
  std::optional<std::string> name = prefs_.routingMode();
  // Unlike CurrentMode, a mode that is not chosen or no longer stored is no error here; both give
  // an empty list, and only a failed read is reported.
  if (!name) co_return std::vector<std::string>{};
  Result<std::optional<database::CustomRouteMode>> row =
      co_await SelectOne<database::CustomRouteMode>(
          databases_.database(), "SELECT * FROM \"custom_route_modes\" WHERE \"name\" = ?", *name);
  if (!row) co_return quarl::Err(row.error());
  if (!*row) co_return std::vector<std::string>{};
  co_return (*row)->getSelectorTags();
}

Task<Result<std::optional<kivo::outbound::HandlerConfig>>> DbRoutingAssembly::handlerById(
    int64_t id) {
  Result<std::optional<database::OutboundHandler>> node = co_await outbounds_.getHandlerById(id);
  if (!node) co_return quarl::Err(node.error());
  // A deleted node is a success with nothing in it, so the caller can skip it and still stop at a
  // real database error.
  if (!*node) co_return std::optional<kivo::outbound::HandlerConfig>();
  co_return std::optional<kivo::outbound::HandlerConfig>((*node)->toConfig());
}

}  // namespace corvane::quarl_config
