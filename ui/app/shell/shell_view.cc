/*
 * Builds the GTK shell around the main screens and redraws it from ShellState. ShellPage listens
 * to the cubit and hands each state to the arrangements built so far; when the layout changes, it
 * first moves the one branches widget and the one control panel into the new frame. Input runs the
 * other way: the navigation entries, settings and tune buttons activate actions of the "shell"
 * group, which call the cubit, and the result comes back as a new state. The window buttons have a
 * "window" group of their own that drives the window port directly.
 */
#include "ui/app/shell/shell_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <atkmm/object.h>

namespace corvane::shell {
namespace {

using widgets::Name;

// The classes rail, drawer and bottom are set by NavEntries according to its shape. In the rail
// and the bottom bar the current entry is marked behind its icon, in the drawer across the whole
// button. The @kivo_ colours are not defined here, so they must come from another provider.
constexpr char kShellCss[] = R"css(
.kivo-nav button, .kivo-nav button:checked { border: none; box-shadow: none; background: none; }
.kivo-nav button { padding: 4px 6px; border-radius: 16px; }
.kivo-nav button:checked image { color: @kivo_on_secondary_container; }
.kivo-nav.rail button:checked image, .kivo-nav.bottom button:checked image {
  background: @kivo_secondary_container; border-radius: 16px; padding: 4px 16px; }
.kivo-nav.drawer button:checked { background: @kivo_secondary_container; }
.kivo-nav button:checked label { font-weight: bold; }
.kivo-rail, .kivo-drawer, .kivo-bottom-bar { background: @kivo_surface_container_low; }
.kivo-top-bar button, .kivo-window-buttons button { border: none; box-shadow: none;
  background: none; padding: 4px; min-height: 20px; min-width: 20px; }
.kivo-logo { color: @kivo_primary; }
/* The window draws its own title bar inside the shell: the one GTK holds for it is empty and
   takes no room, and the frame around the content adds none either. */
#corvane-titlebar { min-height: 0; padding: 0; margin: 0; border: none; box-shadow: none;
  background: none; }
window.csd decoration, window.solid-csd decoration { margin: 0; border: none; box-shadow: none;
  border-radius: 0; }
window.csd, window.solid-csd { margin: 0; padding: 0; border: none; box-shadow: none;
  border-radius: 0; }
)css";

// The provider goes to the default screen and so covers all its windows; the flag keeps a second
// shell page from adding it again. The flag has no lock, so this belongs on the GTK thread.
void InstallShellStyle() {
  static bool done = false;
  if (done) return;
  done = true;
  widgets::InstallKitStyle();
  auto css = Gtk::CssProvider::create();
  css->load_from_data(kShellCss);
  // One step above the kit's priority, so these rules win where both set the same property.
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                             widgets::kKitPriority + 1);
}

const l10n::AppLocalizations& L(l10n::Language language) {
  return l10n::AppLocalizations::Of(language);
}

// The image is passed in by the caller so that its icon can be changed later, as
// WindowButtons::Refresh does. The pixel size overrides the size class given with the icon name.
void IconButton(Gtk::Button& b, Gtk::Image& image, const char* icon, const std::string& name) {
  image.set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  image.set_pixel_size(20);
  b.set_image(image);
  b.set_relief(Gtk::RELIEF_NONE);
  b.set_valign(Gtk::ALIGN_CENTER);
  Name(b, name);
}

// Drops the leading slash: "/home" gives "home", and with the prefix the control is named
// "rail-home". The path must not be empty, since substr(1) would then throw.
std::string Key(const std::string& path) { return path.substr(1); }

// Runs the action `group.name` of the nearest ancestor that has the group (GTK 3 resolves an
// actionable's action the same way). `param` is taken.
void ActivateAction(Gtk::Widget& from, const char* group, const char* name, GVariant* param) {
  // The walk starts at the widget itself and ends after the toplevel; when the group is not found,
  // the call does nothing.
  for (GtkWidget* w = from.gobj(); w != nullptr; w = gtk_widget_get_parent(w)) {
    if (GActionGroup* g = gtk_widget_get_action_group(w, group)) {
      g_action_group_activate_action(g, name, param);
      return;
    }
  }
  // With no group to take the parameter, its floating reference is sunk and dropped here;
  // otherwise the variant would leak.
  if (param != nullptr) g_variant_unref(g_variant_ref_sink(param));
}

}  // namespace

