#include "ui/widgets/fixed_table.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/card_grid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::widgets {
namespace {

class FixedTableTest : public testkit::DisplayTest {
 protected:
  FixedTable& Table() {
    table_ = std::make_unique<FixedTable>(
        "nodes", std::vector<FixedTable::Column>{{"Name", 200, true}, {"Latency", 80, false}});
    Gtk::Window& window = Window(500, 400);
    window.add(*table_);
    Show(window);
    table_->store()->signal_row_changed().connect(
        [this](const Gtk::TreeModel::Path&, const Gtk::TreeIter&) { ++changed_; });
    return *table_;
  }
  std::vector<int64_t> Keys() {
    std::vector<int64_t> keys;
    for (size_t i = 0; i < table_->Size(); ++i) keys.push_back(*table_->KeyAt(i));
    return keys;
  }
  // Runs the display until the table's next frame has come.
  void NextFrame() {
    const int before = table_->BatchesApplied();
    for (int i = 0; i < 2000 && table_->BatchesApplied() == before && table_->Pending() > 0; ++i) {
      Gtk::Main::iteration(true);
    }
  }

  std::unique_ptr<FixedTable> table_;
  int changed_ = 0;
};

TEST_F(FixedTableTest, ChangesWaitForTheNextFrameAndGoInOneBatch) {
  FixedTable& t = Table();
  t.Insert(0, 1, {"Tokyo", "120 ms"});
  t.Insert(9, 2, {"Osaka", "90 ms"});  // past the end: appended
  t.Insert(0, 3, {"Seoul", "60 ms"});
  t.Update(1, {"Tokyo 1", "121 ms"});
  EXPECT_EQ(t.Size(), 0u);  // nothing before the frame
  EXPECT_EQ(t.Pending(), 4u);
  NextFrame();
  EXPECT_EQ(t.BatchesApplied(), 1);
  EXPECT_EQ(Keys(), (std::vector<int64_t>{3, 1, 2}));  // the holder's order, never sorted
  EXPECT_EQ(t.CellsOf(1), (FixedTable::Cells{"Tokyo 1", "121 ms"}));
  testkit::Screenshot(*dynamic_cast<Gtk::Window*>(t.get_toplevel()), "fixed-table");
  testkit::ExpectAllNamed(*t.get_toplevel());
}

TEST_F(FixedTableTest, MovesRemovalsAndChangesOfRowsThatAreGone) {
  FixedTable& t = Table();
  for (int64_t k = 1; k <= 5; ++k) t.Insert(99, k, {std::to_string(k), ""});
  t.ApplyPending();
  t.Move(1, 3);   // down
  t.Move(5, 0);   // up
  t.Move(2, 99);  // to the end
  t.ApplyPending();
  EXPECT_EQ(Keys(), (std::vector<int64_t>{5, 3, 4, 1, 2}));
  t.Remove(4);
  t.Update(4, {"gone", ""});  // removed meanwhile: nothing
  t.Remove(42);
  t.Move(42, 0);
  t.ApplyPending();
  EXPECT_EQ(Keys(), (std::vector<int64_t>{5, 3, 1, 2}));
}

TEST_F(FixedTableTest, TheHoldersWholeListIsAppliedByDifference) {
  FixedTable& t = Table();
  std::vector<FixedTable::Row> rows;
  for (int64_t k = 1; k <= 6; ++k) rows.push_back({k, {"node " + std::to_string(k), "0"}});
  t.SetRows(rows);
  t.ApplyPending();
  changed_ = 0;
  // 2 goes, 7 comes third, 6 moves to the front, 4 changes latency; the rest stay as they are.
  std::vector<FixedTable::Row> next = {{6, {"node 6", "0"}},  {1, {"node 1", "0"}},
                                       {7, {"node 7", "0"}},  {3, {"node 3", "0"}},
                                       {4, {"node 4", "88"}}, {5, {"node 5", "0"}}};
  t.Update(1, {"superseded", ""});  // a whole list replaces what was queued before it
  t.SetRows(next);
  EXPECT_EQ(t.Pending(), 1u);
  t.ApplyPending();
  EXPECT_EQ(Keys(), (std::vector<int64_t>{6, 1, 7, 3, 4, 5}));
  EXPECT_EQ(t.CellsOf(4)[1], "88");
  EXPECT_EQ(t.CellsOf(1)[0], "node 1");
  // The new row's cells, and the one changed row: equal rows are not written.
  EXPECT_EQ(changed_, 1) << "rows that did not change were written";
  t.SetRows({});
  t.ApplyPending();
  EXPECT_EQ(t.Size(), 0u);
}

// A change is a change of bytes: texts that collate alike (the same letter composed and
// decomposed, or an empty cell and a missing one) are kept apart only where their bytes differ.
TEST_F(FixedTableTest, UpdatesCompareTextsByTheirBytes) {
  struct Case {
    const char* name;
    FixedTable::Cells before, after;
    int writes;
  } cases[] = {
      {"composed after decomposed", {"Zu\xcc\x88rich", "1"}, {"Z\xc3\xbcrich", "1"}, 1},
      {"the same bytes", {"Z\xc3\xbcrich", "1"}, {"Z\xc3\xbcrich", "1"}, 0},
      {"a missing last cell is an empty one", {"a", ""}, {"a"}, 0},
      {"a latency that changed", {"a", "120"}, {"a", "121"}, 1},
  };
  FixedTable& t = Table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.SetRows({{1, c.before}});
    t.ApplyPending();
    changed_ = 0;
    t.Update(1, c.after);
    t.ApplyPending();
    EXPECT_EQ(changed_, c.writes);
    FixedTable::Cells want = c.after;
    want.resize(2);
    EXPECT_EQ(t.CellsOf(1)[0].raw(), want[0].raw());
    EXPECT_EQ(t.CellsOf(1)[1].raw(), want[1].raw());
  }
}

