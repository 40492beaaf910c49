/*
 * Drives real GTK widgets for tests: it looks controls up by name, delivers clicks, text and
 * pointer events to them, and saves what the display shows as PNG files. Lookups rest on one
 * depth-first walk, Collect, and failures go through detail::Missing, which throws ControlError.
 * Actions pump the main loop before they return, so a test can check the effects on its next line.
 * Waits for the X server poll in real time, apart from the fixture's manual loop time. A picture
 * is taken by settling the window, forcing two frames and reading the pixels back.
 */
#include "ui/testkit/testkit.h"

#include "ui/l10n/l10n.h"

#include "ui/widgets/style.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

namespace corvane::testkit {

const l10n::AppLocalizations& En() { return l10n::AppLocalizations::Of(l10n::Language::en); }
namespace {

// Waits for the display (a real peer: the X server) until `done` holds, handling events as they
// come; false after about `limit` of real time.
bool WaitForDisplay(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Real time, since the replies come from another process and manual loop time does not move
  // here.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // One event at a time, with `done` asked again after each, so the wait ends at the event that
    // makes it true.
    if (Gtk::Main::events_pending()) {
      Gtk::Main::iteration(false);
    } else if (std::chrono::steady_clock::now() > end) {
      return false;
    } else {
      // Nothing is queued yet: half a millisecond of sleep keeps the poll from spinning a core.
      g_usleep(500);
    }
  }
  return true;
}

// GTK reports the type's name as the widget's name until one is set, so equal strings mean no
// name: the type alone is given then, else type#name.
std::string Describe(Gtk::Widget& w) {
  std::string name = w.get_name();
  const char* type = G_OBJECT_TYPE_NAME(w.gobj());
  return name == type ? std::string(type) : std::string(type) + "#" + name;
}

// Climbs from `w` up to `root`, which is included, so the parts come leaf first and are joined in
// reverse. If `root` is not above `w`, the climb ends at the toplevel.
std::string PathOf(Gtk::Widget& root, Gtk::Widget& w) {
  std::vector<std::string> parts;
  for (Gtk::Widget* p = &w; p != nullptr; p = p->get_parent()) {
    parts.push_back(Describe(*p));
    if (p == &root) break;
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out += " > ";
    out += *it;
  }
  return out;
}

// The checks accept subclasses: toggle, check and menu buttons pass as buttons, a spin button as
// an entry.
bool IsControl(GtkWidget* w) {
  return GTK_IS_BUTTON(w) || GTK_IS_ENTRY(w) || GTK_IS_SWITCH(w) || GTK_IS_COMBO_BOX(w) ||
         GTK_IS_TREE_VIEW(w);
}

// A combo's entry and arrow, and a tree view's header buttons, are the control's own parts.
bool HidesItsParts(GtkWidget* w) { return GTK_IS_COMBO_BOX(w) || GTK_IS_TREE_VIEW(w); }

// Adds a widget before what is inside it, so among widgets of the same name an outer one comes
// before those it contains.
void Collect(Gtk::Widget& w, std::vector<Gtk::Widget*>& out) {
  out.push_back(&w);
  // The widget itself is already in `out`; only its inside is left out.
  if (HidesItsParts(w.gobj())) return;
  if (auto* window = dynamic_cast<Gtk::Window*>(&w)) {
    if (Gtk::Widget* bar = window->get_titlebar()) Collect(*bar, out);
  }
  // A menu button's popover and menu are not among its container children; without this step the
  // controls in them would not be reached from the button.
  if (auto* menu_button = dynamic_cast<Gtk::MenuButton*>(&w)) {
    if (Gtk::Popover* popover = menu_button->get_popover()) Collect(*popover, out);
    if (Gtk::Menu* menu = menu_button->get_popup()) Collect(*menu, out);
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&w)) {
    for (Gtk::Widget* child : container->get_children()) {
      // The title bar is a child of the window too.
      if (auto* window = dynamic_cast<Gtk::Window*>(&w); window && child == window->get_titlebar())
        continue;
      Collect(*child, out);
    }
  }
}

