/*
 * Reads, watches and writes the routing tables: domain, IP and app sets, route modes, selectors,
 * and DNS servers and records. One-off reads go through SelectAll or SelectOne, and streams hand a
 * read callback to the database's Watch. A write fills a companion with the columns it means to
 * set and passes it to a helper in synced; addApp alone also has a direct insert. Failures of
 * reads and writes come back as a Result, while a watch callback throws. Relations and DNS servers
 * take their ids from ids_ before the insert.
 */
#include "ui/app/routing/repo/db_helper.h"

#include "ui/data/database/synced.h"

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace corvane::repo {

namespace synced = database::synced;
using database::InsertMode;
using database::SqlValue;

namespace {

// Wraps a query as the read callback of a watch. The callback returns a plain vector with no room
// for an error, so a failed select leaves it as an exception that carries the error's message. It
// holds its own copies of sql and args because it is used after this call has returned. The SQL is
// not parsed for table names here, so the caller must list in tables what the query reads.
template <class Row>
WatchHandle WatchRows(AppDatabase& db, std::vector<std::string> tables, std::string sql,
                      std::vector<SqlValue> args, Listener<std::vector<Row>> l) {
  std::function<std::vector<Row>(SQLite::Database&)> read = [sql, args](SQLite::Database& c) {
    auto rows = synced::selectRows<Row>(c, sql, args);
    if (!rows) throw std::runtime_error(rows.error().Message());
    return std::move(*rows);
  };
  return db.Watch<std::vector<Row>>(std::move(tables), std::move(read), std::move(l));
}

// The parameters are taken by value because a coroutine keeps such parameters in its frame, while
// a reference could dangle: the methods below return the task at once and their locals are gone
// before it ends. A query that matches nothing gives an empty vector, not an error.
template <class Row>
Task<Result<std::vector<Row>>> SelectAll(std::shared_ptr<AppDatabase> db, std::string sql,
                                         std::vector<SqlValue> args) {
  auto read = [sql, args](SQLite::Database& c) { return synced::selectRows<Row>(c, sql, args); };
  co_return co_await db->Run(std::move(read));
}

// Has three outcomes a caller must tell apart: an error, success with an empty optional when no
// row matches, and success with a row. The query has no limit added, so all matches are read and
// the first one is kept.
template <class Row>
Task<Result<std::optional<Row>>> SelectOne(std::shared_ptr<AppDatabase> db, std::string sql,
                                           std::vector<SqlValue> args) {
  Result<std::vector<Row>> rows = co_await SelectAll<Row>(std::move(db), sql, args);
  if (!rows) co_return quarl::Err(rows.error());
  if (rows->empty()) co_return std::optional<Row>();
  co_return std::optional<Row>(std::move(rows->front()));
}

// The write's row is not needed by the caller.
template <class T>
Task<Result<void>> Done(Task<Result<T>> write) {
  // The task sits in this coroutine's frame, so a plain method can return Done(...) without being
  // a coroutine itself. An error is passed on unchanged; only the value of a success is dropped.
  Result<T> r = co_await std::move(write);
  if (!r) co_return quarl::Err(r.error());
  co_return Result<void>();
}

// Finds the first non-space from the left and, through the reverse iterators, the place just past
// the last one. For "  a b " these are positions 2 and 5, which gives "a b". In a blank string the
// left search stops at the end and the right one at the beginning, so b < e fails and the result
// is empty. The lambda takes unsigned char because std::isspace is undefined for negative values
// other than EOF.
std::string Trim(const std::string& s) {
  auto space = [](unsigned char ch) { return std::isspace(ch) != 0; };
  auto b = std::find_if_not(s.begin(), s.end(), space);
  auto e = std::find_if_not(s.rbegin(), s.rend(), space).base();
  return b < e ? std::string(b, e) : std::string();
}

// watchSelector appends a WHERE clause to this text, so it must stay free of a clause of its own
// and of a closing semicolon.
const std::string kAllSelectors = "SELECT * FROM \"handler_selectors\"";

}  // namespace

// A default Error means the name may be used. Spaces are trimmed for the comparison only, so the
// reserved name with blanks around it is refused too, while an accepted name is stored by the
// callers just as it was typed. The message quotes the untrimmed name.
Error CheckDnsServerName(const std::string& name) {
  if (Trim(name) != kReservedDnsServerName) return {};
  return quarl::errors::New(
      fmt::format("Invalid argument (name): DNS server name \"{}\" is reserved: \"{}\"",
                  kReservedDnsServerName, name));
}

// --- Sets ---

Task<Result<std::vector<AtomicDomainSet>>> DbHelper::getAtomicDomainSets() {
  return SelectAll<AtomicDomainSet>(db(), "SELECT * FROM \"atomic_domain_sets\"", {});
}

Task<Result<std::optional<AtomicDomainSet>>> DbHelper::getAtomicDomainSet(std::string name) {
  return SelectOne<AtomicDomainSet>(db(), "SELECT * FROM \"atomic_domain_sets\" WHERE \"name\" = ?",
                                    {name});
}

WatchHandle DbHelper::getAtomicDomainSetsStream(Listener<std::vector<AtomicDomainSet>> l) {
  return WatchRows<AtomicDomainSet>(*db(), {"atomic_domain_sets"},
                                    "SELECT * FROM \"atomic_domain_sets\"", {}, std::move(l));
}

// The companion is filled field by field, so a column added to the set has to be added here as
// well, or the insert will not carry it. The returned row is dropped by Done.
Task<Result<void>> DbHelper::addAtomicDomainSet(AtomicDomainSet set) {
  AtomicDomainSetsCompanion c;
  c.name = set.name;
  c.geositeConfig = set.geositeConfig;
  c.useBloomFilter = set.useBloomFilter;
  c.clashRuleUrls = set.clashRuleUrls;
  c.geoUrl = set.geoUrl;
  c.inverse = set.inverse;
  return Done(synced::insertReturning<AtomicDomainSet>(db(), std::move(c)));
}

// The row is looked up by oldName and takes name as its new one; pass the same text twice to keep
// it. The name and the two flags are set on each call. An absent optional leaves its companion
// field unset, so it means "no change asked for" and cannot be used to clear a stored value.
Task<Result<void>> DbHelper::updateAtomicDomainSet(
    std::string oldName, std::string name, std::optional<std::vector<std::string>> clashRuleUrls,
    std::optional<std::string> geoUrl, std::optional<GeositeConfigConverter::Value> geosite,
    bool inverse, bool useBloomFilter) {
  AtomicDomainSetsCompanion c;
  c.name = std::move(name);
  c.inverse = inverse;
  c.useBloomFilter = useBloomFilter;
  if (geosite) c.geositeConfig = std::move(geosite);
  if (clashRuleUrls) c.clashRuleUrls = std::move(clashRuleUrls);
  if (geoUrl) c.geoUrl = std::move(geoUrl);
  return Done(synced::updateName<AtomicDomainSet>(db(), std::move(oldName), std::move(c)));
}

Task<Result<void>> DbHelper::removeAtomicDomainSet(std::string name) {
  return synced::deleteByName(db(), AtomicDomainSet::table(), std::move(name));
}

// The filter is part of the query, but the watch is placed on the whole geo_domains table. The set
// name is bound as an argument, so quotes in it need no escaping.
WatchHandle DbHelper::getGeoDomainsStream(std::string domainSetName,
                                          Listener<std::vector<GeoDomain>> l) {
  return WatchRows<GeoDomain>(*db(), {"geo_domains"},
                              "SELECT * FROM \"geo_domains\" WHERE \"domain_set_name\" = ?",
                              {domainSetName}, std::move(l));
}

Task<Result<void>> DbHelper::addGeoDomain(std::string domainSetName,
                                          GeoDomainConverter::Value domain) {
  GeoDomainsCompanion c;
  c.geoDomain = std::move(domain);
  c.domainSetName = std::move(domainSetName);
  return Done(synced::insertReturning<GeoDomain>(db(), std::move(c)));
}

// Builds one companion per domain and hands them over as a single batch. Each domain is moved out
// of the vector, which this method owns, but the set name is copied, since the next turn of the
// loop needs it again. An empty list gives an empty batch.
Task<Result<void>> DbHelper::bulkAddGeoDomain(std::string domainSetName,
                                              std::vector<GeoDomainConverter::Value> domains) {
  std::vector<GeoDomainsCompanion> rows;
  for (auto& d : domains) {
    GeoDomainsCompanion c;
    c.geoDomain = std::move(d);
    c.domainSetName = domainSetName;
    rows.push_back(std::move(c));
  }
  return synced::transactionInsert<GeoDomain>(db(), std::move(rows));
}

Task<Result<void>> DbHelper::removeGeoDomain(GeoDomain domain) {
  return synced::deleteById(db(), GeoDomain::table(), {domain.id});
}

WatchHandle DbHelper::getGreatDomainSetsStream(Listener<std::vector<GreatDomainSet>> l) {
  return WatchRows<GreatDomainSet>(*db(), {"great_domain_sets"},
                                   "SELECT * FROM \"great_domain_sets\"", {}, std::move(l));
}

Task<Result<void>> DbHelper::addGreatDomainSet(GreatDomainSetConverter::Value set) {
  GreatDomainSetsCompanion c;
  // The name and opposite name are read before the set is moved into the companion; after the move
  // they could be gone. Both are kept in columns of their own beside the full config. The opposite
  // name is wrapped in a filled optional, so an empty one is passed on as an empty string and not
  // as null.
  c.name = set.name();
  c.oppositeName = std::optional<std::string>(set.opposite_name());
  c.set = std::move(set);
  return Done(synced::insertReturning<GreatDomainSet>(db(), std::move(c)));
}

// Without a set only the name is given a new value. With one, the opposite name column is
// refreshed along with the config, so the two stay in step. The row's name comes from the name
// argument, not from set->name().
Task<Result<void>> DbHelper::updateGreateDomainSet(
    std::string oldName, std::optional<GreatDomainSetConverter::Value> set, std::string name) {
  GreatDomainSetsCompanion c;
  c.name = std::move(name);
  if (set) {
    c.oppositeName = std::optional<std::string>(set->opposite_name());
    c.set = std::move(*set);
  }
  return Done(synced::updateName<GreatDomainSet>(db(), std::move(oldName), std::move(c)));
}

Task<Result<void>> DbHelper::removeGreatDomainSet(std::string name) {
  return synced::deleteByName(db(), GreatDomainSet::table(), std::move(name));
}

Task<Result<std::vector<AtomicIpSet>>> DbHelper::getAtomicIpSets() {
  return SelectAll<AtomicIpSet>(db(), "SELECT * FROM \"atomic_ip_sets\"", {});
}

WatchHandle DbHelper::getAtomicIpSetsStream(Listener<std::vector<AtomicIpSet>> l) {
  return WatchRows<AtomicIpSet>(*db(), {"atomic_ip_sets"}, "SELECT * FROM \"atomic_ip_sets\"", {},
                                std::move(l));
}

// Unlike addAtomicDomainSet, this asks for an update when the name is already taken, so adding a
// set under an existing name replaces its settings instead of making a second row.
Task<Result<void>> DbHelper::addAtomicIpSet(AtomicIpSet set) {
  AtomicIpSetsCompanion c;
  c.name = set.name;
  c.inverse = set.inverse;
  c.geoIpConfig = set.geoIpConfig;
  c.clashRuleUrls = set.clashRuleUrls;
  c.geoUrl = set.geoUrl;
  // The replaced set's row is changed in place, so its CIDRs stay.
  c.updatedAt = std::optional<database::DateTime>(synced::Now());
  return Done(
      synced::insertReturning<AtomicIpSet>(db(), std::move(c), InsertMode::kUpdateOnNameConflict));
}

// Follows the same rule as updateAtomicDomainSet: name and inverse are set on each call, and an
// absent optional leaves its column out of the companion.
Task<Result<void>> DbHelper::updateAtomicIpSet(
    std::string oldName, std::string name, std::optional<std::vector<std::string>> clashRuleUrls,
    std::optional<GeoIpConfigConverter::Value> geoIpConfig, std::optional<std::string> geoUrl,
    bool inverse) {
  AtomicIpSetsCompanion c;
  c.name = std::move(name);
  c.inverse = inverse;
  if (geoIpConfig) c.geoIpConfig = std::move(geoIpConfig);
  if (clashRuleUrls) c.clashRuleUrls = std::move(clashRuleUrls);
  if (geoUrl) c.geoUrl = std::move(geoUrl);
  return Done(synced::updateName<AtomicIpSet>(db(), std::move(oldName), std::move(c)));
}

Task<Result<void>> DbHelper::removeAtomicIpSet(std::string name) {
  return synced::deleteByName(db(), AtomicIpSet::table(), std::move(name));
}

WatchHandle DbHelper::getCidrsStream(std::string ipSetName, Listener<std::vector<Cidr>> l) {
  return WatchRows<Cidr>(*db(), {"cidrs"}, "SELECT * FROM \"cidrs\" WHERE \"ip_set_name\" = ?",
                         {ipSetName}, std::move(l));
}

Task<Result<void>> DbHelper::addCidr(std::string ipSetName, CidrConverter::Value cidr) {
  CidrsCompanion c;
  c.ipSetName = std::move(ipSetName);
  c.cidr = std::move(cidr);
  return Done(synced::insertReturning<Cidr>(db(), std::move(c)));
}

// Works like bulkAddGeoDomain: the set name is copied into each row and each CIDR is moved, then
// the rows go to one transactionInsert call.
Task<Result<void>> DbHelper::bulkAddCidr(std::string ipSetName,
                                         std::vector<CidrConverter::Value> cidrs) {
  std::vector<CidrsCompanion> rows;
  for (auto& cidr : cidrs) {
    CidrsCompanion c;
    c.ipSetName = ipSetName;
    c.cidr = std::move(cidr);
    rows.push_back(std::move(c));
  }
  return synced::transactionInsert<Cidr>(db(), std::move(rows));
}

Task<Result<void>> DbHelper::removeCidr(Cidr cidr) {
  return synced::deleteById(db(), Cidr::table(), {cidr.id});
}

WatchHandle DbHelper::getGreatIpSetsStream(Listener<std::vector<GreatIpSet>> l) {
  return WatchRows<GreatIpSet>(*db(), {"great_ip_sets"}, "SELECT * FROM \"great_ip_sets\"", {},
                               std::move(l));
}

// As in addGreatDomainSet, both names must be read before the config is moved.
Task<Result<void>> DbHelper::addGreatIpSet(GreatIpSetConverter::Value set) {
  GreatIpSetsCompanion c;
  c.name = set.name();
  c.oppositeName = std::optional<std::string>(set.opposite_name());
  c.greatIpSetConfig = std::move(set);
  return Done(synced::insertReturning<GreatIpSet>(db(), std::move(c)));
}

Task<Result<void>> DbHelper::updateGreatIpSet(std::string oldName,
                                              std::optional<GreatIpSetConverter::Value> set,
                                              std::string name) {
  GreatIpSetsCompanion c;
  c.name = std::move(name);
  if (set) {
    c.oppositeName = std::optional<std::string>(set->opposite_name());
    c.greatIpSetConfig = std::move(*set);
  }
  return Done(synced::updateName<GreatIpSet>(db(), std::move(oldName), std::move(c)));
}

Task<Result<void>> DbHelper::removeGreatIpSet(std::string name) {
  return synced::deleteByName(db(), GreatIpSet::table(), std::move(name));
}

Task<Result<std::vector<AppSet>>> DbHelper::getAppSets() {
  return SelectAll<AppSet>(db(), "SELECT * FROM \"app_sets\"", {});
}

WatchHandle DbHelper::getAppSetsStream(Listener<std::vector<AppSet>> l) {
  return WatchRows<AppSet>(*db(), {"app_sets"}, "SELECT * FROM \"app_sets\"", {}, std::move(l));
}

Task<Result<void>> DbHelper::addAppSet(AppSet set) {
  AppSetsCompanion c;
  c.name = set.name;
  c.clashRuleUrls = set.clashRuleUrls;
  // The replaced set's row is changed in place, so its apps stay.
  c.updatedAt = std::optional<database::DateTime>(synced::Now());
  return Done(
      synced::insertReturning<AppSet>(db(), std::move(c), InsertMode::kUpdateOnNameConflict));
}

// Here the name is optional too, so rules can be changed without a rename. With both optionals
// absent the companion carries no column at all.
Task<Result<void>> DbHelper::updateAppSet(std::string oldName,
                                          std::optional<std::vector<std::string>> clashRuleUrls,
                                          std::optional<std::string> name) {
  AppSetsCompanion c;
  if (clashRuleUrls) c.clashRuleUrls = std::move(clashRuleUrls);
  if (name) c.name = std::move(*name);
  return Done(synced::updateName<AppSet>(db(), std::move(oldName), std::move(c)));
}

Task<Result<void>> DbHelper::removeAppSet(std::string name) {
  return synced::deleteByName(db(), AppSet::table(), std::move(name));
}

WatchHandle DbHelper::getAppsStream(std::string appSetName, Listener<std::vector<App>> l) {
  return WatchRows<App>(*db(), {"apps"}, "SELECT * FROM \"apps\" WHERE \"app_set_name\" = ?",
                        {appSetName}, std::move(l));
}

// Takes one of two paths by the type of the id. A keyword goes through synced::insertReturning
// like the other additions, while any other id is inserted straight into the local table and
// skipped if it is already there. This is a coroutine because the two paths await different tasks.
Task<Result<void>> DbHelper::addApp(std::string appSetName, AppIdConverter::Value appId,
                                    std::optional<Blob> icon) {
  AppsCompanion c;
  c.appSetName = std::move(appSetName);
  // Read before appId is moved into the companion on the next line; asking for the type afterwards
  // would look at a moved-from value.
  const bool keyword = appId.type() == kivo::router::AppId::Keyword;
  c.appId = std::move(appId);
  if (icon) c.icon = std::move(icon);
  if (keyword) co_return co_await Done(synced::insertReturning<App>(db(), std::move(c)));
  // An application already in the set is left as it is; this stays on this device.
  auto write = [c](SQLite::Database& conn) -> Result<void> {
    // Turning the companion into columns can fail, and that error is returned before the table is
    // touched.
    auto values = c.toColumns();
    if (!values) return quarl::Err(values.error());
    // The count of inserted rows is checked only for an error, so an insert that was ignored
    // because the app is already there still reports success.
    auto n = database::Insert(conn, App::table(), std::move(*values), InsertMode::kInsertOrIgnore);
    if (!n) return quarl::Err(n.error());
    return {};
  };
  co_return co_await db()->Run(std::move(write));
}

// Each app brings its own set name, so one batch may fill several sets. The id of the given App is
// not copied. Icon and name are set only when present. In contrast to addApp, keywords and other
// ids are treated alike here and all go to transactionInsert.
Task<Result<void>> DbHelper::addApps(std::vector<App> apps) {
  std::vector<AppsCompanion> rows;
  for (auto& a : apps) {
    AppsCompanion c;
    c.appSetName = std::move(a.appSetName);
    c.appId = std::move(a.appId);
    if (a.icon) c.icon = std::move(a.icon);
    if (a.name) c.name = std::move(a.name);
    rows.push_back(std::move(c));
  }
  return synced::transactionInsert<App>(db(), std::move(rows));
}

Task<Result<void>> DbHelper::removeApp(std::vector<int64_t> ids) {
  return synced::deleteById(db(), App::table(), std::move(ids));
}

// --- Route modes ---

Task<Result<std::vector<HandlerSelector>>> DbHelper::getHandlerSelectors() {
  return SelectAll<HandlerSelector>(db(), kAllSelectors, {});
}

Task<Result<std::optional<CustomRouteMode>>> DbHelper::getCustomRouteMode(std::string name) {
  return SelectOne<CustomRouteMode>(db(), "SELECT * FROM \"custom_route_modes\" WHERE \"name\" = ?",
                                    {name});
}

Task<Result<std::vector<CustomRouteMode>>> DbHelper::getAllCustomRouteModes() {
  return SelectAll<CustomRouteMode>(db(), "SELECT * FROM \"custom_route_modes\"", {});
}

WatchHandle DbHelper::getCustomRouteModesStream(Listener<std::vector<CustomRouteMode>> l) {
  return WatchRows<CustomRouteMode>(*db(), {"custom_route_modes"},
                                    "SELECT * FROM \"custom_route_modes\"", {}, std::move(l));
}

// The id comes from the caller's mode and not from ids_, so it must be chosen before the call. The
// result is not passed through Done, because the stored row is what this method returns.
Task<Result<CustomRouteMode>> DbHelper::addCustomRouteMode(CustomRouteMode mode) {
  CustomRouteModesCompanion c;
  c.id = mode.id;
  c.name = std::move(mode.name);
  c.routerConfig = std::move(mode.routerConfig);
  c.dnsRules = std::move(mode.dnsRules);
  c.internalDnsServers = std::move(mode.internalDnsServers);
  return synced::insertReturning<CustomRouteMode>(db(), std::move(c));
}

// Replaces the DNS rules, internal servers and router config together. The name is not among the
// columns set, so this method cannot rename a mode.
Task<Result<void>> DbHelper::updateCustomRouteMode(int64_t id, DnsRulesConverter::Value dnsRules,
                                                   std::vector<std::string> internalDnsServers,
                                                   RouterConfigConverter::Value routerConfig) {
  CustomRouteModesCompanion c;
  c.dnsRules = std::move(dnsRules);
  c.internalDnsServers = std::move(internalDnsServers);
  c.routerConfig = std::move(routerConfig);
  return Done(synced::updateById<CustomRouteMode>(db(), id, std::move(c)));
}

Task<Result<void>> DbHelper::removeCustomRouteMode(int64_t id) {
  return synced::deleteById(db(), CustomRouteMode::table(), {id});
}

// --- Selectors ---

Task<Result<std::optional<SelectorConfig>>> DbHelper::getSelector(std::string name) {
  return synced::getSelectorConfig(db(), std::move(name));
}

WatchHandle DbHelper::getSelectorsStream(Listener<std::vector<SelectorConfig>> l) {
  // Rebuilt on the database thread at each delivery, the relations read afresh.
  std::function<std::vector<SelectorConfig>(SQLite::Database&)> read = [](SQLite::Database& c) {
    auto rows = synced::selectRows<HandlerSelector>(c, kAllSelectors);
    if (!rows) throw std::runtime_error(rows.error().Message());
    std::vector<SelectorConfig> out;
    for (const auto& row : *rows) {
      auto config = synced::selectorToConfigOn(c, row);
      if (!config) throw std::runtime_error(config.error().Message());
      out.push_back(std::move(*config));
    }
    return out;
  };
  return db()->Watch<std::vector<SelectorConfig>>({"handler_selectors"}, std::move(read),
                                                  std::move(l));
}

// The single-selector form of getSelectorsStream. A name without a row is not an error: the read
// gives an empty optional, which a listener can take as "not there". Failures of the select or of
// the config build are thrown, since the return type has no place for them.
WatchHandle DbHelper::watchSelector(std::string name, Listener<std::optional<SelectorConfig>> l) {
  std::function<std::optional<SelectorConfig>(SQLite::Database&)> read =
      [name](SQLite::Database& c) {
        auto rows =
            synced::selectRows<HandlerSelector>(c, kAllSelectors + " WHERE \"name\" = ?", {name});
        if (!rows) throw std::runtime_error(rows.error().Message());
        if (rows->empty()) return std::optional<SelectorConfig>();
        auto config = synced::selectorToConfigOn(c, rows->front());
        if (!config) throw std::runtime_error(config.error().Message());
        return std::optional<SelectorConfig>(std::move(*config));
      };
  return db()->Watch<std::optional<SelectorConfig>>({"handler_selectors"}, std::move(read),
                                                    std::move(l));
}

Task<Result<void>> DbHelper::addSelector(SelectorConfig config) {
  HandlerSelectorsCompanion c;
  // The tag inside the config doubles as the row's name, and it is copied out before the config is
  // moved. Lookups by name, such as watchSelector, rely on the two being equal.
  c.name = config.tag();
  c.config = std::move(config);
  return Done(synced::insertReturning<HandlerSelector>(db(), std::move(c)));
}

// The row to change is found by the tag of the new config, so the tag must be the name already
// stored. The name column is not set, which means that a selector cannot be renamed through this
// method.
Task<Result<void>> DbHelper::updateSelector(SelectorConfig config) {
  HandlerSelectorsCompanion c;
  std::string name = config.tag();
  c.config = std::move(config);
  return Done(synced::updateName<HandlerSelector>(db(), std::move(name), std::move(c)));
}

Task<Result<void>> DbHelper::removeSelector(std::string name) {
  return synced::deleteByName(db(), HandlerSelector::table(), std::move(name));
}

Task<Result<void>> DbHelper::addHandlerToSelector(std::string selector, int64_t handlerId) {
  // The id is made before anything is written, so a failure of the generator returns here with the
  // database untouched. The group and subscription variants below follow the same steps with their
  // own relation tables.
  auto id = ids_.generate();
  if (!id) co_return quarl::Err(id.error());
  SelectorHandlerRelationsCompanion c;
  c.id = *id;
  c.selectorName = std::move(selector);
  c.handlerId = handlerId;
  co_return co_await Done(synced::insertReturning<SelectorHandlerRelation>(db(), std::move(c)));
}

Task<Result<void>> DbHelper::addHandlerGroupToSelector(std::string selector, std::string group) {
  auto id = ids_.generate();
  if (!id) co_return quarl::Err(id.error());
  SelectorHandlerGroupRelationsCompanion c;
  c.id = *id;
  c.selectorName = std::move(selector);
  c.groupName = std::move(group);
  co_return co_await Done(
      synced::insertReturning<SelectorHandlerGroupRelation>(db(), std::move(c)));
}

Task<Result<void>> DbHelper::addSubscriptionToSelector(std::string selector,
                                                       int64_t subscriptionId) {
  auto id = ids_.generate();
  if (!id) co_return quarl::Err(id.error());
  SelectorSubscriptionRelationsCompanion c;
  c.id = *id;
  c.selectorName = std::move(selector);
  c.subscriptionId = subscriptionId;
  co_return co_await Done(
      synced::insertReturning<SelectorSubscriptionRelation>(db(), std::move(c)));
}

// Reads the relation row, then deletes it by its id; nothing is queued when there is none.
template <class Relation, class Companion>
Task<Result<void>> DbHelper::RemoveRelation(std::string column, SqlValue value,
                                            std::string selector) {
  // Table and column names cannot be bound as SQL parameters, so they are quoted and put into the
  // text, while the two values stay as placeholders. For the column "handler_id" the condition
  // asks for a selector_name and a handler_id, in that order.
  const std::string sql = fmt::format("SELECT * FROM {} WHERE \"selector_name\" = ? AND {} = ?",
                                      database::QuoteIdentifier(Relation::table().name),
                                      database::QuoteIdentifier(column));
  // The order must match the placeholders above: selector first, then the value.
  std::vector<SqlValue> args{selector, value};
  Result<std::optional<Relation>> row = co_await SelectOne<Relation>(db(), sql, args);
  if (!row) co_return quarl::Err(row.error());
  // The outer Result has been checked already; this looks at the optional inside it. No such
  // relation counts as success, so removing the same one twice is not an error.
  if (!*row) co_return Result<void>();
  // Parentheses are needed: they make a vector of one element holding the id. With braces it would
  // hold two ids, 1 and the relation's own.
  std::vector<int64_t> ids(1, (*row)->id);
  co_return co_await synced::deleteById(db(), Relation::table(), ids);
}

// Names the column that holds the member in its relation table and leaves the rest to
// RemoveRelation. The column has to belong to the relation type given, as a mismatch would show
// only when the query runs.
Task<Result<void>> DbHelper::removeHandlerFromSelector(std::string selector, int64_t handlerId) {
  return RemoveRelation<SelectorHandlerRelation, SelectorHandlerRelationsCompanion>(
      "handler_id", handlerId, std::move(selector));
}

Task<Result<void>> DbHelper::removeHandlerGroupFromSelector(std::string selector,
                                                            std::string group) {
  return RemoveRelation<SelectorHandlerGroupRelation, SelectorHandlerGroupRelationsCompanion>(
      "group_name", std::move(group), std::move(selector));
}

Task<Result<void>> DbHelper::removeSubscriptionFromSelector(std::string selector,
                                                            int64_t subscriptionId) {
  return RemoveRelation<SelectorSubscriptionRelation, SelectorSubscriptionRelationsCompanion>(
      "subscription_id", subscriptionId, std::move(selector));
}

// --- DNS ---

Task<Result<std::vector<DnsServer>>> DbHelper::getDnsServers() {
  return SelectAll<DnsServer>(db(), "SELECT * FROM \"dns_servers\"", {});
}

// Three kinds of server share the dns_servers table, and a row's kind is told by which of the
// config columns is not null. This stream and the two below each select one kind, whereas
// getDnsServers returns the rows of all kinds.
WatchHandle DbHelper::getDnsServersStream(Listener<std::vector<DnsServer>> l) {
  return WatchRows<DnsServer>(*db(), {"dns_servers"},
                              "SELECT * FROM \"dns_servers\" WHERE \"dns_server\" IS NOT NULL", {},
                              std::move(l));
}

WatchHandle DbHelper::getSerialDnsServersStream(Listener<std::vector<DnsServer>> l) {
  return WatchRows<DnsServer>(
      *db(), {"dns_servers"},
      "SELECT * FROM \"dns_servers\" WHERE \"serial_dns_server\" IS NOT NULL", {}, std::move(l));
}

WatchHandle DbHelper::getConcurrentDnsServersStream(Listener<std::vector<DnsServer>> l) {
  return WatchRows<DnsServer>(
      *db(), {"dns_servers"},
      "SELECT * FROM \"dns_servers\" WHERE \"concurrent_dns_server\" IS NOT NULL", {},
      std::move(l));
}

// The shared end of the three add methods: they fill in the one config column of their kind, and
// this adds the id and name. The name is checked first, so a reserved one uses up no id and
// reaches no table. The stored row is returned, so the caller learns the id.
Task<Result<DnsServer>> DbHelper::AddServer(std::string name, DnsServersCompanion c) {
  if (Error err = CheckDnsServerName(name)) co_return quarl::Err(err);
  auto id = ids_.generate();
  if (!id) co_return quarl::Err(id.error());
  c.id = *id;
  c.name = std::move(name);
  co_return co_await synced::insertReturning<DnsServer>(db(), std::move(c));
}

Task<Result<DnsServer>> DbHelper::addDnsServer(std::string name, DnsServerConverter::Value config) {
  DnsServersCompanion c;
  c.dnsServer = std::optional<DnsServerConverter::Value>(std::move(config));
  return AddServer(std::move(name), std::move(c));
}

Task<Result<DnsServer>> DbHelper::addSerialDnsServer(std::string name,
                                                     SerialDnsServerConverter::Value config) {
  DnsServersCompanion c;
  c.serialDnsServer = std::optional<SerialDnsServerConverter::Value>(std::move(config));
  return AddServer(std::move(name), std::move(c));
}

Task<Result<DnsServer>> DbHelper::addConcurrentDnsServer(
    std::string name, ConcurrentDnsServerConverter::Value config) {
  DnsServersCompanion c;
  c.concurrentDnsServer = std::optional<ConcurrentDnsServerConverter::Value>(std::move(config));
  return AddServer(std::move(name), std::move(c));
}

// Repeats the name check of AddServer, as a rename could otherwise bring in the reserved name. The
// check runs even when only the config changes, because the name is passed and set each time.
Task<Result<void>> DbHelper::UpdateServer(int64_t id, std::string name, DnsServersCompanion c) {
  if (Error err = CheckDnsServerName(name)) co_return quarl::Err(err);
  c.name = std::move(name);
  co_return co_await Done(synced::updateById<DnsServer>(db(), id, std::move(c)));
}

// Only the id of the given row is used; its other fields are not written back, so older values in
// them do no harm. An absent config leaves the stored one out of the update and changes just the
// name, a choice the serial and concurrent variants do not offer.
Task<Result<void>> DbHelper::updateDnsServer(DnsServer row,
                                             std::optional<DnsServerConverter::Value> config,
                                             std::string name) {
  DnsServersCompanion c;
  if (config) c.dnsServer = std::move(config);
  return UpdateServer(row.id, std::move(name), std::move(c));
}

Task<Result<void>> DbHelper::updateSerialDnsServer(DnsServer row,
                                                   SerialDnsServerConverter::Value config,
                                                   std::string name) {
  DnsServersCompanion c;
  c.serialDnsServer = std::optional<SerialDnsServerConverter::Value>(std::move(config));
  return UpdateServer(row.id, std::move(name), std::move(c));
}

Task<Result<void>> DbHelper::updateConcurrentDnsServer(DnsServer row,
                                                       ConcurrentDnsServerConverter::Value config,
                                                       std::string name) {
  DnsServersCompanion c;
  c.concurrentDnsServer = std::optional<ConcurrentDnsServerConverter::Value>(std::move(config));
  return UpdateServer(row.id, std::move(name), std::move(c));
}

// Deletes by name although the updates above go by id, so the row passed in must carry the name as
// it is stored now.
Task<Result<void>> DbHelper::removeDnsServer(DnsServer row) {
  return synced::deleteByName(db(), DnsServer::table(), std::move(row.name));
}

WatchHandle DbHelper::getDnsRecordsStream(Listener<std::vector<DnsRecord>> l) {
  return WatchRows<DnsRecord>(*db(), {"dns_records"}, "SELECT * FROM \"dns_records\"", {},
                              std::move(l));
}

// No id is set here, in contrast to AddServer; the caller finds the stored one in the returned
// row.
Task<Result<DnsRecord>> DbHelper::addDnsRecord(DnsRecordConverter::Value record) {
  DnsRecordsCompanion c;
  c.dnsRecord = std::move(record);
  return synced::insertReturning<DnsRecord>(db(), std::move(c));
}

// The row serves only to give the id, and the new record replaces the old one as a whole.
Task<Result<void>> DbHelper::updateDnsRecord(DnsRecord row, DnsRecordConverter::Value record) {
  DnsRecordsCompanion c;
  c.dnsRecord = std::move(record);
  return Done(synced::updateById<DnsRecord>(db(), row.id, std::move(c)));
}

Task<Result<void>> DbHelper::removeDnsRecord(DnsRecord row) {
  return synced::deleteById(db(), DnsRecord::table(), {row.id});
}

}  // namespace corvane::repo
