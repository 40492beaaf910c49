// The realm server card on a display: no space while switched off, the spinner before the first
// status, and the registered and registering states.

#include "ui/app/home/cards/realm_card_view.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/name.h"

namespace corvane::cards {
namespace {

class RealmCardViewTest : public testkit::DisplayTest {};

// Only a mapped label counts, so text that exists in the tree but is not on screen does not match.
bool HasLabel(Gtk::Widget& root, const std::string& text) {
  for (Gtk::Widget* w : testkit::Descendants(root)) {
    auto* label = dynamic_cast<Gtk::Label*>(w);
    if (label != nullptr && label->get_mapped() && label->get_text() == text) return true;
  }
  return false;
}

TEST_F(RealmCardViewTest, OffTakesNoSpaceAndOnShowsTheRegistration) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(400, 300);
  Gtk::Box column(Gtk::ORIENTATION_VERTICAL, 0);
  Gtk::Button above("above"), below("below");
  widgets::Name(above, "above");
  widgets::Name(below, "below");
  RealmServerCardView card(testkit::En());
  column.pack_start(above, Gtk::PACK_SHRINK);
  column.pack_start(card, Gtk::PACK_SHRINK);
  column.pack_start(below, Gtk::PACK_SHRINK);
  window.add(column);
  Show(window);
  // Measures the height the card takes between its two neighbours. Settling first matters, since
  // allocations read before the layout pass would be those of the previous state.
  auto gap = [&] {
    testkit::Settle(window);
    return below.get_allocation().get_y() -
           (above.get_allocation().get_y() + above.get_allocation().get_height());
  };
  EXPECT_FALSE(card.get_visible());
  EXPECT_EQ(gap(), 0);

  card.Set(true, std::nullopt);
  // The spinner's frame alone asks for 40, and the card's header and its bottom margin of 10 come
  // on top.
  EXPECT_GT(gap(), 40);
  EXPECT_EQ(card.StateText(), "");

  kivo::grpcservice::RealmServerStatus status;
  status.set_active(false);
  card.Set(true, status);
  EXPECT_EQ(card.StateText(), "Registering…");
  // The discovering line belongs to the active state only, even though this status has no
  // addresses either.
  EXPECT_FALSE(HasLabel(card, "Discovering public addresses…"));

  status.set_active(true);
  status.set_peers(1);
  card.Set(true, status);
  EXPECT_EQ(card.StateText(), "Registered");
  EXPECT_TRUE(HasLabel(card, "1 peer"));
  EXPECT_TRUE(HasLabel(card, "Discovering public addresses…"));

  status.set_peers(3);
  status.add_public_addresses("203.0.113.7:4000");
  card.Set(true, status);
  EXPECT_TRUE(HasLabel(card, "3 peers"));
  EXPECT_TRUE(HasLabel(card, "203.0.113.7:4000"));
  // One address is enough to drop the discovering line, and this also shows that the content of
  // the previous call is gone.
  EXPECT_FALSE(HasLabel(card, "Discovering public addresses…"));
  testkit::ExpectAllNamed(window);

  // The status is still active with an address here, so the gap closes because of enabled alone.
  card.Set(false, status);
  EXPECT_EQ(gap(), 0);
}

}  // namespace
}  // namespace corvane::cards
