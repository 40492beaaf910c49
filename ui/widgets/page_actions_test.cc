#include "ui/widgets/page_actions.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/name.h"

#include <gtest/gtest.h>

namespace corvane::widgets {
namespace {

class PageActionsTest : public testkit::DisplayTest {};

TEST_F(PageActionsTest, ControlsFollowTheEnabledStateOfTheirAction) {
  Gtk::Window& window = Window(400, 200);
  Gtk::Box page(Gtk::ORIENTATION_HORIZONTAL, 8);
  Gtk::Button add("Add"), test_all("Test all");
  Name(add, "node-add");
  Name(test_all, "node-test-all");
  page.add(add);
  page.add(test_all);
  window.add(page);
  int adds = 0, tests = 0;
  PageActions actions(page, "node");
  actions.Add("add", [&] { ++adds; });
  actions.Add(
      "test-all", [&] { ++tests; }, /*enabled=*/false);
  actions.Bind(add, "add");
  actions.Bind(test_all, "test-all");
  Show(window);

  EXPECT_TRUE(add.is_sensitive());
  EXPECT_FALSE(test_all.is_sensitive());  // the holder would refuse it: no click reaches it
  EXPECT_THROW(testkit::Click(window, "node-test-all"), testkit::ControlError);
  testkit::Click(window, "node-add");
  EXPECT_EQ(adds, 1);

  actions.SetEnabled("test-all", true);  // a new state of the holder
  testkit::PumpToIdle();
  EXPECT_TRUE(test_all.is_sensitive());
  testkit::Click(window, "node-test-all");
  EXPECT_EQ(tests, 1);
  actions.SetEnabled("missing", true);  // nothing
  EXPECT_FALSE(actions.Enabled("missing"));
}

}  // namespace
}  // namespace corvane::widgets
