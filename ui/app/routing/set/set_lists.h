#pragma once

// The set page without GTK:
// - `SetPageCubit`: the chosen category and "Add Set" (one name, a set of each of three kinds);
// - `DomainSetListCubit`, `IpSetListCubit`: large and small sets of one kind, each following its
//   database stream, the selected small set, and the writes after the name checks;
// - `AppSetListCubit`: the app sets and the selected one.
// Results of the editors arrive here after their dialog closed (none when it was cancelled).
// The built-in sets are told by name in the language of the moment.

#include "ui/app/routing/repo/repos.h"
#include "ui/app/routing/set/set_forms.h"
#include "ui/common/notices.h"
#include "ui/runtime/holders.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::rule_set {

// The chips of the page, in their order.
enum class SetCategory { domain, app, ip };

struct SetListDeps {
  repo::SetRepo& repo;
  common::RootNotices& notices;
  std::function<l10n::Language()> language;
  // Fetches the rule and geo files the sets now name; started, never awaited.
  std::function<void()> makeGeoDataAvailable;
};

class SetPageCubit final : public runtime::Cubit<SetCategory> {
 public:
  SetPageCubit(runtime::Loop& loop, SetListDeps deps);
  void choose(SetCategory c) { Emit(c); }
  // Refused with "Set name cannot be duplicated" when a set of any kind has the name; then an
  // app set, a small domain set and a small IP set are written in that order, the first failure
  // ending it (with its text; the sets written before it stay).
  runtime::Task<void> addSet(std::optional<ClashRuleSetResult> result);
  void Close() override;

 private:
  SetListDeps deps_;
  std::array<std::vector<std::string>, 5> names_;
  std::array<database::WatchHandle, 5> watches_;
};

template <class Small, class Great>
struct SetListState {
  std::vector<Great> greats;
  std::vector<Small> smalls;
  std::optional<std::string> selected;
};

// How one kind of set (domain or IP) is read and written.
struct DomainKind {
  using Small = database::AtomicDomainSet;
  using Great = database::GreatDomainSet;
  using Config = kivo::geo::GreatDomainSetConfig;
};
struct IpKind {
  using Small = database::AtomicIpSet;
  using Great = database::GreatIpSet;
  using Config = kivo::geo::GreatIPSetConfig;
};

template <class Kind>
class SetListCubit final
    : public runtime::Cubit<SetListState<typename Kind::Small, typename Kind::Great>> {
 public:
  using Small = typename Kind::Small;
  using Great = typename Kind::Great;
  using Config = typename Kind::Config;
  using ListState = SetListState<Small, Great>;

  SetListCubit(runtime::Loop& loop, SetListDeps deps);

  void select(const std::string& name);
  // "Custom Direct" and "Custom Proxy" in the language in force: no "Delete", a form without Save.
  bool isBuiltIn(const std::string& name) const;
  static const Config& ConfigOf(const Great& row);

  // `edited`: the row that was tapped, none when adding.
  runtime::Task<void> saveSmall(std::optional<Small> edited, std::optional<Small> result);
  runtime::Task<void> saveGreat(std::optional<Great> edited, std::optional<Config> result);
  runtime::Task<void> removeSmall(std::string name);
  runtime::Task<void> removeGreat(std::string name);
  void Close() override;

 private:
  bool SmallNameTaken(const std::string& name) const;
  bool GreatNameTaken(const std::string& name) const;

  SetListDeps deps_;
  database::WatchHandle greats_, smalls_;
};

using DomainSetListCubit = SetListCubit<DomainKind>;
using IpSetListCubit = SetListCubit<IpKind>;

struct AppSetListState {
  std::vector<database::AppSet> sets;
  std::optional<std::string> selected;
};

class AppSetListCubit final : public runtime::Cubit<AppSetListState> {
 public:
  AppSetListCubit(runtime::Loop& loop, SetListDeps deps);

  void select(const std::string& name);
  // "Proxy" and "Direct" in the language in force: neither "Edit" nor "Delete".
  bool isBuiltIn(const std::string& name) const;
  runtime::Task<void> save(std::optional<database::AppSet> edited,
                           std::optional<database::AppSet> result);
  // Leaves the shown list at once; the database delete is not awaited.
  void remove(const std::string& name);
  void Close() override;

 private:
  runtime::Task<void> Remove(std::string name);
  SetListDeps deps_;
  database::WatchHandle watch_;
};

}  // namespace corvane::rule_set
