// The node page on a display: the columns per width, the header sort cycles, the jump to a node
// with its highlight, the group choice on both sides of 600, the grid's cards, names and pictures.

#include "ui/app/outbound/outbound_page/node_page_view.h"
#include "ui/app/outbound/outbound_page/page_testing.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/name.h"

#include <gtest/gtest.h>

#include <chrono>

namespace corvane::outbound_page {
namespace {

using namespace std::chrono_literals;
using outbound::OutboundTableSmallScreenPreference;
using testing::NodeList;

// Pure rules first: what the view is built from.

TEST(NodeColumnsTest, ColumnsPerWidth) {
  const SelectionContext manual{true, true, false, false};
  const SelectionContext automatic{true, false, true, false};
  OutboundTableSmallScreenPreference defaults;
  OutboundTableSmallScreenPreference protocol;
  protocol.showProtocol = true;
  struct Case {
    double width;
    SelectionContext selection;
    OutboundTableSmallScreenPreference prefs;
    std::vector<Col> cols;
  } cases[] = {
      {500, automatic, defaults, {Col::countryIcon, Col::remark, Col::usable, Col::speed}},
      {600,
       manual,
       defaults,
       {Col::countryIcon, Col::remark, Col::usable, Col::speed, Col::ping, Col::active}},
      {650,
       manual,
       protocol,
       {Col::countryIcon, Col::remarkProtocol, Col::usable, Col::speed, Col::ping, Col::active}},
      {680,
       manual,
       protocol,
       {Col::countryIcon, Col::remark, Col::protocol, Col::usable, Col::speed, Col::ping,
        Col::active}},
      {1000,
       manual,
       defaults,
       {Col::countryIcon, Col::remark, Col::address, Col::protocol, Col::usable, Col::speed,
        Col::ping, Col::active}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getCols(c.width, c.selection, false, c.prefs), c.cols) << c.width;
  }
  // Speed off hides it everywhere; usable off matters only below 600.
  OutboundTableSmallScreenPreference off;
  off.showSpeed = false;
  off.showOk = false;
  for (double w : {500.0, 600.0, 1000.0}) {
    auto cols = getCols(w, manual, false, off);
    EXPECT_EQ(std::count(cols.begin(), cols.end(), Col::speed), 0) << w;
    EXPECT_EQ(std::count(cols.begin(), cols.end(), Col::usable), w >= 600 ? 1 : 0) << w;
  }
  EXPECT_EQ(getCols(1000, manual, true, defaults).front(), Col::select);
  EXPECT_EQ(ColWidth(Col::usable, 600, false), 36);
  EXPECT_EQ(ColWidth(Col::usable, 601, false), 60);
  EXPECT_EQ(ColWidth(Col::usable, 601, true), 47);
}

TEST(NodeColumnsTest, SortCyclesAndJumpOffsets) {
  struct Step {
    Col col;
    std::vector<std::optional<SortCol>> cycle;
  } steps[] = {
      {Col::ping, {SortCol{Col::ping, 1}, std::nullopt, SortCol{Col::ping, 1}}},
      {Col::remark, {SortCol{Col::remark, 1}, SortCol{Col::remark, -1}, std::nullopt}},
      {Col::speed, {SortCol{Col::speed, -1}, std::nullopt}},
  };
  for (const Step& s : steps) {
    std::optional<SortCol> sort;
    for (const auto& want : s.cycle) {
      sort = newColSort(s.col, sort);
      EXPECT_EQ(sort, want) << ColKey(s.col);
    }
  }
  EXPECT_EQ(newColSort(Col::speed, SortCol{Col::speed, 1}), std::nullopt);
  EXPECT_EQ(nextAreaSort(std::nullopt), (SortCol{Col::countryIcon, 1}));
  EXPECT_EQ(nextAreaSort(SortCol{Col::countryIcon, 1}), (SortCol{Col::countryIcon, -1}));
  EXPECT_EQ(nextAreaSort(SortCol{Col::countryIcon, -1}), std::nullopt);

  EXPECT_EQ(JumpOffset(7, false, 1000), 350);
  EXPECT_EQ(JumpOffset(7, true, 1000), 300);
  EXPECT_EQ(JumpOffset(7, true, 500), 1050);  // exactly 500 is one column
  EXPECT_EQ(JumpOffset(7, true, 1401), 150);
  for (auto [w, c] : {std::pair{1401.0, 5},
                      {1400.0, 4},
                      {1101.0, 4},
                      {1100.0, 3},
                      {801.0, 3},
                      {800.0, 2},
                      {501.0, 2},
                      {500.0, 1}}) {
    EXPECT_EQ(GridColumns(w), c) << w;
  }
}

TEST(NodeCardTest, MetricsTonesAndFrames) {
  auto node = [](int64_t ok, double speed, int64_t ping) {
    OutboundHandler h;
    h.ok = ok;
    h.speed = speed;
    h.ping = ping;
    return h;
  };
  struct Case {
    OutboundHandler h;
    std::string speed, latency, listSpeed, listLatency;
    Tone speedTone, latencyTone;
  } cases[] = {
      {node(1, 12.34, 1500), "12.3Mb", "1500ms", "12.3", "1500", Tone::green, Tone::orange},
      {node(1, 6, 2000), "6.0Mb", "2000ms", "6.0", "2000", Tone::orange, Tone::red},
      {node(1, 1, 999), "1.0Mb", "999ms", "1.0", "999", Tone::plain, Tone::green},
      {node(1, 0, 230), "-", "230ms", "", "230", Tone::plain, Tone::green},
      // A stale speed of an unusable node: "-", still coloured by the number.
      {node(-1, 20, 300), "-", "-", "", "", Tone::green, Tone::green},
      {node(0, 0, 0), "-", "-", "", "", Tone::plain, Tone::plain},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CardSpeed(c.h), c.speed);
    EXPECT_EQ(CardLatency(c.h), c.latency);
    EXPECT_EQ(SpeedCell(c.h), c.listSpeed);
    EXPECT_EQ(LatencyCell(c.h), c.listLatency);
    EXPECT_EQ(SpeedTone(c.h.speed), c.speedTone);
    EXPECT_EQ(LatencyTone(c.h.ping), c.latencyTone);
  }
  EXPECT_EQ(UsableMark(node(-1, 0, 300)), Usable::unusable);
  EXPECT_EQ(UsableMark(node(0, 0, 0)), Usable::none);

