// The node page's menus: the page menu's entries and what they send, the node menu's entries and
// groups, what a left click on a row or card does in each mode, and the menus on a display.

#include "ui/app/outbound/outbound_page/node_menus.h"
#include "ui/app/outbound/outbound_page/node_page_view.h"
#include "ui/app/outbound/outbound_page/page_testing.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

namespace corvane::outbound_page {
namespace {

using testing::NodeList;

std::vector<std::string> Labels(const std::vector<NodeMenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.label);
  return out;
}

const NodeMenuItem& Item(const std::vector<NodeMenuItem>& items, const std::string& name) {
  for (const auto& i : items) {
    if (i.name == name) return i;
  }
  throw std::runtime_error("no menu entry " + name);
}

// Records what the menus hand on beyond events.
struct Recorded {
  int addGroup = 0;
  std::vector<int64_t> edited;
  std::vector<std::pair<std::vector<int64_t>, bool>> shared;
  NodeMenuActions Actions() {
    NodeMenuActions a;
    a.addGroup = [this] { ++addGroup; };
    a.edit = [this](const OutboundHandler& h) { edited.push_back(h.id); };
    a.share = [this](std::vector<OutboundHandler> rows, bool kivo) {
      std::vector<int64_t> ids;
      for (const auto& r : rows) ids.push_back(r.id);
      shared.emplace_back(ids, kivo);
    };
    return a;
  }
};

TEST(NodeMenusTest, PageMenuEntriesInOrderAndTheViewEntryFollowsTheMode) {
  runtime::FakeLoop loop;
  NodeList list(loop);
  list.InsertNamed(1, "d");
  list.InsertNamed(1, "w", "work");
  list.Load();
  Recorded rec;
  auto items = ActionMenuItems(list.bloc_->State(), *list.bloc_, testkit::En(), rec.Actions());
  EXPECT_EQ(Labels(items),
            (std::vector<std::string>{"Test Area", "Multi Select", "Group", "Quick Action",
                                      "Small Screen Preference", "Grid View"}));
  EXPECT_EQ(Item(items, "node-menu-multi-select").checked, false);
  // Pinning and deleting never list "default".
  const auto& group = Item(items, "node-menu-group").submenu;
  EXPECT_EQ(Labels(group), (std::vector<std::string>{"Add Group", "Top", "Delete Group"}));
  EXPECT_EQ(Labels(Item(group, "node-menu-top").submenu), (std::vector<std::string>{"work"}));
  EXPECT_EQ(Labels(Item(group, "node-menu-delete-group").submenu),
            (std::vector<std::string>{"work"}));
  EXPECT_EQ(Labels(Item(items, "node-menu-small-screen").submenu),
            (std::vector<std::string>{"Protocol", "Latency", "Usable", "Speed", "Select"}));
  Item(group, "node-menu-add-group").run();
  EXPECT_EQ(rec.addGroup, 1);

  // The entries send their events.
  Item(items, "node-menu-view-mode").run();
  Item(items, "node-menu-multi-select").run();
  Item(Item(group, "node-menu-top").submenu, "node-menu-top-work").run();
  list.Drain();
  const auto& s = list.bloc_->State();
  EXPECT_EQ(s.viewMode, outbound::OutboundViewMode::grid);
  EXPECT_TRUE(s.multiSelect);
  auto after = ActionMenuItems(s, *list.bloc_, testkit::En(), rec.Actions());
  EXPECT_EQ(after.back().label, "List View");
  EXPECT_EQ(Item(after, "node-menu-multi-select").checked, true);
  const auto& top = Item(Item(after, "node-menu-group").submenu, "node-menu-top").submenu;
  EXPECT_EQ(top.at(0).checked, true);

  // A column flag turns over; the others stay.
  const bool protocol = s.smallScreenPreference.showProtocol;
  const bool speed = s.smallScreenPreference.showSpeed;
  Item(Item(after, "node-menu-small-screen").submenu, "node-menu-small-protocol").run();
  list.Drain();
  EXPECT_EQ(list.bloc_->State().smallScreenPreference.showProtocol, !protocol);
  EXPECT_EQ(list.bloc_->State().smallScreenPreference.showSpeed, speed);

  // "Delete Group" deletes without asking.
  auto now = ActionMenuItems(list.bloc_->State(), *list.bloc_, testkit::En(), rec.Actions());
  Item(Item(Item(now, "node-menu-group").submenu, "node-menu-delete-group").submenu,
       "node-menu-delete-group-work")
      .run();
  list.Drain();
  EXPECT_TRUE(StoredGroups(list.bloc_->State()).size() == 1 &&
              StoredGroups(list.bloc_->State())[0].name == "default");
}

TEST(NodeMenusTest, NodeMenuEditsCopiesGroupsSharesAndDeletes) {
  runtime::FakeLoop loop;
  NodeList list(loop);
  auto rows = list.InsertNamed(2, "d");
  list.InsertNamed(1, "w", "work");
  list.Load();
  Recorded rec;
  const OutboundHandler node = rows[0];
  auto items = NodeMenuItems(node, list.bloc_->State(), *list.bloc_, testkit::En(), rec.Actions());
  EXPECT_EQ(Labels(items),
            (std::vector<std::string>{"Edit", "Copy", "Add to Group", "Share", "Delete"}));
  EXPECT_TRUE(Item(items, "node-delete").dividerBefore);
  // "Add to Group" lists "default" too.
  EXPECT_EQ(Labels(Item(items, "node-add-to-group").submenu),
            (std::vector<std::string>{"Default", "work"}));
  const auto& share = Item(items, "node-share").submenu;
  EXPECT_EQ(Labels(share),
            (std::vector<std::string>{"Share with Kivo clients", "Share with Other Clients"}));
  Item(items, "node-edit").run();
  Item(share, "node-share-kivo").run();
  Item(share, "node-share-others").run();
  EXPECT_EQ(rec.edited, std::vector<int64_t>{node.id});
  ASSERT_EQ(rec.shared.size(), 2u);
  EXPECT_EQ(rec.shared[0], (std::pair<std::vector<int64_t>, bool>{{node.id}, true}));
  EXPECT_EQ(rec.shared[1], (std::pair<std::vector<int64_t>, bool>{{node.id}, false}));

  const size_t before = list.bloc_->State().handlers.size();
  Item(items, "node-copy").run();
  list.Drain();
  EXPECT_EQ(list.bloc_->State().handlers.size(), before + 1);
  Item(Item(items, "node-add-to-group").submenu, "node-add-to-group-work").run();
  list.Drain();
  auto in_work = database::testing::Await(
      loop, list.repo_.getHandlersByNodeGroup(database::OutboundHandlerGroup{"work"}));
  ASSERT_TRUE(in_work.has_value());
  EXPECT_EQ(in_work->size(), 2u);
  Item(items, "node-delete").run();
  list.Drain();
  for (const auto& h : list.bloc_->State().handlers) EXPECT_NE(h.id, node.id);
}

TEST(NodeMenusTest, LeftClickFollowsTheMenuMultiSelectAndTheSelectorMode) {
  const SelectionContext manual{true, true, false, false};
  const SelectionContext automatic{true, false, true, false};
  const SelectionContext noSelector{false, true, false, false};
  struct Case {
    bool menuOpen, multiSelect;
    SelectionContext selection;
    NodeClick want;
  } cases[] = {
      {true, true, manual, NodeClick::closeMenu},
      {true, false, manual, NodeClick::closeMenu},
      // Multi-select marks even while nodes are chosen by hand.
      {false, true, manual, NodeClick::toggleMark},
      {false, true, automatic, NodeClick::toggleMark},
      {false, false, manual, NodeClick::switchNode},
      {false, false, automatic, NodeClick::nothing},
      {false, false, noSelector, NodeClick::nothing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LeftClickOnNode(c.menuOpen, c.multiSelect, c.selection), c.want)
        << c.menuOpen << c.multiSelect << c.selection.manual << c.selection.showProxySelector;
  }
}

class NodeMenusViewTest : public testkit::DisplayTest {
 protected:
  template <class Pred>
  bool Turn(NodeList& list, Pred done, int turns = 400) {
    for (int i = 0; i < turns && !done(); ++i) {
      while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
      list.Drain(1);
      if (!done()) g_usleep(2000);  // the next frame of the display's clock
    }
    return done();
  }
  std::unique_ptr<NodePageView> Page(NodeList& list, Gtk::Window& window, SelectionContext sel,
                                     NodeMenuActions actions) {
    NodePageDeps deps{loop(), *list.bloc_, list.repo_, testkit::En(), sel};
    deps.menuActions = std::move(actions);
    auto page = std::make_unique<NodePageView>(std::move(deps));
    window.add(*page);
    Show(window);
    testkit::PumpToIdle();
    return page;
  }
  static int RowHeight(NodePageView& page) {
    if (page.list().table() == nullptr) return 0;
    Gtk::TreeView& view = page.list().table()->view();
    if (!view.get_mapped() || view.get_columns().empty()) return 0;
    Gdk::Rectangle cell;
    view.get_cell_area(Gtk::TreePath("0"), *view.get_column(0), cell);
    return cell.get_height();
  }
  // A press at the middle of the remark cell of row `index` of the list.
  static void PressRow(NodePageView& page, size_t index, unsigned button) {
    Gtk::TreeView& view = page.list().table()->view();
    Gdk::Rectangle cell;
    Gtk::TreeViewColumn* remark = nullptr;
    for (size_t i = 0; i < page.list().Columns().size(); ++i) {
      if (page.list().Columns()[i] == Col::remark) remark = view.get_column(static_cast<int>(i));
    }
    ASSERT_NE(remark, nullptr);
    view.get_cell_area(Gtk::TreePath(std::to_string(index)), *remark, cell);
    testkit::PressAt(view, button, cell.get_x() + cell.get_width() / 2.0,
                     cell.get_y() + cell.get_height() / 2.0);
  }
};

TEST_F(NodeMenusViewTest, RowsOpenTheNodeMenuAndLeftClicksFollowTheMode) {
  if (IsSkipped()) return;
  NodeList list(loop());
  list.InsertNamed(2, "n");
  list.Load();
  Recorded rec;
  Gtk::Window& window = Window(1000, 600);
  auto page = Page(list, window, SelectionContext{true, true, false, false}, rec.Actions());
  ASSERT_TRUE(Turn(list, [&] {
    return page->list().table() && page->list().table()->Size() == 2 && RowHeight(*page) > 0;
  }));
  EXPECT_TRUE(testkit::Find(window, "node-page-more") != nullptr);

  // Manual selection: a left click switches the node into use, a second one out of it.
  const int64_t first = list.bloc_->State().handlers[0].id;
  PressRow(*page, 0, 1);
  ASSERT_TRUE(Turn(list, [&] { return list.bloc_->State().handlers[0].selected; }));
  PressRow(*page, 0, 1);
  ASSERT_TRUE(Turn(list, [&] { return !list.bloc_->State().handlers[0].selected; }));

  // A right click opens the node's menu at the pointer; its entries reach the recorder.
  PressRow(*page, 0, 3);
  ASSERT_TRUE(page->nodeMenu().IsOpen());
  testkit::ExpectAllNamed(page->nodeMenu().menu());
  testkit::Activate(page->nodeMenu().menu(), "node-edit");
  EXPECT_EQ(rec.edited, std::vector<int64_t>{first});
  page->nodeMenu().menu().popdown();

  // Multi-select: a left click marks the row instead.
  list.bloc_->Add(outbounds_bloc::MultiSelectEvent{true});
  // The table is made anew for the new columns: its rows have their places once it is drawn.
  ASSERT_TRUE(Turn(
      list, [&] { return page->list().Columns().front() == Col::select && RowHeight(*page) > 0; }));
  testkit::PumpToIdle();
  ASSERT_FALSE(page->nodeMenu().IsOpen());
  PressRow(*page, 1, 1);
  ASSERT_TRUE(Turn(list, [&] { return list.bloc_->State().handlers[1].selectedInMultipleSelect; }));
  EXPECT_FALSE(list.bloc_->State().handlers[1].selected);

  // "Delete" in the menu deletes the node without asking.
  const int64_t second = list.bloc_->State().handlers[1].id;
  PressRow(*page, 1, 3);
  testkit::Activate(page->nodeMenu().menu(), "node-delete");
  ASSERT_TRUE(Turn(list, [&] { return list.bloc_->State().handlers.size() == 1; }));
  EXPECT_NE(list.bloc_->State().handlers[0].id, second);
  testkit::ExpectAllNamed(window);
}

TEST_F(NodeMenusViewTest, AutomaticSelectionIgnoresLeftClicksAndCardsOpenTheMenu) {
  if (IsSkipped()) return;
  NodeList list(loop());
  list.InsertNamed(2, "n");
  list.Load();
  Recorded rec;
  Gtk::Window& window = Window(1000, 600);
  auto page = Page(list, window, SelectionContext{true, false, true, false}, rec.Actions());
  ASSERT_TRUE(Turn(list, [&] {
    return page->list().table() && page->list().table()->Size() == 2 && RowHeight(*page) > 0;
  }));
  PressRow(*page, 0, 1);
  list.Drain();
  EXPECT_FALSE(list.bloc_->State().handlers[0].selected);

  // The page menu switches to the grid; a card opens the same node menu.
  testkit::Click(window, "node-page-more");
  testkit::ExpectAllNamed(page->actionMenu().menu());
  testkit::Activate(page->actionMenu().menu(), "node-menu-view-mode");
  const int64_t first = list.bloc_->State().handlers[0].id;
  ASSERT_TRUE(Turn(list, [&] { return page->grid().CardOf(first) != nullptr; }));
  NodeCard* card = page->grid().CardOf(first);
  testkit::PressAt(*card, 3, 4, 4);
  ASSERT_TRUE(page->nodeMenu().IsOpen());
  // A submenu has a window of its own, shown only while the pointer is on its entry.
  testkit::Get<Gtk::MenuItem>("node-share-others").activate();
  testkit::PumpToIdle();
  ASSERT_EQ(rec.shared.size(), 1u);
  EXPECT_EQ(rec.shared[0].first, std::vector<int64_t>{first});
  EXPECT_FALSE(rec.shared[0].second);
  testkit::ExpectAllNamed(window);
}

}  // namespace
}  // namespace corvane::outbound_page
