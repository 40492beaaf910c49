/*
 * Draws the state of a JSON tree holder in a five-column table and turns clicks, Enter and typed
 * text into calls on that holder. Control runs in a circle: OnPress and OnActivated lead to Tap,
 * the editor's Enter and confirm button lead to Finish, both call the holder, and its next state
 * arrives in OnState. OnState refills the table first and then shows the editor, because the
 * editor is placed by the position of its row. One set of entry widgets serves as value editor,
 * key editor and add form, and EditorRow finds the row it covers.
 */
#include "ui/spectre_json/widgets/json_tree_view.h"

#include "ui/widgets/name.h"

namespace corvane::json_tree {
namespace {

// Pixels counted from the end of the indentation; OnPress takes a click left of that limit as a
// toggle.
constexpr int kChevron = 24;  // the expand toggle at the start of a header
constexpr int kRowHeight = 34;
constexpr int kButtonWidth = 32;  // each of edit, delete and copy
// 3 * 32 = 96 pixels, taken off the table's width before key and value share the rest.
constexpr int kActionsWidth = 3 * kButtonWidth;

// An open array named tags gives "▴ ☰ tags", a closed object gives "▾ ▣ " and its name. The add
// control shows its label, not its name.
std::string NameCell(const TreeRow& r) {
  switch (r.type) {
    case RowType::kHeader:
      return std::string(r.expanded ? "▴ " : "▾ ") + (r.is_array ? "☰ " : "▣ ") + r.name;
    case RowType::kLeaf:
      return r.name;
    case RowType::kAddControl:
      return "+ " + r.label;
    // The rows of an open add form stay blank, since the editor lies over them.
    default:
      return "";
  }
}

// A header has no value of its own, so its label stands in the value column.
std::string ValueCell(const TreeRow& r) {
  if (r.type == RowType::kLeaf) return r.value_text;
  if (r.type == RowType::kHeader) return r.label;
  return "";
}

// The edit, delete and copy buttons: containers have only the copy menu.
std::string EditCell(const TreeRow& r, bool editing) {
  if (r.type != RowType::kLeaf) return "";
  return editing ? "✓" : "✎";
}
// A blank cell can still be clicked: Tap ignores the delete part on every row but a leaf.
std::string DeleteCell(const TreeRow& r) { return r.type == RowType::kLeaf ? "✕" : ""; }
std::string CopyCell(const TreeRow& r) {
  return r.type == RowType::kLeaf || r.type == RowType::kHeader ? "❐" : "";
}

// Goes through std::string because a string_view need not end in a null character.
Glib::ustring U(std::string_view s) { return Glib::ustring(std::string(s)); }

// Spaces per step of indentation, and before a leaf's key.
constexpr int kIndentSpaces = 4;
constexpr int kLeafSpaces = 6;

// Counts characters, not pixels: at depth 1 a header gets 4 spaces and a leaf 4 + 6 = 10. Indent
// draws this number and Padding turns it into pixels, so text, click zone and editor position
// agree as long as both use it.
int IndentSpaces(const TreeRow& r) {
  return r.depth * kIndentSpaces + (r.type == RowType::kLeaf ? kLeafSpaces : 0);
}

std::string Indent(const TreeRow& r) { return std::string(IndentSpaces(r), ' '); }

}  // namespace

// Builds the table, then the editor, the copy menu and the input handlers, and listens to the
// holder last, since OnState touches all of these widgets.
JsonTreeView::JsonTreeView(JsonTreeCubit& tree, const json_theme::JsonEditorTheme& theme)
    : tree_(tree),
      theme_(theme),
      table_("json-tree", {{"Key", 160, false},
                           {"Value", 240, true},
                           {"Edit", kButtonWidth, false},
                           {"Delete", kButtonWidth, false},
                           {"Copy", kButtonWidth, false}}) {
  get_style_context()->add_class("json-tree");
  Gtk::TreeView& view = table_.view();
  view.set_headers_visible(false);
  view.set_has_tooltip(true);
  // The bound and the indexes below follow the order of the columns given to table_: key, value,
  // edit, delete, copy.
  for (int i = 0; i < 5; ++i) {
    Gtk::TreeViewColumn* column = view.get_column(i);
    for (Gtk::CellRenderer* cell : column->get_cells()) {
      cell->set_fixed_size(-1, kRowHeight);
      if (i >= 2) cell->property_xalign() = 0.5;
      // Runs whenever a cell is drawn or measured and looks the row up in the holder's current
      // state, so colours follow the state and are not kept in the store.
      column->set_cell_data_func(
          *cell, [this, i](Gtk::CellRenderer* c, const Gtk::TreeModel::iterator& it) {
            if (i == 0) {
              const Gtk::TreePath path = table_.store()->get_path(it);
              // The store may still hold a position that the state no longer has; RowAt then gives
              // null and the cell is left as it is.
              if (const TreeRow* r = RowAt(static_cast<size_t>(path[0]))) {
                auto* text = static_cast<Gtk::CellRendererText*>(c);
                // Indented by spaces before the text: a renderer's padding takes both sides.
                text->property_text() = Indent(*r) + NameCell(*r);
                text->property_foreground() =
                    U(r->type == RowType::kAddControl || r->type == RowType::kLeaf ? theme_.accent
                                                                                   : theme_.text);
              }
            } else if (i == 1) {
              ColourValue(c, it);
            } else {
              // The button columns get only their colour here; their signs come from the cells
              // that ShowRows stores.
              static_cast<Gtk::CellRendererText*>(c)->property_foreground() =
                  U(i == 3 ? theme_.error : theme_.accent);
            }
          });
    }
  }
  add(table_);
  {
    int h = 0;
    // Measures four spaces and divides, which loses less to rounding than measuring one. The
    // result stays at least 1, so deeper rows still get a larger Padding.
    table_.view().create_pango_layout("    ")->get_pixel_size(space_width_, h);
    space_width_ = std::max(1, space_width_ / 4);
  }
  // Key and value share the free width two to three; the buttons keep theirs. Both widths are
  // set, so the columns never ask for more than the table has.
  table_.view().get_column(1)->set_expand(false);
  // A table 800 wide leaves 800 - 96 - 4 = 700, so the key gets 280 and the value 420. At 240 the
  // free width is 140: two fifths would be 56, so the key is raised to 60 and the value gets 80.
  table_.signal_size_allocate().connect([this](Gtk::Allocation& a) {
    const int free = std::max(0, a.get_width() - kActionsWidth - 4);
    const int key_width = std::max(60, free * 2 / 5);
    const int value_width = std::max(60, free - key_width);
    Gtk::TreeView& view = table_.view();
    // Setting a width causes another allocation, which comes back here; without this return the
    // two would go on triggering each other. The set itself waits for an idle because a resize
    // should not be asked for in the middle of an allocation.
    if (view.get_column(0)->get_fixed_width() == key_width &&
        view.get_column(1)->get_fixed_width() == value_width) {
      return;
    }
    // Idles end with the view (track_obj).
    Glib::signal_idle().connect_once(
        sigc::track_obj(
            [this, key_width, value_width] {
              table_.view().get_column(0)->set_fixed_width(key_width);
              table_.view().get_column(1)->set_fixed_width(value_width);
            },
            *this),
        Glib::PRIORITY_HIGH_IDLE);
  });

  widgets::Name(field_, "json-editor-field");
  widgets::Name(value_, "json-add-value");
  widgets::Name(confirm_, "json-editor-confirm");
  widgets::Name(cancel_, "json-add-cancel");
  widgets::Name(as_array_, "json-add-shortcut-array");
  widgets::Name(as_object_, "json-add-shortcut-object");
  widgets::Name(as_null_, "json-add-shortcut-null");
  confirm_.set_image_from_icon_name("object-select-symbolic", Gtk::ICON_SIZE_BUTTON);
  cancel_.set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  value_.set_placeholder_text("Value (optional)");
  line1_.pack_start(field_, Gtk::PACK_EXPAND_WIDGET);
  line1_.pack_start(cancel_, Gtk::PACK_SHRINK);
  line1_.pack_start(confirm_, Gtk::PACK_SHRINK);
  line2_.pack_start(value_, Gtk::PACK_EXPAND_WIDGET);
  line2_.pack_start(as_array_, Gtk::PACK_SHRINK);
  line2_.pack_start(as_object_, Gtk::PACK_SHRINK);
  line2_.pack_start(as_null_, Gtk::PACK_SHRINK);
  editor_.pack_start(line1_, Gtk::PACK_SHRINK);
  editor_.pack_start(line2_, Gtk::PACK_SHRINK);
  editor_.get_style_context()->add_class("json-inline-editor");
  // Placed by PlaceEditor over its row, and as wide as it says.
  editor_.set_halign(Gtk::ALIGN_FILL);
  editor_.set_valign(Gtk::ALIGN_FILL);
  // A show_all on the window must not open the editor, so it is left out of it. That also keeps
  // show_all from reaching the two lines inside, which are therefore shown on their own below.
  editor_.set_no_show_all(true);
  line1_.show_all();
  line2_.show_all();
  add_overlay(editor_);
  // Connected ahead of the default handler (false): the first handler that returns true decides
  // the place, so PlaceEditor must be asked first.
  signal_get_child_position().connect(sigc::mem_fun(*this, &JsonTreeView::PlaceEditor), false);

  // Typed text goes to the holder at each change. filling_ holds this back while ShowEditor fills
  // the entries, or the holder would be told its own text as if it had been typed.
  field_.signal_changed().connect([this] {
    if (!filling_) tree_.SetEditorText(field_.get_text());
  });
  value_.signal_changed().connect([this] {
    if (!filling_) tree_.SetAddValueText(value_.get_text());
  });
  field_.signal_activate().connect([this] { Finish(); });
  value_.signal_activate().connect([this] { Finish(); });
  confirm_.signal_clicked().connect([this] { Finish(); });
  // Only the add form shows this button, so it needs to cancel nothing else.
  cancel_.signal_clicked().connect([this] { tree_.CancelAddingItem(); });
  for (auto [button, text] :
       {std::pair{&as_array_, "[]"}, std::pair{&as_object_, "{}"}, std::pair{&as_null_, "null"}}) {
    // set_text raises the changed signal, so the holder learns of the shortcut the same way as of
    // typing. Nothing is added until Finish.
    button->signal_clicked().connect([this, t = std::string(text)] { value_.set_text(t); });
  }

  widgets::Name(copy_json_, "json-copy-as-json");
  widgets::Name(copy_key_, "json-copy-key");
  widgets::Name(copy_value_, "json-copy-value");
  copy_menu_.append(copy_json_);
  copy_menu_.append(copy_key_);
  copy_menu_.append(copy_value_);
  copy_menu_.show_all();
  copy_menu_.attach_to_widget(*this);
  // The items work on copy_path_, which OpenCopyMenu sets before the menu opens.
  copy_json_.signal_activate().connect([this] { tree_.Copy(copy_path_, CopyKind::kAsJson); });
  copy_key_.signal_activate().connect([this] { tree_.Copy(copy_path_, CopyKind::kKeyOnly); });
  copy_value_.signal_activate().connect([this] { tree_.Copy(copy_path_, CopyKind::kValueOnly); });

  // Runs before the tree view's own handler (false), so that returning true can keep a click from
  // it.
  view.signal_button_press_event().connect(sigc::mem_fun(*this, &JsonTreeView::OnPress), false);
  view.signal_query_tooltip().connect(
      [this](int x, int y, bool keyboard, const Glib::RefPtr<Gtk::Tooltip>& tip) {
        if (keyboard) return false;
        Gtk::TreePath path;
        Gtk::TreeViewColumn* column = nullptr;
        int cx = 0, cy = 0, bx = 0, by = 0;
        // Tooltip positions are relative to the widget, while get_path_at_pos counts from the
        // window that holds the rows.
        table_.view().convert_widget_to_bin_window_coords(x, y, bx, by);
        if (!table_.view().get_path_at_pos(bx, by, path, column, cx, cy)) return false;
        if (column != table_.view().get_column(4)) return false;
        tip->set_text("Copy options");
        return true;
      });
  table_.signal_activated().connect(sigc::mem_fun(*this, &JsonTreeView::OnActivated));
  // Scrolling moves the rows but not the overlay's child. The resize makes the overlay call
  // PlaceEditor again, so the editor follows its row.
  table_.view().get_vadjustment()->signal_value_changed().connect(
      [this] { editor_.queue_resize(); });

  state_connection_ = tree_.Listen(sigc::mem_fun(*this, &JsonTreeView::OnState));
  // Draws what the holder already has, so the view does not wait for the first change.
  OnState(tree_.State());
}

// The focus idle captures a bare this and is not tracked as the other idles are, so it must be cut
// here or it could run on a destroyed view.
JsonTreeView::~JsonTreeView() { focus_idle_.disconnect(); }

// In pixels, with 2 more for the cell's edge: a leaf at depth 2 has 2 * 4 + 6 = 14 spaces, which
// at 5 pixels each makes 72.
int JsonTreeView::Padding(const TreeRow& r) const { return IndentSpaces(r) * space_width_ + 2; }

// The pointer leads into the rows of the current state and must not be kept across a call that
// changes the holder. A position past the end gives null.
const TreeRow* JsonTreeView::RowAt(size_t position) const {
  const auto& rows = *tree_.State().rows;
  return position < rows.size() ? &rows[position] : nullptr;
}

// Only a leaf is coloured by its kind; headers, and positions without a row, take the plain text
// colour.
void JsonTreeView::ColourValue(Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& it) {
  auto* text = static_cast<Gtk::CellRendererText*>(cell);
  const Gtk::TreePath path = table_.store()->get_path(it);
  const TreeRow* r = RowAt(static_cast<size_t>(path[0]));
  std::string_view colour = theme_.text;
  if (r != nullptr && r->type == RowType::kLeaf) colour = theme_.ValueColour(r->kind);
  text->property_foreground() = U(colour);
}

void JsonTreeView::OnState(const JsonTreeState& s) {
  // Must be worked out before ShowEditor, which overwrites shown_editor_ and shown_path_. A change
  // of editor refills the rows too, because the pencil turns into a check mark or back.
  const bool editing_changed = s.editor != shown_editor_ || s.editor_path != shown_path_;
  // Compares the shared pointers, not the contents. shown_rows_ keeps the old vector alive, so a
  // new one can't turn up at the same address and pass for it.
  if (s.rows != shown_rows_ || editing_changed) {
    shown_rows_ = s.rows;
    ShowRows(s);
  }
  ShowEditor(s);
  // A request opens one dialog, and later states with the request still set leave it alone. The
  // first state without a request destroys it.
  if (s.delete_request && !delete_dialog_) ShowDeleteDialog(*s.delete_request);
  if (!s.delete_request && delete_dialog_) delete_dialog_.reset();
}

void JsonTreeView::ShowRows(const JsonTreeState& s) {
  std::vector<widgets::FixedTable::Row> rows;
  rows.reserve(s.rows->size());
  for (const TreeRow& r : *s.rows) {
    // Only the value editor is finished from the row's edit button, so a key being edited keeps
    // its pencil.
    const bool editing = s.editor == Editor::kValue && s.editor_path == r.path;
    rows.push_back(
        {r.key, {NameCell(r), ValueCell(r), EditCell(r, editing), DeleteCell(r), CopyCell(r)}});
  }
  table_.SetRows(std::move(rows));
  // The editor is placed over its row: the store must hold the rows now.
  table_.ApplyPending();
  // Colours are read from the state at drawing time, so a row may need a redraw even when its
  // cells in the store stay the same.
  table_.view().queue_draw();
}

// Looks for the row the editor belongs to, or nullopt when no editor is open or its row is not
// among the rows. The path alone does not decide: an add form takes an add row with that path, a
// key or value editor takes the leaf or header.
std::optional<size_t> JsonTreeView::EditorRow() const {
  const JsonTreeState& s = tree_.State();
  if (s.editor == Editor::kNone) return std::nullopt;
  const auto& rows = *s.rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TreeRow& r = rows[i];
    if (r.path != s.editor_path) continue;
    if (s.editor == Editor::kAdd && (r.type == RowType::kAddKey || r.type == RowType::kAddValue)) {
      return i;
    }
    if (s.editor != Editor::kAdd && (r.type == RowType::kLeaf || r.type == RowType::kHeader)) {
      return i;
    }
  }
  return std::nullopt;
}

