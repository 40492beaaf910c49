/*
 * Builds the home page editor and turns clicks and drags into layout edits. HomeEditorHost shows a
 * HomeEditorContentView as a page or a dialog, and that view swaps between a checklist for the
 * standard page and a HomeLayoutEditorView for the customizable one. In the layout editor, tile
 * handlers change the notifier, whose listener rebuilds the tiles from the stored layout. A drag
 * keeps its ids in drag_ from drag-begin to drag-end; drop targets read them there, and drops are
 * applied from an idle callback after GTK's handlers have returned.
 */
#include "ui/app/home/page/home_editor_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <algorithm>

namespace corvane::home_page {

namespace {

using home::HomeWidgetId;
using l10n::TextId;

// Offered with TARGET_SAME_APP, so a drag from another program does not match it. The drop
// handlers here take the ids from drag_, not from the transferred data.
constexpr const char* kDragTarget = "application/x-kivo-home-card";

bool Holds(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Gtk::Button* IconButton(const std::string& name, const std::string& icon,
                        const std::string& tooltip) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  b->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  b->set_relief(Gtk::RELIEF_NONE);
  b->set_tooltip_text(tooltip);
  widgets::Name(*b, name);
  return b;
}

// Just a sign that the tile can be dragged: the drag source is the whole tile, not this image.
Gtk::Image* Handle() {
  auto* i = Gtk::make_managed<Gtk::Image>();
  i->set_from_icon_name("open-menu-symbolic", Gtk::ICON_SIZE_BUTTON);
  i->set_opacity(0.6);
  return i;
}

// The segments are listed compact, medium, large, so the enum's values must be 0, 1 and 2 in that
// order. The control's callback casts the index straight back to a preset.
int SegmentOf(HomeLayoutPreset p) { return static_cast<int>(p); }

}  // namespace

// Preview heights in pixels that mimic the relative size of the cards. Statistic ids are tested
// first, and an id without an entry gets 110. A pair tile takes the height of its first card.
int PreviewHeight(const std::string& id) {
  if (home::IsStatisticId(id)) return 110;
  if (id == "nodesHelper") return 260;
  if (id == "route" || id == "proxySelector" || id == "inbound") return 220;
  if (id == "nodes") return 200;
  if (id == "subscription" || id == "realmServer") return 140;
  return 110;
}

int TrayTileWidth(HomeLayoutPreset preset) {
  switch (preset) {
    case HomeLayoutPreset::compact:
      return 320;
    case HomeLayoutPreset::medium:
      return 240;
    case HomeLayoutPreset::large:
      return 200;
  }
  // Reached just for a value outside the three enumerators, which then gets the medium width.
  return 240;
}

HomeLayoutEditorView::HomeLayoutEditorView(home::CustomizeHomeWidgetNotifier& editor,
                                           const l10n::AppLocalizations& texts,
                                           HomeLayoutPreset preset)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10), editor_(editor), texts_(texts), preset_(preset) {
  // Must be filled before the Rebuild() that ends this constructor, because the tiles and bottom
  // strips made there register their drags and drops with it.
  targets_.emplace_back(kDragTarget, Gtk::TARGET_SAME_APP, 0);
  presets_ = std::make_unique<widgets::SegmentedControl>(
      "home-preset",
      std::vector<widgets::Segment>{
          {"home-preset-compact", texts.Text(TextId::kHomePresetCompact), ""},
          {"home-preset-medium", texts.Text(TextId::kHomePresetMedium), ""},
          {"home-preset-large", texts.Text(TextId::kHomePresetLarge), ""}},
      SegmentOf(preset), [this](int i) { SetPreset(static_cast<HomeLayoutPreset>(i)); });
  pack_start(*presets_, Gtk::PACK_SHRINK);

  hint_.set_text(texts.Text(TextId::kHomeEditorHint));
  hint_.set_line_wrap(true);
  hint_.set_xalign(0);
  hint_.get_style_context()->add_class(widgets::type::kBodySmall);
  reset_.set_label(texts.Text(TextId::kHomeResetOrder));
  reset_.set_relief(Gtk::RELIEF_NONE);
  widgets::Name(reset_, "home-reset-order");
  reset_.signal_clicked().connect([this] { editor_.resetLayout(preset_); });
  hint_row_.pack_start(hint_, Gtk::PACK_EXPAND_WIDGET);
  hint_row_.pack_end(reset_, Gtk::PACK_SHRINK);
  pack_start(hint_row_, Gtk::PACK_SHRINK);

  hidden_heading_.set_text(texts.Text(TextId::kHomeHidden));
  hidden_heading_.set_xalign(0);
  hidden_heading_.get_style_context()->add_class(widgets::type::kTitleSmall);
  tray_.set_selection_mode(Gtk::SELECTION_NONE);
  tray_.set_row_spacing(10);
  tray_.set_column_spacing(10);
  tray_.set_homogeneous(false);
  // The tray takes the height its tiles need up to 180 pixels and scrolls vertically beyond that,
  // so many hidden cards cannot push the columns far away. Without the propagated natural height
  // it would stay at the scroller's small minimum.
  tray_scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  tray_scroll_.set_max_content_height(180);
  tray_scroll_.set_propagate_natural_height(true);
  tray_scroll_.add(tray_);

  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.add(body_);
  pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
  body_.set_margin_bottom(10);

  // From here on an edit made through editor_ redraws the tiles through this listener, which is
  // why the tile handlers change editor_ and leave the widgets alone. The call after it draws the
  // first picture.
  editor_conn_ = editor_.AddListener([this] { Rebuild(); });
  Rebuild();
}

