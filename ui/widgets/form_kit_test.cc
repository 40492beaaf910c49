/*
 * Drives the form widgets in a shown window, with clicks, typing and presses sent by the testkit,
 * mostly to controls found by name. Callbacks write to local counters and vectors, so a test
 * checks both how often an owner was told and with what value. Those locals are declared before
 * the widgets whose lambdas capture them, and so outlive them. Long presses are timed with
 * Advance, which the test steps itself, so it can stop just short of the limit.
 */
#include "ui/common/form_integer.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/add_button.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/delete_menu_anchor.h"
#include "ui/widgets/form_container.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/home_card.h"
#include "ui/widgets/press.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::widgets {
namespace {

using namespace std::chrono_literals;

using testkit::En;

class FormKitTest : public testkit::DisplayTest {};

TEST_F(FormKitTest, FieldsCheckOnSaveAndShowTheErrorUnderTheField) {
  Gtk::Window& window = Window(400, 300);
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL, 8);
  // Stays 0 unless the validator accepts a text, which shows later whether a refused port was
  // stored.
  int64_t stored = 0;
  TextField port("port", "Port", [&](const std::string& text) -> std::optional<std::string> {
    if (auto v = common::ParseFormIntegerIn(text, 0, 65535)) {
      stored = *v;  // a section writes what it accepts
      return std::nullopt;
    }
    return "Invalid port";
  });
  TextField mtu("mtu", "MTU", IntegerRule(576, 9000, "MTU must be 576 to 9000", true), "Optional");
  FieldGroup form;
  form.Add(port);
  form.Add(mtu);
  box.add(port);
  box.add(mtu);
  window.add(box);
  Show(window);

  // Both texts are out of range: 70000 is above 65535 and 10 is below 576. Two bad fields are
  // needed to see that the group goes on after the first failure.
  testkit::Type(window, "port", "70000");
  testkit::Type(window, "mtu", "10");
  // Typing checks nothing: only Save does.
  EXPECT_FALSE(testkit::Get<Gtk::Label>(window, "port-error").get_visible());
  EXPECT_FALSE(form.ValidateAll());
  EXPECT_TRUE(testkit::Get<Gtk::Label>(window, "port-error").get_visible());
  EXPECT_EQ(testkit::Get<Gtk::Label>(window, "port-error").get_text(), "Invalid port");
  EXPECT_EQ(mtu.Error(), "MTU must be 576 to 9000");  // every field shows its error at once
  EXPECT_EQ(stored, 0);                               // the message is left alone
  testkit::Screenshot(window, "fields-invalid");

  // Space, sign and hex digits together: 0x1BB is 256 + 176 + 11 = 443, the value expected in
  // `stored`.
  testkit::Type(window, "port", " +0x1BB ");
  // Passes only because the rule was made with empty_ok; 576 to 9000 would refuse it otherwise.
  testkit::Type(window, "mtu", "");
  EXPECT_TRUE(form.ValidateAll());
  EXPECT_EQ(stored, 443);
  EXPECT_FALSE(testkit::Get<Gtk::Label>(window, "port-error").get_visible());
  testkit::ExpectAllNamed(window);
}

TEST_F(FormKitTest, OwnersSetValuesWithoutHearingThemBack) {
  Gtk::Window& window = Window(400, 300);
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL, 8);
  std::vector<bool> switched;
  std::vector<std::string> chosen;
  SwitchRow mux("enable-mux", "Mux", false, [&](bool on) { switched.push_back(on); });
  DropDown strategy("domain-strategy", {{"as_is", "AsIs"}, {"ipv4", "UseIPv4"}}, "as_is",
                    [&](const std::string& id) { chosen.push_back(id); });
  int adds = 0;
  SmallAddButton add("add-protocol", [&] { ++adds; });
  box.add(mux);
  box.add(strategy);
  box.add(add);
  window.add(box);
  Show(window);

  // Both calls really change the control, from off to on and from as_is to ipv4, so GTK does
  // signal. The empty vectors below show that the signal was held back.
  mux.SetActive(true);
  strategy.SetSelected("ipv4");
  EXPECT_TRUE(switched.empty());
  EXPECT_TRUE(chosen.empty());
  // The switch is on by now, so the user's click turns it off; hence the single `false` expected
  // below.
  testkit::Click(window, "enable-mux");
  testkit::Choose(window, "domain-strategy", "as_is");
  // An id that is not in the list throws and must not reach the callback: `chosen` still holds one
  // entry at the end.
  EXPECT_THROW(testkit::Choose(window, "domain-strategy", "ipv9"), testkit::ControlError);
  testkit::Click(window, "add-protocol");
  EXPECT_EQ(switched, std::vector<bool>{false});
  EXPECT_EQ(chosen, std::vector<std::string>{"as_is"});
  EXPECT_EQ(adds, 1);
  testkit::ExpectAllNamed(window);
}

