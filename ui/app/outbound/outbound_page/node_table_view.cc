/*
 * Shows the node list as a GTK table and turns clicks, toggles and drags on it into bloc events.
 * Show is the entry point: it rebuilds the table when the column set or width class changes, then
 * refreshes headers, rows and the action bar from last_. Input handlers do not edit the rows
 * themselves; they send an event, and the table follows when Show runs on the new state. Three
 * index orders must agree throughout: cols_, headers_ and the view's columns, with one hidden
 * marks column after them. Sync keeps a snapshot of each row so that a small change does not
 * refill the table.
 */
#include "ui/app/outbound/outbound_page/node_table_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace corvane::outbound_page {

using outbounds_bloc::OutboundState;
using widgets::FixedTable;
using TextId = l10n::TextId;

namespace {

// What the cells of the two switch columns hold.
constexpr const char* kOn = "1";
// Decorate compares the cell text with kOn to tick a box, so both switch columns must be filled
// from these constants.
constexpr const char* kOff = "0";
// The hidden last column: "u" for the in-use mark, "h" for the highlight.
constexpr char kInUse = 'u';
// Both letters can stand in one cell: "uh" is a node in use that is also highlighted.
constexpr char kHighlight = 'h';
// A test that runs shows this in its cell.
constexpr const char* kTesting = "…";
// Decorate picks the colour by comparing the cell text with these marks, so CellsOf has to write
// exactly these strings.
constexpr const char* kUsableMark = "✔";
constexpr const char* kUnusableMark = "✖";

TextId HeaderText(Col col) {
  switch (col) {
    case Col::countryIcon:
      return TextId::kNodeColArea;
    case Col::remark:
    case Col::remarkProtocol:
      return TextId::kNodeColRemark;
    case Col::address:
      return TextId::kNodeColAddress;
    case Col::protocol:
      return TextId::kNodeColProtocol;
    case Col::usable:
      return TextId::kNodeColUsable;
    case Col::speed:
      return TextId::kNodeColSpeed;
    case Col::ping:
      return TextId::kNodeColLatency;
    case Col::active:
    case Col::select:
      return TextId::kNodeColSelect;
  }
  return TextId::kNodeColRemark;
}

// A null result means the column has no icon form, and its header keeps the words at any width.
const char* HeaderIcon(Col col) {
  switch (col) {
    case Col::countryIcon:
      return "network-workgroup-symbolic";
    case Col::usable:
      return "emblem-ok-symbolic";
    case Col::speed:
      return "go-down-symbolic";
    case Col::ping:
      return "preferences-system-time-symbolic";
    case Col::active:
      return "object-select-symbolic";
    default:
      return nullptr;
  }
}

// Looks up a theme colour, with a fixed blue when the theme does not define it. The alpha
// multiplies the colour's own: 0.8 with a factor of 0.75 gives 0.6.
Gdk::RGBA Named(Gtk::Widget& w, const char* name, double alpha = 1) {
  Gdk::RGBA c;
  if (!w.get_style_context()->lookup_color(name, c)) c.set("#208efd");
  c.set_alpha(c.get_alpha() * alpha);
  return c;
}

}  // namespace

