/*
 * Keeps the lists of sets on the set page in step with the database and carries out the edits made
 * there. Each holder opens its watches in the constructor; the list holders put a delivery into a
 * copy of their current state and emit it, so the other fields survive. Saves check the name
 * against the rows delivered so far, then await the repository, and the watch brings the stored
 * result back. Overloads chosen by kind or row type let one template serve both domain and IP
 * sets. The watch callbacks hold a bare `this`, which is why each `Close` cancels them before
 * closing the base.
 */
#include "ui/app/routing/set/set_lists.h"

#include "ui/data/default_route_mode/default_route_mode.h"
#include "ui/utils/log.h"

#include <algorithm>

namespace corvane::rule_set {

using quarl::Error;
using quarl::Result;
using runtime::Task;

namespace {

// Falls back to the English texts when there are no root localizations, so a notice has words in
// either case.
std::optional<std::string> ListText(const common::RootNotices& notices, TextId id) {
  const l10n::AppLocalizations* texts = notices.rootLocalizations();
  if (texts == nullptr) texts = &l10n::AppLocalizations::Of(l10n::Language::en);
  return texts->Text(id);
}

template <class Row>
std::vector<std::string> NamesOf(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

// The comparison is exact, so "Ads" and "ads" count as two names. An empty list holds none.
template <class Row>
bool HasName(const std::vector<Row>& rows, const std::string& name) {
  return std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.name == name; });
}

// The repository calls of each kind.
database::WatchHandle WatchSmalls(repo::SetRepo& r, DomainKind,
                                  repo::Listener<std::vector<database::AtomicDomainSet>> l) {
  return r.getAtomicDomainSetsStream(std::move(l));
}
// The kind argument carries no data; its type alone picks the overload, and with it the row type
// the listener must accept.
database::WatchHandle WatchSmalls(repo::SetRepo& r, IpKind,
                                  repo::Listener<std::vector<database::AtomicIpSet>> l) {
  return r.getAtomicIpSetsStream(std::move(l));
}
database::WatchHandle WatchGreats(repo::SetRepo& r, DomainKind,
                                  repo::Listener<std::vector<database::GreatDomainSet>> l) {
  return r.getGreatDomainSetsStream(std::move(l));
}
database::WatchHandle WatchGreats(repo::SetRepo& r, IpKind,
                                  repo::Listener<std::vector<database::GreatIpSet>> l) {
  return r.getGreatIpSetsStream(std::move(l));
}

// No kind argument is needed for adding and updating, since the row or config type already tells
// the overloads apart.
Task<Result<void>> AddSmall(repo::SetRepo& r, database::AtomicDomainSet row) {
  return r.addAtomicDomainSet(std::move(row));
}
Task<Result<void>> AddSmall(repo::SetRepo& r, database::AtomicIpSet row) {
  return r.addAtomicIpSet(std::move(row));
}
// `old` names the stored row and `row.name` is the name it shall have afterwards; they are equal
// when only other fields changed. Mind the order of the arguments: here the geo URL comes before
// the geosite config, while the IP overload passes the geo IP config first.
Task<Result<void>> UpdateSmall(repo::SetRepo& r, std::string old, database::AtomicDomainSet row) {
  return r.updateAtomicDomainSet(std::move(old), row.name, row.clashRuleUrls, row.geoUrl,
                                 row.geositeConfig, row.inverse, row.useBloomFilter);
}
Task<Result<void>> UpdateSmall(repo::SetRepo& r, std::string old, database::AtomicIpSet row) {
  return r.updateAtomicIpSet(std::move(old), row.name, row.clashRuleUrls, row.geoIpConfig,
                             row.geoUrl, row.inverse);
}
Task<Result<void>> AddGreat(repo::SetRepo& r, kivo::geo::GreatDomainSetConfig c) {
  return r.addGreatDomainSet(std::move(c));
}
Task<Result<void>> AddGreat(repo::SetRepo& r, kivo::geo::GreatIPSetConfig c) {
  return r.addGreatIpSet(std::move(c));
}
Task<Result<void>> UpdateGreat(repo::SetRepo& r, std::string old,
                               kivo::geo::GreatDomainSetConfig c) {
  // The name is copied out first because `c` is moved in the same call. Arguments are evaluated in
  // no fixed order, so `c.name()` written there could read a config already moved from.
  std::string name = c.name();
  return r.updateGreateDomainSet(std::move(old), std::move(c), std::move(name));
}
Task<Result<void>> UpdateGreat(repo::SetRepo& r, std::string old, kivo::geo::GreatIPSetConfig c) {
  std::string name = c.name();
  return r.updateGreatIpSet(std::move(old), std::move(c), std::move(name));
}
Task<Result<void>> RemoveSmall(repo::SetRepo& r, DomainKind, std::string name) {
  return r.removeAtomicDomainSet(std::move(name));
}
Task<Result<void>> RemoveSmall(repo::SetRepo& r, IpKind, std::string name) {
  return r.removeAtomicIpSet(std::move(name));
}
Task<Result<void>> RemoveGreat(repo::SetRepo& r, DomainKind, std::string name) {
  return r.removeGreatDomainSet(std::move(name));
}
Task<Result<void>> RemoveGreat(repo::SetRepo& r, IpKind, std::string name) {
  return r.removeGreatIpSet(std::move(name));
}

// The two row types keep their config under different member names, which these overloads hide
// from the template. The reference points into the row and is valid only as long as the row is.
const kivo::geo::GreatDomainSetConfig& ConfigOfRow(const database::GreatDomainSet& row) {
  return row.set;
}
const kivo::geo::GreatIPSetConfig& ConfigOfRow(const database::GreatIpSet& row) {
  return row.greatIpSetConfig;
}

}  // namespace

