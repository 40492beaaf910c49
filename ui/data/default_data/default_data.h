#pragma once

// The data a first start needs: the routing modes of the user's country with their sets and DNS
// servers, "Proxy All" selected, and on every start the user's own sets in the current language.
//
// The database side is a port (`DefaultDataDb`), which the repositories implement; the routing
// state holder is another (`ProxySelectorBloc`). Both are used from the loop thread.

#include "common/errors/errors.h"
#include "ui/data/database/records.h"
#include "ui/data/default_route_mode/default_route_mode.h"
#include "ui/l10n/l10n.h"
#include "ui/pref_helper/pref_helper.h"
#include "ui/runtime/task.h"

#include <string>
#include <vector>

namespace corvane::default_data {

using default_route_mode::DefaultRouteMode;
using default_route_mode::RouteModeTemplate;

// The four sets every template and every start make sure of, in one language.
struct CustomSetNames {
  std::string customDirect;  // atomic domain set (and atomic IP set)
  std::string customProxy;   // atomic domain set (and atomic IP set)
  std::string directApps;    // app set
  std::string proxyApps;     // app set
  static CustomSetNames In(l10n::Language language);
};

enum class SetTable { atomicDomainSets, atomicIpSets, appSets };

// What default data needs of the database.
class DefaultDataDb {
 public:
  virtual ~DefaultDataDb() = default;

  // In one transaction, all or nothing:
  // 1. unless `setsOnly`: the `custom_route_modes` row of the template (name, router_config,
  //    dns_rules, internal_dns_servers; no id) with INSERT OR REPLACE, so a mode of that name is
  //    replaced and gets a new id; then each of its DNS servers as a `dns_servers` row (name,
  //    dns_server; the two other server columns NULL) with INSERT OR IGNORE;
  // 2. its atomic domain sets, atomic IP sets, composite domain sets and composite IP sets, in
  //    this order, with INSERT OR IGNORE and every column of the row;
  // 3. the atomic domain sets `names.customDirect` and `names.customProxy` and the app sets
  //    `names.directApps` and `names.proxyApps` with INSERT OR IGNORE and the column defaults.
  virtual runtime::Task<quarl::Error> insertRouteModeTemplate(RouteModeTemplate t, bool setsOnly,
                                                              CustomSetNames names) = 0;
  // The `custom_route_modes` rows of exactly this name.
  virtual runtime::Task<quarl::Result<std::vector<database::CustomRouteMode>>> routeModesNamed(
      std::string name) = 0;
  // Whether a row of this name exists in the table.
  virtual runtime::Task<quarl::Result<bool>> setExists(SetTable table, std::string name) = 0;
  // INSERT OR IGNORE of a row with only its name (the column defaults for the rest).
  virtual runtime::Task<quarl::Error> insertSet(SetTable table, std::string name) = 0;
};

struct RoutingModeSelectionChangeEvent {
  database::CustomRouteMode mode;
};

// The routing-mode state holder, as default data reaches it.
class ProxySelectorBloc {
 public:
  virtual ~ProxySelectorBloc() = default;
  virtual void add(RoutingModeSelectionChangeEvent event) = 0;
};

// The templates a first start stores for a country: GFW and CN in China, the two Russia modes in
// Russia, then "Proxy All" everywhere.
std::vector<DefaultRouteMode> TemplatesFor(std::string_view country);

// Stores one template (see `DefaultDataDb::insertRouteModeTemplate`).
runtime::Task<quarl::Error> insertDefaultRouteMode(l10n::Language language, DefaultRouteMode mode,
                                                   std::string country, DefaultDataDb& db,
                                                   bool setsOnly = false);

// On a first start (while "databaseInitialized" is false): the templates of `country` in order,
// then, unless a routing mode is chosen already, "Proxy All" in `language` chosen and sent to
// `bloc` (exactly one mode of that name must exist), then "databaseInitialized" set. On every
// start: the six custom sets of `language` made where missing. The first error ends it and is
// returned, with "databaseInitialized" still false when the first-start part did not complete.
runtime::Task<quarl::Error> insertDefault(l10n::Language language, std::string country,
                                          pref_helper::PrefHelperExtension& prefs,
                                          DefaultDataDb& db, ProxySelectorBloc& bloc);

// The fatal dialog's text for an error of `insertDefault`.
std::string insertDefaultFailureText(l10n::Language language, const quarl::Error& error);

}  // namespace corvane::default_data