  OutboundHandler chosen = node(1, 0, 0);
  chosen.selected = true;
  EXPECT_EQ(FrameOf(chosen, true, false, true, false), CardFrame::highlighted);
  EXPECT_EQ(NameToneOf(chosen, false, true, false), CardFrame::chosen);
  // Multi-select on: a chosen node is plain unless marked.
  EXPECT_EQ(FrameOf(chosen, false, false, true, true), CardFrame::plain);
  chosen.selectedInMultipleSelect = true;
  EXPECT_EQ(FrameOf(chosen, false, false, true, true), CardFrame::marked);

  auto entries = GridSortEntries(SortCol{Col::remark, 1});
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries[0].sends, (SortCol{Col::remark, -1}));
  EXPECT_TRUE(entries[0].current);
  EXPECT_TRUE(entries[0].arrowUp);
  EXPECT_EQ(entries[1].sends, (SortCol{Col::countryIcon, 1}));
  EXPECT_EQ(entries[6].sends, (SortCol{Col::ping, 1}));
  EXPECT_EQ(entries[9].sends, std::nullopt);
}

TEST(NodeColumnsTest, InUseMark) {
  OutboundHandler chosen;
  chosen.id = 42;
  chosen.selected = true;
  OutboundTableSmallScreenPreference active_off;
  active_off.showActive = false;
  OutboundTableSmallScreenPreference active_on;
  const SelectionContext manual{true, true, false, false};
  const SelectionContext running_auto{true, false, true, true};
  struct Case {
    int64_t using4;
    SelectionContext selection;
    OutboundTableSmallScreenPreference prefs;
    std::optional<double> width;
    bool mark;
  } cases[] = {
      // Manual, narrow, switch column hidden: the selected node carries the mark.
      {0, manual, active_off, 599, true},
      {0, manual, active_off, std::nullopt, true},
      {0, manual, active_on, 599, false},
      {0, manual, active_off, 600, false},
      // The node the core uses, while connected in single-handler auto mode.
      {42, running_auto, active_on, 1000, true},
      {41, running_auto, active_on, 1000, false},
      {42, SelectionContext{true, false, true, false}, active_on, 1000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListInUseMark(chosen, c.using4, c.selection, c.prefs, c.width), c.mark)
        << c.using4 << " " << c.width.value_or(-1);
  }
}