// --- The page ---

SetPageCubit::SetPageCubit(runtime::Loop& loop, SetListDeps deps)
    : Cubit(loop, SetCategory::domain), deps_(std::move(deps)) {
  // Builds the listener for one slot of `names_`. The inner lambda is generic because the five
  // streams deliver different row types, and it copies `i`, which is gone by the time a delivery
  // comes. After a stream error the slot keeps the names it had.
  auto keep = [this](int i) {
    return [this, i](auto rows) {
      if (!rows) return utils::Logger().E("set names stream", rows.error().Message());
      names_[i] = NamesOf(*rows);
    };
  };
  // The slot numbers only have to differ from each other, as `addSet` searches all the slots
  // alike.
  watches_[0] = deps_.repo.getAppSetsStream(keep(0));
  watches_[1] = deps_.repo.getAtomicDomainSetsStream(keep(1));
  watches_[2] = deps_.repo.getGreatDomainSetsStream(keep(2));
  watches_[3] = deps_.repo.getAtomicIpSetsStream(keep(3));
  watches_[4] = deps_.repo.getGreatIpSetsStream(keep(4));
}

void SetPageCubit::Close() {
  for (auto& w : watches_) w.Cancel();
  Cubit::Close();
}

Task<void> SetPageCubit::addSet(std::optional<ClashRuleSetResult> result) {
  if (!result) co_return;
  // One name is about to be used for three kinds of set, so it must be free in all five lists: a
  // large IP set called "Home" is enough to refuse "Home".
  for (const auto& names : names_) {
    if (std::find(names.begin(), names.end(), result->name) != names.end()) {
      deps_.notices.snack(ListText(deps_.notices, TextId::kSetNameDuplicated));
      co_return;
    }
  }
  // The three rows share the name and the rule URLs; their other fields keep the defaults of the
  // row types.
  database::AppSet app;
  app.name = result->name;
  app.clashRuleUrls = result->clashRuleUrls;
  database::AtomicDomainSet domains;
  domains.name = result->name;
  domains.clashRuleUrls = result->clashRuleUrls;
  database::AtomicIpSet ips;
  ips.name = result->name;
  ips.clashRuleUrls = result->clashRuleUrls;
  Result<void> done = co_await deps_.repo.addAppSet(std::move(app));
  // Each write runs only if the one before succeeded, so `done` ends up with the first error. If
  // the domain set fails, the app set is already stored, the IP set is not tried and the snack
  // shows the domain set's error.
  if (done) done = co_await deps_.repo.addAtomicDomainSet(std::move(domains));
  if (done) done = co_await deps_.repo.addAtomicIpSet(std::move(ips));
  if (!done) {
    utils::Logger().E("add set", done.error().Message());
    deps_.notices.snack(done.error().Message());
    co_return;
  }
  // Reached only when all three sets are stored.
  deps_.makeGeoDataAvailable();
}

// --- Domain and IP lists ---

