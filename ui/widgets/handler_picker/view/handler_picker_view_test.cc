// The pickers on a display: the "+" button loads and opens a menu of single nodes per group and
// hands back the chosen one; the chip of a deleted node says so and can still be replaced and
// removed.

#include "ui/widgets/handler_picker/view/handler_picker_view.h"

#include "ui/widgets/handler_picker/view/check_menu_view.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace corvane::handler_picker {
namespace {

using namespace std::chrono_literals;
using database::OutboundHandlerGroup;
using database::Subscription;

// The tag goes into the chain or the single outbound part of the config, and the tests read it
// back as the handler's name. Only nodes built without `chain` are expected in the menus.
OutboundHandler Node(int64_t id, const std::string& tag, bool chain = false) {
  OutboundHandler h;
  h.id = id;
  if (chain) {
    h.config.mutable_chain()->set_tag(tag);
  } else {
    h.config.mutable_outbound()->set_tag(tag);
  }
  return h;
}

// Answers at once from tables, a subscription by "sub:<id>".
class TableSource : public HandlerSource {
 public:
  // The key made from the id lets a test fill a subscription's nodes without knowing what GroupKey
  // gives for it; other groups keep their GroupKey, such as "default". A group absent from the
  // table gets an empty list, because operator[] inserts one, and not an error.
  Task<quarl::Result<std::vector<OutboundHandler>>> handlersOf(NodeGroup group) override {
    std::string key = GroupKey(group);
    if (const auto* s = std::get_if<Subscription>(&group)) key = "sub:" + std::to_string(s->id);
    co_return byGroup[key];
  }
  // An unknown id is a successful answer that holds nothing, which the chip shows as a deleted
  // node; this source never reports a failed lookup.
  Task<quarl::Result<std::optional<OutboundHandler>>> handlerById(int64_t id) override {
    auto it = byId.find(id);
    if (it == byId.end()) co_return std::optional<OutboundHandler>{};
    co_return std::optional<OutboundHandler>{it->second};
  }
  Task<quarl::Result<std::vector<std::string>>> countryCodes() override { co_return codes; }

  std::map<std::string, std::vector<OutboundHandler>> byGroup;
  std::map<int64_t, OutboundHandler> byId;
  std::vector<std::string> codes;
};

// Keeps the menu's order, so a comparison also checks the order of the entries and that there are
// no extra ones.
std::vector<std::string> Names(Gtk::Menu& menu) {
  std::vector<std::string> out;
  for (Gtk::Widget* w : menu.get_children()) out.push_back(w->get_name());
  return out;
}

Gtk::Menu& SubmenuOf(Gtk::Menu& menu, size_t i) {
  auto* item = dynamic_cast<Gtk::MenuItem*>(menu.get_children().at(i));
  return *item->get_submenu();
}

// The widgets under test keep references to these members, which outlive them because each test
// creates its widgets as locals.
class HandlerPickerViewTest : public testkit::DisplayTest {
 protected:
  TableSource source_;
  outbound_page::Flags flags_;
};

// Node 2 is a chain, so the first submenu must list node 1 alone. The subscription has the id 5,
// which the source looks up as "sub:5" and answers with node 3.
TEST_F(HandlerPickerViewTest, PressOpensGroupsOfSingleNodesAndAChoiceIsHandedBack) {
  if (IsSkipped()) return;
  source_.byGroup["default"] = {Node(1, "tokyo"), Node(2, "tokyo->osaka", true)};
  source_.byGroup["sub:5"] = {Node(3, "paris")};
  std::vector<NodeGroup> gs{OutboundHandlerGroup{"default"}, Subscription{.id = 5, .name = "air"}};
  std::vector<int64_t> picked;
  Gtk::Window& window = Window(600, 400);
  Gtk::Box box(Gtk::ORIENTATION_HORIZONTAL, 0);
  HandlerPicker picker(
      loop(), source_, [&] { return gs; }, flags_, testkit::En(),
      [&](const OutboundHandler& h) { picked.push_back(h.id); });
  box.pack_start(picker, Gtk::PACK_SHRINK);
  window.add(box);
  Show(window);
  testkit::ExpectAllNamed(window);

  testkit::Click(window, "handler-picker-add");
  // The click does not build the menu directly: the model loads the groups and then asks for the
  // menu to open, so the loop gets time to run before the check.
  Advance(10ms);
  ASSERT_TRUE(picker.menu().get_visible());
  EXPECT_EQ(Names(picker.menu()),
            (std::vector<std::string>{"handler-picker-group-0", "handler-picker-group-1"}));
  auto* first = dynamic_cast<Gtk::MenuItem*>(picker.menu().get_children().at(0));
  EXPECT_EQ(first->get_label(), "Default");
  EXPECT_EQ(Names(SubmenuOf(picker.menu(), 0)),
            (std::vector<std::string>{"handler-picker-node-1"}));
  EXPECT_EQ(Names(SubmenuOf(picker.menu(), 1)),
            (std::vector<std::string>{"handler-picker-node-3"}));

  SubmenuOf(picker.menu(), 1).get_children().at(0)->activate();
  testkit::PumpToIdle();
  EXPECT_EQ(picked, (std::vector<int64_t>{3}));
  EXPECT_FALSE(picker.menu().get_visible());
  EXPECT_TRUE(picker.model().entriesOf(gs[1]).empty());  // closing forgot the nodes
}

// Id 42 is missing from byId, so the chip starts out as deleted, yet its pick menu still offers
// node 7 from the default group; node 8 is a chain and is left out.
TEST_F(HandlerPickerViewTest, DeletedLandingNodeShowsSoAndCanBeReplacedOrRemoved) {
  if (IsSkipped()) return;
  source_.byGroup["default"] = {Node(7, "berlin"), Node(8, "a->b", true)};
  source_.byId[7] = Node(7, "berlin");
  std::vector<int64_t> changes;
  int removes = 0;
  Gtk::Window& window = Window(600, 400);
  Gtk::Box box(Gtk::ORIENTATION_HORIZONTAL, 0);
  LandHandlerChip chip(
      loop(), source_, 42, {OutboundHandlerGroup{"default"}}, flags_, testkit::En(),
      {.remove = [&] { ++removes; }, .change = [&](int64_t id) { changes.push_back(id); }});
  box.pack_start(chip, Gtk::PACK_SHRINK);
  window.add(box);
  Show(window);
  Advance(10ms);
  EXPECT_EQ(chip.label().get_text(), "Deleted Node");
  testkit::ExpectAllNamed(window);

  chip.Toggle();
  testkit::PumpToIdle();
  ASSERT_TRUE(chip.pickMenu().get_visible());
  Gtk::Menu& nodes = SubmenuOf(chip.pickMenu(), 0);
  EXPECT_EQ(Names(nodes), (std::vector<std::string>{"land-chip-node-7"}));
  nodes.get_children().at(0)->activate();
  EXPECT_EQ(changes, (std::vector<int64_t>{7}));
  // Activating the entry from code leaves the menu open, so this second Toggle takes the closing
  // branch; had the menu closed already, it would open again and the check would fail.
  chip.Toggle();
  testkit::PumpToIdle();
  EXPECT_FALSE(chip.pickMenu().get_visible());

  chip.contextMenu().get_children().at(0)->activate();
  EXPECT_EQ(removes, 1);

  // The change callback only recorded the 7. The chip shows another node once the caller passes
  // its id in, and here the deleted text must give way to the name.
  chip.SetId(7);
  Advance(10ms);
  EXPECT_EQ(chip.label().get_text(), "berlin");
}

}  // namespace
}  // namespace corvane::handler_picker