// Only the frame is built here: an empty body and the hidden action bar. The table itself waits
// for the first Show, because its columns depend on the width.
NodeTableView::NodeTableView(runtime::Loop& loop, outbounds_bloc::OutboundBloc& bloc,
                             outbound_repo::OutboundRepo& repo, const l10n::AppLocalizations& l10n,
                             Flags& flags)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      loop_(loop),
      bloc_(bloc),
      repo_(repo),
      l10n_(l10n),
      flags_(flags),
      country_menu_(*this),
      last_(bloc.State()) {
  set_name("node-list");
  pack_start(body_, Gtk::PACK_EXPAND_WIDGET);
  body_.set_vexpand(true);

  delete_.set_label(l10n.Text(TextId::kDelete));
  delete_.set_image_from_icon_name("edit-delete-symbolic");
  delete_.set_always_show_image(true);
  delete_.get_style_context()->add_class("kivo-node-delete");
  widgets::Name(delete_, "node-delete-marked");
  add_to_group_.set_label(l10n.Text(TextId::kNodeAddToGroup));
  add_to_group_.set_image_from_icon_name("folder-symbolic");
  add_to_group_.set_always_show_image(true);
  add_to_group_.get_style_context()->add_class("suggested-action");
  widgets::Name(add_to_group_, "node-add-marked-to-group");
  cancel_.set_label(l10n.Text(TextId::kCancel));
  widgets::Name(cancel_, "node-multi-select-cancel");
  for (Gtk::Button* b : {&delete_, &add_to_group_, &cancel_}) bar_.pack_start(*b, Gtk::PACK_SHRINK);
  bar_.set_margin_top(8);
  bar_.set_margin_bottom(8);
  bar_.set_margin_start(8);
  bar_scroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  bar_scroll_.add(bar_);
  // Keeps a show_all on a parent from revealing the bar outside multi-select. ShowActionBar
  // therefore has to show it explicitly.
  bar_scroll_.set_no_show_all(true);
  pack_start(bar_scroll_, Gtk::PACK_SHRINK);

  // The marked ids are read from last_ at the click, not when the handler is connected.
  delete_.signal_clicked().connect(
      [this] { bloc_.Add(outbounds_bloc::HandlersDeleteEvent{MarkedIds(last_.handlers)}); });
  cancel_.signal_clicked().connect([this] { bloc_.Add(outbounds_bloc::MultiSelectEvent{false}); });
  // The group menu is rebuilt on each click, so it lists the groups as they are at that moment.
  // The items are owned by group_items_ and must stay there while the menu is open.
  add_to_group_.signal_clicked().connect([this] {
    group_items_.clear();
    for (Gtk::Widget* child : group_menu_.get_children()) group_menu_.remove(*child);
    for (const auto& g : last_.gs) {
      // Entries of gs that hold another type are passed over, since nodes are added here to stored
      // groups by name.
      const auto* stored = std::get_if<database::OutboundHandlerGroup>(&g);
      if (stored == nullptr) continue;
      auto item =
          std::make_unique<Gtk::MenuItem>(outbounds_bloc::groupNametoLocalizedName(stored->name));
      widgets::Name(*item, "node-add-to-group-" + stored->name);
      // The name is captured by value because the state that g refers to may have been replaced by
      // the time the item is chosen.
      item->signal_activate().connect([this, name = stored->name] {
        bloc_.Add(outbounds_bloc::AddSelectedHandlersToGroupEvent{name});
      });
      group_menu_.append(*item);
      item->show();
      group_items_.push_back(std::move(item));
    }
    // GTK warns when a menu that is already attached is attached again, so this happens on the
    // first click only.
    if (!group_menu_.get_attach_widget()) group_menu_.attach_to_widget(add_to_group_);
    group_menu_.popup_at_widget(&add_to_group_, Gdk::GRAVITY_NORTH_WEST, Gdk::GRAVITY_SOUTH_WEST,
                                nullptr);
  });
}

NodeTableView::~NodeTableView() {
  // The destructor body runs before the members are destroyed, so the connections go while the
  // table's widgets still exist.
  table_conns_.clear();
  if (group_menu_.get_attach_widget()) group_menu_.detach();
}

// Empty until the first Show has built a table. A rebuild brings a new table, so callers should
// ask again instead of keeping the result.
Glib::RefPtr<Gtk::Adjustment> NodeTableView::vadjustment() {
  return table_ ? table_->get_vadjustment() : Glib::RefPtr<Gtk::Adjustment>();
}

// A column's place in cols_ is also its place in the view, because the hidden marks column comes
// last. The result is null before the first Show and for a column not shown at the current width.
Gtk::Widget* NodeTableView::HeaderButton(Col col) {
  if (!table_) return nullptr;
  auto at = std::find(cols_.begin(), cols_.end(), col);
  if (at == cols_.end()) return nullptr;
  Gtk::TreeViewColumn* c = table_->view().get_column(static_cast<int>(at - cols_.begin()));
  return c ? Glib::wrap(gtk_tree_view_column_get_button(c->gobj())) : nullptr;
}

void NodeTableView::Show(const TableInput& in) {
  // The input is kept because Rebuild reads the language from it and later row presses read the
  // selection. Its state pointer is redirected to last_, the state that the rest of this class
  // reads.
  in_ = in;
  in_.state = &last_;
  // A missing width counts as 0, which gives the narrowest layout.
  const double w = in.width.value_or(0);
  std::vector<Col> cols = getCols(w, in.selection, last_.multiSelect, last_.smallScreenPreference);
  const bool narrow = w <= 600;
  bool full = false;
  // The column set alone is not enough: between 650 and 590 the columns can be the same while the
  // usable column's width drops from 60 to 36. Crossing 600 in either direction therefore rebuilds
  // too.
  if (!table_ || cols != cols_ || !built_width_ || (*built_width_ <= 600) != narrow) {
    const bool first = !table_;
    Rebuild(cols, w);
    // A new table holds no rows, so Sync must fill it whole even if the node list is the same as
    // before.
    full = true;
    // The Area header knows the codes before its menu first opens.
    if (first) runtime::Spawn(loop_, lifetime_.Ref(), LoadCountryCodes(false, nullptr), "codes");
  }
  // Headers and rows index the view by cols_, so both must come after a possible rebuild.
  SetHeaders(in_);
  Sync(in_, full);
  ShowActionBar(last_.multiSelect);
}

void NodeTableView::ShowActionBar(bool on) {
  // Returns early when the bar is already in the wanted state, as Show calls this each time.
  if (on == bar_scroll_.get_visible()) return;
  if (on) {
    bar_.show_all();
    bar_scroll_.show();
  } else {
    bar_scroll_.hide();
  }
}