// Builds a pointer event for `w`, which must be realized. The caller owns the result and frees it
// with gdk_event_free. If either coordinate is negative, both are replaced by the centre: 80 by 30
// gives (40, 15).
GdkEvent* ButtonEvent(Gtk::Widget& w, GdkEventType type, unsigned button, double x, double y) {
  GdkWindow* window = gtk_widget_get_window(w.gobj());
  if (window == nullptr) detail::Missing(w.get_name().raw(), "control is not realized");
  const Gtk::Allocation a = w.get_allocation();
  if (x < 0 || y < 0) {
    x = a.get_width() / 2.0;
    y = a.get_height() / 2.0;
  }
  if (!w.get_has_window()) {  // the event window is the parent's: its coordinates
    // With an allocation at (10, 20), the centre (40, 15) of an 80 by 30 widget becomes (50, 35).
    x += a.get_x();
    y += a.get_y();
  }
  GdkEvent* e = gdk_event_new(type);
  // gdk_event_free drops a reference on the window, so the event needs one of its own.
  e->button.window = GDK_WINDOW(g_object_ref(window));
  e->button.send_event = TRUE;
  e->button.time = GDK_CURRENT_TIME;
  e->button.x = x;
  e->button.y = y;
  e->button.button = button;
  int rx = 0, ry = 0;
  gdk_window_get_root_coords(window, static_cast<int>(x), static_cast<int>(y), &rx, &ry);
  e->button.x_root = rx;
  e->button.y_root = ry;
  // An event from gdk_event_new carries no device; the seat's pointer is set for handlers that ask
  // which device pressed.
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  gdk_event_set_device(e, gdk_seat_get_pointer(seat));
  return e;
}

// gtk_widget_event runs the widget's handlers within the call, without a trip to the display
// server and without passing the event on to the parents. The event can therefore be freed right
// after.
void Send(Gtk::Widget& w, GdkEventType type, unsigned button, double x, double y) {
  GdkEvent* e = ButtonEvent(w, type, button, x, y);
  gtk_widget_event(w.gobj(), e);
  gdk_event_free(e);
}

// Both questions take the ancestors in: a control inside a hidden or insensitive container is
// refused too.
void RequireReachable(Gtk::Widget& w, std::string_view what) {
  if (!w.is_visible()) detail::Missing(w.get_name().raw(), "control is hidden");
  if (!w.is_sensitive()) detail::Missing(w.get_name().raw(), "control is insensitive");
  (void)what;
}

}  // namespace

namespace detail {
// The message reads like: control is hidden: "save".
void Missing(std::string_view name, const char* why) {
  throw ControlError(std::string(why) + ": \"" + std::string(name) + "\"");
}
}  // namespace detail