namespace corvane::handler_picker {
namespace {

// The submenu reports a requested flip and the caller keeps the list: the callback edits `chosen`,
// and SetChosen then hands it back to be shown.
TEST_F(HandlerPickerViewTest, AreaMarksChosenCodesAndAClickAsksForTheFlipWithoutClosing) {
  if (IsSkipped()) return;
  source_.codes = {"DE", "JP", "US"};
  std::vector<std::string> chosen;
  std::vector<std::string> asked;
  Gtk::Window& window = Window(600, 400);
  Gtk::MenuBar bar;
  CountryCodeSubmenu area(
      loop(), source_, chosen,
      [&](const std::string& code, bool ticked) {
        asked.push_back(code + (ticked ? "+" : "-"));
        if (ticked)
          chosen.push_back(code);
        else
          std::erase(chosen, code);
      },
      flags_, testkit::En());
  bar.append(area);
  window.add(bar);
  Show(window);
  testkit::PumpToIdle();
  ASSERT_EQ(Names(area.codes()), (std::vector<std::string>{"area-DE", "area-JP", "area-US"}));
  EXPECT_EQ(area.mark().get_icon_name(), "checkbox-symbolic");  // nothing chosen: an empty box

  auto* jp = dynamic_cast<CheckEntry*>(area.codes().get_children().at(1));
  ASSERT_NE(jp, nullptr);
  EXPECT_FALSE(jp->ticked());
  area.codes().popup_at_widget(&area, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
  testkit::PumpToIdle();
  ASSERT_TRUE(area.codes().get_visible());
  // The release goes straight to the entry, with its remaining fields zero. A result of true ends
  // the event before the menu could act on the click and close.
  GdkEventButton release{};
  release.type = GDK_BUTTON_RELEASE;
  release.button = 1;
  EXPECT_TRUE(jp->event(reinterpret_cast<GdkEvent*>(&release)));  // handled: the menu stays
  EXPECT_EQ(asked, (std::vector<std::string>{"JP+"}));
  EXPECT_TRUE(area.codes().get_visible());

  area.SetChosen(chosen);
  testkit::PumpToIdle();
  EXPECT_EQ(area.mark().get_icon_name(), "object-select-symbolic");
  // Looked up again, so the check does not rely on the old entry surviving SetChosen.
  auto* jp2 = dynamic_cast<CheckEntry*>(area.codes().get_children().at(1));
  EXPECT_TRUE(jp2->ticked());
  // This unticks through the box's own toggle instead of a release on the entry, and must add
  // exactly one report.
  jp2->box().set_active(false);  // the box itself reports its new value
  EXPECT_EQ(asked, (std::vector<std::string>{"JP+", "JP-"}));
  testkit::ExpectAllNamed(window);
}

}  // namespace
}  // namespace corvane::handler_picker
