/*
 * Defines the contract between screens and the stored routing data: the row types both sides
 * share, four abstract interfaces and the name rule for DNS servers. Failures travel as values in
 * a Result, and an optional inside a Result means that the row was not found. Members are tied to
 * their set by its name, so a set is added before its members. Great sets, and the DNS servers
 * that group others, refer to their parts by name inside a stored config, so renaming a part does
 * not change them.
 */
#pragma once

// The narrow views of the routing data that screens depend on: sets and their members, route
// modes, selectors with their relation rows, DNS servers and records. `DbHelper` implements all
// four. Reads complete with rows in the order the database gives them; writes complete once
// committed; a watch delivers its rows at once and after every committed write (through this
// application's database) that reaches its table, until its handle is dropped.

#include "common/errors/errors.h"
#include "ui/data/database/app_database.h"
#include "ui/data/database/records.h"
#include "ui/runtime/task.h"

#include "kivo/router/selector.pb.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::repo {

using database::App;
using database::AppDatabase;
using database::AppIdConverter;
using database::AppsCompanion;
using database::AppSet;
using database::AppSetsCompanion;
using database::AtomicDomainSet;
using database::AtomicDomainSetsCompanion;
using database::AtomicIpSet;
using database::AtomicIpSetsCompanion;
using database::Blob;
using database::Cidr;
using database::CidrConverter;
using database::CidrsCompanion;
using database::ConcurrentDnsServerConverter;
using database::CustomRouteMode;
using database::CustomRouteModesCompanion;
using database::DnsRecord;
using database::DnsRecordConverter;
using database::DnsRecordsCompanion;
using database::DnsRulesConverter;
using database::DnsServer;
using database::DnsServerConverter;
using database::DnsServersCompanion;
using database::GeoDomain;
using database::GeoDomainConverter;
using database::GeoDomainsCompanion;
using database::GeoIpConfigConverter;
using database::GeositeConfigConverter;
using database::GreatDomainSet;
using database::GreatDomainSetConverter;
using database::GreatDomainSetsCompanion;
using database::GreatIpSet;
using database::GreatIpSetConverter;
using database::GreatIpSetsCompanion;
using database::HandlerSelector;
using database::HandlerSelectorsCompanion;
using database::RouterConfigConverter;
using database::SelectorHandlerGroupRelation;
using database::SelectorHandlerGroupRelationsCompanion;
using database::SelectorHandlerRelation;
using database::SelectorHandlerRelationsCompanion;
using database::SelectorSubscriptionRelation;
using database::SelectorSubscriptionRelationsCompanion;
using database::SerialDnsServerConverter;
using database::WatchHandle;
using quarl::Error;
using quarl::Result;
// Used here with a Result inside, so a caller has to look at the value the task yields to learn
// whether the operation worked.
template <class T>
using Task = runtime::Task<T>;
// Receives a Result, so a listener has to handle an error as well as rows. As a `std::function` it
// needs a callable that can be copied, which rules out a lambda with a move-only capture.
template <class T>
using Listener = std::function<void(Result<T>)>;
using SelectorConfig = kivo::router::SelectorConfig;

// Covers domain, IP and app sets. An atomic set or an app set owns member rows that are watched
// and edited by the set's name; a great set has no member rows here and is stored as one config.
class SetRepo {
 public:
  virtual ~SetRepo() = default;

  virtual Task<Result<std::optional<AtomicDomainSet>>> getAtomicDomainSet(std::string name) = 0;
  // Ignoring the handle destroys it at once and so ends the watch, hence `[[nodiscard]]` here and
  // on the other watch methods.
  [[nodiscard]] virtual WatchHandle getAtomicDomainSetsStream(
      Listener<std::vector<AtomicDomainSet>> l) = 0;
  virtual Task<Result<void>> addAtomicDomainSet(AtomicDomainSet set) = 0;
  // An absent optional leaves its column as stored, so this call cannot clear a URL or a list of
  // rules by leaving it out. The two flags are always written: pass their current values when they
  // should not change.
  virtual Task<Result<void>> updateAtomicDomainSet(
      std::string oldName, std::string name, std::optional<std::vector<std::string>> clashRuleUrls,
      std::optional<std::string> geoUrl, std::optional<GeositeConfigConverter::Value> geositeConfig,
      bool inverse, bool useBloomFilter) = 0;
  virtual Task<Result<void>> removeAtomicDomainSet(std::string name) = 0;
  [[nodiscard]] virtual WatchHandle getGeoDomainsStream(std::string domainSetName,
                                                        Listener<std::vector<GeoDomain>> l) = 0;
  virtual Task<Result<void>> addGeoDomain(std::string domainSetName,
                                          GeoDomainConverter::Value domain) = 0;
  // If one domain is refused, for example as a duplicate, the whole batch is refused and the set
  // stays as it was.
  virtual Task<Result<void>> bulkAddGeoDomain(std::string domainSetName,
                                              std::vector<GeoDomainConverter::Value> domains) = 0;
  virtual Task<Result<void>> removeGeoDomain(GeoDomain domain) = 0;

