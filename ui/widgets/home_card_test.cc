/*
 * Checks the range arithmetic on plain numbers, then sends a GDK scroll event to a list nested in
 * a scrolled page. The second part needs a display, since the event carries a window and a pointer
 * device.
 */
#include "ui/widgets/home_card.h"

#include "ui/testkit/testkit.h"

namespace corvane::widgets {
namespace {

TEST(AbsorbScrollAtEdgeTest, UsesUpOnlyStepsThatMoveNothing) {
  struct Case {
    const char* name;
    double value, lower, upper, page, delta;
    bool used_up;
  };
  // With 1000 units shown 200 at a time the value ends at 800, which is the bottom in these rows;
  // 200 units shown 200 at a time leave nothing to scroll.
  const std::vector<Case> cases = {
      {"at the top, up", 0, 0, 1000, 200, -1, true},
      {"at the top, down", 0, 0, 1000, 200, 1, false},
      {"at the bottom, down", 800, 0, 1000, 200, 1, true},
      {"at the bottom, up", 800, 0, 1000, 200, -1, false},
      {"in the middle", 400, 0, 1000, 200, 1, false},
      {"no extent: the page scrolls", 0, 0, 200, 200, 1, false},
      {"no step", 0, 0, 1000, 200, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AbsorbScrollAtEdge::UsedUp(c.value, c.lower, c.upper, c.page, c.delta), c.used_up)
        << c.name;
  }
}

class AbsorbScrollAtEdgeViewTest : public testkit::DisplayTest {};

TEST_F(AbsorbScrollAtEdgeViewTest, AWheelStepAtTheListsEdgeDoesNotReachThePage) {
  Gtk::Window& window = Window(400, 300);
  Gtk::ScrolledWindow page;
  Gtk::Box column(Gtk::ORIENTATION_VERTICAL);
  Gtk::ScrolledWindow list;
  list.set_size_request(-1, 100);
  Gtk::Label tall("rows");
  tall.set_size_request(-1, 1000);
  list.add(tall);
  Gtk::Label below("more of the page");
  below.set_size_request(-1, 1000);
  column.pack_start(list, Gtk::PACK_SHRINK);
  column.pack_start(below, Gtk::PACK_SHRINK);
  page.add(column);
  window.add(page);
  AbsorbScrollAtEdge guard(list);
  Show(window);
  auto send = [&](GdkScrollDirection direction) {
    GdkEvent* e = gdk_event_new(GDK_SCROLL);
    // gdk_event_free releases the event's window, so the event needs a reference of its own.
    e->scroll.window = GDK_WINDOW(g_object_ref(list.get_window()->gobj()));
    e->scroll.direction = direction;
    e->scroll.send_event = TRUE;
    gdk_event_set_device(
        e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    // This delivers the event to the list alone, without passing it up to the parents; the
    // returned flag tells whether normal delivery would stop here.
    const bool handled = gtk_widget_event(GTK_WIDGET(list.gobj()), e);
    gdk_event_free(e);
    testkit::PumpToIdle();
    return handled;
  };
  // At the top, a step up is used up: neither the list nor the page moves.
  EXPECT_TRUE(send(GDK_SCROLL_UP));
  EXPECT_EQ(page.get_vadjustment()->get_value(), 0);
  EXPECT_EQ(list.get_vadjustment()->get_value(), 0);
}

}  // namespace
}  // namespace corvane::widgets