// A null part leaves an empty box, so the owners can place the slot and set its margins without
// asking whether the part was given.
PartSlot::PartSlot(Gtk::Widget* part) : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  if (part != nullptr) pack_start(*part, Gtk::PACK_EXPAND_WIDGET);
}

WindowButtons::WindowButtons(ports::WindowPort& window, std::function<void()> on_close)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4), window_(window), on_close_(std::move(on_close)) {
  get_style_context()->add_class("kivo-window-buttons");
  IconButton(minimize_, minimize_icon_, "window-minimize-symbolic", "window-minimize");
  IconButton(maximize_, maximize_icon_, "window-maximize-symbolic", "window-maximize");
  IconButton(close_, close_icon_, "window-close-symbolic", "window-close");
  pack_start(minimize_, Gtk::PACK_SHRINK);
  pack_start(maximize_, Gtk::PACK_SHRINK);
  pack_start(close_, Gtk::PACK_SHRINK);
  // The commands are the shell page's actions; a row outside a shell page has its own.
  auto actions = Gio::SimpleActionGroup::create();
  actions->add_action("minimize", [this] { window_.Minimize(); });
  actions->add_action("maximize", [this] {
    window_.SetMaximized(!window_.IsMaximized());
    Refresh();
  });
  actions->add_action("close", [this] {
    if (on_close_) on_close_();
  });
  // The group sits on this row, an ancestor of the three buttons, so their "window." names resolve
  // here wherever the row is packed.
  insert_action_group("window", actions);
  gtk_actionable_set_action_name(GTK_ACTIONABLE(minimize_.gobj()), "window.minimize");
  gtk_actionable_set_action_name(GTK_ACTIONABLE(maximize_.gobj()), "window.maximize");
  gtk_actionable_set_action_name(GTK_ACTIONABLE(close_.gobj()), "window.close");
  // Fills in the tooltips and, through Refresh, the icon that fits the window's present state.
  SetLanguage(language_);
}

// Icon and tooltip tell what a click will do, so a maximized window shows "restore". Nothing here
// listens to the window, so this has to be called after a change made elsewhere.
void WindowButtons::Refresh() {
  const bool max = window_.IsMaximized();
  maximize_icon_.set_from_icon_name(max ? "window-restore-symbolic" : "window-maximize-symbolic",
                                    Gtk::ICON_SIZE_BUTTON);
  maximize_.set_tooltip_text(
      L(language_).Text(max ? l10n::TextId::kRestore : l10n::TextId::kMaximize));
}

void WindowButtons::SetLanguage(l10n::Language language) {
  // Stored before the call to Refresh below, which reads it for the maximize button's tooltip.
  language_ = language;
  minimize_.set_tooltip_text(L(language).Text(l10n::TextId::kMinimize));
  close_.set_tooltip_text(L(language).Text(l10n::TextId::kClose));
  Refresh();
}

DragArea::DragArea(ports::WindowPort& window) : window_(window) {
  set_name("window-drag-area");
  set_hexpand(true);
  // Without a visible window the event box receives presses but paints nothing over the bar's
  // background.
  set_visible_window(false);
  add_events(Gdk::BUTTON_PRESS_MASK);
  // The false connects the handler ahead of the default one, so that its return value decides
  // whether the press goes further.
  signal_button_press_event().connect(sigc::mem_fun(*this, &DragArea::OnPress), false);
}

// GTK reports a double click as two plain presses followed by GDK_2BUTTON_PRESS, so the plain
// presses ask for a move and the third event toggles the maximized state. Other buttons and triple
// clicks return false and go on to the next handler.
bool DragArea::OnPress(GdkEventButton* e) {
  if (e->button != 1) return false;
  if (e->type == GDK_2BUTTON_PRESS) {
    window_.SetMaximized(!window_.IsMaximized());
    return true;
  }
  if (e->type != GDK_BUTTON_PRESS) return false;
  // For a widget outside a window get_toplevel gives something other than a Gtk::Window, and then
  // no move is started. The drag needs root coordinates and the event's own time.
  if (auto* top = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    top->begin_move_drag(static_cast<int>(e->button), static_cast<int>(e->x_root),
                         static_cast<int>(e->y_root), e->time);
  }
  return true;
}