template <class Kind>
SetListCubit<Kind>::SetListCubit(runtime::Loop& loop, SetListDeps deps)
    : runtime::Cubit<ListState>(loop, {}), deps_(std::move(deps)) {
  // Two streams feed one state, so each callback replaces its own list and leaves the other list
  // as it is. `this->` is required because the base class depends on the template parameter.
  greats_ = WatchGreats(deps_.repo, Kind{}, [this](Result<std::vector<Great>> rows) {
    if (!rows) return utils::Logger().E("large sets stream", rows.error().Message());
    ListState next = this->State();
    next.greats = std::move(*rows);
    this->Emit(std::move(next));
  });
  smalls_ = WatchSmalls(deps_.repo, Kind{}, [this](Result<std::vector<Small>> rows) {
    if (!rows) return utils::Logger().E("small sets stream", rows.error().Message());
    ListState next = this->State();
    next.smalls = std::move(*rows);
    // The first small set is chosen only while nothing is selected, so later deliveries leave the
    // user's choice alone: with "B" selected, a delivery of A, B, C keeps "B". The test for an
    // empty list is needed because `front()` on an empty vector is undefined.
    if (!next.selected && !next.smalls.empty()) next.selected = next.smalls.front().name;
    this->Emit(std::move(next));
  });
}

template <class Kind>
void SetListCubit<Kind>::Close() {
  greats_.Cancel();
  smalls_.Cancel();
  runtime::Cubit<ListState>::Close();
}

// The name is taken as given, without looking it up among the rows.
template <class Kind>
void SetListCubit<Kind>::select(const std::string& name) {
  ListState next = this->State();
  next.selected = name;
  this->Emit(std::move(next));
}

template <class Kind>
bool SetListCubit<Kind>::isBuiltIn(const std::string& name) const {
  // The language is asked for on each call instead of being stored, so the answer follows a change
  // of language.
  const l10n::Language lang = deps_.language();
  return name == default_route_mode::getCustomDirect(lang) ||
         name == default_route_mode::getCustomProxy(lang);
}

template <class Kind>
const typename Kind::Config& SetListCubit<Kind>::ConfigOf(const Great& row) {
  return ConfigOfRow(row);
}

// Looks at the small and large sets of this kind only. Unlike in `SetPageCubit::addSet`, a set of
// the other kind or an app set with the same name does not count.
template <class Kind>
bool SetListCubit<Kind>::SmallNameTaken(const std::string& name) const {
  return HasName(this->State().smalls, name) || HasName(this->State().greats, name);
}

// A large set can occupy two names, its own and its opposite one, and the opposite name is looked
// for both in the row and in its config. A set "Home" with the opposite "NotHome" therefore blocks
// both.
template <class Kind>
bool SetListCubit<Kind>::GreatNameTaken(const std::string& name) const {
  if (HasName(this->State().smalls, name)) return true;
  return std::any_of(this->State().greats.begin(), this->State().greats.end(),
                     [&](const Great& g) {
                       return g.name == name || g.oppositeName.value_or("") == name ||
                              ConfigOfRow(g).opposite_name() == name;
                     });
}

template <class Kind>
Task<void> SetListCubit<Kind>::saveSmall(std::optional<Small> edited, std::optional<Small> result) {
  if (!result) co_return;
  // An edit that keeps its name skips the check, since the row would otherwise collide with
  // itself. Changing "A" to "B" is checked, and so is each added set.
  if ((!edited || edited->name != result->name) && SmallNameTaken(result->name)) {
    deps_.notices.snack(ListText(deps_.notices, TextId::kSetNameDuplicated));
    co_return;
  }
  Result<void> done;
  if (edited) {
    done = co_await UpdateSmall(deps_.repo, edited->name, std::move(*result));
  } else {
    done = co_await AddSmall(deps_.repo, std::move(*result));
  }
  // Not shown: the list keeps what the database holds.
  if (!done) utils::Logger().E("save small set", done.error().Message());
  deps_.makeGeoDataAvailable();
}

template <class Kind>
Task<void> SetListCubit<Kind>::saveGreat(std::optional<Great> edited,
                                         std::optional<Config> result) {
  if (!result) co_return;
  // The edited row is itself among the rows compared, so renaming a set to its own current
  // opposite name is refused as a duplicate.
  if ((!edited || edited->name != result->name()) && GreatNameTaken(result->name())) {
    deps_.notices.snack(ListText(deps_.notices, TextId::kSetNameDuplicated));
    co_return;
  }
  Result<void> done;
  if (edited) {
    done = co_await UpdateGreat(deps_.repo, edited->name, std::move(*result));
  } else {
    done = co_await AddGreat(deps_.repo, std::move(*result));
  }
  // A failure goes to the log only; nothing is emitted here, so the list stays as the watch last
  // delivered it.
  if (!done) utils::Logger().E("save large set", done.error().Message());
}

