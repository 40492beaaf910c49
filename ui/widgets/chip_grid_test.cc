/*
 * Runs a ChipGrid in a window and checks what it builds and where it puts it. Grid makes the
 * entries, hands the grid a builder and a rebinder that both read entries_ by index, and shows the
 * window; Settle then lets the idle relayout and the resize finish before sizes and places are
 * read. ExpectNoOverlap compares each built widget's natural width with the places, which the grid
 * computes from the texts. A scroll or a change of content is followed by another Settle.
 */
#include "ui/widgets/chip_grid.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::widgets {
namespace {

// Style 0: a group label; style 1: a chip that deletes on a double tap.
class ChipGridTest : public testkit::DisplayTest {
 protected:
  // Appends to entries_ without clearing it, so a test calls it once.
  ChipGrid& Grid(int width, int height, size_t count, int max_height = 300) {
    grid_ =
        std::make_unique<ChipGrid>("grid", 10, [this](size_t i) -> std::unique_ptr<Gtk::Widget> {
          const ChipGrid::Entry& e = entries_[i];
          if (e.style == 0) {
            auto label = std::make_unique<Gtk::Label>(e.text);
            label->get_style_context()->add_class("kivo-label-medium");
            return label;
          }
          return std::make_unique<WrapChip>(loop(), testkit::En(), "chip-" + std::to_string(i),
                                            e.text, [this, i] { deleted_.push_back(i); });
        });
    // Must leave a reused chip as the builder would make it: its name, text and delete callback
    // all belong to the entry.
    grid_->SetRebinder([this](Gtk::Widget& w, size_t i) {
      ++rebound_;
      const ChipGrid::Entry& e = entries_[i];
      if (e.style == 0) {
        auto* label = dynamic_cast<Gtk::Label*>(&w);
        if (label != nullptr) label->set_text(e.text);
        return label != nullptr;
      }
      auto* chip = dynamic_cast<WrapChip*>(&w);
      if (chip == nullptr) return false;
      chip->Rebind("chip-" + std::to_string(i), e.text, [this, i] { deleted_.push_back(i); });
      return true;
    });
    grid_->SetMaxHeight(max_height);
    for (size_t i = 0; i < count; ++i) {
      // Labels fall on 0, 25000, 50000 and 75000, as Group 0 to Group 3.
      if (i % 25000 == 0) {
        entries_.push_back({"Group " + std::to_string(i / 25000), 0});
      } else {
        // Texts of mixed lengths, some not ASCII.
        entries_.push_back({"d" + std::to_string(i * 7919 % 100003) +
                                (i % 3 == 0   ? ".example.org"
                                 : i % 5 == 0 ? ".пример.рф"
                                              : ".io"),
                            1});
      }
    }
    grid_->SetEntries(entries_);
    box_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    box_->pack_start(*grid_, false, false);
    Gtk::Window& window = Window(width, height);
    window.add(*box_);
    Show(window);
    Settle();
    return *grid_;
  }
  // The display done with the grid's last change: its idle relayout, then the resize it asked for.
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      testkit::PumpToIdle();
      testkit::Settle(*grid_);
    }
  }
  // Built chips never overlap the next entry on their line nor pass the grid's right edge.
  void ExpectNoOverlap(ChipGrid& g) {
    for (size_t i = 0; i < g.Size(); ++i) {
      Gtk::Widget* w = g.BuiltAt(i);
      if (w == nullptr) continue;
      int min = 0, natural = 0;
      w->get_preferred_width(min, natural);
      // The place comes from the flow and the natural width from the real widget, so a text
      // estimated too narrow can show up here.
      const auto [x, y] = g.PlaceOf(i);
      EXPECT_LE(x + natural, g.get_allocated_width()) << entries_[i].text;
      if (i + 1 < g.Size() && g.PlaceOf(i + 1).second == y) {
        EXPECT_LE(x + natural, g.PlaceOf(i + 1).first) << entries_[i].text;
      }
    }
  }

  // Declared before grid_, whose callbacks read it, so it outlives the grid.
  std::vector<ChipGrid::Entry> entries_;
  std::vector<size_t> deleted_;
  int built_ = 0, rebound_ = 0;
  std::unique_ptr<ChipGrid> grid_;
  std::unique_ptr<Gtk::Box> box_;
};