void JsonTreeView::ShowEditor(const JsonTreeState& s) {
  // Also taken before the shown fields are overwritten. Without it every state that follows a
  // keystroke would set the text again and move the cursor.
  const bool changed = s.editor != shown_editor_ || s.editor_path != shown_path_;
  shown_editor_ = s.editor;
  shown_path_ = s.editor_path;
  std::optional<size_t> at = EditorRow();
  if (s.editor == Editor::kNone || !at) {
    editor_.hide();
    return;
  }
  const TreeRow& row = (*s.rows)[*at];
  if (changed) {
    filling_ = true;
    field_.set_text(s.editor_text);
    value_.set_text(s.add_value_text);
    filling_ = false;
    const bool add = s.editor == Editor::kAdd;
    // On an add row is_array tells the form apart: an array needs one value, an object needs a
    // name and, on the second line, a value.
    const bool object_form = add && !row.is_array;
    field_.set_placeholder_text(!add ? "" : object_form ? "Property name" : "Value");
    field_.set_width_chars(s.editor == Editor::kKey ? 10 : 12);
    // The value editor's check mark is the row's edit button; the key editor has none.
    confirm_.set_visible(add);
    cancel_.set_visible(add);
    line2_.set_visible(object_form);
    // The value field is drawn in the colour of the type the container suggests.
    if (!value_colour_) {
      // Made once and then reloaded, so that opening editors does not pile up providers on the
      // entries.
      value_colour_ = Gtk::CssProvider::create();
      field_.get_style_context()->add_provider(value_colour_,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      value_.get_style_context()->add_provider(value_colour_,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    std::string_view colour = theme_.text;
    if (add) colour = theme_.ValueColour(row.kind);
    std::string css = "entry { color: " + std::string(colour) + "; }";
    // In the object form field_ holds the name, so the rule is narrowed to the value entry and the
    // name keeps its usual colour.
    if (object_form) css = "#json-add-value { color: " + std::string(colour) + "; }";
    value_colour_->load_from_data(css);
  }
  editor_.show();
  editor_.queue_resize();
  // A changed number is a new wish for focus; an equal one leaves the focus where the user has put
  // it. An idle still waiting from an earlier request is dropped.
  if (s.focus_request != focus_request_) {
    focus_request_ = s.focus_request;
    focus_idle_.disconnect();
    // After the next frame, when the editor has its place.
    focus_idle_ = Glib::signal_idle().connect(
        [this] {
          field_.grab_focus();
          // Taking the focus selects an entry's whole text; moving the cursor to the end (-1)
          // clears that, so the next key does not replace it. Returning false ends the idle after
          // one run.
          field_.set_position(-1);
          return false;
        },
        Glib::PRIORITY_LOW);
  }
}

// Asked by the overlay at each allocation. False leaves the placing to the default handler, true
// means that `where` is filled in.
bool JsonTreeView::PlaceEditor(Gtk::Widget* widget, Gdk::Rectangle& where) {
  if (widget != &editor_) return false;
  std::optional<size_t> at = EditorRow();
  if (!at) return false;
  const JsonTreeState& s = tree_.State();
  const TreeRow& row = (*s.rows)[*at];
  Gtk::TreeView& view = table_.view();
  Gtk::TreeViewColumn* name = view.get_column(0);
  Gtk::TreeViewColumn* value = view.get_column(1);
  Gtk::TreeViewColumn* column = s.editor == Editor::kValue ? value : name;
  Gdk::Rectangle cell;
  view.get_background_area(Gtk::TreePath(std::to_string(*at)), *column, cell);
  int wx = 0, wy = 0, ox = 0, oy = 0;
  // Two steps are needed: from the scrolled rows to the tree view, then from the tree view to this
  // overlay, in whose coordinates `where` is read.
  view.convert_bin_window_to_widget_coords(cell.get_x(), cell.get_y(), wx, wy);
  view.translate_coordinates(*this, wx, wy, ox, oy);
  int min_h = 0, nat_h = 0, min_w = 0, nat_w = 0;
  editor_.get_preferred_height(min_h, nat_h);
  editor_.get_preferred_width(min_w, nat_w);
  int x = ox;
  int width = 0;
  switch (s.editor) {
    case Editor::kValue:
      width = value->get_width();
      break;
    case Editor::kKey:
      x += Padding(row);
      width = 120;
      break;
    default:
      x += Padding(row);
      // From the start of the row's text to 4 pixels before the right edge: 800 wide with x at 72
      // gives 724.
      width = get_allocated_width() - x - 4;
      break;
  }
  // A deep indentation can leave little or no width, even a negative one; the widget's minimum is
  // the floor.
  width = std::max(width, min_w);
  // A row scrolled out of sight sends the editor far above the view instead of hiding it, since
  // hiding would cost it the focus. A row 34 high at y -33 still counts as visible, at -34 no
  // longer.
  const bool visible = oy + cell.get_height() > 0 && oy < get_allocated_height();
  where.set_x(x);
  where.set_y(visible ? oy : -10000);
  where.set_width(width);
  where.set_height(std::max(min_h, cell.get_height()));
  return true;
}

void JsonTreeView::ShowDeleteDialog(const DeleteRequest& request) {
  // Without a window around the view get_toplevel gives some other widget, the cast gives null and
  // the dialog opens without a parent. It is modal either way.
  auto* parent = dynamic_cast<Gtk::Window*>(get_toplevel());
  delete_dialog_ = parent ? std::make_unique<Gtk::Dialog>(request.title, *parent, true)
                          : std::make_unique<Gtk::Dialog>(request.title, true);
  Gtk::Dialog& d = *delete_dialog_;
  d.set_name("json-delete-dialog");
  d.set_default_size(360, -1);
  auto* area = d.get_content_area();
  area->set_spacing(10);
  area->set_margin_start(16);
  area->set_margin_end(16);
  area->set_margin_top(16);
  auto* message = Gtk::make_managed<Gtk::Label>(request.message);
  message->set_name("json-delete-message");
  message->set_line_wrap(true);
  message->set_xalign(0);
  area->pack_start(*message, Gtk::PACK_SHRINK);
  dont_ask_ = Gtk::make_managed<Gtk::CheckButton>("Don't ask again");
  widgets::Name(*dont_ask_, "json-delete-dont-ask");
  area->pack_start(*dont_ask_, Gtk::PACK_SHRINK);
  widgets::Name(*d.add_button("Cancel", Gtk::RESPONSE_CANCEL), "dialog-cancel");
  Gtk::Button* del = d.add_button("Delete", Gtk::RESPONSE_OK);
  widgets::Name(*del, "json-delete-confirm");
  del->get_style_context()->add_class("json-delete");
  d.signal_response().connect([this](int response) {
    // Escape and closing the dialog send other responses, so they count as a refusal like Cancel.
    const bool confirmed = response == Gtk::RESPONSE_OK;
    // Read now and passed by value, because the check button belongs to the dialog and may be gone
    // when the idle runs.
    const bool dont_ask = dont_ask_ != nullptr && dont_ask_->get_active();
    delete_dialog_->hide();
    // The dialog goes with the next state: not inside its own handler.
    Glib::signal_idle().connect_once(sigc::track_obj(
        [this, confirmed, dont_ask] { tree_.AnswerDelete(confirmed, dont_ask); }, *this));
  });
  d.show_all();
}

bool JsonTreeView::OnPress(GdkEventButton* e) {
  // A double click sends two plain presses and then a double-press event; ignoring the latter
  // keeps it from counting as a third tap.
  if (e->type != GDK_BUTTON_PRESS || e->button != 1) return false;
  Gtk::TreeView& view = table_.view();
  Gtk::TreePath path;
  Gtk::TreeViewColumn* column = nullptr;
  int cx = 0, cy = 0;
  if (!view.get_path_at_pos(static_cast<int>(e->x), static_cast<int>(e->y), path, column, cx, cy)) {
    return false;
  }
  const size_t position = static_cast<size_t>(path[0]);
  const TreeRow* row = RowAt(position);
  if (row == nullptr) return false;
  Part part = Part::kValue;
  if (column == view.get_column(0)) {
    // cx counts from the left of the cell. With spaces of 5 pixels a header at depth 1 has Padding
    // 22, so a click below 46 toggles it and one from 46 on takes the name.
    part = row->type == RowType::kHeader && cx < Padding(*row) + kChevron ? Part::kChevron
                                                                          : Part::kName;
  } else if (column == view.get_column(2)) {
    part = Part::kEdit;
  } else if (column == view.get_column(3)) {
    part = Part::kDelete;
  } else if (column == view.get_column(4)) {
    part = Part::kCopy;
  }
  if (part == Part::kCopy) {
    // The click ends here even on a row without a copy button, so the tree view never handles a
    // press in this column.
    if (row->type == RowType::kLeaf || row->type == RowType::kHeader) OpenCopyMenu(position, e);
    return true;
  }
  // The tap may replace the rows, so `row` must not be used after it. False lets the tree view go
  // on with its own handling of the press.
  Tap(position, part);
  return false;
}

void JsonTreeView::OnActivated(int64_t key) {
  // The key names the row itself; its position is looked up now, and a row that has gone ends the
  // call.
  std::optional<size_t> position = table_.PositionOf(key);
  if (!position) return;
  const TreeRow* row = RowAt(*position);
  if (row == nullptr) return;
  // So Enter opens or closes a header, edits a leaf's value and, as Tap ignores the part there,
  // starts adding on an add control.
  Tap(*position, row->type == RowType::kHeader ? Part::kChevron : Part::kValue);
}

void JsonTreeView::OpenCopyMenu(size_t position, GdkEventButton* e) {
  const TreeRow* row = RowAt(position);
  if (row == nullptr) return;
  // Keeps the path, not the position: the menu item is chosen later, when the rows may have moved.
  copy_path_ = row->path;
  if (e != nullptr) {
    copy_menu_.popup_at_pointer(reinterpret_cast<GdkEvent*>(e));
  } else {
    // Without an event there is no pointer to open at, as when Tap is called directly, so the menu
    // opens at the view's centre.
    copy_menu_.popup_at_widget(this, Gdk::GRAVITY_CENTER, Gdk::GRAVITY_NORTH_WEST, nullptr);
  }
}

void JsonTreeView::Tap(size_t position, Part part) {
  const TreeRow* found = RowAt(position);
  if (found == nullptr) return;
  const TreeRow row = *found;  // the holder's next state replaces the rows
  const JsonTreeState& s = tree_.State();
  switch (row.type) {
    case RowType::kHeader:
      if (part == Part::kChevron || part == Part::kValue) {
        tree_.Toggle(row.path);
      } else if (part == Part::kName && !row.is_root) {
        tree_.StartEditingKey(row.path);
      } else if (part == Part::kCopy) {
        OpenCopyMenu(position, nullptr);
      }
      break;
    case RowType::kLeaf:
      switch (part) {
        case Part::kName:
          tree_.StartEditingKey(row.path);
          break;
        case Part::kEdit:
          // The same button opens and finishes: on the row whose value is being edited it is the
          // check mark, on another row it starts a new edit.
          if (s.editor == Editor::kValue && s.editor_path == row.path) {
            Finish();
          } else {
            tree_.StartEditing(row.path);
          }
          break;
        case Part::kDelete:
          tree_.DeleteItem(row.path);
          break;
        case Part::kCopy:
          OpenCopyMenu(position, nullptr);
          break;
        default:
          tree_.StartEditing(row.path);
          break;
      }
      break;
    case RowType::kAddControl:
      tree_.StartAddingItem(row.path);
      break;
    default:
      break;
  }
}

// Hands the entries' text to the holder according to the open editor; with none open it does
// nothing.
void JsonTreeView::Finish() {
  const JsonTreeState& s = tree_.State();
  // A copy, because the calls below may replace the state that s refers to while they still use
  // the path.
  const json::Segments path = s.editor_path;
  switch (s.editor) {
    case Editor::kValue:
      tree_.FinishEditing(path, field_.get_text());
      break;
    case Editor::kKey:
      tree_.FinishEditingKey(path, field_.get_text());
      break;
    case Editor::kAdd: {
      std::optional<size_t> at = EditorRow();
      const bool array = at && (*s.rows)[*at].is_array;
      if (array) {
        // An array item has no name, so the key is empty and the value comes from field_, the only
        // entry the array form shows.
        tree_.FinishAddingItem(path, "", field_.get_text());
      } else {
        tree_.FinishAddingItem(path, field_.get_text(), value_.get_text());
      }
      break;
    }
    case Editor::kNone:
      break;
  }
}

}  // namespace corvane::json_tree