// The buttons are created once, from the destinations in the cubit's state at this moment; Update
// later changes texts, icons and checks but not their number. A button's position here, its
// destination's index and the parameter of "shell.go" are the same number.
NavEntries::NavEntries(ShellCubit& cubit, Shape shape)
    : Gtk::Box(shape == Shape::bottom ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL,
               shape == Shape::drawer ? 2 : 8),
      cubit_(cubit),
      shape_(shape) {
  auto ctx = get_style_context();
  ctx->add_class("kivo-nav");
  ctx->add_class(shape == Shape::rail ? "rail" : shape == Shape::drawer ? "drawer" : "bottom");
  if (shape == Shape::bottom) set_homogeneous(true);
  const char* prefix = shape == Shape::rail     ? "rail-"
                       : shape == Shape::drawer ? "drawer-"
                                                : "bottom-";
  const auto& dests = cubit_.State().destinations;
  // The bottom bar has the first five; settings are reached through the top bar's button.
  const size_t n = shape == Shape::bottom ? 5 : dests.size();
  for (size_t i = 0; i < n && i < dests.size(); ++i) {
    auto* button = Gtk::make_managed<Gtk::ToggleButton>();
    auto* box = Gtk::make_managed<Gtk::Box>(
        shape == Shape::drawer ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL,
        shape == Shape::drawer ? 12 : 2);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_pixel_size(24);
    auto* label = Gtk::make_managed<Gtk::Label>();
    label->get_style_context()->add_class(widgets::type::kLabelMedium);
    box->pack_start(*icon, Gtk::PACK_SHRINK);
    box->pack_start(*label, Gtk::PACK_SHRINK);
    if (shape != Shape::drawer) {
      icon->set_halign(Gtk::ALIGN_CENTER);
      label->set_halign(Gtk::ALIGN_CENTER);
    }
    button->add(*box);
    button->set_relief(Gtk::RELIEF_NONE);
    Name(*button, prefix + Key(dests[i].path));
    const int index = static_cast<int>(i);
    button->signal_toggled().connect([this, index, button] {
      // set_active in Update emits this same signal. Without the flag a redraw after a route
      // change would navigate again.
      if (updating_) return;
      // The entry finds the "shell" group through its ancestors, so it does nothing until it is
      // packed below a ShellPage. The new variant is floating, and ActivateAction takes it.
      ActivateAction(*button, "shell", "go", g_variant_new_int32(index));
      // The router decides what is selected; a click on the current entry stays checked.
      Update(cubit_.State());
    });
    pack_start(*button, shape == Shape::bottom ? Gtk::PACK_EXPAND_WIDGET : Gtk::PACK_SHRINK);
    entries_.push_back(Entry{button, icon, label});
  }
  // Labels, icons and descriptions are still empty here; this first update fills them.
  Update(cubit_.State());
}

void NavEntries::Update(const ShellState& s) {
  updating_ = true;
  // bottom_selected has a value in every state, so the bottom bar always marks an entry: on
  // settings (selected is 5) it marks the first. The rail and the drawer mark nothing when the
  // path has no destination.
  const std::optional<int> selected =
      shape_ == Shape::bottom ? std::optional<int>(s.bottom_selected) : s.selected;
  for (size_t i = 0; i < entries_.size() && i < s.destinations.size(); ++i) {
    const bool on = selected && *selected == static_cast<int>(i);
    const DestinationEntry& d = s.destinations[i];
    if (entries_[i].label->get_text() != d.label) {
      entries_[i].label->set_text(d.label);
      // The name is the control's id; what it says is its description.
      if (auto a = entries_[i].button->get_accessible()) a->set_description(d.label);
    }
    entries_[i].icon->set_from_icon_name(on ? d.selected_icon : d.icon, Gtk::ICON_SIZE_BUTTON);
    if (entries_[i].button->get_active() != on) entries_[i].button->set_active(on);
  }
  updating_ = false;
}

std::vector<std::string> NavEntries::Labels() const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) out.push_back(e.label->get_text());
  return out;
}

