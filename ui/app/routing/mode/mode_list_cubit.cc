/*
 * Keeps the list state in step with a database watch and carries out the page's writes. The watch
 * delivers whole lists, and OnModes turns each into a new state while deciding which mode stays
 * shown. Saving and removing wait for the repository and then tell the ModeEvents listener; the
 * add methods just write and leave it to the watch to bring the new row back. ModeEditor works on
 * its own copy of a row and hands that to the list on each change.
 */
#include "ui/app/routing/mode/mode_list_cubit.h"

#include "ui/utils/log.h"

#include <utility>

namespace corvane::route_mode {

ModeListCubit::ModeListCubit(runtime::Loop& loop, ModeListDeps deps)
    : Cubit(loop, ModeListState{}), deps_(std::move(deps)) {}

ModeListCubit::~ModeListCubit() = default;

void ModeListCubit::start() {
  // The earlier handle is let go before the new subscription is made; a direct assignment would
  // hold the old one until the new one existed.
  watch_ = {};
  watch_ = deps_.routes.getCustomRouteModesStream(
      [this](quarl::Result<std::vector<CustomRouteMode>> modes) {
        if (!modes) {
          // The state is left alone: the last list stays, and loading stays true if no list has
          // come yet.
          utils::Logger().E("custom route modes stream error", modes.error().Message());
          return;
        }
        OnModes(std::move(*modes));
      });
}

void ModeListCubit::OnModes(std::vector<CustomRouteMode> modes) {
  ModeListState next;
  next.loading = false;
  next.modes = std::move(modes);
  // Points into the current state, so it may be used just until Emit replaces that state.
  const CustomRouteMode* was = State().shownMode();
  auto find = [&next](const std::string& name) {
    for (size_t i = 0; i < next.modes.size(); ++i) {
      if (next.modes[i].name == name) return static_cast<int>(i);
    }
    return -1;
  };
  // Nothing is shown yet: with modes a and b, "b" in force gives index 1, while a name not in the
  // list gives -1 and then 0.
  if (was == nullptr) {
    const std::optional<std::string> in_force = deps_.mode_in_force();
    next.shown = in_force ? find(*in_force) : -1;
    if (next.shown < 0 && !next.modes.empty()) next.shown = 0;
  } else {
    // Matched by name, because replacing a built-in mode gives the row a new id. A vanished name
    // leaves -1, and the next list then chooses afresh.
    next.shown = find(was->name);
  }
  Emit(std::move(next));
}

void ModeListCubit::show(int index) {
  ModeListState next = State();
  // Callers may post the index, and the list can shrink before it arrives.
  if (index < 0 || index >= static_cast<int>(next.modes.size())) return;
  next.shown = index;
  Emit(std::move(next));
}

bool ModeListCubit::readOnly(const CustomRouteMode& mode) const {
  return default_route_mode::isDefaultRouteMode(mode.name, deps_.language());
}

runtime::Task<void> ModeListCubit::save(CustomRouteMode mode) {
  // The list may be gone once the write ends, so this weak reference is taken before the wait and
  // checked before `events` is used.
  auto alive = Owner();
  repo::RouteRepo& routes = deps_.routes;
  ModeEvents& events = deps_.events;
  quarl::Result<void> stored = co_await routes.updateCustomRouteMode(
      mode.id, mode.dnsRules, mode.internalDnsServers, mode.routerConfig);
  if (!stored) {
    utils::Logger().E("updateCustomRouteMode error", stored.error().Message());
    co_return;
  }
  if (alive.expired()) co_return;
  events.modeChanged(mode);
}

runtime::Task<void> ModeListCubit::remove(CustomRouteMode mode) {
  auto alive = Owner();
  // The list may arrive from the database before the delete's own turn: whether the mode was the
  // shown one is decided now.
  const CustomRouteMode* before = State().shownMode();
  const bool was_shown = before != nullptr && before->id == mode.id;
  quarl::Result<void> removed = co_await deps_.routes.removeCustomRouteMode(mode.id);
  if (!removed) {
    utils::Logger().E("removeCustomRouteMode error", removed.error().Message());
    co_return;
  }
  if (alive.expired()) co_return;
  // The state is read again after the wait. If the watch was first, a, b, c with b shown is
  // already a, c with nothing shown; `was_shown` then still selects index 0. If c was shown and a
  // is deleted, c is found again by name at index 1.
  ModeListState next = State();
  const CustomRouteMode* shown = next.shownMode();
  const std::optional<std::string> shown_name =
      shown != nullptr && shown->id != mode.id ? std::optional(shown->name) : std::nullopt;
  std::erase_if(next.modes, [&mode](const CustomRouteMode& m) { return m.id == mode.id; });
  next.shown = -1;
  if (shown_name) {
    for (size_t i = 0; i < next.modes.size(); ++i) {
      if (next.modes[i].name == *shown_name) next.shown = static_cast<int>(i);
    }
  } else if (was_shown && !next.modes.empty()) {
    next.shown = 0;
  }
  Emit(std::move(next));
  deps_.events.modeDeleted(mode);
}

runtime::Task<void> ModeListCubit::addDefault(DefaultRouteMode mode) {
  // Held in the coroutine's frame, since the insert gets just a reference to the object.
  std::shared_ptr<default_data::DefaultDataDb> db = deps_.defaults();
  quarl::Error err = co_await default_data::insertDefaultRouteMode(deps_.language(), mode,
                                                                   deps_.country(), *db, false);
  if (err) utils::Logger().E("insertDefaultRouteMode error", err.Message());
}

namespace {

// The sets a template's rules name, made sure of beside the new mode.
runtime::Task<void> InsertTemplateSets(std::shared_ptr<default_data::DefaultDataDb> db,
                                       l10n::Language language, DefaultRouteMode mode,
                                       std::string country) {
  quarl::Error err =
      co_await default_data::insertDefaultRouteMode(language, mode, std::move(country), *db, true);
  if (err) utils::Logger().E("insertDefaultRouteMode error", err.Message());
}

}  // namespace

runtime::Task<void> ModeListCubit::addCustom(std::string name,
                                             std::optional<DefaultRouteMode> from) {
  if (name.empty()) co_return;
  quarl::Result<int64_t> id = deps_.ids.generate();
  if (!id) {
    if (deps_.snack) deps_.snack(id.error().Message());
    co_return;
  }
  CustomRouteMode row;
  row.id = *id;
  row.name = std::move(name);
  if (from) {
    // Read once, so that the rules, DNS rules and sets agree on names even if the language changes
    // meanwhile.
    const l10n::Language language = deps_.language();
    for (auto& rule : default_route_mode::displayRouterRules(*from, language)) {
      *row.routerConfig.add_rules() = std::move(rule);
    }
    for (auto& rule : default_route_mode::dnsRules(*from, language)) {
      *row.dnsRules.add_rules() = std::move(rule);
    }
    row.internalDnsServers = default_route_mode::internalDnsServers(*from, language);
    // Runs on the loop by itself: it neither waits for the mode's own insert nor depends on its
    // result.
    runtime::Spawn(GetLoop(),
                   InsertTemplateSets(deps_.defaults(), language, *from, deps_.country()),
                   "template sets");
  }
  // Copied before the wait, because `deps_` may be gone by the time an error is reported.
  auto snack = deps_.snack;
  quarl::Result<CustomRouteMode> added = co_await deps_.routes.addCustomRouteMode(std::move(row));
  if (!added) {
    utils::Logger().E("addCustomRouteMode error", added.error().Message());
    if (snack) snack(added.error().Message());
  }
}

void ModeListCubit::Close() {
  // Let go before the base closes, as the watch's callback emits through this object.
  watch_ = {};
  Cubit::Close();
}

// `rules_` is built over `row_.routerConfig`, so `row_` must stay declared before it. The callback
// captures `this`, so an editor has to keep its address, and the list must outlive it.
ModeEditor::ModeEditor(ModeListCubit& list, CustomRouteMode row)
    : list_(list),
      row_(std::move(row)),
      rules_(row_.routerConfig, [this](const kivo::router::RouterConfig&) { changed(); }) {}

void ModeEditor::adopt(CustomRouteMode row) {
  row_ = std::move(row);
  rules_.adopt(row_.routerConfig);
}

// The row is passed by value, so edits made while a save is waiting do not alter what that save
// stores.
void ModeEditor::changed() { list_.startSave(row_); }

}  // namespace corvane::route_mode