// preset_ is set before Rebuild(), which takes the layout, the number of columns, the hidden ids
// and the tray tile width from it. Handlers of the tiles also read preset_ when they run, so their
// edits go to the preset on show.
void HomeLayoutEditorView::SetPreset(HomeLayoutPreset preset) {
  preset_ = preset;
  presets_->SetSelected(SegmentOf(preset));
  Rebuild();
}

// A built-in card gets its localised label; another id, such as that of a custom card, is returned
// unchanged.
std::string HomeLayoutEditorView::Label(const std::string& id) const {
  if (auto builtIn = home::HomeWidgetIdFromId(id)) return home::HomeWidgetLabel(*builtIn, texts_);
  return id;
}

// Makes the columns and tray tiles anew from editor_ instead of patching them, so pointers to old
// tiles are invalid afterwards. The heading and the tray scroller are members that outlive a
// rebuild: they are detached here and packed again below when something is hidden.
void HomeLayoutEditorView::Rebuild() {
  // columns_ is created with plain new, so taking it out of body_ does not free it and the delete
  // is needed. Its columns and their tiles are managed widgets and go with it.
  if (columns_ != nullptr) {
    body_.remove(*columns_);
    delete columns_;
    columns_ = nullptr;
  }
  // get_children() returns a list of its own, so removing tiles from tray_ does not disturb the
  // loop.
  for (Gtk::Widget* child : tray_.get_children()) {
    tray_.remove(*child);
    delete child;
  }
  // Neither has a parent on the first build or after a build with no hidden cards, and GTK
  // complains when asked to remove a widget that is not a child.
  if (hidden_heading_.get_parent() != nullptr) body_.remove(hidden_heading_);
  if (tray_scroll_.get_parent() != nullptr) body_.remove(tray_scroll_);

  columns_ = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10);
  columns_->set_homogeneous(true);
  const home::HomeLayout& layout = editor_.layoutFor(preset_);
  const int count = home::HomeLayoutPresetColumns(preset_);
  for (int c = 0; c < count; ++c) {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
    // A layout may have no entry for a column. The column is still made, with its bottom strip
    // alone, so that cards can be dropped into it.
    auto it = layout.columns.find(c);
    if (it != layout.columns.end()) {
      for (const home::HomeRow& row : it->second) {
        // MakeRow() returns null for a row that has no tile; such a row is left out of the picture
        // while the layout keeps it.
        if (Gtk::Widget* w = MakeRow(row)) column->pack_start(*w, Gtk::PACK_SHRINK);
      }
    }
    column->pack_start(*MakeBottom(c), Gtk::PACK_SHRINK);
    columns_->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  }
  body_.pack_start(*columns_, Gtk::PACK_SHRINK);

  const std::vector<std::string> hidden = editor_.hiddenIdsFor(preset_);
  if (!hidden.empty()) {
    body_.pack_start(hidden_heading_, Gtk::PACK_SHRINK);
    body_.pack_start(tray_scroll_, Gtk::PACK_SHRINK);
    for (const std::string& id : hidden) {
      // The tray's tiles come from hiddenIdsFor() and do not pass through MakeRow(), so its rules
      // on what gets a tile do not apply to them. The -1 below leaves the height to the preview
      // face inside.
      Gtk::Widget* tile = MakeSingleTile(id, true);
      tile->set_size_request(TrayTileWidth(preset_), -1);
      tray_.add(*tile);
    }
  }
  body_.show_all();
}

