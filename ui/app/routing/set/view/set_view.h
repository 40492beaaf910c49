#pragma once

// The set page on GTK: the "Domain", "App" and "IP" chips with the page menu ("Add Set", "Info"),
// the list of the chosen kind (large-set tiles, small-set chips, the selected set's items), the
// set editors and the editors of a small set's items. The rules live in ui/app/routing/set; these
// views draw the holders' states and hand them the user's choices.

#include "ui/app/routing/repo/db_helper.h"
#include "ui/app/routing/set/set_items.h"
#include "ui/app/routing/set/set_lists.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/chip_grid.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::set_view {

struct SetViewDeps {
  runtime::Loop& loop;
  repo::DbHelper& db;
  common::RootNotices& notices;
  const l10n::AppLocalizations& l10n;
  ports::FilePicker& files;
  quarl_api::ApiClientPort& api;
  rule_set::DomainCore& core;
  std::function<void()> makeGeoDataAvailable;
  // Where editors open.
  std::function<widgets::EditorPlace()> place;
};

// The item dialogs ("Add"); each gives what "Add" built, or none when cancelled.
runtime::Task<std::optional<kivo::common::geo::Domain>> showAddDomainDialog(
    widgets::EditorPlace place);
runtime::Task<std::optional<std::vector<kivo::common::geo::CIDR>>> showAddIpDialog(
    widgets::EditorPlace place);
runtime::Task<std::optional<kivo::router::AppId>> showAddAppIdDialog(widgets::EditorPlace place);

// The editors of a small set's items. `inline_`: no header row, the add control after the chips.
class DomainItemsView final : public Gtk::Box {
 public:
  DomainItemsView(const SetViewDeps& d, const std::string& set, bool inline_, bool show_title);
  ~DomainItemsView() override;
  void SetSetName(const std::string& name) { items_.setName(name); }
  rule_set::DomainItemsCubit& cubit() { return items_; }

 private:
  void OnState(const rule_set::DomainItemsState& s);
  runtime::Task<void> Manual();

  SetViewDeps d_;
  rule_set::DomainItemsCubit items_;
  bool inline_;
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label title_;
  Gtk::MenuButton add_;
  Gtk::Menu menu_;
  std::vector<std::unique_ptr<Gtk::MenuItem>> menu_items_;
  // Per entry of the grid, its group and its row in the holder's state (none: the label).
  std::vector<std::pair<size_t, std::optional<size_t>>> at_;
  std::unique_ptr<widgets::ChipGrid> grid_;
  widgets::ScopedConnection conn_;
  runtime::Lifetime lifetime_;
};

class IpItemsView final : public Gtk::Box {
 public:
  IpItemsView(const SetViewDeps& d, const std::string& set, bool inline_, bool show_title);
  ~IpItemsView() override;
  void SetSetName(const std::string& name) { items_.setName(name); }
  rule_set::IpItemsCubit& cubit() { return items_; }

 private:
  void OnState(const rule_set::IpItemsState& s);
  runtime::Task<void> Add();

  SetViewDeps d_;
  rule_set::IpItemsCubit items_;
  bool inline_;
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label title_;
  std::unique_ptr<Gtk::Button> add_;
  std::unique_ptr<widgets::ChipGrid> grid_;
  widgets::ScopedConnection conn_;
  runtime::Lifetime lifetime_;
};

class AppItemsView final : public Gtk::Box {
 public:
  AppItemsView(const SetViewDeps& d, const std::string& set, bool inline_, bool show_title);
  ~AppItemsView() override;
  void SetSetName(const std::string& name) { items_.setName(name); }
  rule_set::AppItemsCubit& cubit() { return items_; }
  bool Narrow() const { return narrow_; }

 private:
  void OnState(const rule_set::AppItemsState& s);
  void Rebuild();
  runtime::Task<void> Manual();