// parts.start_close is called anew for the rail, the drawer and the floating button, so each has a
// widget of its own. When it is not given, the slot stays empty.
MyNavigationRail::MyNavigationRail(ShellCubit& cubit, const ShellParts& parts)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      start_(parts.start_close ? parts.start_close(StartCloseSize::small, false) : nullptr),
      entries_(cubit, NavEntries::Shape::rail) {
  set_name("navigation-rail");
  get_style_context()->add_class("kivo-rail");
  set_size_request(88, -1);
  start_.set_halign(Gtk::ALIGN_CENTER);
  start_.set_margin_top(8);
  pack_start(start_, Gtk::PACK_SHRINK);
  entries_.set_halign(Gtk::ALIGN_CENTER);
  pack_start(entries_, Gtk::PACK_SHRINK);
}

void MyNavigationRail::Update(const ShellState& s) { entries_.Update(s); }

// Unlike the rail it asks for the large start part and shows the logo itself, since the widest
// arrangement has no TopBar to hold one.
MyNavigationDrawer::MyNavigationDrawer(ShellCubit& cubit, const ShellParts& parts)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      start_(parts.start_close ? parts.start_close(StartCloseSize::large, false) : nullptr),
      entries_(cubit, NavEntries::Shape::drawer) {
  set_name("navigation-drawer");
  get_style_context()->add_class("kivo-drawer");
  set_size_request(280, -1);
  logo_.set_from_icon_name("network-workgroup-symbolic", Gtk::ICON_SIZE_DIALOG);
  logo_.set_pixel_size(32);
  logo_.get_style_context()->add_class("kivo-logo");
  logo_.set_halign(Gtk::ALIGN_START);
  logo_.set_margin_start(25);
  logo_.set_margin_top(20);
  logo_.set_margin_bottom(15);
  pack_start(logo_, Gtk::PACK_SHRINK);
  start_.set_margin_start(20);
  start_.set_margin_top(10);
  start_.set_margin_bottom(20);
  pack_start(start_, Gtk::PACK_SHRINK);
  entries_.set_margin_start(12);
  entries_.set_margin_end(12);
  pack_start(entries_, Gtk::PACK_SHRINK);
}

void MyNavigationDrawer::Update(const ShellState& s) { entries_.Update(s); }

// quick_actions receives logo_ while the members are still being initialized, so logo_ has to be
// declared before logo_slot_.
TopBar::TopBar(ShellCubit& cubit, ports::WindowPort& window, std::function<void()> on_close,
               bool window_buttons, const std::string& name, const ShellParts& parts)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0),
      cubit_(cubit),
      logo_slot_(parts.quick_actions ? parts.quick_actions(logo_) : nullptr),
      drag_(window) {
  Name(*this, name);
  get_style_context()->add_class("kivo-top-bar");
  set_size_request(-1, 44);
  logo_.set_from_icon_name("network-workgroup-symbolic", Gtk::ICON_SIZE_BUTTON);
  logo_.set_pixel_size(window_buttons ? 18 : 20);
  logo_.get_style_context()->add_class("kivo-logo");
  // The quick actions, when given, hold the logo; else it stands alone.
  Gtk::Widget& logo = parts.quick_actions ? static_cast<Gtk::Widget&>(logo_slot_) : logo_;
  logo.set_margin_start(12);
  logo.set_margin_end(8);
  pack_start(logo, Gtk::PACK_SHRINK);
  pack_start(drag_, Gtk::PACK_EXPAND_WIDGET);
  // Much like IconButton, but the image is created here and managed by GTK, since these three
  // icons do not change later.
  auto icon = [](Gtk::Button& b, const char* icon_name, const std::string& n) {
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(icon_name, Gtk::ICON_SIZE_BUTTON);
    image->set_pixel_size(20);
    b.set_image(*image);
    b.set_relief(Gtk::RELIEF_NONE);
    b.set_valign(Gtk::ALIGN_CENTER);
    Name(b, n);
  };
  icon(home_edit_, "document-edit-symbolic", name + "-home-edit");
  icon(settings_, "preferences-system-symbolic", name + "-settings");
  icon(tune_, "open-menu-symbolic", name + "-tune");
  // Without a callback the button still appears on the home page, but greyed out.
  home_edit_.set_sensitive(static_cast<bool>(parts.home_edit));
  if (parts.home_edit) home_edit_.signal_clicked().connect(parts.home_edit);
  pack_start(home_edit_, Gtk::PACK_SHRINK);
  pack_start(settings_, Gtk::PACK_SHRINK);
  pack_start(tune_, Gtk::PACK_SHRINK);
  // GTK keeps a button insensitive while its action cannot be found, so these two become usable
  // once the bar is below a page that has the "shell" group.
  gtk_actionable_set_action_name(GTK_ACTIONABLE(settings_.gobj()), "shell.settings");
  gtk_actionable_set_action_name(GTK_ACTIONABLE(tune_.gobj()), "shell.tune");
  if (window_buttons) {
    buttons_ = std::make_unique<WindowButtons>(window, std::move(on_close));
    buttons_->set_margin_start(5);
    buttons_->set_margin_end(5);
    pack_start(*buttons_, Gtk::PACK_SHRINK);
  } else {
    set_margin_end(4);
  }
  // Runs before the two set_no_show_all calls, so that the images inside those buttons are shown
  // too; Update then decides about the buttons themselves.
  show_all();
  // Shown and hidden by the state alone, not by a container's show_all.
  home_edit_.set_no_show_all(true);
  settings_.set_no_show_all(true);
  Update(cubit_.State());
}