TEST_F(FormKitTest, ChoiceChipShowsTheOwnersSelection) {
  Gtk::Window& window = Window(400, 200);
  std::vector<bool> asked;
  // The braces hold the select, edit and delete actions, in that order; a null one is left out.
  WrapChoiceChip chip(loop(), En(), "mode-global", "Global", false,
                      {[&](bool s) { asked.push_back(s); }, nullptr, nullptr});
  window.add(chip);
  Show(window);
  testkit::Click(window, "mode-global");
  EXPECT_EQ(asked, std::vector<bool>{true});
  EXPECT_FALSE(chip.get_active());  // until the owner's state says so
  chip.SetSelected(true);
  EXPECT_TRUE(chip.get_active());
  // The chip is selected now, so the click asks for false. The chip again stays as it was, because
  // the owner has not answered.
  testkit::Click(window, "mode-global");
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
  EXPECT_TRUE(chip.get_active());
}

// Lists a menu's items from top to bottom by widget name, with "---" for a separator, so one
// comparison covers which items there are, their order and where the line falls.
std::vector<std::string> ItemNames(ContextMenu& menu) {
  std::vector<std::string> names;
  for (Gtk::Widget* w : menu.menu().get_children()) {
    names.push_back(dynamic_cast<Gtk::SeparatorMenuItem*>(w) ? "---" : w->get_name().raw());
  }
  return names;
}

TEST_F(FormKitTest, ChoiceChipMenusFollowTheActionsGiven) {
  Gtk::Window& window = Window(400, 200);
  Gtk::Box box(Gtk::ORIENTATION_HORIZONTAL, 5);
  int edits = 0, deletes = 0;
  WrapChoiceChip none(loop(), En(), "none", "None", false, {});
  WrapChoiceChip only_delete(loop(), En(), "only-delete", "Only delete", false,
                             {nullptr, nullptr, [&] { ++deletes; }});
  WrapChoiceChip both(loop(), En(), "both", "Both", true,
                      {nullptr, [&] { ++edits; }, [&] { ++deletes; }});
  box.add(none);
  box.add(only_delete);
  box.add(both);
  window.add(box);
  Show(window);

  // Button 3 opens the menu even with no actions; it is then open but empty.
  testkit::PressAt(none, 3);
  EXPECT_TRUE(none.context_menu().IsOpen());
  EXPECT_TRUE(ItemNames(none.context_menu()).empty());
  none.context_menu().Close();

  // With a single action there is no separator; the chip with both actions has one between them.
  testkit::PressAt(only_delete, 3);
  EXPECT_EQ(ItemNames(only_delete.context_menu()), std::vector<std::string>{"only-delete-delete"});
  only_delete.context_menu().Close();

  testkit::PressAt(both, 3, 10, 5);
  ASSERT_TRUE(both.context_menu().IsOpen());
  EXPECT_EQ(ItemNames(both.context_menu()),
            (std::vector<std::string>{"both-edit", "---", "both-delete"}));
  // Found by name alone, since a GTK menu lives in a popup window of its own and not under
  // `window`.
  testkit::Click("both-edit");
  EXPECT_EQ(edits, 1);
  EXPECT_FALSE(both.context_menu().IsOpen());
}

TEST_F(FormKitTest, ALongPressOpensTheMenuAndIsNoTap) {
  Gtk::Window& window = Window(400, 200);
  std::vector<bool> asked;
  int deletes = 0;
  WrapChoiceChip chip(loop(), En(), "chip", "Chip", false,
                      {[&](bool s) { asked.push_back(s); }, nullptr, [&] { ++deletes; }});
  window.add(chip);
  Show(window);
  testkit::Press(chip);
  // Stops one millisecond short, then adds that millisecond, which pins the limit from both sides:
  // closed just before kLongPress, open exactly at it.
  Advance(PressWatcher::kLongPress - 1ms);
  EXPECT_FALSE(chip.context_menu().IsOpen());
  Advance(1ms);
  EXPECT_TRUE(chip.context_menu().IsOpen());
  chip.context_menu().Close();
  testkit::Release(chip);
  // Emitted by hand to stand for the click GTK sends on release. It must not count as a tap, so
  // `asked` stays empty.
  chip.clicked();  // the click that ends a long press
  EXPECT_TRUE(asked.empty());
  // The ignoring of clicks ends with this turn of the loop. No time needs to pass, so a quick tap
  // after a long press still works.
  Advance(runtime::Duration::zero());  // the loop turns
  testkit::Click(chip);                // the next one counts
  EXPECT_EQ(asked, std::vector<bool>{true});
}