  SetViewDeps d_;
  rule_set::AppItemsCubit items_;
  bool inline_;
  bool narrow_ = false;
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label title_;
  Gtk::MenuButton add_;
  Gtk::Menu menu_;
  std::vector<std::unique_ptr<Gtk::MenuItem>> menu_items_;
  Gtk::Button add_app_;
  // Below 600: the list.
  Gtk::ScrolledWindow scroll_;
  Gtk::Box holder_{Gtk::ORIENTATION_VERTICAL};
  std::unique_ptr<Gtk::Widget> body_;
  std::vector<std::unique_ptr<Gtk::Widget>> parts_;
  // From 600: the chips, per entry its group and row (none: the label).
  std::vector<std::pair<size_t, std::optional<size_t>>> at_;
  std::unique_ptr<widgets::ChipGrid> grid_;
  bool built_ = false;
  widgets::ScopedConnection conn_;
  runtime::Lifetime lifetime_;
};

// The domain or IP list: large sets, small sets, the selected set's items.
template <class Kind>
class SetListView final : public Gtk::Box {
 public:
  explicit SetListView(const SetViewDeps& d);
  ~SetListView() override;
  rule_set::SetListCubit<Kind>& cubit() { return list_; }

 private:
  using Small = typename Kind::Small;
  using Great = typename Kind::Great;
  void OnState(const typename rule_set::SetListCubit<Kind>::ListState& s);
  runtime::Task<void> EditSmall(std::optional<Small> row);
  runtime::Task<void> EditGreat(std::optional<Great> row);

  SetViewDeps d_;
  rule_set::SetListCubit<Kind> list_;
  Gtk::Box great_header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label great_title_;
  Gtk::Button great_add_;
  Gtk::Box greats_{Gtk::ORIENTATION_VERTICAL, 5};
  Gtk::Box small_header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label small_title_;
  Gtk::Button small_add_;
  widgets::ChipWrap smalls_;
  Gtk::Box items_box_{Gtk::ORIENTATION_VERTICAL};
  std::vector<std::unique_ptr<Gtk::Widget>> parts_;
  std::unique_ptr<Gtk::Widget> items_;
  std::string items_for_;
  widgets::ScopedConnection conn_;
  runtime::Lifetime lifetime_;
};

using DomainSetListView = SetListView<rule_set::DomainKind>;
using IpSetListView = SetListView<rule_set::IpKind>;

class AppSetListView final : public Gtk::Box {
 public:
  explicit AppSetListView(const SetViewDeps& d);
  ~AppSetListView() override;
  rule_set::AppSetListCubit& cubit() { return list_; }

 private:
  void OnState(const rule_set::AppSetListState& s);
  runtime::Task<void> Edit(std::optional<database::AppSet> row);

  SetViewDeps d_;
  rule_set::AppSetListCubit list_;
  widgets::ChipWrap wrap_;
  Gtk::Button add_;
  std::vector<std::unique_ptr<Gtk::Widget>> chips_;
  std::unique_ptr<AppItemsView> items_;
  widgets::ScopedConnection conn_;
  runtime::Lifetime lifetime_;
};

class SetPageView final : public Gtk::ScrolledWindow {
 public:
  explicit SetPageView(const SetViewDeps& d);
  ~SetPageView() override;
  rule_set::SetPageCubit& cubit() { return page_; }
  Gtk::Widget* list() { return list_.get(); }

 private:
  void OnCategory(rule_set::SetCategory c);
  runtime::Task<void> AddSet();
  void Info();

  SetViewDeps d_;
  rule_set::SetPageCubit page_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::Box top_{Gtk::ORIENTATION_HORIZONTAL, 5};
  std::vector<std::unique_ptr<widgets::ChoiceChip>> chips_;
  Gtk::MenuButton more_;
  Gtk::Menu menu_;
  std::vector<std::unique_ptr<Gtk::MenuItem>> menu_items_;
  std::unique_ptr<Gtk::Widget> list_;
  std::optional<rule_set::SetCategory> shown_;
  widgets::ScopedConnection conn_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::set_view
