#pragma once

// The "Mode" page of the routing page on GTK: the mode chooser (a drop-down below 600, a row of
// chips from 600 on), the information and add buttons, and the shown mode, read-only for a
// built-in name and editable otherwise. The DNS rules and internal DNS servers of a mode are
// drawn by the `dns` slot under the rules.
//
// Controls: "mode-chooser", "mode-delete", "mode-<id>" (chips, menu "mode-<id>-delete"),
// "mode-info" (its dialog closes by the kit's "dialog-cancel" or "page-close"), "mode-add"
// ("mode-add-default", "mode-add-custom"), "mode-add-rule", per rule row
// "rule-<i>" (the expander), "rule-<i>-edit", "rule-<i>-delete", "rule-<i>-up", "rule-<i>-down".
// Rows are made only as they scroll into view: the first `kRowsAtFirst` (and more while those do
// not fill the page), then more whenever the space held for the rest comes within half a page of
// the visible part; rows made stay until their mode goes.
// The Add Route Mode dialog: "mode-name", "mode-copy-default", "dialog-cancel", "dialog-confirm";
// the Default modes dialog: "default-mode-<id>", "dialog-cancel", "dialog-confirm".

#include "ui/app/routing/mode/mode_list_cubit.h"
#include "ui/app/routing/rule/form/condition_editor_view.h"
#include "ui/app/routing/rule/rule_form.h"
#include "ui/app/routing/rule/summaries.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::mode_widget {

using route_mode::CustomRouteMode;
using route_mode::DefaultRouteMode;

struct ModeWidgetDeps {
  runtime::Loop& loop;
  const l10n::AppLocalizations& l10n;
  std::function<widgets::EditorPlace()> place;
  // Pickers and app sets of the condition editor; may be none.
  repo::DbHelper* sets = nullptr;
  route_rule::RuleFormReads reads;
  route_rule::NodeNames node_names;
  // The DNS part of a mode's view: given the editor of an editable mode (none for a built-in
  // one) and the row; none draws nothing. The page owns the widget returned. An editable part
  // changes `editor->row()` in place and then calls `editor->changed()`, which stores the row.
  std::function<Gtk::Widget*(route_mode::ModeEditor* editor, const CustomRouteMode& mode)> dns;
};

// The Add Route Mode dialog: the name as typed and the template, once "Confirm" is pressed with a
// name; nothing on "Cancel" or when closed.
class AddRouteModeDialog final : public Gtk::Dialog {
 public:
  using Result = std::optional<std::pair<std::string, std::optional<DefaultRouteMode>>>;
  AddRouteModeDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                     std::function<void(Result)> done);

 private:
  Gtk::Entry name_;
  widgets::DropDown template_;
  std::function<void(Result)> done_;
};

// A dialog of its own: the kit's editor frame has no confirming button that waits for a choice.
class DefaultModesDialog final : public Gtk::Dialog {
 public:
  DefaultModesDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                     std::function<void(std::optional<DefaultRouteMode>)> done);

 private:
  std::vector<std::unique_ptr<Gtk::RadioButton>> choices_;
  Gtk::RadioButton none_;
  Gtk::Button* confirm_ = nullptr;
  std::optional<DefaultRouteMode> chosen_;
  std::function<void(std::optional<DefaultRouteMode>)> done_;
};

// The information button's five paragraphs in the kit's dialog (a page below 600), with "Close".
runtime::Task<void> ShowModeInfo(widgets::EditorPlace place);

class ModeWidgetView final : public Gtk::Box {
 public:
  ModeWidgetView(route_mode::ModeListCubit& list, ModeWidgetDeps deps);
  ~ModeWidgetView() override;

  route_mode::ModeEditor* editor() { return editor_.get(); }
  bool Compact() const { return compact_; }
  // Opens the two dialogs (the add menu's entries).
  void OpenDefaultModes();
  void OpenCustom();
  void OpenInfo();
  // Draws the rule rows again from the mode as it stands (after an edit made through `editor()`).
  void BuildRules();
  // Makes every row afresh (the node names behind `node_names` changed).
  void RebuildRows() {
    ClearRuleRows();
    BuildRules();
  }
  static constexpr size_t kRowsAtFirst = 40;
  static constexpr size_t kRowsMore = 40;
  // How many rows exist now.
  size_t RowsMade() const { return rows_.size(); }

 private:
  void OnState(const route_mode::ModeListState& s);
  void OnWidth(int width);
  void BuildChooser(const route_mode::ModeListState& s);
  void BuildShown(const route_mode::ModeListState& s);
  struct RuleRowParts {
    Gtk::Expander* expander = nullptr;
    Gtk::Box* body = nullptr;
    bool filled = false;
    std::vector<std::pair<Gtk::Button*, std::string>> buttons;  // and their name suffixes
  };
  RuleRowParts MakeRuleRow(const route_rule::RuleConfig& rule, bool editable);
  // The summary and the buttons, made when the row is first opened.
  void FillRuleBody(RuleRowParts& parts, const route_rule::RuleConfig& rule, bool editable);
  int IndexOf(const route_rule::RuleConfig* rule) const;
  void ClearRuleRows();
  // More rows when the held space is within half a page of the visible part.
  void MaybeMakeMore();
  void HoldRest();
  void MeasureRow();
  static runtime::Task<void> EditRule(ModeWidgetView* view, int index);
  Gtk::Window* Toplevel();

  route_mode::ModeListCubit& list_;
  ModeWidgetDeps deps_;
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Stack chooser_;
  Gtk::Box compact_row_{Gtk::ORIENTATION_HORIZONTAL, 4};
  widgets::DropDown drop_down_;
  std::vector<widgets::DropDown::Entry> chooser_entries_;  // as the drop-down holds them
  Gtk::Button delete_;
  Gtk::ScrolledWindow chip_scroll_;
  Gtk::Box chip_row_{Gtk::ORIENTATION_HORIZONTAL, 5};
  std::vector<std::unique_ptr<widgets::WrapChoiceChip>> chips_;
  Gtk::Button info_;
  Gtk::MenuButton add_;
  Gtk::Menu add_menu_;
  Gtk::MenuItem add_default_, add_custom_;
  Gtk::Stack body_;
  Gtk::Box loading_;
  Gtk::Label empty_;
  Gtk::ScrolledWindow shown_scroll_;
  Gtk::Box shown_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::Box rules_box_{Gtk::ORIENTATION_VERTICAL, 8};
  // The space the rows not made yet would take.
  Gtk::Box rules_rest_;
  size_t rows_wanted_ = kRowsAtFirst;
  int row_height_ = 0;  // of a closed row, once one has been laid out
  int rows_left_ = 0;   // not made yet
  bool more_posted_ = false;
  std::unique_ptr<route_mode::ModeEditor> editor_;
  std::optional<CustomRouteMode> read_only_;
  // One row per rule object: a row follows its rule through moves and keeps its open state.
  std::map<const route_rule::RuleConfig*, RuleRowParts> rows_;
  std::vector<Gtk::Widget*> row_order_;  // the rows as the box holds them
  const route_rule::RuleConfig* dragged_ = nullptr;
  std::vector<std::unique_ptr<Gtk::Widget>> shown_parts_;
  std::unique_ptr<Gtk::Dialog> dialog_;
  bool compact_ = true;
  bool updating_ = false;
  int64_t shown_id_ = 0;
  std::optional<route_mode::ModeListState> last_;
  widgets::ScopedConnection conn_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::mode_widget