// Picks the tile by the row's content: two ids make a pair, one built-in id a single tile, and one
// other id a custom tile. Null means that the row is not drawn, which the caller must check.
Gtk::Widget* HomeLayoutEditorView::MakeRow(const home::HomeRow& row) {
  if (row.size() >= 2) return MakePairTile(row);
  if (row.empty()) return nullptr;
  const std::string& id = row[0];
  // Tested before the built-in lookup, so a row with this card alone gets no tile whatever the
  // lookup would say.
  if (id == "subscription") return nullptr;
  if (home::HomeWidgetIdFromId(id)) return MakeSingleTile(id, false);
  return MakeCustomTile(id);
}

// Serves both the columns and the tray. With `tray` set the tile is faded, shows the other eye
// icon, gets no merge menu and takes no drops, and its drag is marked as coming from the tray so
// that DropOnTile() shows the card instead of moving it.
Gtk::Widget* HomeLayoutEditorView::MakeSingleTile(const std::string& id, bool tray) {
  // A Gtk::Box has no window of its own to receive pointer events, so the face sits in an event
  // box that carries the drag handlers.
  auto* box = Gtk::make_managed<Gtk::EventBox>();
  widgets::Name(*box, (tray ? "home-tray-" : "home-tile-") + id);
  box->set_tooltip_text(Label(id));
  auto* face = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  face->get_style_context()->add_class("kivo-home-card");
  face->set_size_request(-1, PreviewHeight(id));
  auto* label = Gtk::make_managed<Gtk::Label>(Label(id));
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  label->set_xalign(0);
  label->set_valign(Gtk::ALIGN_START);
  label->get_style_context()->add_class(widgets::type::kTitleSmall);
  face->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  auto* tools = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
  tools->set_valign(Gtk::ALIGN_START);
  auto* eye = IconButton((tray ? "home-tray-eye-" : "home-eye-") + id,
                         tray ? "view-conceal-symbolic" : "view-reveal-symbolic", Label(id));
  // The id is captured by value: the parameter refers to a string in a layout row or in
  // Rebuild()'s local list, neither of which can be relied on when the click comes.
  eye->signal_clicked().connect([this, id] { editor_.toggle(preset_, id); });
  tools->pack_start(*eye, Gtk::PACK_SHRINK);
  if (!tray && home::IsStatisticId(id)) tools->pack_start(*MakeMergeMenu(id), Gtk::PACK_SHRINK);
  tools->pack_start(*Handle(), Gtk::PACK_SHRINK);
  face->pack_end(*tools, Gtk::PACK_SHRINK);
  if (tray) face->set_opacity(0.55);
  box->add(*face);
  MakeDragSource(*box, EditDrag{{id}, tray});
  // A tray tile is no drop target.
  if (!tray) MakeDropTarget(*box, {id});
  return box;
}

