/*
 * Checks the kit on small real GTK windows: lookup and input by name, the walk for unnamed
 * controls, pictures, and manual time. The fixture owns the windows, while the widgets put in them
 * are locals of each test. The locals are therefore destroyed first, when the test body ends, and
 * TearDown then clears the windows. Most tests build the widgets, call Show, and only then act,
 * because events and pictures need a realized window.
 */
#include "ui/testkit/testkit.h"
#include "ui/runtime/fake_loop.h"

#include "ui/widgets/name.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>

namespace corvane::testkit {
namespace {

using widgets::Name;

// The suite's name is part of the pictures' default folder, which a test below spells out.
class TestkitTest : public DisplayTest {};

TEST_F(TestkitTest, FindsClicksTypesAndActivatesByName) {
  Gtk::Window& window = Window(400, 300);
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
  Gtk::Button save("Save");
  Gtk::Entry field;
  Gtk::Switch flag;
  Gtk::Stack stack;
  Gtk::Button hidden_page_button("On another page");
  Gtk::Label first("first");
  Name(save, "save");
  Name(field, "field");
  Name(flag, "flag");
  Name(hidden_page_button, "other-page-button");
  stack.add(first, "first");
  stack.add(hidden_page_button, "second");
  box.add(save);
  box.add(field);
  box.add(flag);
  box.add(stack);
  window.add(box);
  Show(window);

  int clicks = 0, activations = 0;
  save.signal_clicked().connect([&] { ++clicks; });
  field.signal_activate().connect([&] { ++activations; });
  Click(window, "save");
  Type(window, "field", "1.2.3.4:443");
  // Type sends no Enter, so this call alone brings `activations` to 1.
  Activate(window, "field");
  Click(window, "flag");
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(field.get_text(), "1.2.3.4:443");
  EXPECT_EQ(activations, 1);
  EXPECT_TRUE(flag.get_active());
  // Pages a stack does not show are still searched, and found in any window.
  EXPECT_EQ(Find(window, "other-page-button"), &hidden_page_button);
  // The form without a root searches the toplevels, and the type argument has the result checked
  // as an entry.
  EXPECT_EQ(&Get<Gtk::Entry>("field"), &field);

  EXPECT_THROW(Click(window, "nothing-of-that-name"), ControlError);
  EXPECT_THROW(Get<Gtk::Entry>(window, "save"), ControlError);  // a button, not an entry
  // Insensitive is tried while the button is still visible. RequireReachable asks about visibility
  // first, so hiding it earlier would leave this case untested.
  save.set_sensitive(false);
  EXPECT_THROW(Click(window, "save"), ControlError);
  save.hide();
  EXPECT_THROW(Click(window, "save"), ControlError);
  // Still 1: none of the refused clicks reached the handler.
  EXPECT_EQ(clicks, 1);
}

TEST_F(TestkitTest, PressesReachAPlainWidget) {
  Gtk::Window& window = Window(200, 100);
  // Neither switch, button nor menu item, so Click falls through to a press and a release.
  Gtk::EventBox box;
  Gtk::Label label("tap me");
  box.add(label);
  box.set_name("tap-area");
  window.add(box);
  Show(window);
  std::vector<std::pair<unsigned, GdkEventType>> seen;
  // Only presses are recorded; the releases that PressAt also sends do not show up in `seen`.
  box.signal_button_press_event().connect([&](GdkEventButton* e) {
    seen.emplace_back(e->button, e->type);
    return true;
  });
  Click(window, "tap-area");
  PressAt(box, 3);
  PressAt(box, 1, -1, -1, /*double_click=*/true);
  // One press from Click, one from button 3, and three from the double click: two plain presses,
  // then the 2BUTTON_PRESS.
  const std::vector<std::pair<unsigned, GdkEventType>> want = {{1, GDK_BUTTON_PRESS},
                                                               {3, GDK_BUTTON_PRESS},
                                                               {1, GDK_BUTTON_PRESS},
                                                               {1, GDK_BUTTON_PRESS},
                                                               {1, GDK_2BUTTON_PRESS}};
  EXPECT_EQ(seen, want);
}

TEST_F(TestkitTest, TheWalkFindsAPlantedUnnamedButton) {
  Gtk::Window& window = Window(400, 300);
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
  Gtk::Button named("Named");
  Gtk::Button planted("Planted");        // no name at all
  Gtk::ToggleButton half_named("Half");  // widget name only
  Gtk::Label label("labels are no controls");
  Name(named, "named");
  half_named.set_name("half-named");
  box.add(named);
  box.add(planted);
  box.add(half_named);
  box.add(label);
  window.add(box);
  Show(window);

  const std::vector<std::string> found = UnnamedControls(window);
  // The walk follows the order in which the box was filled: `planted` comes first, with no name,
  // then `half_named`, whose accessible name differs. The label is not a control and is not
  // reported.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NE(found[0].find("unnamed control"), std::string::npos) << found[0];
  EXPECT_NE(found[0].find("GtkButton"), std::string::npos) << found[0];
  EXPECT_NE(found[1].find("half-named"), std::string::npos) << found[1];
  // Catches the failure that ExpectAllNamed raises and passes only if there is exactly one,
  // holding this text.
  EXPECT_NONFATAL_FAILURE(ExpectAllNamed(window), "unnamed control");

  Name(planted, "planted");
  Name(half_named, "half-named");
  EXPECT_TRUE(UnnamedControls(window).empty());
}

TEST_F(TestkitTest, TheWalkLeavesTheInsidesOfATreeViewAndAComboAlone) {
  Gtk::Window& window = Window(400, 300);
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
  Gtk::TreeModelColumnRecord columns;
  Gtk::TreeModelColumn<Glib::ustring> text;
  columns.add(text);
  auto store = Gtk::ListStore::create(columns);
  Gtk::TreeView tree(store);
  tree.append_column("Name", text);  // a header button inside
  // The entry inside is a control without a name, so the walk would report it if it went into the
  // combo.
  Gtk::ComboBoxText combo(/*has_entry=*/true);
  Name(tree, "nodes");
  Name(combo, "mode");
  box.add(tree);
  box.add(combo);
  window.add(box);
  Show(window);
  EXPECT_TRUE(UnnamedControls(window).empty());
}

// A pixel of the picture that is darker than the background: text.
bool HasInk(GdkPixbuf* p, int x0, int y0, int x1, int y1) {
  // Rows may be padded, so a row starts at y * stride, not at y * width * n.
  const int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
  const guchar* pixels = gdk_pixbuf_get_pixels(p);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const guchar* px = pixels + y * stride + x * n;
      // All three channels must be below 200: a mid grey counts, a pure red (255, 0, 0) does not.
      if (px[0] < 200 && px[1] < 200 && px[2] < 200) return true;
    }
  }
  return false;
}

