/*
 * Fills the picker's two name lists from two separate reads: the composite sets come from the
 * first delivery of a stream, the small sets from a coroutine. Each read copies the current state,
 * sets its own list and emits the copy, so they may end in either order. A failed read is logged
 * and emits nothing.
 */
#include "ui/widgets/set_picker/set_picker.h"

#include "ui/utils/log.h"

namespace corvane::set_picker {

namespace {

// A set named "Streaming" with the opposite "Not Streaming" adds two names, one without an
// opposite adds one, so a position in the result is no row number.
template <class Config>
void AddNames(const Config& config, std::vector<std::string>& out) {
  out.push_back(config.name());
  if (!config.opposite_name().empty()) out.push_back(config.opposite_name());
}

std::vector<std::string> LargeNames(const std::vector<database::GreatDomainSet>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) AddNames(row.set, out);
  return out;
}

std::vector<std::string> LargeNames(const std::vector<database::GreatIpSet>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) AddNames(row.greatIpSetConfig, out);
  return out;
}

}  // namespace

SetPickerModel::SetPickerModel(runtime::Loop& loop, repo::DbHelper& db, SetKind kind)
    : Cubit(loop, {}) {
  // The composite sets are only offered as a stream: its first delivery is the read.
  if (kind == SetKind::domain) {
    large_watch_ = db.getGreatDomainSetsStream(
        [this](quarl::Result<std::vector<database::GreatDomainSet>> rows) {
          if (!rows) {
            utils::Logger().E("set picker", rows.error().Message());
            large_watch_.Cancel();
            return;
          }
          TookLarge(LargeNames(*rows));
        });
  } else {
    large_watch_ =
        db.getGreatIpSetsStream([this](quarl::Result<std::vector<database::GreatIpSet>> rows) {
          if (!rows) {
            utils::Logger().E("set picker", rows.error().Message());
            large_watch_.Cancel();
            return;
          }
          TookLarge(LargeNames(*rows));
        });
  }
  Start(LoadSmall(&db, kind), "set picker");
}

void SetPickerModel::TookLarge(std::vector<std::string> names) {
  // An empty list counts as read too, so a delivery that comes before the posted cancel runs
  // changes nothing.
  if (State().large) return;
  SetNames next = State();
  next.large = std::move(names);
  Emit(std::move(next));
  // Read once: later deliveries are not followed (the handle is dropped after this call returns).
  GetLoop().Post([handle = std::make_shared<database::WatchHandle>(std::move(large_watch_))] {
    handle->Cancel();
  });
}

runtime::Task<void> SetPickerModel::LoadSmall(repo::DbHelper* db, SetKind kind) {
  std::vector<std::string> names;
  if (kind == SetKind::domain) {
    auto rows = co_await db->getAtomicDomainSets();
    if (!rows) {
      utils::Logger().E("set picker", rows.error().Message());
      co_return;
    }
    for (const auto& r : *rows) names.push_back(r.name);
  } else {
    auto rows = co_await db->getAtomicIpSets();
    if (!rows) {
      utils::Logger().E("set picker", rows.error().Message());
      co_return;
    }
    for (const auto& r : *rows) names.push_back(r.name);
  }
  // The state is copied after the await: a copy taken before it would drop large names that
  // arrived meanwhile.
  SetNames next = State();
  next.small = std::move(names);
  Emit(std::move(next));
}

void SetPickerModel::Close() {
  // The stream's callback holds a plain `this`, so the stream is ended before the base closes.
  large_watch_.Cancel();
  Cubit::Close();
}

}  // namespace corvane::set_picker