// Draws two cards sharing a row as one tile with a half for each. Each half can be hidden by
// itself, the button between them splits the row, and a drag carries both ids, so the pair moves
// as a whole. If either id is not built in there is no tile.
Gtk::Widget* HomeLayoutEditorView::MakePairTile(const home::HomeRow& row) {
  if (!home::HomeWidgetIdFromId(row[0]) || !home::HomeWidgetIdFromId(row[1])) return nullptr;
  auto* box = Gtk::make_managed<Gtk::EventBox>();
  widgets::Name(*box, "home-tile-" + row[0] + "-" + row[1]);
  auto* face = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  face->get_style_context()->add_class("kivo-home-card");
  face->set_size_request(-1, PreviewHeight(row[0]));
  auto half = [this](const std::string& id) {
    auto* part = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    auto* label = Gtk::make_managed<Gtk::Label>(Label(id));
    label->set_line_wrap(true);
    label->set_lines(2);
    label->set_xalign(0);
    label->get_style_context()->add_class(widgets::type::kTitleSmall);
    part->pack_start(*label, Gtk::PACK_SHRINK);
    auto* hide = IconButton("home-hide-" + id, "view-conceal-symbolic", Label(id));
    hide->set_halign(Gtk::ALIGN_START);
    hide->signal_clicked().connect([this, id] { editor_.hide(preset_, id); });
    part->pack_start(*hide, Gtk::PACK_SHRINK);
    return part;
  };
  face->pack_start(*half(row[0]), Gtk::PACK_EXPAND_WIDGET);
  auto* middle = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  // English in every language.
  auto* split = IconButton("home-split-" + row[1], "edit-cut-symbolic", "Separate");
  // A copy for the handler, since `row` belongs to the layout that the split changes. Splitting
  // before the second card is what parts the two.
  const std::string second = row[1];
  split->signal_clicked().connect([this, second] { editor_.splitBefore(preset_, second); });
  middle->pack_start(*split, Gtk::PACK_SHRINK);
  middle->pack_start(*Handle(), Gtk::PACK_SHRINK);
  face->pack_start(*middle, Gtk::PACK_SHRINK);
  face->pack_start(*half(row[1]), Gtk::PACK_EXPAND_WIDGET);
  box->add(*face);
  MakeDragSource(*box, EditDrag{{row[0], row[1]}, false});
  MakeDropTarget(*box, {row[0], row[1]});
  return box;
}

// Draws a card that is not built in. A selector card is titled with its selector's name, other
// cards with the raw id. An id that resolves to nothing still gets a tile, on one line instead of
// two, so it can be moved or hidden.
Gtk::Widget* HomeLayoutEditorView::MakeCustomTile(const std::string& id) {
  auto* box = Gtk::make_managed<Gtk::EventBox>();
  widgets::Name(*box, "home-tile-" + id);
  auto* face = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  face->get_style_context()->add_class("kivo-home-card");
  const home::HomeCardRef ref = home::ResolveHomeCard(id);
  std::string title = id;
  if (ref.kind == home::HomeCardRef::Kind::selector) title = ref.selectorName;
  auto* label = Gtk::make_managed<Gtk::Label>(title);
  label->set_xalign(0);
  label->set_line_wrap(ref.kind != home::HomeCardRef::Kind::none);
  label->set_lines(ref.kind != home::HomeCardRef::Kind::none ? 2 : 1);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  face->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  auto* hide = IconButton("home-hide-" + id, "view-conceal-symbolic", title);
  hide->signal_clicked().connect([this, id] { editor_.hide(preset_, id); });
  face->pack_start(*hide, Gtk::PACK_SHRINK);
  face->pack_start(*Handle(), Gtk::PACK_SHRINK);
  box->add(*face);
  MakeDragSource(*box, EditDrag{{id}, false});
  MakeDropTarget(*box, {id});
  return box;
}

