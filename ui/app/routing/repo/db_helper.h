/*
 * Puts four repository interfaces on one class, so that a screen can depend on a single narrow
 * view while all of them work on the same database. A call gets that database through `db()`;
 * reads and writes return a task that ends in a Result, while a watch takes a listener and returns
 * the handle that keeps it alive. Parent rows come before their members, and cascades in the
 * database carry the rename of an IP set, or the removal of an app set or a selector, on to the
 * rows below. No rows are cached here.
 */
#pragma once

// The one repository of routing data, offered under its four views. It holds the provider and
// nothing else: each call takes the provider's current database, so after a restore new calls reach
// the new database while a watch made earlier stays on the one it was made on.
//
// Writes go through the synced row operations: each committed write is queued once for cloud sync,
// a failed one never. The one exception is `addApp` for a prefix or exact id, an INSERT OR IGNORE
// that stays on this device.
//
// Replacing an IP set or an app set of the same name (`addAtomicIpSet`, `addAppSet`) updates the
// stored row in place, so the set keeps its members (a delete-and-insert would take them with it
// through the cascade); the queued operation is still an INSERT of the new row.

#include "ui/app/routing/repo/repos.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database_provider/database_provider.h"

namespace corvane::repo {

// Both constructor arguments are kept as references, so the provider and the id source must
// outlive this object, and it cannot be assigned to. Each base has a virtual destructor, so it may
// be owned through any of the four views.
class DbHelper final : public SetRepo, public RouteRepo, public SelectorRepo, public DnsRepo {
 public:
  // `ids` makes the ids of relation rows and DNS servers (loop thread).
  DbHelper(database_provider::DatabaseProvider& provider, common::SnowflakeId& ids)
      : provider_(provider), ids_(ids) {}

  // Through no interface.
  Task<Result<std::vector<AtomicDomainSet>>> getAtomicDomainSets();
  Task<Result<std::vector<AtomicIpSet>>> getAtomicIpSets();
  Task<Result<std::vector<AppSet>>> getAppSets();
  // Two layers of outcome: the Result tells whether the read worked, the optional inside it
  // whether a mode of that name was found. Check both before using the row.
  Task<Result<std::optional<CustomRouteMode>>> getCustomRouteMode(std::string name);
  // Every row of `handler_selectors`, in the database's order.
  Task<Result<std::vector<HandlerSelector>>> getHandlerSelectors();

