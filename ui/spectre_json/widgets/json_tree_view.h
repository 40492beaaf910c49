#pragma once

// The JSON tree: the rows of the tree holder in the kit's fixed-height table, with the one open
// editor (a value, a key, or the add form) laid over the row it edits. Taps on a row's parts,
// Enter on a row, the copy menu and the delete dialog go to the holder.

#include "ui/runtime/loop.h"
#include "ui/spectre_json/theme/red_panda_theme.h"
#include "ui/spectre_json/widgets/json_tree_cubit.h"
#include "ui/widgets/fixed_table.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <memory>
#include <unordered_map>

namespace corvane::json_tree {

class JsonTreeView : public Gtk::Overlay {
 public:
  JsonTreeView(JsonTreeCubit& tree, const json_theme::JsonEditorTheme& theme);
  ~JsonTreeView() override;

  widgets::FixedTable& table() { return table_; }
  Gtk::Dialog* delete_dialog() { return delete_dialog_.get(); }
  Gtk::Menu& copy_menu() { return copy_menu_; }
  // What a tap at the row `position` does, by the part tapped.
  enum class Part { kChevron, kName, kValue, kEdit, kDelete, kCopy };
  void Tap(size_t position, Part part);

 private:
  void OnState(const JsonTreeState& s);
  void ShowRows(const JsonTreeState& s);
  void ShowEditor(const JsonTreeState& s);
  void ShowDeleteDialog(const DeleteRequest& request);
  bool OnPress(GdkEventButton* e);
  void OnActivated(int64_t key);
  bool PlaceEditor(Gtk::Widget* widget, Gdk::Rectangle& where);
  std::optional<size_t> EditorRow() const;
  const TreeRow* RowAt(size_t position) const;
  // Where a row's text starts in its first cell.
  int Padding(const TreeRow& r) const;
  void OpenCopyMenu(size_t position, GdkEventButton* e);
  void ColourValue(Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& it);
  void Finish();

  JsonTreeCubit& tree_;
  const json_theme::JsonEditorTheme& theme_;
  widgets::FixedTable table_;
  // The open editor over its row: one line, or two for an object's add form.
  Gtk::Box editor_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Box line1_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Box line2_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Entry field_;  // the value or key editor, or the add form's key (objects) / value (arrays)
  Gtk::Entry value_;  // the object add form's value
  Gtk::Button confirm_;
  Gtk::Button cancel_;
  Gtk::Button as_array_{"[]"};
  Gtk::Button as_object_{"{}"};
  Gtk::Button as_null_{"null"};
  Gtk::Menu copy_menu_;
  Gtk::MenuItem copy_json_{"Copy as JSON"};
  Gtk::MenuItem copy_key_{"Copy key only"};
  Gtk::MenuItem copy_value_{"Copy value only"};
  json::Segments copy_path_;
  std::unique_ptr<Gtk::Dialog> delete_dialog_;
  Gtk::CheckButton* dont_ask_ = nullptr;
  std::unordered_map<int64_t, json::Kind> kinds_;
  Editor shown_editor_ = Editor::kNone;
  json::Segments shown_path_;
  std::shared_ptr<const std::vector<TreeRow>> shown_rows_;
  int focus_request_ = 0;
  bool filling_ = false;
  int space_width_ = 4;
  Glib::RefPtr<Gtk::CssProvider> value_colour_;
  sigc::connection focus_idle_;
  widgets::ScopedConnection state_connection_;
};

}  // namespace corvane::json_tree