// Makes the strip that ends a column and takes a drop below its last card. It also gives an empty
// column something to drop on.
Gtk::Widget* HomeLayoutEditorView::MakeBottom(int column) {
  auto* box = Gtk::make_managed<Gtk::EventBox>();
  widgets::Name(*box, "home-drop-bottom-" + std::to_string(column));
  auto* label = Gtk::make_managed<Gtk::Label>(texts_.Text(TextId::kHomeDropAtBottom));
  label->get_style_context()->add_class(widgets::type::kLabelMedium);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  box->add(*label);
  box->set_size_request(-1, 32);
  box->get_style_context()->add_class("kivo-home-drop-strip");
  // With no default behaviour asked for, GTK neither highlights the strip nor answers the drag.
  // The handlers below must report the status on each motion and finish the drag on a drop
  // themselves.
  box->drag_dest_set(targets_, Gtk::DestDefaults(0), Gdk::ACTION_MOVE);
  box->signal_drag_motion().connect(
      [box](const Glib::RefPtr<Gdk::DragContext>& ctx, int, int, guint time) {
        box->get_style_context()->add_class("kivo-home-drop-hover");
        ctx->drag_status(Gdk::ACTION_MOVE, time);
        return true;
      },
      false);
  box->signal_drag_leave().connect([box](const Glib::RefPtr<Gdk::DragContext>&, guint) {
    box->get_style_context()->remove_class("kivo-home-drop-hover");
  });
  box->signal_drag_drop().connect(
      [this, column](const Glib::RefPtr<Gdk::DragContext>& ctx, int, int, guint time) {
        // Copied, because drag-end empties drag_ and may do so before the idle callback runs. If
        // there is no drag, the drop is finished as failed and nothing is edited.
        std::optional<EditDrag> drag = drag_;
        ctx->drag_finish(drag.has_value(), false, time);
        // The edit rebuilds the tiles: not while GTK still runs this drop's handlers.
        if (drag) {
          Glib::signal_idle().connect_once(
              sigc::bind([this](int c, EditDrag d) { DropOnBottom(c, d); }, column, *drag));
        }
        return true;
      },
      false);
  return box;
}

// Offers the other statistic cards in this preset's layout as partners for `id`. The list is read
// when the tile is built and stays current because an edit builds the tiles again.
Gtk::Widget* HomeLayoutEditorView::MakeMergeMenu(const std::string& id) {
  auto* button = Gtk::make_managed<Gtk::MenuButton>();
  widgets::Name(*button, "home-merge-" + id);
  button->set_relief(Gtk::RELIEF_NONE);
  button->set_tooltip_text(texts_.Text(TextId::kHomeMergeWith));
  button->set_image_from_icon_name("list-add-symbolic", Gtk::ICON_SIZE_BUTTON);
  auto* menu = Gtk::make_managed<Gtk::Menu>();
  bool any = false;
  for (const std::string& other : home::AllIds(editor_.layoutFor(preset_))) {
    if (other == id || !home::IsStatisticId(other)) continue;
    auto* item = Gtk::make_managed<Gtk::MenuItem>(Label(other));
    widgets::Name(*item, "home-merge-" + id + "-" + other);
    item->signal_activate().connect([this, id, other] {
      // Delayed until the menu has finished with this activation: the merge rebuilds the tiles,
      // and with them the menu that holds this item. The bound values arrive as a = id and b =
      // other.
      Glib::signal_idle().connect_once(sigc::bind(
          [this](std::string a, std::string b) { editor_.mergeItems(a, preset_, b); }, id, other));
    });
    menu->append(*item);
    any = true;
  }
  // A greyed entry explains why there is nothing to choose, where the menu would otherwise open
  // empty.
  if (!any) {
    auto* none = Gtk::make_managed<Gtk::MenuItem>(texts_.Text(TextId::kHomeNoMergeable));
    widgets::Name(*none, "home-merge-" + id + "-none");
    none->set_sensitive(false);
    menu->append(*none);
  }
  menu->show_all();
  button->set_popup(*menu);
  return button;
}

// Makes `widget` start a drag of `drag.ids`. The handlers keep a reference to the widget, which
// holds because they are connected to that widget's own signals; the drag is captured by value, as
// the caller passes a temporary.
void HomeLayoutEditorView::MakeDragSource(Gtk::Widget& widget, EditDrag drag) {
  // On the desktop the drag starts as soon as the pointer moves with the button held.
  widget.drag_source_set(targets_, Gdk::BUTTON1_MASK, Gdk::ACTION_MOVE);
  widget.signal_drag_begin().connect([this, &widget, drag](const Glib::RefPtr<Gdk::DragContext>&) {
    drag_ = drag;
    widget.set_opacity(0.35);
  });
  // Drag-end comes after a drop and after a cancelled drag alike, so the tile's opacity and drag_
  // are restored in both cases.
  widget.signal_drag_end().connect([this, &widget](const Glib::RefPtr<Gdk::DragContext>&) {
    widget.set_opacity(1.0);
    drag_.reset();
  });
  widget.signal_drag_data_get().connect(
      [drag](const Glib::RefPtr<Gdk::DragContext>&, Gtk::SelectionData& data, guint, guint) {
        // One id per line: a pair of "a" and "b" is sent as "a", newline, "b", newline.
        std::string text;
        for (const std::string& id : drag.ids) text += id + "\n";
        data.set(kDragTarget, text);
      });
}