TEST_F(FixedTableTest, ActivationReportsTheRowsKey) {
  FixedTable& t = Table();
  t.Insert(0, 77, {"Frankfurt", "30 ms"});
  t.ApplyPending();
  std::vector<int64_t> activated;
  t.signal_activated().connect([&](int64_t key) { activated.push_back(key); });
  t.view().row_activated(Gtk::TreeModel::Path("0"), *t.view().get_column(0));
  EXPECT_EQ(activated, std::vector<int64_t>{77});
}

class CardGridTest : public testkit::DisplayTest {};

TEST_F(CardGridTest, BuildsOnlyTheCardsInView) {
  Gtk::Window& window = Window(640, 400);
  size_t builds = 0;
  CardGrid grid("server-grid", 200, 100, 10, [&](size_t i) {
    ++builds;
    auto card = std::make_unique<Gtk::Label>("card " + std::to_string(i));
    card->set_name("card-" + std::to_string(i));
    return std::unique_ptr<Gtk::Widget>(std::move(card));
  });
  window.add(grid);
  Show(window);
  grid.SetCount(10000);
  testkit::PumpToIdle();
  EXPECT_EQ(grid.Columns(), 3);  // 640 wide: three of at least 200 with gaps of 10
  // 400 high at 110 a row: four rows in view and one below.
  EXPECT_LE(grid.Built(), 18u);
  EXPECT_TRUE(grid.IsBuilt(0));
  EXPECT_FALSE(grid.IsBuilt(100));
  testkit::Screenshot(window, "card-grid");

  grid.ScrollTo(9000);
  testkit::PumpToIdle();
  EXPECT_TRUE(grid.IsBuilt(9000));
  EXPECT_FALSE(grid.IsBuilt(0));  // gone with the rows that left the view
  EXPECT_LE(grid.Built(), 21u);
  EXPECT_LT(builds, 60u);

  testkit::ResizeAndSettle(window, 1280, 400);
  EXPECT_EQ(grid.Columns(), 6);
  EXPECT_GT(grid.Built(), 0u);
  EXPECT_LE(grid.Built(), 42u);
}

TEST_F(CardGridTest, ColumnRuleReplacesTheMinimumWidth) {
  Gtk::Window& window = Window(640, 400);
  CardGrid grid("node-grid", 100, 100, 10, [](size_t i) {
    return std::unique_ptr<Gtk::Widget>(std::make_unique<Gtk::Label>(std::to_string(i)));
  });
  int asked = 0;
  grid.SetColumnRule([&](int width) {
    asked = width;
    return width > 1000 ? 5 : 2;
  });
  window.add(grid);
  Show(window);
  grid.SetCount(100);
  testkit::PumpToIdle();
  EXPECT_EQ(grid.Columns(), 2);  // six would fit at 100
  EXPECT_EQ(asked, grid.get_allocated_width());
  testkit::ResizeAndSettle(window, 1280, 400);
  EXPECT_EQ(grid.Columns(), 5);
  // Five cards a row: the sixth starts the second row.
  grid.ScrollTo(5);
  testkit::PumpToIdle();
  EXPECT_EQ(grid.get_vadjustment()->get_value(), 110);
}

}  // namespace
}  // namespace corvane::widgets