// Replaces the table with one for the given columns, leaving it without rows. The old connections
// and header pointers are dropped first, because they refer to widgets inside the table that is
// about to go.
void NodeTableView::Rebuild(const std::vector<Col>& cols, double width) {
  table_conns_.clear();
  headers_.clear();
  if (table_) body_.remove(*table_);
  cols_ = cols;
  built_width_ = width;
  std::vector<FixedTable::Column> spec;
  for (Col c : cols_) {
    std::optional<int> fixed = ColWidth(c, width, in_.chinese);
    // A flexible column gets 120 as its base width and true as its last value, which marks it as
    // having no fixed width.
    spec.push_back({l10n_.Text(HeaderText(c)), fixed.value_or(120), !fixed});
  }
  // One extra column carries the marks text for the cell functions. It stays last so that the
  // shown columns keep the same index as in cols_, and it is hidden below.
  spec.push_back({"", 1, false});
  table_ = std::make_unique<FixedTable>("node-table", std::move(spec));
  Gtk::TreeView& view = table_->view();
  view.get_column(static_cast<int>(cols_.size()))->set_visible(false);
  view.set_headers_clickable(true);
  for (size_t i = 0; i < cols_.size(); ++i) {
    Gtk::TreeViewColumn* column = view.get_column(static_cast<int>(i));
    const Col col = cols_[i];
    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 2);
    auto* label = Gtk::make_managed<Gtk::Label>(l10n_.Text(HeaderText(col)));
    label->get_style_context()->add_class(widgets::type::kLabelLarge);
    header->set_size_request(-1, kHeaderHeight - 12);
    Header parts;
    parts.label = label;
    if (const char* icon = HeaderIcon(col)) {
      parts.icon = Gtk::make_managed<Gtk::Image>();
      parts.icon->set_from_icon_name(icon, Gtk::ICON_SIZE_MENU);
      header->pack_start(*parts.icon, Gtk::PACK_SHRINK);
    }
    if (col == Col::countryIcon) {
      parts.flag = Gtk::make_managed<Gtk::Image>();
      parts.spinner = Gtk::make_managed<Gtk::Spinner>();
      parts.spinner->set_size_request(12, 12);
      header->pack_start(*parts.flag, Gtk::PACK_SHRINK);
      header->pack_start(*parts.spinner, Gtk::PACK_SHRINK);
    }
    header->pack_start(*label, Gtk::PACK_SHRINK);
    header->show_all();
    for (Gtk::Widget* part :
         std::initializer_list<Gtk::Widget*>{parts.icon, parts.flag, parts.spinner}) {
      // The show_all above revealed these parts too. They stay hidden until SetHeaders decides
      // which of them the state calls for.
      if (part) part->hide();
    }
    // Pushed once per column in loop order, because SetHeaders reads headers_ with the index of
    // cols_.
    headers_.push_back(parts);
    column->set_widget(*header);
    column->set_resizable(false);
    if (ColWidth(col, width, in_.chinese)) column->set_alignment(0.5);
    column->set_clickable(col != Col::address);
    table_conns_.emplace_back(
        column->signal_clicked().connect([this, col] { OnHeaderClicked(col); }));
    // The press handler sits on the header's button because the column's clicked signal does not
    // tell which mouse button was used.
    if (Gtk::Widget* button = Glib::wrap(gtk_tree_view_column_get_button(column->gobj()))) {
      // The header's own name: the tree view's internal buttons carry no accessible name.
      button->set_name("node-header-" + ColKey(col));
      if (auto acc = button->get_accessible()) acc->set_name(l10n_.Text(HeaderText(col)));
      // The false last argument runs the handler before the button's own, so returning true for a
      // right press keeps the press from going further.
      table_conns_.emplace_back(button->signal_button_press_event().connect(
          [this, col](GdkEventButton* e) { return OnHeaderPress(col, e); }, false));
    }
    Decorate(i, col);
  }
  table_conns_.emplace_back(view.signal_button_press_event().connect(
      [this](GdkEventButton* e) {
        // Returning false afterwards leaves the press to the tree view's own handling.
        OnRowPress(e);
        return false;
      },
      false));
  // Motion with a button held and the release must be asked for, as the drag over the select
  // column depends on both.
  view.add_events(Gdk::BUTTON_MOTION_MASK | Gdk::BUTTON_RELEASE_MASK);
  table_conns_.emplace_back(view.signal_motion_notify_event().connect(
      [this](GdkEventMotion* e) {
        OnRowMotion(e);
        return false;
      },
      false));
  table_conns_.emplace_back(view.signal_button_release_event().connect(
      [this](GdkEventButton*) {
        // A release of any button ends the drag, so later motion sends nothing.
        drag_row_.reset();
        return false;
      },
      false));
  table_->set_vexpand(true);
  body_.pack_start(*table_, Gtk::PACK_EXPAND_WIDGET);
  table_->show();
}