// Lets `widget` take drops for the cards in `ids`. The same test runs on each motion and again at
// the drop, so what the pointer was told and what happens agree.
void HomeLayoutEditorView::MakeDropTarget(Gtk::Widget& widget, std::vector<std::string> ids) {
  widget.drag_dest_set(targets_, Gtk::DestDefaults(0), Gdk::ACTION_MOVE);
  auto accepts = [this, ids] {
    if (!drag_) return false;
    for (const std::string& id : ids) {
      // A tile refuses a drag that contains one of its own cards. A pair dragged over itself
      // shares both ids and is turned down, since a card cannot be placed before itself.
      if (Holds(drag_->ids, id)) return false;
    }
    return true;
  };
  widget.signal_drag_motion().connect(
      [&widget, accepts](const Glib::RefPtr<Gdk::DragContext>& ctx, int, int, guint time) {
        if (!accepts()) {
          // A zero action tells the source that nothing can be dropped here, and returning false
          // tells GTK that this is no drop zone.
          ctx->drag_status(Gdk::DragAction(0), time);
          return false;
        }
        widget.get_style_context()->add_class("kivo-home-drop-hover");
        ctx->drag_status(Gdk::ACTION_MOVE, time);
        return true;
      },
      false);
  widget.signal_drag_leave().connect([&widget](const Glib::RefPtr<Gdk::DragContext>&, guint) {
    widget.get_style_context()->remove_class("kivo-home-drop-hover");
  });
  widget.signal_drag_drop().connect(
      [this, ids, accepts](const Glib::RefPtr<Gdk::DragContext>& ctx, int, int, guint time) {
        if (!accepts()) return false;
        // Copied for the idle callback, since drag_ is cleared when the drag ends. The drag is
        // finished with delete set to false: the move is made by the editor, not by the source
        // removing its data.
        EditDrag drag = *drag_;
        ctx->drag_finish(true, false, time);
        Glib::signal_idle().connect_once(sigc::bind(
            [this](std::vector<std::string> t, EditDrag d) { DropOnTile(t, d); }, ids, drag));
        return true;
      },
      false);
}

// Places the dragged cards before the tile's first card. tile_ids must not be empty, which holds
// for the tiles here: they pass one id or two. Dropping on the pair "a", "b" puts the cards ahead
// of "a", not between the two.
void HomeLayoutEditorView::DropOnTile(const std::vector<std::string>& tile_ids,
                                      const EditDrag& drag) {
  for (const std::string& id : tile_ids) {
    if (Holds(drag.ids, id)) return;
  }
  // A pair is the target by its first card.
  const std::string& target = tile_ids.front();
  if (drag.fromTray) {
    editor_.showItemsBefore(preset_, target, drag.ids);
  } else {
    editor_.moveItemsBefore(preset_, target, drag.ids);
  }
}

// Tray drags and column drags take the same call here, unlike in DropOnTile().
void HomeLayoutEditorView::DropOnBottom(int column, const EditDrag& drag) {
  editor_.dropAtColumnBottom(preset_, column, drag.ids);
}