void TopBar::Update(const ShellState& s) {
  home_edit_.set_visible(s.home);
  settings_.set_visible(s.settings_button);
  const auto& l10n = L(s.language);
  settings_.set_tooltip_text(l10n.Text(l10n::TextId::kNavSettings));
  tune_.set_tooltip_text(l10n.Text(l10n::TextId::kTune));
  // The compact bar is built without window buttons, so buttons_ is null there.
  if (buttons_) buttons_->SetLanguage(s.language);
}

// `body` is the place Arrange packs the branches into. The struct holds its widgets as plain
// members and lives as long as the page, so the frame can be taken out and put back without being
// rebuilt.
struct ShellPage::Compact {
  Gtk::Box frame{Gtk::ORIENTATION_VERTICAL};
  TopBar bar;
  Gtk::Box body{Gtk::ORIENTATION_VERTICAL};
  NavEntries bottom;
  Compact(ShellCubit& cubit, ports::WindowPort& window, const std::function<void()>& on_close,
          const ShellParts& parts)
      : bar(cubit, window, on_close, false, "compact-top-bar", parts),
        bottom(cubit, NavEntries::Shape::bottom) {
    frame.pack_start(bar, Gtk::PACK_SHRINK);
    body.set_vexpand(true);
    frame.pack_start(body, Gtk::PACK_EXPAND_WIDGET);
    bottom.get_style_context()->add_class("kivo-bottom-bar");
    // ShellPage counts on this height: the floating button's bottom margin is 64 + 16 = 80, which
    // leaves 16 pixels above the bar.
    bottom.set_size_request(-1, 64);
    frame.pack_start(bottom, Gtk::PACK_SHRINK);
    frame.show_all();
  }
  void Update(const ShellState& s) {
    bar.Update(s);
    bottom.Update(s);
  }
};

// The rail is the first child of `row`; Arrange packs the branches after it, so they fill the
// space to its right.
struct ShellPage::Medium {
  Gtk::Box frame{Gtk::ORIENTATION_VERTICAL};
  TopBar bar;
  Gtk::Box row{Gtk::ORIENTATION_HORIZONTAL};
  MyNavigationRail rail;
  Medium(ShellCubit& cubit, ports::WindowPort& window, const std::function<void()>& on_close,
         const ShellParts& parts)
      : bar(cubit, window, on_close, true, "top-bar", parts), rail(cubit, parts) {
    frame.pack_start(bar, Gtk::PACK_SHRINK);
    row.pack_start(rail, Gtk::PACK_SHRINK);
    frame.pack_start(row, Gtk::PACK_EXPAND_WIDGET);
    frame.show_all();
  }
  void Update(const ShellState& s) {
    bar.Update(s);
    rail.Update(s);
  }
};