// Sets up how one column draws its cells. The text cell that came with the table is restyled, or
// hidden behind a checkbox or a flag. GTK uses one renderer for the whole column, so the cell
// functions must set their properties again for each row.
void NodeTableView::Decorate(size_t index, Col col) {
  Gtk::TreeView& view = table_->view();
  Gtk::TreeViewColumn* column = view.get_column(static_cast<int>(index));
  // Fetched before the in-use mark is moved to the front of the first column; after that the first
  // cell would be the mark.
  auto* text = static_cast<Gtk::CellRendererText*>(column->get_first_cell());
  // The store has one more column in front of the shown ones, so view column 2 reads store column
  // 3. With 6 shown columns the marks are in store column 7.
  const int model = static_cast<int>(index) + 1;
  const int marks = static_cast<int>(cols_.size()) + 1;
  // Rows are exactly this high: the page computes where any node is.
  text->property_height() = kRowHeight - 2;
  if (col == Col::remark || col == Col::remarkProtocol || col == Col::protocol) {
    text->property_wrap_mode() = Pango::WRAP_WORD_CHAR;
    // The 152 is the same text width that ColWidth reserves for the protocol column, so the two
    // need to change together.
    text->property_wrap_width() = col == Col::protocol ? 152 : 240;
    text->property_ellipsize() = Pango::ELLIPSIZE_END;
  }
  if (col == Col::protocol) text->property_xpad() = 6;
  // ColWidth is asked only whether the column is fixed; the width and language passed do not
  // affect that. Protocol is fixed too but keeps its text at the left.
  if (ColWidth(col, 0, false) && col != Col::protocol) text->property_xalign() = 0.5;

  // The colours are looked up once per rebuild and copied into the cell functions, which run for
  // each drawn cell.
  Gdk::RGBA accent = Named(view, "kivo_accent_blue");
  Gdk::RGBA highlight = Named(view, "kivo_primary_container", 0.75);
  Gdk::RGBA green = Named(view, "kivo_green");
  Gdk::RGBA grey = Named(view, "kivo_outline");
  auto background = [highlight, marks](Gtk::CellRenderer* r, const Gtk::TreeModel::iterator& it) {
    Glib::ustring m;
    it->get_value(marks, m);
    const bool lit = m.find(kHighlight) != Glib::ustring::npos;
    // Set to false as well as true, or the highlight of one row would carry over to the next one
    // drawn with this renderer.
    r->property_cell_background_set() = lit;
    if (lit) r->property_cell_background_rgba() = highlight;
  };

  // The mark goes into whichever column comes first: select during multi-select, the country
  // column otherwise.
  if (index == 0) {
    // The mark of the node in use, at the row's left edge.
    auto* mark = Gtk::make_managed<Gtk::CellRendererText>();
    mark->property_text() = "●";
    mark->property_foreground_rgba() = accent;
    mark->property_xpad() = 0;
    column->pack_start(*mark, false);
    column->reorder(*mark, 0);
    column->set_cell_data_func(
        *mark, [marks, background](Gtk::CellRenderer* r, const Gtk::TreeModel::iterator& it) {
          Glib::ustring m;
          it->get_value(marks, m);
          r->property_visible() = m.find(kInUse) != Glib::ustring::npos;
          background(r, it);
        });
  }

  // The "1" or "0" in the store serves as data only: the checkbox reads it and the text cell is
  // hidden.
  if (col == Col::select || col == Col::active) {
    auto* toggle = Gtk::make_managed<Gtk::CellRendererToggle>();
    toggle->property_activatable() = true;
    column->pack_start(*toggle, true);
    column->set_cell_data_func(
        *toggle, [model, background](Gtk::CellRenderer* r, const Gtk::TreeModel::iterator& it) {
          Glib::ustring v;
          it->get_value(model, v);
          static_cast<Gtk::CellRendererToggle*>(r)->set_active(v == kOn);
          background(r, it);
        });
    column->set_cell_data_func(*text, [](Gtk::CellRenderer* r, const Gtk::TreeModel::iterator&) {
      r->property_visible() = false;
    });
    // The handler leaves the checkbox as it is. It sends an event, and the tick changes once Sync
    // writes new cell text.
    table_conns_.emplace_back(toggle->signal_toggled().connect([this, col](const Glib::ustring& p) {
      Gtk::TreeModel::Path path(p);
      Gtk::TreeIter it = table_->store()->get_iter(path);
      if (!it) return;
      // The path gives a position, so it is turned into the row's key and then into the node in
      // last_. A row whose node has gone sends nothing.
      std::optional<int64_t> key = table_->KeyAt(static_cast<size_t>(path[0]));
      const OutboundHandler* node = key ? RowOf(*key) : nullptr;
      if (node == nullptr) return;
      if (col == Col::select) {
        bloc_.Add(outbounds_bloc::MultiSelectToggleEvent{node->id});
      } else {
        bloc_.Add(outbounds_bloc::SwitchHandlerEvent{*node, !node->selected, {}});
      }
    }));
    return;
  }
  // The store holds the country code as text. The flag is looked up while drawing, and a code
  // without a picture gets the generic network icon.
  if (col == Col::countryIcon) {
    auto* flag = Gtk::make_managed<Gtk::CellRendererPixbuf>();
    column->pack_start(*flag, true);
    column->set_cell_data_func(
        *flag, [this, model, background](Gtk::CellRenderer* r, const Gtk::TreeModel::iterator& it) {
          Glib::ustring code;
          it->get_value(model, code);
          Glib::RefPtr<Gdk::Pixbuf> pic = flags_.Get(code, 18);
          auto* p = static_cast<Gtk::CellRendererPixbuf*>(r);
          if (pic) {
            p->property_pixbuf() = pic;
          } else {
            p->property_icon_name() = "network-workgroup-symbolic";
          }
          background(r, it);
        });
    column->set_cell_data_func(*text, [](Gtk::CellRenderer* r, const Gtk::TreeModel::iterator&) {
      r->property_visible() = false;
    });
    return;
  }
  const bool usable = col == Col::usable;
  column->set_cell_data_func(*text, [usable, green, grey, background](
                                        Gtk::CellRenderer* r, const Gtk::TreeModel::iterator& it) {
    auto* t = static_cast<Gtk::CellRendererText*>(r);
    if (usable) {
      // Relies on the renderer already holding this row's text: GTK applies a column's attributes
      // before it calls the cell function.
      Glib::ustring v = t->property_text();
      t->property_foreground_set() = v == kUsableMark || v == kUnusableMark;
      t->property_foreground_rgba() = v == kUsableMark ? green : grey;
    }
    background(r, it);
  });
}