  [[nodiscard]] virtual WatchHandle getGreatDomainSetsStream(
      Listener<std::vector<GreatDomainSet>> l) = 0;
  virtual Task<Result<void>> addGreatDomainSet(GreatDomainSetConverter::Value set) = 0;
  // Without `set` this is a plain rename, which keeps the rest of the stored config. It fails when
  // the stored row carries a newer stamp than the update.
  virtual Task<Result<void>> updateGreateDomainSet(
      std::string oldName, std::optional<GreatDomainSetConverter::Value> set, std::string name) = 0;
  virtual Task<Result<void>> removeGreatDomainSet(std::string name) = 0;

  [[nodiscard]] virtual WatchHandle getAtomicIpSetsStream(Listener<std::vector<AtomicIpSet>> l) = 0;
  // A set of the same name is not an error: its row takes the new values and its CIDRs stay.
  virtual Task<Result<void>> addAtomicIpSet(AtomicIpSet set) = 0;
  virtual Task<Result<void>> updateAtomicIpSet(
      std::string oldName, std::string name, std::optional<std::vector<std::string>> clashRuleUrls,
      std::optional<GeoIpConfigConverter::Value> geoIpConfig, std::optional<std::string> geoUrl,
      bool inverse) = 0;
  // The CIDRs of the set go with it through the cascade, which also wakes the watches on them.
  virtual Task<Result<void>> removeAtomicIpSet(std::string name) = 0;
  // A name that no set has is not an error: the listener gets an empty list, and gets rows later
  // if a set is renamed to that name.
  [[nodiscard]] virtual WatchHandle getCidrsStream(std::string ipSetName,
                                                   Listener<std::vector<Cidr>> l) = 0;
  virtual Task<Result<void>> addCidr(std::string ipSetName, CidrConverter::Value cidr) = 0;
  virtual Task<Result<void>> bulkAddCidr(std::string ipSetName,
                                         std::vector<CidrConverter::Value> cidrs) = 0;
  virtual Task<Result<void>> removeCidr(Cidr cidr) = 0;

  [[nodiscard]] virtual WatchHandle getGreatIpSetsStream(Listener<std::vector<GreatIpSet>> l) = 0;
  virtual Task<Result<void>> addGreatIpSet(GreatIpSetConverter::Value set) = 0;
  virtual Task<Result<void>> updateGreatIpSet(std::string oldName,
                                              std::optional<GreatIpSetConverter::Value> set,
                                              std::string name) = 0;
  virtual Task<Result<void>> removeGreatIpSet(std::string name) = 0;

  [[nodiscard]] virtual WatchHandle getAppSetsStream(Listener<std::vector<AppSet>> l) = 0;
  virtual Task<Result<void>> addAppSet(AppSet set) = 0;
  // Here the name is optional too, and leaving it out keeps the old one. If no set is called
  // `oldName`, the call fails.
  virtual Task<Result<void>> updateAppSet(std::string oldName,
                                          std::optional<std::vector<std::string>> clashRuleUrls,
                                          std::optional<std::string> name) = 0;
  virtual Task<Result<void>> removeAppSet(std::string name) = 0;
  [[nodiscard]] virtual WatchHandle getAppsStream(std::string appSetName,
                                                  Listener<std::vector<App>> l) = 0;
  // The kind of id decides what a repeated add does: for a prefix or an exact id it succeeds, and
  // the stored row keeps its first icon; for a keyword it fails.
  virtual Task<Result<void>> addApp(std::string appSetName, AppIdConverter::Value appId,
                                    std::optional<Blob> icon = std::nullopt) = 0;
  virtual Task<Result<void>> addApps(std::vector<App> apps) = 0;
  virtual Task<Result<void>> removeApp(std::vector<int64_t> ids) = 0;
};

// A mode is changed and removed by its id, which the caller sets before adding it. Adding a stored
// mode again fails, and so does updating an id that has no row.
class RouteRepo {
 public:
  virtual ~RouteRepo() = default;
  virtual Task<Result<std::vector<CustomRouteMode>>> getAllCustomRouteModes() = 0;
  [[nodiscard]] virtual WatchHandle getCustomRouteModesStream(
      Listener<std::vector<CustomRouteMode>> l) = 0;
  virtual Task<Result<CustomRouteMode>> addCustomRouteMode(CustomRouteMode mode) = 0;
  // The name is never written.
  virtual Task<Result<void>> updateCustomRouteMode(int64_t id, DnsRulesConverter::Value dnsRules,
                                                   std::vector<std::string> internalDnsServers,
                                                   RouterConfigConverter::Value routerConfig) = 0;
  virtual Task<Result<void>> removeCustomRouteMode(int64_t id) = 0;
};