// Emits nothing itself: after a successful delete the watch delivers the list without the row, and
// after a failure the row stays and the error is shown.
template <class Kind>
Task<void> SetListCubit<Kind>::removeSmall(std::string name) {
  // An empty object whose type picks the repository call for this kind.
  const Kind kind;
  Result<void> done = co_await RemoveSmall(deps_.repo, kind, std::move(name));
  if (!done) deps_.notices.snack(done.error().Message());
}

template <class Kind>
Task<void> SetListCubit<Kind>::removeGreat(std::string name) {
  const Kind kind;
  Result<void> done = co_await RemoveGreat(deps_.repo, kind, std::move(name));
  if (!done) deps_.notices.snack(done.error().Message());
}

// The member functions are defined here and not in the header, so other translation units link
// against these two instantiations. A further kind needs its own line here and its own set of the
// overloads above.
template class SetListCubit<DomainKind>;
template class SetListCubit<IpKind>;

// --- App list ---

AppSetListCubit::AppSetListCubit(runtime::Loop& loop, SetListDeps deps)
    : Cubit(loop, {}), deps_(std::move(deps)) {
  watch_ = deps_.repo.getAppSetsStream([this](Result<std::vector<database::AppSet>> rows) {
    if (!rows) return utils::Logger().E("app sets stream", rows.error().Message());
    AppSetListState next = State();
    next.sets = std::move(*rows);
    // Selects the first app set only while there is no selection, as the small sets do.
    if (!next.selected && !next.sets.empty()) next.selected = next.sets.front().name;
    Emit(std::move(next));
  });
}

void AppSetListCubit::Close() {
  watch_.Cancel();
  Cubit::Close();
}

void AppSetListCubit::select(const std::string& name) {
  AppSetListState next = State();
  next.selected = name;
  Emit(std::move(next));
}

// App sets have their own pair of built-in names, different from the pair of the domain and IP
// lists.
bool AppSetListCubit::isBuiltIn(const std::string& name) const {
  const l10n::Language lang = deps_.language();
  return name == default_route_mode::getProxySetName(lang) ||
         name == default_route_mode::getDirectSetName(lang);
}

Task<void> AppSetListCubit::save(std::optional<database::AppSet> edited,
                                 std::optional<database::AppSet> result) {
  if (!result) co_return;
  // The edited row's own name does not count as taken: saving "Work" as "Work" passes, while
  // renaming it to an existing "Home" is refused. When adding, any equal name refuses. Only app
  // sets are compared.
  const bool taken = std::any_of(State().sets.begin(), State().sets.end(), [&](const auto& s) {
    return s.name == result->name && !(edited && s.name == edited->name);
  });
  if (taken) {
    deps_.notices.snack(ListText(deps_.notices, TextId::kSetNameDuplicated));
    co_return;
  }
  Result<void> done;
  if (edited) {
    // Stays empty when the name is unchanged, so the repository is given a new name only for a
    // real rename.
    std::optional<std::string> rename;
    if (result->name != edited->name) rename = result->name;
    done = co_await deps_.repo.updateAppSet(edited->name, result->clashRuleUrls, rename);
  } else {
    done = co_await deps_.repo.addAppSet(*result);
  }
  if (!done) {
    deps_.notices.snack(done.error().Message());
    co_return;
  }
  // The holder may have been closed while the write was awaited; the set is stored then, but no
  // state is emitted and no fetch is started.
  if (IsClosed()) co_return;
  // The selection is held by name, so it has to follow a rename or it would point to a name no
  // longer there. The state is read after the await, so a selection the user changed meanwhile is
  // kept.
  if (edited && State().selected == edited->name) select(result->name);
  deps_.makeGeoDataAvailable();
}

// Works on a copy of the state and emits it before the delete is started, so the row disappears
// without waiting for the database.
void AppSetListCubit::remove(const std::string& name) {
  AppSetListState next = State();
  std::erase_if(next.sets, [&](const database::AppSet& s) { return s.name == name; });
  Emit(std::move(next));
  Start(Remove(name), "remove app set");
}

// The name is taken by value because the coroutine may still be running after `remove` has
// returned.
Task<void> AppSetListCubit::Remove(std::string name) {
  Result<void> done = co_await deps_.repo.removeAppSet(std::move(name));
  if (!done) deps_.notices.snack(done.error().Message());
}

}  // namespace corvane::rule_set