// A linear search by id. The pointer leads into last_.handlers and holds only until that list
// changes, so it must not be kept across events.
const OutboundHandler* NodeTableView::RowOf(int64_t key) const {
  for (const OutboundHandler& h : last_.handlers) {
    if (h.id == key) return &h;
  }
  return nullptr;
}

// Writes one text per entry of cols_, in that order, and then the marks for the hidden column. A
// missing or extra cell would shift the later columns against the store indexes used in Decorate.
FixedTable::Cells NodeTableView::CellsOf(const OutboundHandler& h, const TableInput& in) const {
  FixedTable::Cells cells;
  cells.reserve(cols_.size() + 1);
  for (Col c : cols_) {
    switch (c) {
      case Col::select:
        cells.emplace_back(h.selectedInMultipleSelect ? kOn : kOff);
        break;
      case Col::countryIcon:
        cells.emplace_back(h.countryCode);
        break;
      case Col::remark:
        cells.emplace_back(h.name());
        break;
      case Col::remarkProtocol:
        // The line break puts the protocol on a second line. Without a protocol the cell still has
        // the break, followed by nothing.
        cells.emplace_back(h.name() + "\n" + h.displayProtocol().value_or(""));
        break;
      case Col::address:
        cells.emplace_back(h.displayAddress());
        break;
      case Col::protocol:
        cells.emplace_back(h.displayProtocol().value_or(""));
        break;
      case Col::usable: {
        const Usable u = UsableMark(h);
        // A running test hides the previous result until it ends.
        cells.emplace_back(h.usableTesting         ? kTesting
                           : u == Usable::usable   ? kUsableMark
                           : u == Usable::unusable ? kUnusableMark
                                                   : "");
        break;
      }
      case Col::speed:
        cells.emplace_back(h.speedTesting ? kTesting : SpeedCell(h));
        break;
      case Col::ping:
        // Latency follows usableTesting, the same flag as the usable column, so both cells show
        // the test sign together.
        cells.emplace_back(h.usableTesting ? kTesting : LatencyCell(h));
        break;
      case Col::active:
        cells.emplace_back(h.selected ? kOn : kOff);
        break;
    }
  }
  cells.emplace_back(MarksOf(h, in));
  return cells;
}

// Builds the hidden cell's text: empty, "u", "h" or "uh". MarkBits repeats the same two conditions
// as numbers, so a change to one must be made in both.
std::string NodeTableView::MarksOf(const OutboundHandler& h, const TableInput& in) const {
  std::string marks;
  if (ListInUseMark(h, last_.using4, in.selection, last_.smallScreenPreference, in.width)) {
    marks += kInUse;
  }
  if (in.highlighted && *in.highlighted == h.id) marks += kHighlight;
  return marks;
}

