/*
 * Turns window sizes, preference changes and launch arguments into application state, and passes
 * the outcome to the router, the layout and the notices. Construction derives the first language
 * and theme from the preferences; the first OnMetrics call then installs a route table, and later
 * calls swap it only when the compact flag flips. Default data goes in through one coroutine,
 * shared by the one-time steps after the first frame and by language changes, which reports its
 * own failures.
 */
#include "ui/app/root/root_cubit.h"

#include "ui/app/router/routes.h"
#include "ui/utils/log.h"

#include <cmath>
#include <string>

namespace corvane::root {
namespace {

std::string Whole(double v) { return std::to_string(static_cast<long long>(std::lround(v))); }

}  // namespace

RootCubit::RootCubit(runtime::Loop& loop, RootDeps deps)
    : Cubit(loop,
            RootState{l10n::ResolveLanguage(
                          deps.prefs.language()
                              ? std::optional<int>(static_cast<int>(*deps.prefs.language()))
                              : std::nullopt,
                          deps.platform_locale),
                      deps.prefs.themeMode(), true},
            runtime::HolderOptions{.drop_equal = true}),
      d_(std::move(deps)) {
  // The base class is built before d_, so it reads deps while that is still whole; after the move,
  // d_ is the one to use.
  if (d_.prefs.initialLaunch()) d_.prefs.setInitialLaunch();
}

void RootCubit::OnMetrics(double width, double height) {
  utils::Logger().D("W: " + Whole(width) + ", H: " + Whole(height));
  d_.layout.setFields(width, height);
  const bool compact = common::isCompact(width);
  // The state starts with compact true although no table is installed yet, so table_set_ is what
  // lets a first measurement of 599 through.
  if (table_set_ && compact == State().compact) return;
  table_set_ = true;
  // The large table reads the stored start location each time "/" is resolved.
  pref_helper::PrefHelperExtension* prefs = &d_.prefs;
  router::RouteTable table =
      compact ? router::CompactRouteConfig()
              : router::LargeScreenRouteConfig([prefs] { return prefs->initialLocation(); });
  router::AddTestRoutes(table, d_.test_routes);
  d_.router.SetTable(std::move(table));
  RootState s = State();
  s.compact = compact;
  Emit(s);
}

void RootCubit::SetLocale(std::optional<l10n::Language> language) {
  RootState s = State();
  s.language = language.value_or(l10n::ResolveLanguage(std::nullopt, d_.platform_locale));
  Emit(s);
  d_.notices.SetLocalizations(&l10n::AppLocalizations::Of(s.language));
  // The user's own sets get their names in the new language too.
  Start(InsertDefault(s.language), "insert default data");
}

void RootCubit::SetThemeMode(pref_helper::ThemeMode mode) {
  RootState s = State();
  s.theme = mode;
  Emit(s);
}

runtime::Task<void> RootCubit::InsertDefault(l10n::Language language) {
  if (!d_.insert_default) co_return;
  quarl::Error err = co_await d_.insert_default(language);
  if (!err) co_return;
  utils::Logger().E("Error inserting default", err.Message());
  d_.notices.fatalMessageDialog(d_.insert_default_failure ? d_.insert_default_failure(language, err)
                                                          : err.Message());
}

runtime::Task<void> RootCubit::AfterFirstFrame() {
  if (first_frame_done_) co_return;
  // Raised before the first co_await, so a second call made while the insert is pending ends at
  // once.
  first_frame_done_ = true;
  if (d_.notices.startupError) {
    std::string text = std::move(*d_.notices.startupError);
    // Moving the string out leaves the optional engaged, so the reset is what marks the error as
    // shown.
    d_.notices.startupError.reset();
    d_.notices.fatalMessageDialog(text);
    co_return;
  }
  co_await InsertDefault(State().language);
  if (d_.recovery_notice) {
    std::string text = std::move(*d_.recovery_notice);
    d_.recovery_notice.reset();
    d_.notices.fatalMessageDialog(text);
  }
}

void RootCubit::OnLaunch(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // Plain arguments are skipped quietly, and a link that fails is logged without stopping the
    // ones after it.
    if (!deep_link::ParseLink(arg)) continue;
    auto handled = deep_link::HandleAppLink(arg, d_.links);
    if (!handled) {
      utils::Logger().E("app link not handled: " + deep_link::LoggableLink(arg),
                        handled.error().Message());
      continue;
    }
    if (*handled == deep_link::Handled::kLogin) {
      d_.notices.snack(
          l10n::AppLocalizations::Of(State().language).Text(l10n::TextId::kLoginSuccess));
    }
  }
}

}  // namespace corvane::root