HomeEditorContentView::HomeEditorContentView(runtime::Loop& loop, home::HomePageCubit& page,
                                             home::StandardHomeWidgetVisibilityNotifier& standard,
                                             home::HomeLayoutRepo& repo,
                                             const l10n::AppLocalizations& texts,
                                             HomeLayoutPreset window_preset)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      loop_(loop),
      page_(page),
      standard_(standard),
      repo_(repo),
      texts_(texts),
      window_preset_(window_preset),
      standard_chip_("home-standard", texts.Text(TextId::kHomeStandard), !page.State(),
                     [this](bool on) {
                       // Acts just on being switched on: a chip going off makes no choice of its
                       // own. OnPage() then sets both chips from the page's state.
                       if (on) page_.setUseCustomizableHomePage(false);
                     }),
      custom_chip_("home-customizable", texts.Text(TextId::kHomeCustomizable), page.State(),
                   [this](bool on) {
                     if (on) page_.setUseCustomizableHomePage(true);
                   }) {
  set_margin_start(10);
  set_margin_end(10);
  set_margin_top(10);
  set_margin_bottom(10);
  chips_.pack_start(standard_chip_, Gtk::PACK_SHRINK);
  chips_.pack_start(custom_chip_, Gtk::PACK_SHRINK);
  pack_start(chips_, Gtk::PACK_SHRINK);

  // The buttons are added in the order of kHomeWidgetIds, and RefreshChecks() depends on it:
  // button i belongs to id i.
  for (home::HomeWidgetId id : home::kHomeWidgetIds) {
    const std::string key(home::HomeWidgetIdText(id));
    auto check = std::make_unique<Gtk::CheckButton>(home::HomeWidgetLabel(id, texts));
    widgets::Name(*check, "home-show-" + key);
    check->signal_toggled().connect([this, key, c = check.get()] {
      if (updating_checks_) return;
      if (c->get_active()) {
        standard_.show(key);
      } else {
        standard_.hide(key);
      }
    });
    checks_.pack_start(*check, Gtk::PACK_SHRINK);
    check_buttons_.push_back(std::move(check));
  }
  checks_scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  checks_scroll_.add(checks_);
  pack_start(checks_scroll_, Gtk::PACK_EXPAND_WIDGET);
  // The boxes are set before the listeners are connected, and OnPage() runs last because it shows
  // or hides the finished checklist and may create the layout editor.
  RefreshChecks();
  standard_conn_ = standard_.AddListener([this] { RefreshChecks(); });
  page_conn_ = page_.Listen([this](bool customizable) { OnPage(customizable); });
  OnPage(page.State());
}

// Ticks the boxes of the cards that are not hidden. set_active() emits toggled when a box changes,
// so updating_checks_ is raised meanwhile; without it a refresh would be written back to standard_
// as if the user had clicked, and its listener would call this again.
void HomeEditorContentView::RefreshChecks() {
  updating_checks_ = true;
  const std::set<std::string> hidden = standard_.hiddenIds();
  for (size_t i = 0; i < check_buttons_.size(); ++i) {
    const std::string key(home::HomeWidgetIdText(home::kHomeWidgetIds[i]));
    check_buttons_[i]->set_active(hidden.count(key) == 0);
  }
  updating_checks_ = false;
}

// Shows the half of the editor that fits the page's mode. A repeated call with the same mode
// changes nothing about the layout editor, since it is made just when absent and dropped just when
// present.
void HomeEditorContentView::OnPage(bool customizable) {
  standard_chip_.SetSelected(!customizable);
  custom_chip_.SetSelected(customizable);
  checks_scroll_.set_visible(!customizable);
  // Keeps a show_all() on the surrounding page or dialog from bringing the checklist back while
  // the layout editor is shown.
  checks_scroll_.set_no_show_all(customizable);
  if (customizable && !layout_) {
    // The notifier must exist before the view that works on it and must outlive it, hence the
    // opposite order in the branch below.
    notifier_ = std::make_unique<home::CustomizeHomeWidgetNotifier>(loop_, repo_);
    layout_ = std::make_unique<HomeLayoutEditorView>(*notifier_, texts_, window_preset_);
    pack_start(*layout_, Gtk::PACK_EXPAND_WIDGET);
    layout_->show_all();
  } else if (!customizable && layout_) {
    remove(*layout_);
    layout_.reset();
    notifier_.reset();
  }
  // Needed because an earlier show_all() may have skipped the checklist's children; it works since
  // no_show_all was cleared above.
  if (!customizable) checks_scroll_.show_all();
}