TEST_F(TestkitTest, PicturesTheRealizedWindowAtTheFourWidths) {
  Gtk::Window& window = Window(800, 600);
  Gtk::TreeModelColumnRecord columns;
  Gtk::TreeModelColumn<Glib::ustring> text;
  columns.add(text);
  auto store = Gtk::ListStore::create(columns);
  (*store->append())[text] = "Tokyo 3";
  Gtk::TreeView tree(store);
  tree.append_column("HEADER", text);
  Name(tree, "nodes");
  window.add(tree);
  Show(window);

  const std::vector<std::string> paths = ScreenshotsAtWidths(window, "tree", 400);
  ASSERT_EQ(paths.size(), 4u);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_TRUE(std::filesystem::exists(paths[i])) << paths[i];
    EXPECT_EQ(std::filesystem::path(paths[i]).parent_path(),
              std::filesystem::path(ScreenshotDir()));
    GError* error = nullptr;
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(paths[i].c_str(), &error);
    ASSERT_NE(picture, nullptr) << (error ? error->message : "");
    // The file's own width is compared, which shows that the picture was taken after the resize.
    EXPECT_EQ(gdk_pixbuf_get_width(picture), kScreenshotWidths[i]);
    EXPECT_EQ(gdk_pixbuf_get_height(picture), 400);
    // The header strip carries its title: drawing the widget tree instead would leave it blank.
    Gtk::Widget* header = tree.get_column(0)->get_button();
    ASSERT_NE(header, nullptr);
    // This is the header's place in the window as it is now, at the last width of 1600, while the
    // pictures start at 599. Looking at 200 columns at most keeps the search inside the narrowest
    // one.
    const Gtk::Allocation a = header->get_allocation();
    EXPECT_TRUE(HasInk(picture, a.get_x(), a.get_y(), a.get_x() + std::min(a.get_width(), 200),
                       a.get_y() + a.get_height()))
        << "header strip is blank in " << paths[i];
    g_object_unref(picture);
  }
}

TEST_F(TestkitTest, ScreenshotsGoToTheFolderTheEnvironmentNames) {
  // Taken before the variable is set, so it shows the folder built from the suite's and the test's
  // names.
  const std::string fallback = ScreenshotDir();
  EXPECT_NE(fallback.find("/screenshots/TestkitTest.ScreenshotsGoToTheFolderTheEnvironmentNames"),
            std::string::npos);
  const std::string dir = fallback + "-elsewhere";
  ::setenv("KIVO_SCREENSHOT_DIR", dir.c_str(), 1);
  // The folder comes back unchanged, with no test name added, and the call has created it.
  EXPECT_EQ(ScreenshotDir(), dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  ::unsetenv("KIVO_SCREENSHOT_DIR");
  // ScreenshotDir made this folder outside the test's own, so the test removes it.
  std::filesystem::remove_all(dir);
}

TEST_F(TestkitTest, AdvanceMovesTheLoopsTime) {
  int fired = 0;
  runtime::Timer t = loop().After(std::chrono::seconds(5), [&] { ++fired; });
  // Four seconds of five: the timer must not fire early. One more reaches exactly 5, and a timer
  // due at that very moment fires.
  Advance(std::chrono::seconds(4));
  EXPECT_EQ(fired, 0);
  Advance(std::chrono::seconds(1));
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace corvane::testkit
