/*
 * Decides which default data a start needs and in what order it is written, leaving the storage to
 * `DefaultDataDb`. `insertDefault` stores the country's templates and picks a routing mode while
 * the settings do not yet mark the database as initialized, then makes sure that the custom sets
 * of the current language exist. The first error ends the run and is returned. The mark is set
 * only at the end of the first part, so an earlier failure makes the next start try again.
 */
#include "ui/data/default_data/default_data.h"

#include "ui/utils/log.h"

#include <fmt/format.h>

namespace corvane::default_data {

using quarl::Error;
using runtime::Task;

// These names depend on the language and are also how the sets are looked up, so after a language
// switch the old sets no longer match and new ones are added beside them.
CustomSetNames CustomSetNames::In(l10n::Language language) {
  CustomSetNames n;
  n.customDirect = default_route_mode::getCustomDirect(language);
  n.customProxy = default_route_mode::getCustomProxy(language);
  n.directApps = default_route_mode::getDirectSetName(language);
  n.proxyApps = default_route_mode::getProxySetName(language);
  return n;
}

// The comparison is exact and in upper case. "CN" gives black, white, proxyAll; "DE" or "Unknown"
// gives proxyAll alone. proxyAll must stay in every list, because `FirstStart` selects it by name
// afterwards.
std::vector<DefaultRouteMode> TemplatesFor(std::string_view country) {
  std::vector<DefaultRouteMode> modes;
  if (country == "CN") modes = {DefaultRouteMode::black, DefaultRouteMode::white};
  if (country == "RU") modes = {DefaultRouteMode::ruBlocked, DefaultRouteMode::ruBlockedAll};
  modes.push_back(DefaultRouteMode::proxyAll);
  return modes;
}

Task<Error> insertDefaultRouteMode(l10n::Language language, DefaultRouteMode mode,
                                   std::string country, DefaultDataDb& db, bool setsOnly) {
  RouteModeTemplate t = default_route_mode::MakeTemplate(mode, language, country);
  CustomSetNames names = CustomSetNames::In(language);
  Error err = co_await db.insertRouteModeTemplate(std::move(t), setsOnly, std::move(names));
  co_return err;
}

namespace {

// Can be repeated after a failure: templates stored by an earlier attempt are written again, which
// replaces their modes and ignores their existing sets and servers.
Task<Error> FirstStart(l10n::Language language, std::string country,
                       pref_helper::PrefHelperExtension& prefs, DefaultDataDb& db,
                       ProxySelectorBloc& bloc) {
  for (DefaultRouteMode mode : TemplatesFor(country)) {
    Error err = co_await insertDefaultRouteMode(language, mode, country, db);
    if (err) co_return err;
  }
  // A routing mode already in the settings is kept, and no event is sent for it.
  if (!prefs.routingMode()) {
    std::string name = default_route_mode::toLocalString(DefaultRouteMode::proxyAll, language);
    prefs.setRoutingMode(name);
    quarl::Result<std::vector<database::CustomRouteMode>> rows = co_await db.routeModesNamed(name);
    if (!rows) co_return rows.error();
    // Exactly one row is required: with none, `front()` below would have nothing to return, and
    // with several the choice would be arbitrary.
    if (rows->size() != 1) {
      co_return quarl::errors::New(
          fmt::format("expected one routing mode named {}, found {}", name, rows->size()));
    }
    bloc.add(RoutingModeSelectionChangeEvent{std::move(rows->front())});
  }
  // Last on purpose: set any earlier, a failure above would leave templates missing that no later
  // start adds.
  prefs.setDatabaseInitialized(true);
  co_return Error();
}

// Runs on later starts too, so a custom set the user deleted comes back. A set that exists is
// skipped, whatever its content.
Task<Error> EnsureCustomSets(l10n::Language language, DefaultDataDb& db) {
  const CustomSetNames n = CustomSetNames::In(language);
  const std::pair<SetTable, std::string> sets[] = {
      {SetTable::atomicDomainSets, n.customDirect},
      {SetTable::atomicDomainSets, n.customProxy},
      {SetTable::atomicIpSets, n.customDirect},
      {SetTable::atomicIpSets, n.customProxy},
      {SetTable::appSets, n.directApps},
      {SetTable::appSets, n.proxyApps},
  };
  for (const auto& [table, name] : sets) {
    quarl::Result<bool> exists = co_await db.setExists(table, name);
    if (!exists) co_return exists.error();
    if (*exists) continue;
    Error err = co_await db.insertSet(table, name);
    if (err) co_return err;
  }
  co_return Error();
}

}  // namespace

Task<Error> insertDefault(l10n::Language language, std::string country,
                          pref_helper::PrefHelperExtension& prefs, DefaultDataDb& db,
                          ProxySelectorBloc& bloc) {
  Error err;
  if (!prefs.databaseInitialized()) {
    err = co_await FirstStart(language, country, prefs, db, bloc);
  }
  // Skipped when the first start failed, so the error that is logged and returned is the original
  // one.
  if (!err) err = co_await EnsureCustomSets(language, db);
  if (err) utils::Logger().E("Error inserting default data", err.Message());
  co_return err;
}

std::string insertDefaultFailureText(l10n::Language language, const Error& error) {
  switch (language) {
    case l10n::Language::ru:
      return "Не удалось добавить данные по умолчанию. Перезапустите Kivo и добавьте их на "
             "странице маршрутизации. Причина: " +
             error.Message();
    case l10n::Language::zh:
      return "插入默认数据失败，请重启 Kivo 并在路由页面添加。原因：" + error.Message();
    // English leaves the switch and shares the text below, which also serves as the fallback. The
    // reason is appended as it is, untranslated.
    case l10n::Language::en:
      break;
  }
  return "Failed to insert default data, please restart Kivo and add them in the routing page. "
         "Reason: " +
         error.Message();
}

}  // namespace corvane::default_data