TEST(NodeFlagsTest, PathsStayInTheFolder) {
  Flags flags("/f");
  EXPECT_EQ(flags.PathOf("US"), "/f/us.png");
  EXPECT_EQ(flags.PathOf(""), "");
  EXPECT_EQ(flags.PathOf("../x"), "");
  EXPECT_EQ(flags.PathOf("u/"), "");
}

// The page itself.

class NodePageTest : public testkit::DisplayTest {
 protected:
  // Runs the display and the loop until `done` or a bounded number of turns: frames come from
  // the display's clock.
  template <class Pred>
  bool Until(NodeList& list, Pred done, int turns = 400) {
    for (int i = 0; i < turns && !done(); ++i) {
      while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
      list.Drain(1);
      if (!done()) g_usleep(2000);  // the next frame of the display's clock
    }
    return done();
  }
  std::unique_ptr<NodePageView> Page(NodeList& list, Gtk::Window& window,
                                     std::optional<NodePageExtra> extra = std::nullopt) {
    auto page =
        std::make_unique<NodePageView>(NodePageDeps{loop(), *list.bloc_, list.repo_, testkit::En(),
                                                    SelectionContext{}, nullptr, std::move(extra)});
    window.add(*page);
    Show(window);
    testkit::PumpToIdle();
    return page;
  }
  static std::vector<std::string> Titles(NodePageView& page) {
    std::vector<std::string> out;
    auto* table = page.list().table();
    if (table == nullptr) return out;
    for (Gtk::TreeViewColumn* c : table->view().get_columns()) {
      if (c->get_visible()) out.push_back(c->get_title());
    }
    return out;
  }
};

TEST_F(NodePageTest, ColumnsFollowTheWindowWidth) {
  NodeList list(loop());
  list.InsertNamed(3, "n");
  list.Load();
  Gtk::Window& window = Window(1000, 600);
  auto page = Page(list, window);
  struct Case {
    int width;
    std::vector<std::string> titles;
  } cases[] = {
      {500, {"Area", "Remark", "Usable", "Speed", "Select"}},
      {600, {"Area", "Remark", "Usable", "Speed", "Latency", "Select"}},
      {680, {"Area", "Remark", "Protocol", "Usable", "Speed", "Latency", "Select"}},
      {1000, {"Area", "Remark", "Address", "Protocol", "Usable", "Speed", "Latency", "Select"}},
  };
  for (const Case& c : cases) {
    testkit::ResizeAndSettle(window, c.width, 600);
    ASSERT_TRUE(Until(list, [&] { return page->Width() == c.width; }));
    testkit::PumpToIdle();
    EXPECT_EQ(Titles(*page), c.titles) << c.width;
    // The rows reach the new table on its first frame.
    EXPECT_TRUE(Until(list, [&] { return page->list().table()->Size() == 3; })) << c.width;
  }
  // The protocol under the name below 680 when asked for.
  list.bloc_->Add(outbounds_bloc::SmallScreenPreferenceEvent{true, {}, {}, {}, {}});
  list.Drain();
  testkit::ResizeAndSettle(window, 650, 600);
  ASSERT_TRUE(Until(list, [&] { return page->Width() == 650; }));
  testkit::PumpToIdle();
  EXPECT_EQ(page->list().Columns(),
            (std::vector<Col>{Col::countryIcon, Col::remarkProtocol, Col::usable, Col::speed,
                              Col::ping, Col::active}));
  testkit::ExpectAllNamed(window);
}

TEST_F(NodePageTest, HeaderTapsCycleTheSort) {
  NodeList list(loop());
  list.InsertNamed(3, "n");
  list.Load();
  Gtk::Window& window = Window(1000, 600);
  auto page = Page(list, window);
  ASSERT_TRUE(Until(list, [&] { return page->Width() == 1000; }));
  auto tap = [&](Col col) {
    Gtk::Widget* header = page->list().HeaderButton(col);
    ASSERT_NE(header, nullptr);
    testkit::Click(*header);
    list.Drain(2);
    testkit::PumpToIdle();
  };
  struct Step {
    Col col;
    std::optional<SortCol> after;
  } steps[] = {
      {Col::ping, SortCol{Col::ping, 1}},
      {Col::ping, std::nullopt},
      {Col::ping, SortCol{Col::ping, 1}},
      {Col::remark, SortCol{Col::remark, 1}},
      {Col::remark, SortCol{Col::remark, -1}},
      {Col::remark, std::nullopt},
      {Col::countryIcon, SortCol{Col::countryIcon, 1}},
  };
  for (const Step& s : steps) {
    tap(s.col);
    EXPECT_EQ(list.bloc_->State().sortCol, s.after) << ColKey(s.col);
  }
  // The sorted column's header shows its arrow.
  Gtk::TreeViewColumn* area = page->list().table()->view().get_column(0);
  EXPECT_TRUE(area->get_sort_indicator());
}