void PumpToIdle() {
  while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

// Waits for the mapping first, then lays out pending sizes at once instead of leaving them to the
// next frame. A hidden toplevel ends the wait immediately, since it would not get mapped.
void Settle(Gtk::Widget& widget) {
  Gtk::Widget* top = widget.get_toplevel();
  WaitForDisplay([top] { return !top->get_visible() || top->get_mapped(); });
  if (auto* c = dynamic_cast<Gtk::Container*>(top)) c->check_resize();
  PumpToIdle();
}

// The wait's result is not looked at: a window that cannot take the size uses up the whole limit
// and the call returns normally. A caller that depends on the size checks it, as
// ScreenshotsAtWidths does.
void ResizeAndSettle(Gtk::Window& window, int width, int height) {
  window.resize(width, height);
  WaitForDisplay([&] {
    return window.get_allocated_width() == width && window.get_allocated_height() == height;
  });
  Settle(window);
}

// Only the width is compared. For 600, a child with margins of 12 on both sides must be allocated
// 576.
void ResizeContentAndSettle(Gtk::Window& window, int width, int height) {
  window.resize(width, height);
  WaitForDisplay([&] {
    const Gtk::Widget* child = window.get_child();
    return child != nullptr &&
           child->get_allocated_width() + child->get_margin_start() + child->get_margin_end() ==
               width;
  });
  Settle(window);
}

std::vector<Gtk::Widget*> Descendants(Gtk::Widget& root) {
  std::vector<Gtk::Widget*> out;
  Collect(root, out);
  return out;
}

// The first match in walk order wins when names repeat. Each call walks the tree afresh, so
// widgets added since the last call are found.
Gtk::Widget* Find(Gtk::Widget& root, std::string_view name) {
  for (Gtk::Widget* w : Descendants(root)) {
    if (w->get_name() == Glib::ustring(name.data(), name.size())) return w;
  }
  return nullptr;
}

Gtk::Widget* Find(std::string_view name) {
  // Windows on the screen first: a hidden dialog may keep controls of the same name.
  std::vector<Gtk::Window*> tops = Gtk::Window::list_toplevels();
  // Stable, so GTK's own order holds among the visible windows and among the hidden ones, which
  // are still searched, last.
  std::stable_partition(tops.begin(), tops.end(), [](Gtk::Window* w) { return w->get_visible(); });
  for (Gtk::Window* top : tops) {
    if (Gtk::Widget* w = Find(*top, name)) return w;
  }
  return nullptr;
}

// Chooses the way to click by the widget's type. Toggle and check buttons need no case of their
// own: they are GtkButtons, and GTK flips them when they are clicked.
void Click(Gtk::Widget& widget) {
  RequireReachable(widget, "click");
  GtkWidget* w = widget.gobj();
  if (GTK_IS_SWITCH(w)) {
    // The state is set directly, so no pointer position matters; handlers of the switch's active
    // property still run.
    gtk_switch_set_active(GTK_SWITCH(w), !gtk_switch_get_active(GTK_SWITCH(w)));
  } else if (GTK_IS_BUTTON(w)) {
    gtk_button_clicked(GTK_BUTTON(w));
  } else if (GTK_IS_MENU_ITEM(w)) {
    gtk_menu_item_activate(GTK_MENU_ITEM(w));
    // A chosen item closes its menu, as the menu shell does for a real click.
    if (GtkWidget* shell = gtk_widget_get_parent(w); shell && GTK_IS_MENU_SHELL(shell)) {
      gtk_menu_shell_deactivate(GTK_MENU_SHELL(shell));
      // The menu's ungrab and the unmapping of its windows reach the server only now. A person's
      // next click comes long after; a test's next menu would take its grab while the server's
      // replies about this one are still on the way, and GDK then breaks the new grab, closing
      // the new menu at once. Wait for the server before going on.
      gdk_display_sync(gtk_widget_get_display(w));
    }
  } else {
    // Anything else gets real press and release events, which its own handlers must take up.
    PressAt(widget, 1);
  }
  PumpToIdle();
}

void Click(Gtk::Widget& root, std::string_view name) { Click(Get(root, name)); }
void Click(std::string_view name) { Click(Get(name)); }

// The control is checked once, before the first event. A double click follows GDK's order: press,
// release, press, 2BUTTON_PRESS, release, so handlers see the second plain press before the double
// one.
void PressAt(Gtk::Widget& widget, unsigned button, double x, double y, bool double_click) {
  RequireReachable(widget, "press");
  Send(widget, GDK_BUTTON_PRESS, button, x, y);
  Send(widget, GDK_BUTTON_RELEASE, button, x, y);
  if (double_click) {
    Send(widget, GDK_BUTTON_PRESS, button, x, y);
    Send(widget, GDK_2BUTTON_PRESS, button, x, y);
    Send(widget, GDK_BUTTON_RELEASE, button, x, y);
  }
  PumpToIdle();
}

// Leaves the button down, so a test can move the loop's time before it calls Release.
void Press(Gtk::Widget& widget, unsigned button) {
  RequireReachable(widget, "press");
  Send(widget, GDK_BUTTON_PRESS, button, -1, -1);
  PumpToIdle();
}

// Does not ask whether the control is reachable, as the handlers of the press may have hidden or
// disabled it. It must still be realized, or ButtonEvent throws.
void Release(Gtk::Widget& widget, unsigned button) {
  Send(widget, GDK_BUTTON_RELEASE, button, -1, -1);
  PumpToIdle();
}

// Sets the whole text in one step. Setting text from code works on a read-only control too, hence
// the explicit checks of the editable flag. Enter is not sent; that takes Activate.
void Type(Gtk::Widget& root, std::string_view name, const std::string& text) {
  Gtk::Widget& w = Get(root, name);
  RequireReachable(w, "type");
  if (auto* entry = dynamic_cast<Gtk::Entry*>(&w)) {
    if (!entry->get_editable()) detail::Missing(name, "entry is not editable");
    entry->set_text(text);
  } else if (auto* view = dynamic_cast<Gtk::TextView*>(&w)) {
    if (!view->get_editable()) detail::Missing(name, "text view is not editable");
    view->get_buffer()->set_text(text);
  } else {
    detail::Missing(name, "control takes no text");
  }
  PumpToIdle();
}

void Choose(Gtk::Widget& root, std::string_view name, const std::string& id) {
  auto& combo = Get<Gtk::ComboBox>(root, name);
  RequireReachable(combo, "choose");
  // set_active_id returns false when no row has the id; the error then names the id, not the
  // combo.
  if (!combo.set_active_id(id)) detail::Missing(id, "combo has no such entry");
  PumpToIdle();
}

void Activate(Gtk::Widget& root, std::string_view name) {
  Gtk::Widget& w = Get(root, name);
  RequireReachable(w, "activate");
  if (GTK_IS_BUTTON(w.gobj()) || GTK_IS_MENU_ITEM(w.gobj()) || GTK_IS_SWITCH(w.gobj())) {
    Click(w);  // a button's own activation clicks it only after a real-time delay
    return;
  }
  // For an entry this emits "activate", as Enter does. GTK returns false for a widget type that
  // has no activation.
  if (!gtk_widget_activate(w.gobj())) detail::Missing(name, "control cannot be activated");
  PumpToIdle();
}

// The first lookup only settles which toplevel holds the name; the call below looks it up again
// under that toplevel.
void Activate(std::string_view name) {
  Gtk::Widget& w = Get(name);
  Gtk::Widget* top = w.get_toplevel();
  Activate(*top, name);
}

// Reports two kinds of offender, in walk order: a widget that still has its type's name, and one
// whose accessible name differs from its widget name.
std::vector<std::string> UnnamedControls(Gtk::Widget& root) {
  std::vector<std::string> out;
  for (Gtk::Widget* w : Descendants(root)) {
    GtkWidget* g = w->gobj();
    if (!IsControl(g)) continue;
    const std::string name = gtk_widget_get_name(g);
    AtkObject* accessible = gtk_widget_get_accessible(g);
    // The accessible or its name can be null, and a std::string must not be built from null; both
    // count as an empty name.
    const char* a = accessible != nullptr ? atk_object_get_name(accessible) : nullptr;
    const std::string accessible_name = a != nullptr ? a : "";
    if (name.empty() || name == G_OBJECT_TYPE_NAME(g)) {
      out.push_back("unnamed control: " + PathOf(root, *w));
    } else if (accessible_name != name) {
      out.push_back("accessible name \"" + accessible_name +
                    "\" differs from widget name: " + PathOf(root, *w));
    }
  }
  return out;
}

// Gathers the offenders into a single non-fatal failure, so the test goes on and one run shows
// them all.
void ExpectAllNamed(Gtk::Widget& root) {
  std::vector<std::string> found = UnnamedControls(root);
  std::ostringstream text;
  for (const std::string& line : found) text << "\n  " << line;
  EXPECT_TRUE(found.empty()) << "controls without a name (set them with widgets::Name):"
                             << text.str();
}

std::string ScreenshotDir() {
  std::filesystem::path dir;
  // A variable that is set but empty counts as unset. A folder given this way is used as it is,
  // with no subfolder per test.
  if (const char* env = std::getenv("KIVO_SCREENSHOT_DIR"); env != nullptr && *env != '\0') {
    dir = env;
  } else {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                       : std::string("no-test");
    // A slash would make nested folders: "All/NodeTest.Saves/0" becomes "All_NodeTest.Saves_0".
    for (char& c : test) {
      if (c == '/') c = '_';  // parameterised names
    }
    dir = std::filesystem::path(KIVO_BUILD_DIR) / "screenshots" / test;
  }
  std::filesystem::create_directories(dir);
  return dir.string();
}

namespace {

// The realized window's pixels as the display has them, after two frames of its own.
GdkPixbuf* ReadWindow(Gtk::Window& window, std::string_view name) {
  Settle(window);
  // Two frames: a frame may still lay out what the one before it moved (a child placed anew in a
  // layout is drawn where it was until the next frame).
  for (int frame = 0; frame < 2; ++frame) {
    bool drawn = false;
    // Connected after the default handler, so `drawn` turns true once the window's content has
    // been drawn, not before.
    sigc::connection watch = window.signal_draw().connect(
        [&drawn](const Cairo::RefPtr<Cairo::Context>&) {
          drawn = true;
          return false;
        },
        /*after=*/true);
    window.queue_draw();
    WaitForDisplay([&] { return drawn; });
    // The handler refers to `drawn`, which ends with this pass of the loop, so it must not stay
    // connected.
    watch.disconnect();
    PumpToIdle();
  }
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.gobj()));
  if (gdk_window == nullptr) detail::Missing(name, "window is not realized");
  // Drawing requests may still be on their way; the pixels are read only after the server has
  // handled them.
  gdk_display_sync(gdk_window_get_display(gdk_window));
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_window, 0, 0, gdk_window_get_width(gdk_window),
                                                 gdk_window_get_height(gdk_window));
  if (pixbuf == nullptr) detail::Missing(name, "window could not be read");
  return pixbuf;
}