// Takes a snapshot of the node fields that the cells are made from. A field newly used in CellsOf
// has to be added here and in Unchanged, or its changes would not reach the table.
NodeTableView::Seen NodeTableView::SeenOf(const OutboundHandler& h, const TableInput& in) const {
  Seen s;
  s.ok = h.ok;
  s.ping = h.ping;
  s.speed = h.speed;
  s.selected = h.selected;
  s.speedTesting = h.speedTesting;
  s.usableTesting = h.usableTesting;
  s.marked = h.selectedInMultipleSelect;
  s.country = h.countryCode;
  // A config is read either as an outbound or as a chain. For a chain the address stays empty, and
  // Unchanged depends on that.
  if (h.config.has_outbound()) {
    s.tag = h.config.outbound().tag();
    s.address = h.config.outbound().address();
    s.port = h.config.outbound().port();
  } else {
    s.tag = h.config.chain().tag();
  }
  s.protocol = h.cachedProtocol();
  s.marks = MarkBits(h, in);
  return s;
}

// Gives 1 for the in-use mark, 2 for the highlight and 3 for both, so that rows can be compared
// without building a string for each.
int NodeTableView::MarkBits(const OutboundHandler& h, const TableInput& in) const {
  int bits = 0;
  if (ListInUseMark(h, last_.using4, in.selection, last_.smallScreenPreference, in.width))
    bits |= 1;
  if (in.highlighted && *in.highlighted == h.id) bits |= 2;
  return bits;
}

// Compares the node's fields directly with the snapshot instead of building a new one, which
// avoids copying strings for rows that stayed the same.
bool NodeTableView::Unchanged(const Seen& s, const OutboundHandler& h, const TableInput& in) const {
  if (s.ok != h.ok || s.ping != h.ping || s.speed != h.speed || s.selected != h.selected ||
      s.speedTesting != h.speedTesting || s.usableTesting != h.usableTesting ||
      s.marked != h.selectedInMultipleSelect || s.country != h.countryCode ||
      s.protocol != h.cachedProtocol() || s.marks != MarkBits(h, in)) {
    return false;
  }
  if (h.config.has_outbound()) {
    const auto& o = h.config.outbound();
    return s.tag == o.tag() && s.address == o.address() && s.port == o.port();
  }
  // The empty address tells a chain from an outbound: if a node with an address becomes a chain
  // with the same tag, the row still counts as changed.
  return s.tag == h.config.chain().tag() && s.address.empty();
}

// Brings the rows in line with last_ in one of two ways. A new table, a changed context or a
// different list of ids refills everything; otherwise only the rows that differ from their
// snapshot are updated. If one ping changes among 500 nodes, one row is written.
void NodeTableView::Sync(const TableInput& in, bool full) {
  const auto& rows = last_.handlers;
  // The width is not part of this context. When it affects the in-use mark, MarkBits picks that up
  // row by row.
  const bool context_changed = seen_highlight_ != in.highlighted || seen_using4_ != last_.using4 ||
                               !(seen_selection_ == in.selection) ||
                               !(seen_prefs_ == last_.smallScreenPreference);
  bool same_order = !full && !context_changed && seen_ids_.size() == rows.size();
  // Position counts as well as membership: ids 1, 2, 3 becoming 1, 3, 2 lead to a refill, because
  // the row-by-row path cannot move rows.
  for (size_t i = 0; same_order && i < rows.size(); ++i) same_order = seen_ids_[i] == rows[i].id;
  // Stored after the comparison above and before the early return below, so both paths leave the
  // context up to date.
  seen_highlight_ = in.highlighted;
  seen_using4_ = last_.using4;
  seen_selection_ = in.selection;
  seen_prefs_ = last_.smallScreenPreference;
  if (!same_order) {
    table_->SetRows(RowsOf(in));
    // The ids and snapshots are rebuilt in step with the rows; the update loop reads seen_ by the
    // index of the node list.
    seen_ids_.clear();
    seen_.clear();
    seen_ids_.reserve(rows.size());
    seen_.reserve(rows.size());
    for (const OutboundHandler& h : rows) {
      seen_ids_.push_back(h.id);
      seen_.push_back(SeenOf(h, in));
    }
    return;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const OutboundHandler& h = rows[i];
    Seen& before = seen_[i];
    if (Unchanged(before, h, in)) continue;
    table_->Update(h.id, CellsOf(h, in));
    // Without a new snapshot this row would be rewritten at each later Sync.
    before = SeenOf(h, in);
  }
}

// The node's id becomes the row's key, which Update uses to find the row and KeyAt gives back for
// a press.
std::vector<FixedTable::Row> NodeTableView::RowsOf(const TableInput& in) const {
  std::vector<FixedTable::Row> rows;
  rows.reserve(last_.handlers.size());
  for (const OutboundHandler& h : last_.handlers) rows.emplace_back(h.id, CellsOf(h, in));
  return rows;
}