TEST_F(NodePageTest, JumpScrollsToTheNodeAndHighlightsItForHalfASecond) {
  NodeList list(loop());
  auto rows = list.InsertNamed(60, "n");
  list.Load();
  const int64_t target = rows[7].id;
  Gtk::Window& window = Window(1000, 600);
  auto page = Page(list, window, NodePageExtra{target, 1});
  ASSERT_TRUE(Until(list, [&] { return page->Highlighted().has_value(); }));
  EXPECT_EQ(page->ScrollTarget(), 350);
  EXPECT_EQ(page->Highlighted(), target);
  // The row shows it from the table's next frame.
  EXPECT_TRUE(Until(list, [&] { return page->list().table()->CellsOf(target).back() == "h"; }));
  // The scroll is eased over 300 ms of the loop's clock.
  Advance(150ms);
  const double halfway = page->list().vadjustment()->get_value();
  EXPECT_GT(halfway, 0);
  EXPECT_LT(halfway, 350);
  Advance(150ms);
  EXPECT_TRUE(Until(list, [&] { return page->list().vadjustment()->get_value() == 350; }));
  Advance(199ms);
  EXPECT_EQ(page->Highlighted(), target);
  Advance(1ms);
  EXPECT_FALSE(page->Highlighted().has_value());
  EXPECT_EQ(page->JumpTries(), 1);

  // The same request again does nothing; a new one jumps again.
  page->SetExtra(NodePageExtra{target, 1});
  testkit::PumpToIdle();
  EXPECT_FALSE(page->Highlighted().has_value());

  // In a 1000-wide grid (3 columns) index 7 is on the third row.
  list.bloc_->Add(outbounds_bloc::ToggleViewModeEvent{});
  list.Drain();
  page->SetExtra(NodePageExtra{target, 2});
  ASSERT_TRUE(Until(list, [&] { return page->Highlighted().has_value(); }));
  EXPECT_EQ(page->ScrollTarget(), 300);
  EXPECT_EQ(page->grid().grid().Columns(), 3);
  NodeCard* card = page->grid().CardOf(target);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->Frame(), CardFrame::highlighted);
}

TEST_F(NodePageTest, JumpToANodeOfAnotherGroupSelectsAGroupThatHoldsIt) {
  NodeList list(loop());
  list.InsertNamed(3, "d");
  auto other = list.InsertNamed(2, "o", "other");
  list.Load();
  // Show "default" only.
  // A copy: the event may replace the state, and the groups with it, at once.
  const auto groups = list.bloc_->State().gs;
  for (const auto& g : groups) {
    if (outbounds_bloc::NodeGroupName(g) == "default") {
      list.bloc_->Add(outbounds_bloc::SelectedGroupChangeEvent{g});
    }
  }
  list.Drain();
  ASSERT_EQ(list.bloc_->State().handlers.size(), 3u);
  Gtk::Window& window = Window(1000, 600);
  auto page = Page(list, window, NodePageExtra{other[1].id, 5});
  ASSERT_TRUE(Until(list, [&] { return page->Highlighted().has_value(); }));
  ASSERT_TRUE(list.bloc_->State().selected.has_value());
  EXPECT_EQ(outbounds_bloc::NodeGroupName(*list.bloc_->State().selected), "other");
  EXPECT_GE(page->JumpTries(), 2);
  EXPECT_LE(page->JumpTries(), 9);
  EXPECT_EQ(page->ScrollTarget(), 50);

  // A node that exists nowhere: nine tries, then silence.
  auto quiet = Page(list, Window(1000, 600), NodePageExtra{424242, 6});
  ASSERT_TRUE(Until(list, [&] { return quiet->JumpTries() == 9; }));
  for (int i = 0; i < 20; ++i)
    Until(
        list, [] { return false; }, 1);
  EXPECT_EQ(quiet->JumpTries(), 9);
}