  // SetRepo
  Task<Result<std::optional<AtomicDomainSet>>> getAtomicDomainSet(std::string name) override;
  // An override does not inherit `[[nodiscard]]` from the interface: a call made directly on this
  // class compiles without a warning when the handle is ignored, and the watch then ends at once.
  WatchHandle getAtomicDomainSetsStream(Listener<std::vector<AtomicDomainSet>> l) override;
  Task<Result<void>> addAtomicDomainSet(AtomicDomainSet set) override;
  Task<Result<void>> updateAtomicDomainSet(std::string oldName, std::string name,
                                           std::optional<std::vector<std::string>> clashRuleUrls,
                                           std::optional<std::string> geoUrl,
                                           std::optional<GeositeConfigConverter::Value> geosite,
                                           bool inverse, bool useBloomFilter) override;
  Task<Result<void>> removeAtomicDomainSet(std::string name) override;
  WatchHandle getGeoDomainsStream(std::string domainSetName,
                                  Listener<std::vector<GeoDomain>> l) override;
  Task<Result<void>> addGeoDomain(std::string domainSetName,
                                  GeoDomainConverter::Value domain) override;
  // All or nothing: when one domain of the batch is already in the set, the call fails, none of
  // the others stays stored and nothing is queued for sync.
  Task<Result<void>> bulkAddGeoDomain(std::string domainSetName,
                                      std::vector<GeoDomainConverter::Value> domains) override;
  Task<Result<void>> removeGeoDomain(GeoDomain domain) override;
  WatchHandle getGreatDomainSetsStream(Listener<std::vector<GreatDomainSet>> l) override;
  Task<Result<void>> addGreatDomainSet(GreatDomainSetConverter::Value set) override;
  Task<Result<void>> updateGreateDomainSet(std::string oldName,
                                           std::optional<GreatDomainSetConverter::Value> set,
                                           std::string name) override;
  Task<Result<void>> removeGreatDomainSet(std::string name) override;
  WatchHandle getAtomicIpSetsStream(Listener<std::vector<AtomicIpSet>> l) override;
  Task<Result<void>> addAtomicIpSet(AtomicIpSet set) override;
  // The rename reaches the CIDR rows through the cascade, so only the set's own UPDATE is queued.
  // A great IP set lists its members by name inside its stored config, which the cascade does not
  // reach.
  Task<Result<void>> updateAtomicIpSet(std::string oldName, std::string name,
                                       std::optional<std::vector<std::string>> clashRuleUrls,
                                       std::optional<GeoIpConfigConverter::Value> geoIpConfig,
                                       std::optional<std::string> geoUrl, bool inverse) override;
  Task<Result<void>> removeAtomicIpSet(std::string name) override;
  WatchHandle getCidrsStream(std::string ipSetName, Listener<std::vector<Cidr>> l) override;
  Task<Result<void>> addCidr(std::string ipSetName, CidrConverter::Value cidr) override;
  Task<Result<void>> bulkAddCidr(std::string ipSetName,
                                 std::vector<CidrConverter::Value> cidrs) override;
  Task<Result<void>> removeCidr(Cidr cidr) override;
  WatchHandle getGreatIpSetsStream(Listener<std::vector<GreatIpSet>> l) override;
  Task<Result<void>> addGreatIpSet(GreatIpSetConverter::Value set) override;
  Task<Result<void>> updateGreatIpSet(std::string oldName,
                                      std::optional<GreatIpSetConverter::Value> set,
                                      std::string name) override;
  Task<Result<void>> removeGreatIpSet(std::string name) override;
  WatchHandle getAppSetsStream(Listener<std::vector<AppSet>> l) override;
  Task<Result<void>> addAppSet(AppSet set) override;
  Task<Result<void>> updateAppSet(std::string oldName,
                                  std::optional<std::vector<std::string>> clashRuleUrls,
                                  std::optional<std::string> name) override;
  Task<Result<void>> removeAppSet(std::string name) override;
  WatchHandle getAppsStream(std::string appSetName, Listener<std::vector<App>> l) override;
  // The default for `icon` is repeated from the interface because C++ takes default arguments from
  // the static type of the call; without it, a two-argument call on this class would not compile.
  // Keep the two defaults equal.
  Task<Result<void>> addApp(std::string appSetName, AppIdConverter::Value appId,
                            std::optional<Blob> icon = std::nullopt) override;
  Task<Result<void>> addApps(std::vector<App> apps) override;
  Task<Result<void>> removeApp(std::vector<int64_t> ids) override;

  // RouteRepo
  Task<Result<std::vector<CustomRouteMode>>> getAllCustomRouteModes() override;
  WatchHandle getCustomRouteModesStream(Listener<std::vector<CustomRouteMode>> l) override;
  // The caller chooses the id, and the stored row comes back with it. A mode that is already
  // stored is refused, unlike an IP set or an app set, which is updated in place.
  Task<Result<CustomRouteMode>> addCustomRouteMode(CustomRouteMode mode) override;
  Task<Result<void>> updateCustomRouteMode(int64_t id, DnsRulesConverter::Value dnsRules,
                                           std::vector<std::string> internalDnsServers,
                                           RouterConfigConverter::Value routerConfig) override;
  Task<Result<void>> removeCustomRouteMode(int64_t id) override;