// Refreshes the headers in place, so a new sort, filter or country test needs no rebuild. Only the
// country header has a spinner and a flag, and the running test takes precedence over the filter.
void NodeTableView::SetHeaders(const TableInput& in) {
  const double w = in.width.value_or(0);
  const bool icons = HeaderIconForm(w, in.machineTranslated);
  for (size_t i = 0; i < cols_.size(); ++i) {
    const Col col = cols_[i];
    Gtk::TreeViewColumn* column = table_->view().get_column(static_cast<int>(i));
    const bool sorting = last_.sortCol && last_.sortCol->first == col;
    const Header& h = headers_[i];
    const bool area = col == Col::countryIcon;
    const bool testing = area && last_.testingArea;
    Glib::RefPtr<Gdk::Pixbuf> flag;
    if (area && !testing && last_.countryFilter) flag = flags_.Get(*last_.countryFilter, 18);
    std::string text = col == Col::select ? "☑" : l10n_.Text(HeaderText(col));
    // With a filter on a country that has no flag picture, the header shows the code itself.
    if (area && !testing && last_.countryFilter && !flag) text = *last_.countryFilter;
    const bool lit = sorting || (area && last_.countryFilter);
    const std::string markup =
        lit ? "<b><span foreground=\"#208EFD\">" + Glib::Markup::escape_text(text) + "</span></b>"
            : Glib::Markup::escape_text(text);
    // The spinner while the country test runs, the filtered country's flag, the icon form for the
    // columns that have one, the words otherwise.
    const bool show_flag = static_cast<bool>(flag);
    // An active country filter removes the icons from the other headers as well, which then show
    // their words.
    const bool show_icon = h.icon && icons && !testing && !last_.countryFilter;
    if (h.spinner) {
      h.spinner->set_visible(testing);
      if (testing) {
        h.spinner->start();
      } else {
        h.spinner->stop();
      }
    }
    if (h.flag) {
      if (show_flag) h.flag->set(flag);
      h.flag->set_visible(show_flag);
    }
    if (h.icon) h.icon->set_visible(show_icon);
    h.label->set_visible(!testing && !show_flag && !show_icon);
    // The label returns its text with the markup, so the two compare directly and an unchanged
    // header is not laid out again.
    if (h.label->get_label() != markup) h.label->set_markup(markup);
    column->set_sort_indicator(sorting);
    if (sorting) {
      column->set_sort_order(last_.sortCol->second == 1 ? Gtk::SORT_ASCENDING
                                                        : Gtk::SORT_DESCENDING);
    }
  }
}

// Sends the new sort as an event and leaves the indicator alone; SetHeaders moves it when the
// state arrives. The select header marks rows instead of sorting, and the country header ignores
// clicks while its test runs.
void NodeTableView::OnHeaderClicked(Col col) {
  switch (col) {
    case Col::select:
      bloc_.Add(outbounds_bloc::MultiSelectSelectAllEvent{});
      return;
    case Col::address:
      return;
    case Col::countryIcon:
      if (last_.testingArea) return;
      bloc_.Add(outbounds_bloc::SortHandlersEvent{nextAreaSort(last_.sortCol)});
      return;
    default:
      bloc_.Add(outbounds_bloc::SortHandlersEvent{newColSort(col, last_.sortCol)});
  }
}

// Only a single right press on the country header is taken, and it opens the filter. Other presses
// return false and go on to the normal click.
bool NodeTableView::OnHeaderPress(Col col, GdkEventButton* e) {
  if (col != Col::countryIcon || e->type != GDK_BUTTON_PRESS || e->button != 3) return false;
  widgets::PressPoint at;
  at.window = Glib::wrap(e->window, true);
  at.x = e->x;
  at.y = e->y;
  // GTK owns the event only for the length of this handler, so the menu needs its own copy, freed
  // through the matching GDK function.
  at.trigger.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(e)), gdk_event_free);
  OpenCountryFilter(&at);
  return true;
}

void NodeTableView::OpenCountryFilter(const widgets::PressPoint* at) {
  // A second request while the menu is open closes it, so the same action works as a toggle.
  if (country_menu_.IsOpen()) {
    country_menu_.Close();
    return;
  }
  std::shared_ptr<widgets::PressPoint> point;
  // The caller's point may live on its stack, while the task started below can outlast this call.
  // The shared copy keeps the point alive for it.
  if (at) point = std::make_shared<widgets::PressPoint>(*at);
  // The menu opens at once with the codes known; the fresh ones serve its next opening.
  OpenMenuNow(point.get());
  runtime::Spawn(loop_, lifetime_.Ref(), LoadCountryCodes(false, point), "country codes");
}

// Fetches the codes and stores them in codes_. The press point is passed by value as a shared
// pointer, because the coroutine may resume after its caller has returned.
runtime::Task<void> NodeTableView::LoadCountryCodes(bool open_after,
                                                    std::shared_ptr<widgets::PressPoint> at) {
  auto codes = co_await repo_.getAllCountryCodes();
  // On an error the codes loaded earlier stay in place, so the menu still works with them.
  if (!codes) {
    g_warning("Error loading country codes: %s", codes.error().Message().c_str());
    co_return;
  }
  if (*codes == codes_) co_return;
  codes_ = std::move(*codes);
  if (open_after && country_menu_.IsOpen()) {
    country_menu_.Close();
    OpenMenuNow(at.get());
  }
}