// Writes `pixbuf` (which it releases) as `name`.png in the pictures' folder.
std::string SavePicture(GdkPixbuf* pixbuf, const std::string& name) {
  const std::string path = ScreenshotDir() + "/" + name + ".png";
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  // Released before the result is looked at, so the throwing path below frees it too.
  g_object_unref(pixbuf);
  if (!saved) {
    // The message is copied because g_error_free destroys it.
    std::string why = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    throw ControlError("could not write " + path + ": " + why);
  }
  return path;
}

}  // namespace

std::string Screenshot(Gtk::Window& window, const std::string& name) {
  return SavePicture(ReadWindow(window, name), name);
}

std::string ScreenshotWithDialog(Gtk::Window& window, Gtk::Window& dialog,
                                 const std::string& name) {
  // Both are read before any pixels are combined; the dialog's picture is then copied into the
  // window's, which is the one saved.
  GdkPixbuf* under = ReadWindow(window, name);
  GdkPixbuf* over = ReadWindow(dialog, name);
  int wx = 0, wy = 0, dx = 0, dy = 0;
  // Both origins are in root coordinates, so their difference is the dialog's place in the
  // window's picture.
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window.gobj())), &wx, &wy);
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(dialog.gobj())), &dx, &dy);
  // Clipped to the window: a dialog larger than it shows as much as fits.
  const int x = std::max(0, dx - wx), y = std::max(0, dy - wy);
  // A dialog 300 wide that starts at x 600 in a window 800 wide keeps min(300, 200) = 200 columns.
  const int w = std::min(gdk_pixbuf_get_width(over), gdk_pixbuf_get_width(under) - x);
  const int h = std::min(gdk_pixbuf_get_height(over), gdk_pixbuf_get_height(under) - y);
  // A dialog wholly past the right or bottom edge gives a size of zero or less, and nothing is
  // copied.
  if (w > 0 && h > 0) gdk_pixbuf_copy_area(over, 0, 0, w, h, under, x, y);
  g_object_unref(over);
  return SavePicture(under, name);
}

// The fixture owns the window until TearDown. Each is allocated on its own, so the reference stays
// valid when further windows are added.
Gtk::Window& DisplayTest::Window(int width, int height) {
  windows_.push_back(std::make_unique<Gtk::Window>());
  windows_.back()->set_default_size(width, height);
  return *windows_.back();
}

// show_all also shows children that the test had hidden; hide them after this call.
void DisplayTest::Show(Gtk::Window& window) {
  window.show_all();
  Settle(window);
}

std::vector<std::string> DisplayTest::ScreenshotsAtWidths(Gtk::Window& window,
                                                          const std::string& name, int height) {
  std::vector<std::string> paths;
  for (int width : kScreenshotWidths) {
    ResizeAndSettle(window, width, height);
    // Not fatal: the picture is still taken, and the remaining widths follow.
    EXPECT_EQ(window.get_allocated_width(), width) << name << ": the window did not take the width";
    paths.push_back(Screenshot(window, name + "-" + std::to_string(width)));
  }
  return paths;
}

}  // namespace corvane::testkit