// A window that draws its own title bar allocates its frame too: the page goes by the content's
// width, as the shell does, or a 599-wide content would get the chips and the wider columns.
TEST_F(NodePageTest, WidthIsTheContentsInAWindowWithItsOwnTitleBar) {
  NodeList list(loop());
  list.InsertNamed(2, "d");
  list.Load();
  Gtk::Window& window = Window(599, 600);
  Gtk::HeaderBar bar;
  bar.set_show_close_button(true);
  window.set_titlebar(bar);
  auto page = Page(list, window);
  // The window's own allocation is the content's and the frame's: waited for through the page.
  ASSERT_TRUE(Until(list, [&] { return page->Width() == 599; }))
      << page->Width().value_or(-1) << " beside a window of " << window.get_allocated_width();
  testkit::PumpToIdle();
  EXPECT_TRUE(page->groups().Compact());
  EXPECT_EQ(Titles(*page),
            (std::vector<std::string>{"Area", "Remark", "Usable", "Speed", "Select"}));
  window.resize(600, 600);
  ASSERT_TRUE(Until(list, [&] { return page->Width() == 600; }))
      << page->Width().value_or(-1) << " beside a window of " << window.get_allocated_width();
  testkit::PumpToIdle();
  EXPECT_FALSE(page->groups().Compact());
}

TEST_F(NodePageTest, GroupChoiceOnBothSidesOfSixHundred) {
  NodeList list(loop());
  list.InsertNamed(2, "d");
  list.InsertNamed(2, "g", "work");
  list.Load();
  Gtk::Window& window = Window(599, 600);
  auto page = Page(list, window);
  ASSERT_TRUE(Until(list, [&] { return page->Width() == 599; }));
  testkit::PumpToIdle();
  EXPECT_TRUE(page->groups().Compact());
  auto& drop = testkit::Get<Gtk::ComboBoxText>(window, "node-group-dropdown");
  EXPECT_EQ(drop.get_active_id(), "all");
  drop.set_active_id("group-work");
  list.Drain();
  ASSERT_TRUE(list.bloc_->State().selected.has_value());
  EXPECT_EQ(outbounds_bloc::NodeGroupName(*list.bloc_->State().selected), "work");
  EXPECT_EQ(list.bloc_->State().handlers.size(), 2u);
  testkit::ExpectAllNamed(window);

  testkit::ResizeAndSettle(window, 600, 600);
  ASSERT_TRUE(Until(list, [&] { return page->Width() == 600; }));
  testkit::PumpToIdle();
  EXPECT_FALSE(page->groups().Compact());
  EXPECT_EQ(testkit::Find(window, "node-group-dropdown"), nullptr);
  auto& chip = testkit::Get<Gtk::ToggleButton>(window, "node-group-group-work");
  EXPECT_TRUE(chip.get_active());
  // Deselecting the chip shows all nodes.
  testkit::Click(chip);
  list.Drain();
  EXPECT_FALSE(list.bloc_->State().selected.has_value());
  EXPECT_EQ(list.bloc_->State().handlers.size(), 4u);

  // The menus: only the pin for "default"; pin, delete and delete-with-nodes for a stored group.
  auto names = [](const std::vector<widgets::MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.label);
    return out;
  };
  for (const auto& g : list.bloc_->State().gs) {
    const std::string name = outbounds_bloc::NodeGroupName(g);
    auto labels = names(page->groups().MenuOf(g));
    if (name == "default") {
      EXPECT_EQ(labels, (std::vector<std::string>{"Top"}));
    } else {
      EXPECT_EQ(labels,
                (std::vector<std::string>{"Top", "Delete Group", "Delete Group and Nodes"}));
    }
  }
  testkit::ExpectAllNamed(window);
}