// Takes the editor off the screen now and frees it later. It also runs when nothing is open, as at
// the start of Open().
void HomeEditorHost::Close() {
  // Goes first, because the listener resizes dialog_, which is about to be moved away.
  page_conn_ = {};
  if (dialog_) dialog_->hide();
  if (page_ && pages_ != nullptr) pages_->PopPage(*page_);
  // Gone after the handler that closes it has returned.
  auto content = std::move(content_);
  auto dialog = std::move(dialog_);
  auto page = std::move(page_);
  // The idle callback does nothing but own the widgets, which are freed along with it. They are
  // held by shared_ptr because a sigc slot needs a copyable functor and unique_ptr captures are
  // not copyable.
  Glib::signal_idle().connect_once([c = std::shared_ptr<HomeEditorContentView>(std::move(content)),
                                    w = std::shared_ptr<Gtk::Dialog>(std::move(dialog)),
                                    p = std::shared_ptr<Gtk::Box>(std::move(page))] {});
}

// Closes an editor still open, then shows a new one in the form that suits the window: a page
// below 600 or at unknown width, a modal dialog from 600 up. An unknown width counts as 0 when the
// preset is chosen.
void HomeEditorHost::Open(const Deps& d, std::optional<double> window_width) {
  Close();
  const HomeLayoutPreset preset =
      home::HomeLayoutPresetForWidth(static_cast<int>(window_width.value_or(0)));
  content_ =
      std::make_unique<HomeEditorContentView>(d.loop, d.page, d.standard, d.repo, d.texts, preset);
  const std::string title = d.texts.Text(TextId::kHomeEditorTitle);
  if (!window_width || *window_width < 600) {
    pages_ = &d.pages;
    page_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    // A page over the shell: opaque, on the window's background.
    page_->get_style_context()->add_class("background");
    auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto* close = IconButton("home-editor-close", "window-close-symbolic", title);
    close->signal_clicked().connect([this] { Close(); });
    auto* label = Gtk::make_managed<Gtk::Label>(title);
    label->get_style_context()->add_class(widgets::type::kTitleLarge);
    bar->pack_start(*close, Gtk::PACK_SHRINK);
    bar->pack_start(*label, Gtk::PACK_SHRINK);
    page_->pack_start(*bar, Gtk::PACK_SHRINK);
    page_->pack_start(*content_, Gtk::PACK_EXPAND_WIDGET);
    page_->show_all();
    d.pages.PushPage(*page_);
    return;
  }
  dialog_ = std::make_unique<Gtk::Dialog>(title, d.window, true);
  widgets::Name(*dialog_, "home-editor");
  auto* close = IconButton("home-editor-close", "window-close-symbolic", title);
  close->signal_clicked().connect([this] { Close(); });
  dialog_->get_action_area()->hide();
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* label = Gtk::make_managed<Gtk::Label>(title);
  label->get_style_context()->add_class(widgets::type::kTitleLarge);
  header->pack_start(*label, Gtk::PACK_SHRINK);
  header->pack_end(*close, Gtk::PACK_SHRINK);
  header->set_margin_start(10);
  header->set_margin_end(10);
  header->set_margin_top(10);
  dialog_->get_content_area()->pack_start(*header, Gtk::PACK_SHRINK);
  dialog_->get_content_area()->pack_start(*content_, Gtk::PACK_EXPAND_WIDGET);
  // As wide as the window allows for the layout editor; narrow for the checklist.
  auto size = [this, width = *window_width](bool customizable) {
    const int w = customizable ? static_cast<int>(width * 0.9) : kStandardDialogWidth;
    dialog_->set_size_request(w, -1);
    dialog_->resize(w, customizable ? 700 : 560);
  };
  size(d.page.State());
  // Follows a change between the two modes while the dialog is open; Close() ends it.
  page_conn_ = d.page.Listen([size](bool customizable) { size(customizable); });
  dialog_->signal_delete_event().connect([this](GdkEventAny*) {
    Close();
    // True stops GTK's own handling, which would destroy the dialog; Close() has already hidden it
    // and arranged for its release.
    return true;
  });
  dialog_->show_all();
}

}  // namespace corvane::home_page
