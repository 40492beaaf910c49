#pragma once

// What every view test stands on: a display fixture on manual loop time, pumping to idle, waiting
// for a window to be mapped, finding and driving controls by their names, pictures of realized
// windows, and the walk that finds controls without a name.
//
//   #include "ui/runtime/fake_loop.h"   // for loop() and Advance
//   #include "ui/testkit/testkit.h"
//
//   class NodeViewTest : public testkit::DisplayTest {};
//   TEST_F(NodeViewTest, SavesOnEnter) {
//     Gtk::Window& window = Window(800, 600);
//     NodeView view(loop(), ...);
//     window.add(view);
//     Show(window);
//     testkit::Type(window, "node-name", "Tokyo 3");
//     testkit::Activate(window, "node-name");
//     Advance(500ms);
//     EXPECT_EQ(...);
//     testkit::ExpectAllNamed(window);
//     ScreenshotsAtWidths(window, "node");
//   }
//
// Views run under runner/testing/with_display.sh (kivo_package(DISPLAY ...)); the fixture skips
// its tests where no display can be had.
//
// Lookups fail loudly: a control that cannot be found, or is hidden or insensitive when a test
// clicks it, throws `ControlError`, which gtest reports as a failure of the test with the name.

#include "ui/runtime/loop.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::l10n {
class AppLocalizations;
}  // namespace corvane::l10n

namespace corvane::runtime {
class FakeLoop;  // tests that move time include ui/runtime/fake_loop.h
}  // namespace corvane::runtime

namespace corvane::testkit {

// The English texts, in which the kit's tests read labels.
const l10n::AppLocalizations& En();

class ControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The widths every screen is pictured at: both sides of the compact limit, a laptop and the
// width from which the permanent drawer shows.
inline constexpr int kScreenshotWidths[] = {599, 600, 1280, 1600};

// Runs the main loop until no event is pending (does not wait for new ones).
void PumpToIdle();
// Waits (bounded) until the toplevel of `widget` is mapped, then settles sizes and pumps. Drawing
// or picturing a window before the display has mapped it is a critical error.
void Settle(Gtk::Widget& widget);
// Resizes `window` and waits (bounded) until its allocation has the new size.
void ResizeAndSettle(Gtk::Window& window, int width, int height);
// The same for a window that draws its own title bar, whose allocation holds its frame too: waits
// until its content (with the content's margins) has the new width.
void ResizeContentAndSettle(Gtk::Window& window, int width, int height);

// Every descendant of `root` (itself included) in depth-first order: the children a container
// shows, the pages of stacks and notebooks, a window's title bar. Not the internals of a widget
// (a tree view's header buttons, a combo's arrow), which the widget's own name stands for.
std::vector<Gtk::Widget*> Descendants(Gtk::Widget& root);

// The widget named `name` under `root`, or under any toplevel window (dialogs and menus
// included) for the forms without a root; null when none is.
Gtk::Widget* Find(Gtk::Widget& root, std::string_view name);
Gtk::Widget* Find(std::string_view name);
// The same, as type W; throws ControlError when absent or of another type.
template <class W = Gtk::Widget>
W& Get(Gtk::Widget& root, std::string_view name);
template <class W = Gtk::Widget>
W& Get(std::string_view name);

// Clicks the named control as a user would: a button is clicked, a switch or check flipped, a
// menu item activated, any other widget gets a press and a release of the primary button at its
// centre. Throws when the control is hidden or insensitive. Pumps afterwards.
void Click(Gtk::Widget& root, std::string_view name);
void Click(std::string_view name);
void Click(Gtk::Widget& widget);
// A press and release of `button` (1 primary, 3 secondary) at (x, y) in the widget's own
// coordinates (its centre when negative); `double_click` sends the second press too.
void PressAt(Gtk::Widget& widget, unsigned button, double x = -1, double y = -1,
             bool double_click = false);
// The press alone and the release alone, for long presses timed on the loop.
void Press(Gtk::Widget& widget, unsigned button = 1);
void Release(Gtk::Widget& widget, unsigned button = 1);
// Replaces the text of the named entry (or text view) as typing would.
void Type(Gtk::Widget& root, std::string_view name, const std::string& text);
// Chooses the entry `id` of the named combo box (a drop-down) as the user would; throws when the
// combo has no such entry.
void Choose(Gtk::Widget& root, std::string_view name, const std::string& id);
// Activates the named control: Enter in an entry, a menu item chosen, a button pressed.
void Activate(Gtk::Widget& root, std::string_view name);
void Activate(std::string_view name);

// Controls without a name: every button (toggles, checks and menu buttons included), entry,
// switch, combo box and tree view under `root` must have a widget name of its own and the same
// accessible name (set through widgets::Name). One line per offender, with its path.
std::vector<std::string> UnnamedControls(Gtk::Widget& root);
// A test failure listing every offender under `root`.
void ExpectAllNamed(Gtk::Widget& root);

// The folder pictures go to: KIVO_SCREENSHOT_DIR when set, else "screenshots/<suite>.<test>/"
// under the build tree. Created when missing.
std::string ScreenshotDir();
// A PNG of the realized window as the display shows it (gdk_pixbuf_get_from_window; drawing the
// widget tree instead leaves a tree view's header strip blank). Returns the file's path.
std::string Screenshot(Gtk::Window& window, const std::string& name);
// A PNG of `window` with `dialog` drawn over it where the display placed it: the display keeps
// each toplevel's pixels apart, so a window's own picture shows none of the dialogs above it.
std::string ScreenshotWithDialog(Gtk::Window& window, Gtk::Window& dialog, const std::string& name);

class DisplayTest : public testing::Test {
 protected:
  DisplayTest();
  ~DisplayTest() override;
  void SetUp() override;
  void TearDown() override;

  runtime::FakeLoop& loop() { return *loop_; }
  // Moves the loop's time forward (firing its timers), then pumps the display.
  void Advance(runtime::Duration d);
  // A fresh toplevel of the given default size, destroyed with the test.
  Gtk::Window& Window(int width = 800, int height = 600);
  // Shows `window` and everything in it and waits until it is mapped.
  void Show(Gtk::Window& window);
  // `<name>-<width>.png` for each of the four widths, at `height`; checks that the window took
  // each width (a content that cannot shrink to 599 is a fault of the screen). Returns the paths.
  std::vector<std::string> ScreenshotsAtWidths(Gtk::Window& window, const std::string& name,
                                               int height = 720);

 private:
  std::unique_ptr<runtime::FakeLoop> loop_;
  std::vector<std::unique_ptr<Gtk::Window>> windows_;
};

// --- templates ---

namespace detail {
[[noreturn]] void Missing(std::string_view name, const char* why);
}  // namespace detail

template <class W>
W& Get(Gtk::Widget& root, std::string_view name) {
  Gtk::Widget* w = Find(root, name);
  if (w == nullptr) detail::Missing(name, "no such control");
  auto* typed = dynamic_cast<W*>(w);
  if (typed == nullptr) detail::Missing(name, "control of another type");
  return *typed;
}

template <class W>
W& Get(std::string_view name) {
  Gtk::Widget* w = Find(name);
  if (w == nullptr) detail::Missing(name, "no such control in any window");
  auto* typed = dynamic_cast<W*>(w);
  if (typed == nullptr) detail::Missing(name, "control of another type");
  return *typed;
}

}  // namespace corvane::testkit