TEST_F(NodePageTest, CountryFilterMenuAndActionBar) {
  NodeList list(loop());
  auto rows = list.InsertNamed(3, "n");
  list.Update(rows[0].id, {.country = "US"});
  list.Update(rows[1].id, {.country = "JP"});
  list.Load();
  Gtk::Window& window = Window(1000, 600);
  auto page = Page(list, window);
  ASSERT_TRUE(Until(list, [&] { return page->Width() == 1000; }));
  ASSERT_TRUE(Until(list, [&] { return page->list().CountryCodes().size() == 2; }));
  Gtk::Widget* area = page->list().HeaderButton(Col::countryIcon);
  ASSERT_NE(area, nullptr);
  testkit::PressAt(*area, 3);
  testkit::PumpToIdle();
  auto& all = testkit::Get<Gtk::MenuItem>("node-country-all");
  EXPECT_FALSE(all.get_sensitive());  // no filter yet
  testkit::Activate("node-country-JP");
  list.Drain();
  EXPECT_EQ(list.bloc_->State().countryFilter, "JP");
  EXPECT_TRUE(Until(list, [&] { return page->list().table()->Size() == 1; }));
  page->list().country_menu().Close();

  // Multi-select: the check column and the action bar; "Delete" with nothing marked sends none.
  list.bloc_->Add(outbounds_bloc::FilterCountryEvent{std::nullopt});
  list.bloc_->Add(outbounds_bloc::MultiSelectEvent{true});
  list.Drain();
  testkit::PumpToIdle();
  EXPECT_EQ(page->list().Columns().front(), Col::select);
  testkit::Click(window, "node-delete-marked");
  list.Drain();
  EXPECT_EQ(list.bloc_->State().handlers.size(), 3u);
  testkit::ExpectAllNamed(window);
  testkit::Click(window, "node-multi-select-cancel");
  list.Drain();
  EXPECT_FALSE(list.bloc_->State().multiSelect);
}

TEST_F(NodePageTest, AnchorsStandInTheirSlots) {
  NodeList list(loop());
  list.Load();
  Gtk::Window& window = Window(1000, 600);
  auto page = Page(list, window);
  EXPECT_FALSE(page->EmptyShown());  // no anchor given: nothing there
  Gtk::Button add("Add"), add_labelled("Add nodes");
  widgets::Name(add, "node-add");
  widgets::Name(add_labelled, "node-add-labelled");
  page->SetAddAnchor(&add);
  page->SetEmptyAnchor(&add_labelled);
  testkit::PumpToIdle();
  EXPECT_TRUE(page->EmptyShown());
  EXPECT_NE(testkit::Find(window, "node-add"), nullptr);
  EXPECT_NE(testkit::Find(window, "node-add-labelled"), nullptr);
  // The header row stays in the list while it is empty.
  ASSERT_NE(page->list().table(), nullptr);
  EXPECT_TRUE(page->list().table()->view().get_headers_visible());
  list.InsertNamed(1, "n");
  list.bloc_->Add(outbound::SyncEvent{});
  list.Drain();
  EXPECT_TRUE(Until(list, [&] { return !page->EmptyShown(); }));
  page->SetAddAnchor(nullptr);
  page->SetEmptyAnchor(nullptr);
  testkit::ExpectAllNamed(window);
}

// The subscription page is made and shown by its owner before the node page exists; the node
// list, which shows only with the page, is still what the "Node" segment opens on.
TEST_F(NodePageTest, TheNodeListShowsFirstBesideAShownSubscriptionPage) {
  NodeList list(loop());
  list.Load();
  Gtk::Window& window = Window(1000, 600);
  Gtk::Label subscriptions("subscriptions");
  widgets::Name(subscriptions, "subscription-page");
  subscriptions.show();
  NodePageDeps deps{loop(), *list.bloc_, list.repo_, testkit::En(), SelectionContext{}, nullptr,
                    std::nullopt};
  deps.subscriptionPage = &subscriptions;
  NodePageView page(std::move(deps));
  window.add(page);
  Show(window);
  testkit::PumpToIdle();
  Gtk::Widget* nodes = testkit::Find(window, "node-page-nodes-view");
  ASSERT_NE(nodes, nullptr);
  EXPECT_TRUE(nodes->get_child_visible());
  EXPECT_FALSE(subscriptions.get_child_visible());
  window.remove();
}