// A `SelectorConfig` read from here merges the selector's own row with its relation rows. The
// relations have their own add and remove calls, and adding a handler this way does not wake the
// selector watches.
class SelectorRepo {
 public:
  virtual ~SelectorRepo() = default;
  virtual Task<Result<std::optional<SelectorConfig>>> getSelector(std::string name) = 0;
  // The list includes the built-in selector, so it is not empty even when the user's own selectors
  // have all been removed.
  [[nodiscard]] virtual WatchHandle getSelectorsStream(Listener<std::vector<SelectorConfig>> l) = 0;
  // None while no selector has that name.
  [[nodiscard]] virtual WatchHandle watchSelector(std::string name,
                                                  Listener<std::optional<SelectorConfig>> l) = 0;
  virtual Task<Result<void>> addSelector(SelectorConfig config) = 0;
  // The selector is found by the tag inside `config`. If there is none, the call fails instead of
  // adding it.
  virtual Task<Result<void>> updateSelector(SelectorConfig config) = 0;
  // The relation rows of the selector are deleted with it; the handlers they point to are not.
  virtual Task<Result<void>> removeSelector(std::string name) = 0;
  // Fails when no handler has that id. If the handler is deleted later, its relation disappears
  // with it, so a selector does not keep ids of missing nodes.
  virtual Task<Result<void>> addHandlerToSelector(std::string selector, int64_t handlerId) = 0;
  virtual Task<Result<void>> removeHandlerFromSelector(std::string selector, int64_t handlerId) = 0;
  virtual Task<Result<void>> addHandlerGroupToSelector(std::string selector, std::string group) = 0;
  virtual Task<Result<void>> removeHandlerGroupFromSelector(std::string selector,
                                                            std::string group) = 0;
  virtual Task<Result<void>> addSubscriptionToSelector(std::string selector,
                                                       int64_t subscriptionId) = 0;
  virtual Task<Result<void>> removeSubscriptionFromSelector(std::string selector,
                                                            int64_t subscriptionId) = 0;
};

// Plain, serial and concurrent servers share one table and one space of names, so a name can be
// used once. Serial and concurrent servers list others by name, and a rename does not update those
// lists.
class DnsRepo {
 public:
  virtual ~DnsRepo() = default;
  // Returns servers of every kind, while the three watches below each deliver a single kind.
  virtual Task<Result<std::vector<DnsServer>>> getDnsServers() = 0;
  [[nodiscard]] virtual WatchHandle getDnsServersStream(Listener<std::vector<DnsServer>> l) = 0;
  [[nodiscard]] virtual WatchHandle getSerialDnsServersStream(
      Listener<std::vector<DnsServer>> l) = 0;
  [[nodiscard]] virtual WatchHandle getConcurrentDnsServersStream(
      Listener<std::vector<DnsServer>> l) = 0;
  // Fails for the reserved name and for a name already in use. Keep the returned row: updating and
  // removing take a row, not a name.
  virtual Task<Result<DnsServer>> addDnsServer(std::string name,
                                               DnsServerConverter::Value config) = 0;
  virtual Task<Result<DnsServer>> addSerialDnsServer(std::string name,
                                                     SerialDnsServerConverter::Value config) = 0;
  virtual Task<Result<DnsServer>> addConcurrentDnsServer(
      std::string name, ConcurrentDnsServerConverter::Value config) = 0;
  // `row` says which server to change. With no `config` only the name is written.
  virtual Task<Result<void>> updateDnsServer(DnsServer row,
                                             std::optional<DnsServerConverter::Value> config,
                                             std::string name) = 0;
  // The config is not optional here, so a caller that only wants to rename has to pass the
  // server's current config along.
  virtual Task<Result<void>> updateSerialDnsServer(DnsServer row,
                                                   SerialDnsServerConverter::Value config,
                                                   std::string name) = 0;
  virtual Task<Result<void>> updateConcurrentDnsServer(DnsServer row,
                                                       ConcurrentDnsServerConverter::Value config,
                                                       std::string name) = 0;
  virtual Task<Result<void>> removeDnsServer(DnsServer row) = 0;
  [[nodiscard]] virtual WatchHandle getDnsRecordsStream(Listener<std::vector<DnsRecord>> l) = 0;
  virtual Task<Result<DnsRecord>> addDnsRecord(DnsRecordConverter::Value record) = 0;
  // `row` picks the stored record and `record` is its new content. Records carry no update stamp,
  // so an update is not turned down as stale.
  virtual Task<Result<void>> updateDnsRecord(DnsRecord row, DnsRecordConverter::Value record) = 0;
  virtual Task<Result<void>> removeDnsRecord(DnsRecord row) = 0;
};

// The name no stored DNS server may bear: the core's configuration adds a built-in server of it.
inline constexpr std::string_view kReservedDnsServerName = "Hijack";
// The reserved-name refusal when `name`, trimmed, is it (letter case counts: the core looks its
// servers up by exact name); none otherwise.
Error CheckDnsServerName(const std::string& name);

}  // namespace corvane::repo