TEST_F(FormKitTest, WrapChipDeletesOnDoubleTapOrFromItsMenu) {
  Gtk::Window& window = Window(400, 200);
  int deletes = 0;
  WrapChip chip(loop(), En(), "code-cn", "cn", [&] { ++deletes; });
  window.add(chip);
  Show(window);
  // The first of two ways to delete: the double click acts at once and opens no menu. The menu
  // item below is the second, which brings the count to 2.
  testkit::PressAt(chip, 1, -1, -1, /*double_click=*/true);
  EXPECT_EQ(deletes, 1);
  EXPECT_FALSE(chip.context_menu().IsOpen());
  testkit::PressAt(chip, 3);
  ASSERT_TRUE(chip.context_menu().IsOpen());
  testkit::Click("code-cn-delete");
  EXPECT_EQ(deletes, 2);
}

TEST_F(FormKitTest, DeleteMenuAnchorWithoutAnActionShowsDeleteDisabled) {
  Gtk::Window& window = Window(400, 200);
  Gtk::Box box(Gtk::ORIENTATION_HORIZONTAL, 5);
  // The chips are declared before the anchors that refer to them, so they are destroyed after
  // them.
  ChoiceChip vmess("proto-vmess", "VMess", true, nullptr);
  ChoiceChip trojan("proto-trojan", "Trojan", false, nullptr);
  int deletes = 0;
  DeleteMenuAnchor with(loop(), En(), vmess, [&] { ++deletes; });
  DeleteMenuAnchor without(loop(), En(), trojan, nullptr);
  box.add(with);
  box.add(without);
  window.add(box);
  Show(window);
  // The press goes to the chip, and the anchor around it opens the menu. The item's name is the
  // chip's name with "-delete" added.
  testkit::PressAt(trojan, 3);
  EXPECT_FALSE(testkit::Get("proto-trojan-delete").get_sensitive());
  without.context_menu().Close();
  testkit::PressAt(vmess, 3);
  testkit::Click("proto-vmess-delete");
  EXPECT_EQ(deletes, 1);
}

TEST_F(FormKitTest, SegmentedControlKeepsOneSegmentSelected) {
  Gtk::Window& window = Window(400, 200);
  std::vector<int> chosen;
  SegmentedControl presets("preset",
                           {{"preset-compact", "Compact", ""},
                            {"preset-medium", "Medium", ""},
                            {"preset-large", "Large", ""}},
                           0, [&](int i) { chosen.push_back(i); });
  window.add(presets);
  Show(window);
  // A plain toggle would switch itself off here and leave no segment selected. The control must
  // keep it on and report nothing, as the choice is the same.
  testkit::Click(window, "preset-compact");  // the selected one: nothing changes
  EXPECT_TRUE(chosen.empty());
  EXPECT_TRUE(presets.segment(0).get_active());
  testkit::Click(window, "preset-large");
  EXPECT_EQ(chosen, std::vector<int>{2});
  EXPECT_TRUE(presets.segment(0).get_active());  // the owner decides
  EXPECT_FALSE(presets.segment(2).get_active());
  // The owner's answer moves the selection: segment 2 goes on and segment 0 goes off in one call.
  presets.SetSelected(2);
  EXPECT_TRUE(presets.segment(2).get_active());
  EXPECT_FALSE(presets.segment(0).get_active());
  testkit::ExpectAllNamed(window);
}

TEST_F(FormKitTest, ClickableTapsAndOpensItsMenuAtThePointer) {
  Gtk::Window& window = Window(400, 300);
  Gtk::Label body("3 nodes");
  HomeCard card("card-nodes", "Current Nodes", "network-server-symbolic", body);
  int taps = 0, pins = 0;
  Clickable clickable(loop(), "nodes-card", card, [&] { ++taps; },
                      {{"nodes-card-pin", "Add to home screen", [&] { ++pins; }, false}});
  window.add(clickable);
  Show(window);
  testkit::Click(window, "nodes-card");
  EXPECT_EQ(taps, 1);
  testkit::PressAt(clickable, 3, 40, 30);
  ASSERT_TRUE(clickable.context_menu().IsOpen());
  testkit::Click("nodes-card-pin");
  EXPECT_EQ(pins, 1);
  // Held for the full long press without moving on to a click. The count of taps below is still
  // the 1 from the first click, so neither the menu, its item nor this press was taken for a tap.
  testkit::Press(clickable);
  Advance(PressWatcher::kLongPress);
  EXPECT_TRUE(clickable.context_menu().IsOpen());
  clickable.context_menu().Close();
  testkit::Release(clickable);
  EXPECT_EQ(taps, 1);  // a long press is no tap
}

}  // namespace
}  // namespace corvane::widgets