// Beside the drawer and the side panel of a wide window the page is narrower than the window
// whose width sets the grid's five columns: a tested node's card keeps to its cell there (it had
// asked for three equal shares of its widest value and lay over its neighbour at 1600), shows its
// values whole in a cell as wide as at 1600, and still keeps to a cell 150 wide.
TEST_F(NodePageTest, ATestedCardKeepsToItsCellBesideTheWideWindowsPanels) {
  NodeList list(loop());
  auto rows = list.InsertNamed(10, "Node ");
  for (const auto& row : rows) {
    outbound_repo::HandlerUpdate u;
    u.ok = 1;
    u.ping = 1500;
    u.speed = 721.5;
    list.Update(row.id, u);
  }
  list.Load();
  list.bloc_->Add(outbounds_bloc::ToggleViewModeEvent{});
  list.Drain();
  for (int panels : {590, 790}) {
    SCOPED_TRACE(panels);
    Gtk::Window& window = Window(1600, 720);
    Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL, 0);
    Gtk::Box filler;
    filler.set_size_request(panels, -1);
    auto page = std::make_unique<NodePageView>(NodePageDeps{
        loop(), *list.bloc_, list.repo_, testkit::En(), SelectionContext{}, nullptr, std::nullopt});
    page->set_hexpand(true);
    row.pack_start(filler, Gtk::PACK_SHRINK);
    row.pack_start(*page, Gtk::PACK_EXPAND_WIDGET);
    window.add(row);
    Show(window);
    testkit::PumpToIdle();
    ASSERT_TRUE(Until(list, [&] {
      NodeCard* second = page->grid().CardOf(rows[1].id);
      return second != nullptr && second->get_allocated_width() > 1;
    }));
    NodeCard* first = page->grid().CardOf(rows[0].id);
    NodeCard* second = page->grid().CardOf(rows[1].id);
    ASSERT_NE(first, nullptr);
    const int cell = (page->grid().get_allocated_width() - 16 - 4 * 12) / 5;
    EXPECT_LE(first->get_allocated_width(), cell);
    Gtk::Allocation a = first->get_allocation(), b = second->get_allocation();
    EXPECT_LE(a.get_x() + a.get_width(), b.get_x()) << "the first card lies over the second";
    if (panels == 590) {
      // As wide as at 1600: the values stand whole.
      for (const char* text : {"721.5Mb", "1500ms"}) {
        Gtk::Label* value = nullptr;
        for (Gtk::Widget* w : testkit::Descendants(*first)) {
          auto* label = dynamic_cast<Gtk::Label*>(w);
          if (label != nullptr && label->get_text() == text) value = label;
        }
        ASSERT_NE(value, nullptr) << text;
        EXPECT_FALSE(value->get_layout()->is_ellipsized()) << text << " in a cell of " << cell;
      }
    }
    window.remove();
  }
}

TEST_F(NodePageTest, PicturesOfTheListAndTheGrid) {
  NodeList list(loop());
  auto rows = list.InsertNamed(40, "Node ");
  const char* countries[] = {"US", "JP", "DE", "SG", "", "GB"};
  for (size_t i = 0; i < rows.size(); ++i) {
    outbound_repo::HandlerUpdate u;
    u.country = countries[i % 6];
    u.ok = i % 5 == 4 ? -1 : (i % 7 == 6 ? 0 : 1);
    u.ping = static_cast<int64_t>(80 + i * 53 % 2400);
    u.speed = (i * 37 % 230) / 10.0;
    u.selected = i == 2;
    list.Update(rows[i].id, u);
  }
  {
    outbound_repo::HandlerUpdate u;
    u.ok = 1;
    u.ping = 230;
    u.speed = 12.34;
    list.Update(rows[0].id, u);
  }
  list.InsertNamed(1, "w", "work");
  list.Load();
  Gtk::Window& window = Window(1280, 720);
  auto page = Page(list, window);
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "node-list");
  list.bloc_->Add(outbounds_bloc::ToggleViewModeEvent{});
  list.Drain();
  testkit::PumpToIdle();
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "node-grid");
  // The cards' metrics as the grid shows them.
  struct Metric {
    size_t row;
    std::string speed, latency;
  } metrics[] = {{0, "12.3Mb", "230ms"}, {1, "3.7Mb", "133ms"}, {4, "-", "-"}};
  for (const Metric& m : metrics) {
    NodeCard* card = page->grid().CardOf(rows[m.row].id);
    ASSERT_NE(card, nullptr) << m.row;
    EXPECT_EQ(card->SpeedText(), m.speed) << m.row;
    EXPECT_EQ(card->LatencyText(), m.latency) << m.row;
  }
  // Only the cards in view are built.
  EXPECT_LT(page->grid().grid().Built(), 41u);
}

}  // namespace
}  // namespace corvane::outbound_page
