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

// A control that holds its own commands, destroyed with the container it was given to (as GTK
// destroys managed children): the group goes with it, without a complaint from GTK.
class SelfCommanded : public Gtk::Button {
 public:
  SelfCommanded() : actions_(*this, "self") {
    actions_.Add("run", [this] { ++runs; });
    actions_.Bind(*this, "run");
  }
  int runs = 0;

 private:
  PageActions actions_;
};

TEST_F(PageActionsTest, APageHoldingItsOwnCommandsGoesWithItsContainer) {
  Gtk::Window& window = Window(400, 200);
  auto* box = Gtk::make_managed<Gtk::Box>();
  auto* control = Gtk::make_managed<SelfCommanded>();
  Name(*control, "self-run");
  box->add(*control);
  window.add(*box);
  Show(window);
  testkit::Click(window, "self-run");
  EXPECT_EQ(control->runs, 1);
  // Under G_DEBUG=fatal-criticals a complaint here ends the test.
  window.remove();
  delete box;
  testkit::PumpToIdle();
}

}  // namespace
}  // namespace corvane::widgets