TEST_F(ChipGridTest, AHundredThousandEntriesBuildOnlyTheChipsInView) {
  ChipGrid& g = Grid(400, 400, 100000);
  ASSERT_EQ(g.Size(), 100000u);
  EXPECT_EQ(g.get_allocated_height(), 300);  // the most it may take
  EXPECT_GT(g.ContentHeight(), 300);
  EXPECT_TRUE(g.IsBuilt(0));
  EXPECT_FALSE(g.IsBuilt(99999));
  EXPECT_GT(g.Built(), 5u);
  EXPECT_LT(g.Built(), 200u);
  ExpectNoOverlap(g);

  const int built_at_first = built_;
  // The grid cannot scroll past its end, so the last line comes to rest at the bottom of the view,
  // not the top.
  g.ScrollTo(99999);
  Settle();
  EXPECT_TRUE(g.IsBuilt(99999));
  EXPECT_FALSE(g.IsBuilt(0));
  // The chips that left the view show the new ones: few are built anew.
  EXPECT_GT(rebound_, 0);
  EXPECT_LT(built_ - built_at_first, 10);
  EXPECT_EQ(dynamic_cast<WrapChip*>(g.BuiltAt(99998))->Text(), entries_[99998].text);
  EXPECT_LT(g.Built(), 200u);
  EXPECT_NE(testkit::Find(*g.get_toplevel(), "chip-99999"), nullptr);
  ExpectNoOverlap(g);

  // Entry 50000 is the third label, as 50000 / 25000 = 2. The view it replaces holds chips only
  // and spares are kept by style, so this label is built, not rebound.
  g.ScrollTo(50000);
  Settle();
  EXPECT_TRUE(g.IsBuilt(50000));  // a group label
  EXPECT_EQ(dynamic_cast<Gtk::Label*>(g.BuiltAt(50000))->get_text(), "Group 2");
  ExpectNoOverlap(g);
}

TEST_F(ChipGridTest, EntriesKeepTheirOrderAndWrapWithTheWidth) {
  ChipGrid& g = Grid(400, 400, 12);
  auto before_last = g.PlaceOf(11);
  for (size_t i = 1; i < g.Size(); ++i) {
    const auto a = g.PlaceOf(i - 1), b = g.PlaceOf(i);
    // A later entry is either on a lower line or further right on the same one.
    EXPECT_TRUE(b.second > a.second || (b.second == a.second && b.first > a.first)) << i;
  }
  ExpectNoOverlap(g);
  // A short list takes its own height, not the most it may take.
  EXPECT_EQ(g.get_allocated_height(), g.ContentHeight());
  EXPECT_EQ(g.Built(), g.Size());

  // Only the size changes, so the entries are flowed again without being measured again.
  testkit::ResizeAndSettle(*dynamic_cast<Gtk::Window*>(g.get_toplevel()), 1200, 400);
  Settle();
  EXPECT_LT(g.PlaceOf(11).second, before_last.second);  // fewer lines when wider
  ExpectNoOverlap(g);
  testkit::ExpectAllNamed(*g.get_toplevel());
}

TEST_F(ChipGridTest, TheTrailingWidgetFollowsTheLastEntryAndIsAlwaysThere) {
  Gtk::Button add;
  Name(add, "grid-add");
  add.set_label("+");
  ChipGrid& g = Grid(400, 400, 100000);
  g.SetTrailing(&add);
  Settle();
  ASSERT_EQ(add.get_parent(), g.get_child());
  EXPECT_TRUE(add.get_mapped());  // reachable while the end is out of view
  g.ScrollTo(99999);
  Settle();
  const auto last = g.PlaceOf(99999);
  const auto after = g.TrailingPlace();
  EXPECT_TRUE(after.second > last.second ||
              (after.second == last.second && after.first > last.first));
  EXPECT_EQ(g.get_vadjustment()->get_upper(), g.ContentHeight());
  g.SetTrailing(nullptr);
  EXPECT_EQ(add.get_parent(), nullptr);

  // With no entries the trailing widget alone is the content.
  g.SetTrailing(&add);
  g.SetEntries({});
  Settle();
  EXPECT_GT(g.ContentHeight(), 0);
  EXPECT_EQ(g.Built(), 0u);
  // add is a local and dies before the fixture's grid, which would otherwise keep a pointer to it.
  g.SetTrailing(nullptr);
}

TEST_F(ChipGridTest, ADoubleTapDeletesTheEntryItWasBuiltFor) {
  ChipGrid& g = Grid(400, 400, 100000);
  g.ScrollTo(77777);
  Settle();
  // Chips from the top of the list can be reused here, so the press also checks that a rebound
  // chip reports its new index and not the old one.
  auto& chip = testkit::Get<WrapChip>(*g.get_toplevel(), "chip-77777");
  testkit::PressAt(chip, 1, -1, -1, /*double_click=*/true);
  Settle();
  EXPECT_EQ(deleted_, std::vector<size_t>{77777});
  testkit::Screenshot(*dynamic_cast<Gtk::Window*>(g.get_toplevel()), "chip-grid");
}

}  // namespace
}  // namespace corvane::widgets
