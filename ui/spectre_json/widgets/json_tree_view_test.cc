/*
 * Drives the real tree view over a real tree holder in a test window and checks the resulting
 * document, snack messages and widgets. TreeRig joins the holder to a fake clipboard and hands
 * each change back to it, so a test can act on the view and then read Doc(). Some tests call Tap
 * directly, one presses at real coordinates. Work that the view puts off to an idle is done only
 * after PumpToIdle or Settle, so those calls belong between an action and its check.
 */
#include "ui/spectre_json/widgets/json_tree_view.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::json_tree {
namespace {

// A tree holder over one document, fed back its own changes as the editor would.
struct TreeRig {
  // The text must decode to a JSON object. The callbacks use tree and snacks through this, and the
  // first SetData waits for the constructor's body, when all members exist.
  TreeRig(runtime::Loop& loop, const std::string& text)
      : tree(
            loop, clipboard, ExpansionMode::none,
            [this](json::Root r) { tree.SetData(std::move(r)); },
            [this](const std::string& m, SnackTone) { snacks.push_back(m); }) {
    tree.SetData(std::make_shared<json::Value>(*json::DecodeObject(text)));
  }
  std::string Doc() const { return json::CompactJson(*tree.Data()); }
  // Finds leaves only, and the first one when a name occurs twice. A missing name marks the test
  // as failed but lets it go on with row 0.
  size_t RowOf(const std::string& name) const {
    const auto& rows = *tree.State().rows;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].name == name && rows[i].type == RowType::kLeaf) return i;
    }
    ADD_FAILURE() << "no row " << name;
    return 0;
  }

  // The clipboard and the list of snacks come before tree: members are built in this order and
  // destroyed in reverse, so both outlive the holder that uses them.
  testkit::FakeClipboard clipboard;
  std::vector<std::string> snacks;
  JsonTreeCubit tree;
};

class JsonTreeViewTest : public testkit::DisplayTest {};

TEST_F(JsonTreeViewTest, DontAskAgainLastsAsLongAsTheView) {
  TreeRig rig(loop(), R"({"a":1,"b":2,"c":3})");
  Gtk::Window& window = Window(800, 500);
  auto view = std::make_unique<JsonTreeView>(rig.tree, json_theme::RedPandaTheme());
  window.add(*view);
  Show(window);

  view->Tap(rig.RowOf("a"), JsonTreeView::Part::kDelete);
  testkit::PumpToIdle();
  ASSERT_NE(view->delete_dialog(), nullptr);
  // Valid only until the answer is handled: the view destroys the dialog once the request has left
  // the state.
  Gtk::Dialog& dialog = *view->delete_dialog();
  EXPECT_EQ(dialog.get_title(), "Delete Item");
  EXPECT_EQ(testkit::Get<Gtk::Label>(dialog, "json-delete-message").get_text(),
            "Are you sure you want to delete \"a\"?");
  testkit::ExpectAllNamed(dialog);
  testkit::Click(dialog, "json-delete-dont-ask");
  testkit::Click(dialog, "json-delete-confirm");
  // The view sends the answer from an idle, so neither the dialog nor the document has changed
  // before this.
  testkit::PumpToIdle();
  EXPECT_EQ(view->delete_dialog(), nullptr);
  EXPECT_EQ(rig.Doc(), R"({"b":2,"c":3})");
  EXPECT_EQ(rig.snacks.back(), "Deleted \"a\"");

  // With the box ticked the second deletion goes through at once, without a dialog.
  view->Tap(rig.RowOf("b"), JsonTreeView::Part::kDelete);
  testkit::PumpToIdle();
  EXPECT_EQ(view->delete_dialog(), nullptr);
  EXPECT_EQ(rig.Doc(), R"({"c":3})");

  // A view made anew asks again.
  window.remove();
  view.reset();
  // The holder is new as well as the view, so nothing carries over from the answer given above.
  TreeRig fresh(loop(), R"({"c":3})");
  view = std::make_unique<JsonTreeView>(fresh.tree, json_theme::RedPandaTheme());
  window.add(*view);
  Show(window);
  view->Tap(fresh.RowOf("c"), JsonTreeView::Part::kDelete);
  testkit::PumpToIdle();
  ASSERT_NE(view->delete_dialog(), nullptr);
  testkit::Click(*view->delete_dialog(), "dialog-cancel");
  testkit::PumpToIdle();
  EXPECT_EQ(fresh.Doc(), R"({"c":3})");
  window.remove();
}

// The value is copied as plain text: the outer quotation marks go and the escaped ones inside
// become ordinary characters.
TEST_F(JsonTreeViewTest, CopyValueOnlyPutsAStringWithoutQuotationMarks) {
  TreeRig rig(loop(), R"({"name":"edge \"one\"","n":7})");
  Gtk::Window& window = Window(800, 400);
  JsonTreeView view(rig.tree, json_theme::RedPandaTheme());
  window.add(view);
  Show(window);
  // Tap passes no event, so the menu opens at the view, and it also sets the path that the menu
  // item copies from.
  view.Tap(rig.RowOf("name"), JsonTreeView::Part::kCopy);
  testkit::PumpToIdle();
  testkit::Click(view.copy_menu(), "json-copy-value");
  EXPECT_EQ(rig.clipboard.text, "edge \"one\"");
  EXPECT_EQ(rig.snacks.back(), "Copied: value of \"name\"");
  testkit::ExpectAllNamed(window);
  window.remove();
}