// Here a strip with a drag area and window buttons takes the place of the TopBar, and settings are
// reached through the drawer, which lists all the destinations.
struct ShellPage::Large {
  Gtk::Box frame{Gtk::ORIENTATION_HORIZONTAL};
  MyNavigationDrawer drawer;
  Gtk::Separator divider{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box column{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box strip{Gtk::ORIENTATION_HORIZONTAL};
  DragArea drag;
  WindowButtons buttons;
  Gtk::Separator strip_divider{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Box row{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Separator control_divider{Gtk::ORIENTATION_VERTICAL};
  // Where the control panel stays for good, right of the branch.
  Gtk::Box control_place{Gtk::ORIENTATION_VERTICAL};
  Large(ShellCubit& cubit, ports::WindowPort& window, const std::function<void()>& on_close,
        const ShellParts& parts)
      : drawer(cubit, parts), drag(window), buttons(window, on_close) {
    frame.pack_start(drawer, Gtk::PACK_SHRINK);
    frame.pack_start(divider, Gtk::PACK_SHRINK);
    strip.set_size_request(-1, 48);
    strip.pack_start(drag, Gtk::PACK_EXPAND_WIDGET);
    buttons.set_margin_end(10);
    strip.pack_start(buttons, Gtk::PACK_SHRINK);
    column.pack_start(strip, Gtk::PACK_SHRINK);
    column.pack_start(strip_divider, Gtk::PACK_SHRINK);
    row.set_margin_top(10);
    // The branch is packed from the start when arranged; the panel stays at the end.
    row.pack_end(control_place, Gtk::PACK_SHRINK);
    // Children packed from the end run from right to left, so the divider lands left of the panel:
    // branch, divider, panel.
    row.pack_end(control_divider, Gtk::PACK_SHRINK);
    column.pack_start(row, Gtk::PACK_EXPAND_WIDGET);
    frame.pack_start(column, Gtk::PACK_EXPAND_WIDGET);
    frame.show_all();
  }
  // Of the state, the strip's buttons need just the language; whether the window is maximized
  // comes from the window port.
  void Update(const ShellState& s) {
    drawer.Update(s);
    buttons.SetLanguage(s.language);
  }
};

// fab_ and control_ are built from parts_, not from the moved parameter, so parts_ must be
// declared before them. layout_ already equals the cubit's layout here; arranged_ is what makes
// the first Update arrange the page all the same.
ShellPage::ShellPage(ShellCubit& cubit, Gtk::Widget& branches, ports::WindowPort& window,
                     std::function<void()> on_close, ShellParts parts)
    : cubit_(cubit),
      branches_(branches),
      window_(window),
      on_close_(std::move(on_close)),
      parts_(std::move(parts)),
      layout_(cubit.State().layout),
      fab_(parts_.start_close ? parts_.start_close(StartCloseSize::middle, true) : nullptr),
      control_(parts_.control ? parts_.control() : nullptr) {
  InstallShellStyle();
  set_name("shell-page");
  // The page's commands, for its buttons and for anything that drives the shell by name.
  actions_ = Gio::SimpleActionGroup::create();
  actions_->add_action("settings", [this] { cubit_.OpenSettings(); });
  actions_->add_action("tune", [this] { cubit_.ToggleSidePanel(); });
  actions_->add_action_with_parameter(
      "go", Glib::VARIANT_TYPE_INT32, [this](const Glib::VariantBase& v) {
        // The action is declared with an int32 parameter, so the cast fits; the range of the index
        // is checked in Choose.
        cubit_.Choose(Glib::VariantBase::cast_dynamic<Glib::Variant<int>>(v).get());
      });
  // Inserted on the page itself, so the "shell." names of the buttons below it resolve here in
  // whichever arrangement they stand.
  insert_action_group("shell", actions_);
  // The side panel, over the right edge.
  side_panel_.set_name("side-panel");
  side_panel_.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_LEFT);
  side_panel_.set_halign(Gtk::ALIGN_END);
  side_panel_.set_valign(Gtk::ALIGN_FILL);
  control_.set_size_request(280, -1);
  control_.get_style_context()->add_class("kivo-drawer");
  control_.show_all();
  side_panel_.show();
  side_panel_.set_reveal_child(false);
  // The connect button floats over the compact page, above the bottom bar (64 pixels).
  fab_.set_halign(Gtk::ALIGN_END);
  fab_.set_valign(Gtk::ALIGN_END);
  fab_.set_margin_end(16);
  fab_.set_margin_bottom(64 + 16);
  fab_.show_all();
  // Set after show_all, so the button's content is visible while a later show_all from outside
  // cannot bring the button itself back; Arrange shows it for compact alone.
  fab_.set_no_show_all(true);
  add_overlay(side_panel_);
  add_overlay(fab_);
  set_overlay_pass_through(fab_, false);
  // Built at once, unlike the other two, because NarrowestMinimumWidth measures its frame whatever
  // the current layout is.
  compact_ = std::make_unique<Compact>(cubit_, window_, on_close_, parts_);
  // Listening does not deliver the current state, so the call below draws it. The connection
  // captures this and is cut first in the destructor.
  conn_ = cubit_.Listen([this](const ShellState& s) { Update(s); });
  Update(cubit_.State());
}

// The compact frame is a vertical stack, as wide as its widest child, so the larger of the two is
// the answer and not their sum: bars of 300 and branches of 360 give 360. While compact is shown
// the frame already includes the branches, and the result is the same.
int ShellPage::NarrowestMinimumWidth() const {
  // The compact frame holds the branch only while it is shown; its bars are measured either way.
  return std::max(widgets::MinimumWidth(compact_->frame), widgets::MinimumWidth(branches_));
}

ShellPage::~ShellPage() {
  // Cut first, so that no state can arrive and arrange the page again while it is being taken
  // down.
  conn_.disconnect();
  // The branches are not ours: out of the arrangement before it goes.
  Detach();
}

// A GTK widget has at most one parent, so the branches, the frame and the control panel must be
// taken out before they are packed elsewhere. Each step checks for a parent or child first, so
// this also works before the first arrangement and when called twice.
void ShellPage::Detach() {
  if (branch_parent_ != nullptr) {
    branch_parent_->remove(branches_);
    branch_parent_ = nullptr;
  }
  // This is the overlay's main child, the frame; the side panel and the floating button are
  // overlay children and stay.
  if (get_child() != nullptr) remove();
  // The one control panel moves with the arrangement, as the branch does.
  if (Gtk::Container* holder = control_.get_parent()) holder->remove(control_);
}

// Moves the shared widgets into the arrangement for `layout`, in a fixed order: detach, choose or
// build the frame, pack the branches and the control panel, then make the frame the page's child.
void ShellPage::Arrange(ShellLayout layout) {
  Detach();
  Gtk::Box* frame = nullptr;
  switch (layout) {
    case ShellLayout::compact:
      frame = &compact_->frame;
      branch_parent_ = &compact_->body;
      break;
    case ShellLayout::medium:
      // Built when first needed and then kept, so crossing 600 pixels back and forth reuses the
      // same widgets.
      if (!medium_) medium_ = std::make_unique<Medium>(cubit_, window_, on_close_, parts_);
      frame = &medium_->frame;
      branch_parent_ = &medium_->row;
      break;
    case ShellLayout::superLarge:
      if (!large_) large_ = std::make_unique<Large>(cubit_, window_, on_close_, parts_);
      frame = &large_->frame;
      branch_parent_ = &large_->row;
      break;
  }
  branch_parent_->pack_start(branches_, Gtk::PACK_EXPAND_WIDGET);
  branches_.show();
  // The control panel exists once: it stands in its own column in the widest arrangement and
  // otherwise inside the revealer, which Detach has just emptied.
  if (layout == ShellLayout::superLarge) {
    large_->control_place.pack_start(control_, Gtk::PACK_EXPAND_WIDGET);
  } else {
    side_panel_.add(control_);
  }
  add(*frame);
  frame->show();
  // The rail and the drawer have a start part of their own, so the floating button is for compact.
  fab_.set_visible(layout == ShellLayout::compact);
  layout_ = layout;
  arranged_ = true;
}

// Arranges first, so that an arrangement built just now gets this state too. Hidden arrangements
// are updated as well and come back with the right language and selection. The side panel's flag
// survives the widest layout, where it has no effect: an open panel shows again when the window
// narrows.
void ShellPage::Update(const ShellState& s) {
  if (!arranged_ || s.layout != layout_) Arrange(s.layout);
  if (compact_) compact_->Update(s);
  if (medium_) medium_->Update(s);
  if (large_) large_->Update(s);
  // The widest arrangement shows the panel for good.
  side_panel_.set_reveal_child(s.side_panel_open && s.layout != ShellLayout::superLarge);
}

// For changes of the window's state that the buttons did not make themselves, such as a double
// click on the DragArea, which does not refresh them. The compact arrangement has no window
// buttons.
void ShellPage::RefreshWindowButtons() {
  if (medium_ && medium_->bar.Buttons()) medium_->bar.Buttons()->Refresh();
  if (large_) large_->buttons.Refresh();
}

}  // namespace corvane::shell