  // SelectorRepo
  Task<Result<std::optional<SelectorConfig>>> getSelector(std::string name) override;
  WatchHandle getSelectorsStream(Listener<std::vector<SelectorConfig>> l) override;
  // Woken by changes to selector rows only. Adding a handler to the selector delivers nothing, so
  // a listener that needs the current handler ids has to read the selector again.
  WatchHandle watchSelector(std::string name, Listener<std::optional<SelectorConfig>> l) override;
  Task<Result<void>> addSelector(SelectorConfig config) override;
  Task<Result<void>> updateSelector(SelectorConfig config) override;
  Task<Result<void>> removeSelector(std::string name) override;
  Task<Result<void>> addHandlerToSelector(std::string selector, int64_t handlerId) override;
  // Removing a handler the selector does not list succeeds and queues nothing. When a relation is
  // found, the queued DELETE carries the id of the relation row, not the handler's id.
  Task<Result<void>> removeHandlerFromSelector(std::string selector, int64_t handlerId) override;
  Task<Result<void>> addHandlerGroupToSelector(std::string selector, std::string group) override;
  Task<Result<void>> removeHandlerGroupFromSelector(std::string selector,
                                                    std::string group) override;
  Task<Result<void>> addSubscriptionToSelector(std::string selector,
                                               int64_t subscriptionId) override;
  Task<Result<void>> removeSubscriptionFromSelector(std::string selector,
                                                    int64_t subscriptionId) override;

  // DnsRepo
  Task<Result<std::vector<DnsServer>>> getDnsServers() override;
  WatchHandle getDnsServersStream(Listener<std::vector<DnsServer>> l) override;
  WatchHandle getSerialDnsServersStream(Listener<std::vector<DnsServer>> l) override;
  WatchHandle getConcurrentDnsServersStream(Listener<std::vector<DnsServer>> l) override;
  Task<Result<DnsServer>> addDnsServer(std::string name, DnsServerConverter::Value config) override;
  Task<Result<DnsServer>> addSerialDnsServer(std::string name,
                                             SerialDnsServerConverter::Value config) override;
  Task<Result<DnsServer>> addConcurrentDnsServer(
      std::string name, ConcurrentDnsServerConverter::Value config) override;
  // Without a config only the name changes and the stored configuration stays. The new name goes
  // through the same reserved-name check as in an add, so a rename cannot bring that name in.
  Task<Result<void>> updateDnsServer(DnsServer row, std::optional<DnsServerConverter::Value> config,
                                     std::string name) override;
  Task<Result<void>> updateSerialDnsServer(DnsServer row, SerialDnsServerConverter::Value config,
                                           std::string name) override;
  Task<Result<void>> updateConcurrentDnsServer(DnsServer row,
                                               ConcurrentDnsServerConverter::Value config,
                                               std::string name) override;
  Task<Result<void>> removeDnsServer(DnsServer row) override;
  WatchHandle getDnsRecordsStream(Listener<std::vector<DnsRecord>> l) override;
  Task<Result<DnsRecord>> addDnsRecord(DnsRecordConverter::Value record) override;
  Task<Result<void>> updateDnsRecord(DnsRecord row, DnsRecordConverter::Value record) override;
  Task<Result<void>> removeDnsRecord(DnsRecord row) override;

 private:
  // Returns an owning pointer, so the database stays alive for the caller even if the provider is
  // given another one meanwhile. Two calls may give two different databases: take it once for an
  // operation and keep using that pointer.
  std::shared_ptr<AppDatabase> db() const { return provider_.database(); }
  Task<Result<DnsServer>> AddServer(std::string name, DnsServersCompanion companion);
  Task<Result<void>> UpdateServer(int64_t id, std::string name, DnsServersCompanion companion);
  // One routine for the three kinds of selector relation, which differ in row type, companion type
  // and key column. The key is a `SqlValue` because handlers and subscriptions are keyed by an
  // integer and groups by text. The template is only declared here, so its definition must be
  // visible wherever it is instantiated.
  template <class Relation, class Companion>
  Task<Result<void>> RemoveRelation(std::string column, database::SqlValue value,
                                    std::string selector);

  database_provider::DatabaseProvider& provider_;
  common::SnowflakeId& ids_;
};

}  // namespace corvane::repo
