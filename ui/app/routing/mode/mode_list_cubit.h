#pragma once

// The route mode list of the routing page, without GTK: the modes as the database delivers them,
// the mode being viewed, and the writes of the page (delete, save an edited mode, add a built-in
// or a custom mode). The mode being viewed is not the mode in force; the routing-mode state is
// told of every stored edit and deletion and decides what the core sees.

#include "kivo/router/router.pb.h"
#include "ui/app/routing/repo/repos.h"
#include "ui/app/routing/rule/rule_form.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/default_data/default_data.h"
#include "ui/data/default_route_mode/default_route_mode.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/holders.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::route_mode {

using database::CustomRouteMode;
using default_route_mode::DefaultRouteMode;

struct ModeListState {
  bool loading = true;
  std::vector<CustomRouteMode> modes;  // database order
  int shown = -1;                      // index into `modes`, or none
  const CustomRouteMode* shownMode() const {
    return shown >= 0 && shown < static_cast<int>(modes.size()) ? &modes[shown] : nullptr;
  }
};

// What the routing-mode state hears from this page.
class ModeEvents {
 public:
  virtual ~ModeEvents() = default;
  virtual void modeChanged(const CustomRouteMode& mode) = 0;
  virtual void modeDeleted(const CustomRouteMode& mode) = 0;
};

struct ModeListDeps {
  repo::RouteRepo& routes;
  // The default-data port over the current database; held by each insert until it ends.
  std::function<std::shared_ptr<default_data::DefaultDataDb>()> defaults;
  ModeEvents& events;
  common::SnowflakeId& ids;
  // The preference naming the mode in force, none when no mode is chosen.
  std::function<std::optional<std::string>()> mode_in_force;
  std::function<l10n::Language()> language;
  std::function<std::string()> country;
  std::function<void(std::string)> snack;
};

class ModeListCubit final : public runtime::Cubit<ModeListState> {
 public:
  ModeListCubit(runtime::Loop& loop, ModeListDeps deps);
  ~ModeListCubit() override;

  // (Again) follows the database; the first list ends loading.
  void start();
  void show(int index);
  // A built-in mode's name in the current language opens read-only.
  bool readOnly(const CustomRouteMode& mode) const;

  // Stores the rules, DNS rules and internal DNS servers of `mode` (never its name), then tells
  // the routing-mode state. A failed write tells nobody.
  runtime::Task<void> save(CustomRouteMode mode);
  // `save` as a task of this list, which ends unseen when the list goes away.
  void startSave(CustomRouteMode mode) { Start(save(std::move(mode)), "save route mode"); }
  // At once, without asking; the first remaining mode is shown when it was the shown one.
  runtime::Task<void> remove(CustomRouteMode mode);
  // The whole built-in mode, replacing a mode of its name (which then gets a new id).
  runtime::Task<void> addDefault(DefaultRouteMode mode);
  // A new mode named as typed; from a template its rules, DNS rules and internal servers, and the
  // template's sets are made sure of beside it. A taken name ends in a snack with the error.
  runtime::Task<void> addCustom(std::string name, std::optional<DefaultRouteMode> from);

  void Close() override;

 private:
  void OnModes(std::vector<CustomRouteMode> modes);

  ModeListDeps deps_;
  database::WatchHandle watch_;
};

// The editable view of one custom mode: its rule list edits the row in place and every change
// stores the whole row. The DNS rules and internal DNS servers of the row are edited by their own
// lists in place as well, which then call `changed()`.
class ModeEditor {
 public:
  ModeEditor(ModeListCubit& list, CustomRouteMode row);
  // A new row from the database: the rule list follows it.
  void adopt(CustomRouteMode row);
  CustomRouteMode& row() { return row_; }
  route_rule::RuleList& rules() { return rules_; }
  // Stores the row as it stands.
  void changed();

 private:
  ModeListCubit& list_;
  CustomRouteMode row_;
  route_rule::RuleList rules_;
};

}  // namespace corvane::route_mode
