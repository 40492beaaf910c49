/*
 * Turns user events into database writes and downloads, and publishes what is being downloaded. An
 * add or edit first goes through the repo, and only a stored row leads on to `markedUpdate`, which
 * the single downloads share: it puts the id into the state, awaits the updater and takes the id
 * out again. A run over everything sets a flag instead. Refused inserts are told apart by the
 * SQLite code read out of the error text, while download failures are only logged here.
 */
#include "ui/app/subscription/subscription_bloc.h"

#include "ui/common/snowflake_id.h"
#include "ui/ui_common/auto_subscription_updater.h"
#include "ui/utils/log.h"

#include <charconv>
#include <string_view>
#include <utility>

namespace corvane::subscription {

using quarl::Result;
using runtime::Task;

namespace {

// SQLite's extended code for a broken UNIQUE constraint, 19 + (8 << 8). A clash of primary keys
// has a code of its own and does not match.
constexpr int kUniqueViolation = 2067;

SubscriptionState WithId(const SubscriptionState& s, int64_t id) {
  // Works on a copy, so states already published stay as they were. The price is a full copy per
  // mark: 1,000 ids marked while none finishes copy 0 + 1 + … + 999 = 499,500 entries.
  std::set<int64_t> next = s.updatingSubs;
  next.insert(id);
  return s.copyWith(std::nullopt, std::move(next));
}

SubscriptionState WithoutId(const SubscriptionState& s, int64_t id) {
  std::set<int64_t> next = s.updatingSubs;
  next.erase(id);
  return s.copyWith(std::nullopt, std::move(next));
}

}  // namespace

std::optional<int> SqliteExtendedCode(const quarl::Error& error) {
  if (!error) return std::nullopt;
  const std::string text = error.Message();
  constexpr std::string_view kMark = "(SQLITE_";
  const size_t at = text.rfind(kMark);
  if (at == std::string::npos) return std::nullopt;
  const size_t code = text.find(", code ", at);
  if (code == std::string::npos) return std::nullopt;
  const char* begin = text.data() + code + 7;
  int value = 0;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  // In `(SQLITE_CONSTRAINT, code 2067)` the digits stop at the bracket and 2067 is returned. A
  // number that runs to the end of the text, or is followed by anything but the bracket, counts as
  // no code.
  if (ec != std::errc() || end == begin || end == text.data() + text.size() || *end != ')') {
    return std::nullopt;
  }
  return value;
}

Task<Result<void>> AutoUpdaterPort::updateSub(int64_t id) {
  auto r = co_await updater_.updateSub(id);
  if (!r) co_return quarl::Err(r.error());
  co_return Result<void>();
}

Task<Result<void>> AutoUpdaterPort::updateAllSubs() {
  co_await updater_.updateAllSubs();
  co_return Result<void>();
}

SubscriptionBloc::SubscriptionBloc(runtime::Loop& loop, SubscriptionBlocDeps deps)
    : Bloc(loop, SubscriptionState{}, runtime::HolderOptions{.drop_equal = true}),
      d_(std::move(deps)) {
  On<AddSubscriptionEvent>(
      [this](AddSubscriptionEvent e, Emitter emit) { return addSubscription(std::move(e), emit); });
  On<SubscriptionEditedEvent>(
      [this](SubscriptionEditedEvent e, Emitter emit) { return subEdited(std::move(e), emit); });
  On<UpdateSubscriptionsButtonClickedEvent>(
      [this](UpdateSubscriptionsButtonClickedEvent, Emitter emit) { return updateAllSubs(emit); });
  On<UpdateSubscriptionEvent>([this](UpdateSubscriptionEvent e, Emitter emit) {
    return updateSub(e.subscription.id, emit);
  });
}

Task<Result<void>> SubscriptionBloc::markedUpdate(int64_t id, Emitter emit) {
  emit(WithId(emit.State(), id));
  Result<void> r = co_await d_.updates.updateSub(id);
  // Reads the state again instead of reusing one from before the await: if 1 and 2 overlap and 1
  // ends first, {1, 2} becomes {2}. A failed download arrives as a value in `r`, so its id is
  // unmarked as well.
  emit(WithoutId(emit.State(), id));
  co_return r;
}

Task<void> SubscriptionBloc::addSubscription(AddSubscriptionEvent e, Emitter emit) {
  Result<int64_t> id = d_.ids.generate();
  if (!id) {
    utils::Logger().D("addSubscirption error", id.error().Message());
    co_return;
  }
  database::SubscriptionsCompanion row;
  row.id = *id;
  row.name = std::move(e.name);
  row.link = std::move(e.link);
  row.shareLinkQueryExtra = std::move(e.shareLinkQueryExtra);
  row.website = std::string();
  row.description = std::string();
  row.lastUpdate = 0;
  row.lastSuccessUpdate = 0;
  Result<database::Subscription> stored = co_await d_.repo.insertSubscription(std::move(row));
  if (!stored) {
    const std::optional<int> code = SqliteExtendedCode(stored.error());
    // An empty optional never equals an int, so an error without a SQLite code falls to the second
    // branch and is logged.
    if (code == kUniqueViolation) {
      // `snack` may be left empty, and calling an empty std::function throws.
      if (d_.snack) d_.snack(std::string(kDuplicateLinkText));
    } else if (!code) {
      utils::Logger().D("addSubscirption error", stored.error().Message());
    }
    // Other refusals of the database are not the user's to act on.
    co_return;
  }
  Result<void> first = co_await markedUpdate(stored->id, emit);
  // The updater has already told the user how the download went.
  if (!first) utils::Logger().D("addSubscirption error", first.error().Message());
}

Task<void> SubscriptionBloc::subEdited(SubscriptionEditedEvent e, Emitter emit) {
  // Presence decides, not difference: a link equal to the stored one still downloads again, a new
  // name alone does not.
  const bool download = e.link.has_value() || e.shareLinkQueryExtra.has_value();
  outbound_repo::SubscriptionUpdate update;
  update.name = std::move(e.name);
  update.link = std::move(e.link);
  update.shareLinkQueryExtra = std::move(e.shareLinkQueryExtra);
  Result<database::Subscription> row = co_await d_.repo.updateSubscription(e.id, std::move(update));
  if (!row) {
    utils::Logger().E("subEdited error", row.error().Message());
    co_return;
  }
  if (!download) co_return;
  Result<void> r = co_await markedUpdate(row->id, emit);
  if (!r) utils::Logger().E("subEdited error", r.error().Message());
}

Task<void> SubscriptionBloc::updateSub(int64_t id, Emitter emit) {
  Result<void> r = co_await markedUpdate(id, emit);
  if (!r) utils::Logger().E("updateSub error", r.error().Message());
}

Task<void> SubscriptionBloc::updateAllSubs(Emitter emit) {
  // Passing nullopt keeps the current ids, so single downloads in progress stay marked. Two
  // overlapping full runs share the one flag, and the first to end clears it.
  emit(emit.State().copyWith(true, std::nullopt));
  Result<void> r = co_await d_.updates.updateAllSubs();
  emit(emit.State().copyWith(false, std::nullopt));
  if (!r) utils::Logger().E("updateAllSubs error", r.error().Message());
}

}  // namespace corvane::subscription
