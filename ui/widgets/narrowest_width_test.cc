#include "ui/widgets/narrowest_width.h"

#include "ui/testkit/testkit.h"

#include <cairomm/cairomm.h>

namespace corvane::widgets {
namespace {

// Two arrangements: a wide one of 900 in a row and a narrow one of 300, chosen by the width last
// allocated, as the shell chooses (after the allocation, not inside it).
class TwoWays : public NarrowestWidth<Gtk::Box> {
 public:
  TwoWays() : NarrowestWidth<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0) {
    wide_.set_size_request(900, 50);
    narrow_.set_size_request(300, 50);
    pack_start(wide_, Gtk::PACK_EXPAND_WIDGET);
    signal_size_allocate().connect([this](Gtk::Allocation& a) {
      const bool want_wide = a.get_width() >= 900;
      if (want_wide == (wide_.get_parent() != nullptr)) return;
      // Tied to the box: an idle that outlives it does not run.
      Glib::signal_idle().connect_once(sigc::bind(sigc::mem_fun(*this, &TwoWays::Swap), want_wide));
    });
  }
  void Swap(bool wide) {
    remove(wide ? narrow_ : wide_);
    pack_start(wide ? wide_ : narrow_, Gtk::PACK_EXPAND_WIDGET);
    show_all();
  }
  bool Wide() const { return wide_.get_parent() != nullptr; }

  Gtk::DrawingArea wide_, narrow_;

 protected:
  int NarrowestMinimumWidth() const override { return 300; }
};

class NarrowestWidthTest : public testkit::DisplayTest {};

TEST_F(NarrowestWidthTest, AsksForTheNarrowestMinimumAndKeepsTheShownNatural) {
  TwoWays box;
  box.show_all();
  int minimum = 0, natural = 0;
  box.get_preferred_width(minimum, natural);
  EXPECT_EQ(minimum, 300);
  EXPECT_EQ(natural, 900);
  box.get_preferred_width_for_height(50, minimum, natural);
  EXPECT_EQ(minimum, 300);
}

TEST_F(NarrowestWidthTest, OneRequestTakesANarrowWidthAndTheArrangementFollows) {
  Gtk::Window& window = Window(1200, 100);
  TwoWays box;
  window.add(box);
  Show(window);
  ASSERT_TRUE(box.Wide());
  for (int width : {400, 1000, 300}) {
    testkit::ResizeAndSettle(window, width, 100);
    testkit::Settle(window);
    EXPECT_EQ(window.get_allocated_width(), width);
    EXPECT_EQ(box.Wide(), width >= 900) << width;
  }
}

TEST_F(NarrowestWidthTest, AShortAllocationDrawsNothingPastItsEdge) {
  Gtk::Window& window = Window(1200, 100);
  TwoWays box;
  box.wide_.signal_draw().connect([](const Cairo::RefPtr<Cairo::Context>& cr) {
    cr->set_source_rgb(1, 0, 0);
    cr->paint();
    return true;
  });
  window.add(box);
  Show(window);
  // The wide arrangement given 400 of its 900, as in the allocation before it is replaced.
  Gtk::Allocation short_one(0, 0, 400, 50);
  box.size_allocate(short_one);
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 1000, 50);
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(GTK_WIDGET(box.gobj()), cr->cobj());
  surface->flush();
  auto red_at = [&](int x) {
    const unsigned char* px = surface->get_data() + 25 * surface->get_stride() + 4 * x;
    return px[2] == 255 && px[3] == 255;  // BGRA in memory on this byte order
  };
  EXPECT_TRUE(red_at(10));
  EXPECT_TRUE(red_at(399));
  EXPECT_FALSE(red_at(400));
  EXPECT_FALSE(red_at(800));
}

}  // namespace
}  // namespace corvane::widgets
