// "Add Realm Outbound" on a display: the devices it offers, typing to a device, the answers of
// its two buttons, and its pictures over windows of the four widths.

#include "ui/app/outbound/realm_device_dialog_view.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/name.h"

#include <gtest/gtest.h>

namespace corvane::outbound {
namespace {

using realm_device::RealmPeerDevice;

class RealmDeviceDialogTest : public testkit::DisplayTest {};

const std::vector<RealmPeerDevice> kDevices = {
    {"Desk", "hysteria2+realm://a@rv.test/desk"},
    {"Phone", "kvrealm1:c2VhbGVk"},
    {"phablet", "hysteria2+realm://b@rv.test/tab"},
    {"Laptop", "kvrealm1:bG9ja2Vk"},
};

TEST(RealmDeviceTypingTest, TypingMovesToTheFirstNameStartingWithIt) {
  struct Case {
    const char* typed;
    std::optional<size_t> found;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt}, {"p", 1u}, {"ph", 1u}, {"pha", 2u}, {"PHA", 2u},
      {"l", 3u},          {"x", std::nullopt},   {"Desk!", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(DeviceTypedTo(kDevices, c.typed), c.found);
  }
}

// Runs the dialog over `parent` until a button answers it; `act` works the open dialog.
std::optional<size_t> Answer(runtime::FakeLoop& loop, Gtk::Window& parent,
                             const std::function<void(RealmDeviceDialog&)>& act) {
  std::optional<std::optional<size_t>> got;
  RealmDeviceDialog dialog(parent, testkit::En(), kDevices,
                           [&](std::optional<size_t> chosen) { got = chosen; });
  dialog.show();
  testkit::Settle(dialog);
  act(dialog);
  loop.RunUntilIdle();
  testkit::PumpToIdle();
  EXPECT_TRUE(got.has_value()) << "the dialog did not answer";
  EXPECT_FALSE(dialog.is_visible());
  return got.value_or(std::nullopt);
}

TEST_F(RealmDeviceDialogTest, AddGivesTheChosenDeviceAndCancelNone) {
  Gtk::Window& window = Window(1280, 720);
  Show(window);
  // The first device is chosen at the start.
  EXPECT_EQ(Answer(loop(), window,
                   [](RealmDeviceDialog& d) {
                     EXPECT_EQ(d.get_title(), "Add Realm Outbound");
                     EXPECT_EQ(testkit::Get<widgets::DropDown>(d, "realm-device-picker").Selected(),
                               "0");
                     testkit::ExpectAllNamed(d);
                     testkit::Click(d, "realm-device-add");
                   }),
            0u);
  EXPECT_EQ(Answer(loop(), window,
                   [](RealmDeviceDialog& d) {
                     testkit::Choose(d, "realm-device-picker", "3");
                     EXPECT_EQ(testkit::Get<widgets::DropDown>(d, "realm-device-picker")
                                   .get_accessible()
                                   ->get_description(),
                               "Laptop");
                     testkit::Click(d, "realm-device-add");
                   }),
            3u);
  EXPECT_EQ(Answer(loop(), window,
                   [](RealmDeviceDialog& d) {
                     testkit::Choose(d, "realm-device-picker", "2");
                     testkit::Click(d, "dialog-cancel");
                   }),
            std::nullopt);
}

TEST_F(RealmDeviceDialogTest, TypingInThePickerChoosesWithoutFilteringTheList) {
  Gtk::Window& window = Window(1280, 720);
  Show(window);
  EXPECT_EQ(Answer(loop(), window,
                   [](RealmDeviceDialog& d) {
                     auto& picker = testkit::Get<widgets::DropDown>(d, "realm-device-picker");
                     picker.grab_focus();
                     for (guint key : {GDK_KEY_p, GDK_KEY_h, GDK_KEY_a}) {
                       GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
                       e->key.window = GDK_WINDOW(g_object_ref(d.get_window()->gobj()));
                       e->key.keyval = key;
                       gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(
                                                   gdk_display_get_default())));
                       gtk_widget_event(GTK_WIDGET(picker.gobj()), e);
                       gdk_event_free(e);
                     }
                     testkit::PumpToIdle();
                     EXPECT_EQ(picker.Selected(), "2");
                     // Every device is still there to choose.
                     EXPECT_EQ(picker.get_model()->children().size(), kDevices.size());
                     testkit::Click(d, "realm-device-add");
                   }),
            2u);
}

// A name is another device's choice: a long one, or one with line breaks, keeps the dialog to
// its width and its drop-down to one line.
TEST_F(RealmDeviceDialogTest, ALongNameKeepsTheDialogNarrow) {
  Gtk::Window& window = Window(1280, 720);
  Show(window);
  std::vector<RealmPeerDevice> devices = {
      {std::string(300, 'W'), "hysteria2+realm://a@rv.test/w"},
      {"two\nlines\nof name", "kvrealm1:c2VhbGVk"},
  };
  RealmDeviceDialog dialog(window, testkit::En(), devices, [](std::optional<size_t>) {});
  dialog.show();
  testkit::Settle(dialog);
  EXPECT_LE(dialog.get_allocated_width(), 450);
  auto& picker = testkit::Get<widgets::DropDown>(dialog, "realm-device-picker");
  const int one_line = picker.get_allocated_height();
  testkit::Choose(dialog, "realm-device-picker", "1");
  EXPECT_LE(dialog.get_allocated_width(), 450);
  EXPECT_EQ(picker.get_allocated_height(), one_line);
  testkit::Screenshot(dialog, "realm-device-dialog-long-names");
  testkit::Click(dialog, "dialog-cancel");
}

TEST_F(RealmDeviceDialogTest, PicturesOverEachWidth) {
  Gtk::Window& window = Window(1280, 720);
  // A stand-in for the node page under the dialog, so the pictures show the window's extent.
  auto* page = Gtk::make_managed<Gtk::Label>("Nodes");
  page->set_halign(Gtk::ALIGN_START);
  page->set_valign(Gtk::ALIGN_START);
  page->set_margin_start(16);
  page->set_margin_top(16);
  page->get_style_context()->add_class("kivo-title-large");
  window.add(*page);
  Show(window);
  for (int width : {599, 600, 1280, 1600}) {
    testkit::ResizeAndSettle(window, width, 720);
    std::optional<size_t> got;
    RealmDeviceDialog dialog(window, testkit::En(), kDevices,
                             [&](std::optional<size_t> chosen) { got = chosen; });
    dialog.set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
    dialog.show();
    testkit::Settle(dialog);
    // The dialog never grows past 450, whatever the window.
    EXPECT_LE(dialog.get_allocated_width(), 450);
    testkit::ExpectAllNamed(dialog);
    // A sealed device chosen: its lock shows before its name.
    testkit::Choose(dialog, "realm-device-picker", "1");
    testkit::ScreenshotWithDialog(window, dialog, "realm-device-dialog-" + std::to_string(width));
    testkit::Click(dialog, "dialog-cancel");
    EXPECT_EQ(got, std::nullopt);
  }
}

}  // namespace
}  // namespace corvane::outbound