TEST_F(JsonTreeViewTest, ATapOnAValueOpensItsEditorOverTheRow) {
  TreeRig rig(loop(), R"({"host":"a","port":8080})");
  Gtk::Window& window = Window(800, 400);
  JsonTreeView view(rig.tree, json_theme::RedPandaTheme());
  window.add(view);
  Show(window);
  Gtk::TreeView& tv = view.table().view();
  Gdk::Rectangle cell;
  // The cell area counts from the window that holds the rows, while PressAt gets widget
  // coordinates, hence the conversion. The point lies 10 pixels into the value cell, at half its
  // height.
  tv.get_cell_area(Gtk::TreePath(std::to_string(rig.RowOf("port"))), *tv.get_column(1), cell);
  int x = 0, y = 0;
  tv.convert_bin_window_to_widget_coords(cell.get_x() + 10, cell.get_y() + cell.get_height() / 2, x,
                                         y);
  testkit::PressAt(tv, 1, x, y);
  testkit::Settle(window);
  ASSERT_EQ(rig.tree.State().editor, Editor::kValue);
  auto& field = testkit::Get<Gtk::Entry>(view, "json-editor-field");
  EXPECT_TRUE(field.is_visible());
  EXPECT_EQ(field.get_text(), "8080");
  // The editor lies on the row it edits.
  int fx = 0, fy = 0;
  field.translate_coordinates(tv, 0, 0, fx, fy);
  // y is the middle of the row and fy the top of the field, so one row height is the allowed
  // distance.
  EXPECT_NEAR(fy, y, cell.get_height());
  testkit::ExpectAllNamed(window);
  field.set_text("8081");
  testkit::Activate(view, "json-editor-field");
  // No pumping is needed here: Enter reaches the holder directly. The new value stays a number,
  // without quotation marks.
  EXPECT_EQ(rig.Doc(), R"({"host":"a","port":8081})");
  EXPECT_FALSE(field.is_visible());

  // The pencil starts editing and, as a check mark, finishes it with what the field holds.
  const size_t host = rig.RowOf("host");
  view.Tap(host, JsonTreeView::Part::kEdit);
  testkit::PumpToIdle();
  // Cell 2 is the edit column.
  EXPECT_EQ(view.table().CellsOf((*rig.tree.State().rows)[host].key)[2], "✓");
  field.set_text("b");
  // The position is still right, since editing a value neither adds nor moves rows.
  view.Tap(host, JsonTreeView::Part::kEdit);
  EXPECT_EQ(rig.Doc(), R"({"host":"b","port":8081})");
  window.remove();
}

TEST_F(JsonTreeViewTest, ColumnsFitTheTableAtEveryWidth) {
  TreeRig rig(loop(), R"({"a":1})");
  Gtk::Window& window = Window(1280, 400);
  JsonTreeView view(rig.tree, json_theme::RedPandaTheme());
  window.add(view);
  Show(window);
  // Goes down and up again, with 599 and 600 to cover both an odd and an even width.
  for (int width : {1600, 599, 1280, 600}) {
    testkit::ResizeAndSettle(window, width, 400);
    // The column widths are set in an idle after the allocation, so a second round is needed to
    // see them.
    testkit::Settle(window);  // the widths the table chose, laid out
    Gtk::TreeView& tv = view.table().view();
    int sum = 0;
    for (int i = 0; i < 5; ++i) sum += tv.get_column(i)->get_width();
    EXPECT_LE(sum, view.table().get_allocated_width()) << width;
    // Key and value share the free width two to three.
    EXPECT_NEAR(tv.get_column(0)->get_width() * 3.0 / 2, tv.get_column(1)->get_width(), 3)
        << width;
  }
  window.remove();
}

TEST_F(JsonTreeViewTest, AddFormTakesWhatWasTyped) {
  TreeRig rig(loop(), R"({"a":1})");
  Gtk::Window& window = Window(800, 400);
  JsonTreeView view(rig.tree, json_theme::RedPandaTheme());
  window.add(view);
  Show(window);
  const auto& rows = *rig.tree.State().rows;
  // The add control of the outermost object is the last row, and Tap treats every part of it
  // alike. The reference to the rows is not used after this, as the tap may replace them.
  view.Tap(rows.size() - 1, JsonTreeView::Part::kName);  // "Add property"
  testkit::PumpToIdle();
  auto& key = testkit::Get<Gtk::Entry>(view, "json-editor-field");
  // The holder proposes a name, and the form opens with it filled in.
  EXPECT_EQ(key.get_text(), "property1");
  EXPECT_EQ(key.get_placeholder_text(), "Property name");
  testkit::Type(view, "json-editor-field", "port");
  testkit::Click(view, "json-add-shortcut-null");
  // The shortcut only fills the entry, so the text can still be replaced before confirming.
  EXPECT_EQ(testkit::Get<Gtk::Entry>(view, "json-add-value").get_text(), "null");
  testkit::Type(view, "json-add-value", "8080");
  testkit::ExpectAllNamed(window);
  testkit::Click(view, "json-editor-confirm");
  // The typed 8080 is stored as a number, not as a string.
  EXPECT_EQ(rig.Doc(), R"({"a":1,"port":8080})");
  window.remove();
}

}  // namespace
}  // namespace corvane::json_tree
