/*
 * Checks the frame's layout by resizing a window and reading back the child's width and position.
 */
#include "ui/widgets/max_width.h"

#include "ui/testkit/testkit.h"

namespace corvane::widgets {
namespace {

class MaxWidthTest : public testkit::DisplayTest {};

TEST_F(MaxWidthTest, CentresTheChildAtMostMaxWideAndShrinksWithTheWindow) {
  Gtk::Window& window = Window(1600, 300);
  MaxWidth frame(1200);
  Gtk::Label child("content");
  child.set_size_request(100, 20);
  frame.add(child);
  window.add(frame);
  Show(window);
  struct Case {
    int window, width, x;
  };
  // Spare width is split evenly: (1600 - 1200) / 2 = 200 and (1400 - 1200) / 2 = 100. At 599 the
  // child takes the whole width and starts at 0.
  for (const Case& c :
       {Case{1600, 1200, 200}, Case{1200, 1200, 0}, Case{599, 599, 0}, Case{1400, 1200, 100}}) {
    testkit::ResizeAndSettle(window, c.window, 300);
    EXPECT_EQ(child.get_allocated_width(), c.width) << c.window;
    int x = 0, y = 0;
    child.translate_coordinates(window, 0, 0, x, y);
    EXPECT_EQ(x, c.x) << c.window;
  }
}

}  // namespace
}  // namespace corvane::widgets