// Builds the entries from codes_ and last_ at the moment of opening. Before the first load has
// finished, the menu holds just the entry for no filter.
void NodeTableView::OpenMenuNow(const widgets::PressPoint* at) {
  std::vector<widgets::MenuEntry> entries;
  const bool filtered = last_.countryFilter.has_value();
  widgets::MenuEntry all{"node-country-all",
                         (filtered ? "" : "✓ ") + l10n_.Text(TextId::kNodeGroupAll), nullptr};
  // Without a filter this entry is already the current choice, so it gets the tick and no action.
  if (filtered) {
    all.run = [this] { bloc_.Add(outbounds_bloc::FilterCountryEvent{std::nullopt}); };
  }
  entries.push_back(all);
  for (size_t i = 0; i < codes_.size(); ++i) {
    const std::string& code = codes_[i];
    const bool current = filtered && *last_.countryFilter == code;
    widgets::MenuEntry e{"node-country-" + code, (current ? "✓ " : "") + code,
                         [this, code] { bloc_.Add(outbounds_bloc::FilterCountryEvent{code}); }};
    // The divider goes above the first code, which sets the codes apart from the entry for no
    // filter.
    e.divider_before = i == 0;
    entries.push_back(std::move(e));
  }
  widgets::PressPoint point;
  if (at) {
    point = *at;
  } else if (Gtk::Widget* header = HeaderButton(Col::countryIcon)) {
    // Without a press point the menu opens at the lower left corner of the country header.
    point.window = header->get_window();
    Gtk::Allocation a = header->get_allocation();
    point.x = a.get_x();
    point.y = a.get_y() + a.get_height();
  }
  // The view's own window is the last resort. If that does not exist either, the widget is not
  // realized and no menu opens.
  if (!point.window) point.window = get_window();
  if (!point.window) return;
  country_menu_.Open(point, entries);
}

// Sorts a press on a row into a test, the start of a drag, or a click on the node. The right
// button goes to the node menu from any column.
void NodeTableView::OnRowPress(GdkEventButton* e) {
  // Cleared before the checks, so a press that is turned away also ends an earlier drag.
  drag_row_.reset();
  // GTK reports a double click as a further event of another type; skipping it keeps one double
  // click from starting a third action.
  if (e->type != GDK_BUTTON_PRESS || (e->button != 1 && e->button != 3)) return;
  Gtk::TreeModel::Path path;
  Gtk::TreeViewColumn* column = nullptr;
  int cx = 0, cy = 0;
  if (!table_->view().get_path_at_pos(static_cast<int>(e->x), static_cast<int>(e->y), path, column,
                                      cx, cy)) {
    // A press below the last row hits no path and does nothing more.
    return;
  }
  std::optional<int64_t> key = table_->KeyAt(static_cast<size_t>(path[0]));
  const OutboundHandler* node = key ? RowOf(*key) : nullptr;
  if (node == nullptr) return;
  if (e->button == 3) {
    if (node_menu_) node_menu_->OnPress(*node, e, in_.selection);
    return;
  }
  bool own_click = false;
  for (size_t i = 0; i < cols_.size(); ++i) {
    if (table_->view().get_column(static_cast<int>(i)) != column) continue;
    // These cells act on their own; a press on them is no click on the node.
    own_click = cols_[i] == Col::usable || cols_[i] == Col::ping || cols_[i] == Col::select ||
                cols_[i] == Col::active;
    // Either cell starts the same status test for this one node, as both columns show its result.
    if (cols_[i] == Col::usable || cols_[i] == Col::ping) {
      bloc_.Add(outbounds_bloc::StatusTestEvent{std::vector<OutboundHandler>{*node}});
    }
    // Only the start is noted here; the checkbox sends its own toggle. The row's top is kept so
    // that motion can be measured from it.
    if (cols_[i] == Col::select) {
      Gdk::Rectangle cell;
      table_->view().get_cell_area(path, *column, cell);
      drag_row_ = node->id;
      drag_top_ = cell.get_y();
    }
  }
  if (!own_click && node_menu_) node_menu_->OnPress(*node, e, in_.selection);
}

void NodeTableView::OnRowMotion(GdkEventMotion* e) {
  // Motion counts only after a press on the select column and with the left button still down.
  // With the row's top at 100, a pointer at 275 sends 175; a pointer above the row sends a
  // negative offset.
  if (!drag_row_ || (e->state & GDK_BUTTON1_MASK) == 0) return;
  // The offset below the top of the row where the drag started; the node list marks the rows.
  bloc_.Add(outbounds_bloc::MultiSelectVerticalDragUpdateEvent{*drag_row_, e->y - drag_top_});
}

}  // namespace corvane::outbound_page
