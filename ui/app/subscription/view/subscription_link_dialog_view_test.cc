// The question of a subscription link on a display: it names the subscription and its host,
// "No" is the default, and only "Yes" adds.

#include "ui/app/subscription/view/subscription_link_dialog_view.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace corvane::subscription {
namespace {

class SubscriptionLinkDialogTest : public testkit::DisplayTest {};

// Follows the whole path, from AddSubscription through the dialog to the event callback, once for
// each way of answering.
TEST_F(SubscriptionLinkDialogTest, NamesTheSubscriptionAndAddsOnlyOnYes) {
  if (IsSkipped()) return;
  Gtk::Window& window = Window(800, 600);
  Show(window);
  GtkSubscriptionLinkUi ui(window, loop(), testkit::En());
  struct Case {
    const char* button;  // none: Escape
    bool added;
  };
  // The Ui object is shared by the cases, so each new question replaces the answered dialog of the
  // case before.
  const Case cases[] = {{"sub-link-yes", true}, {"sub-link-no", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button ? c.button : "escape");
    std::vector<AddSubscriptionEvent> added;
    SubscriptionLinks links(loop(), ui, [&](AddSubscriptionEvent e) { added.push_back(e); });
    links.AddSubscription("<b>x</b>", "https://user:pw@127.0.0.1:8443/sub?token=t");
    loop().RunUntilIdle();
    testkit::PumpToIdle();
    auto& dialog = testkit::Get<Gtk::Dialog>("sub-link");
    testkit::Settle(dialog);
    EXPECT_EQ(testkit::Get<Gtk::Label>(dialog, "sub-link-name").get_text(), "<b>x</b>");
    EXPECT_EQ(testkit::Get<Gtk::Label>(dialog, "sub-link-host").get_text(), "127.0.0.1");
    EXPECT_TRUE(testkit::Get<Gtk::Button>(dialog, "sub-link-no").is_focus());
    testkit::ExpectAllNamed(dialog);
    if (c.button) {
      testkit::Click(dialog, c.button);
    } else {
      // GTK emits this response when Escape closes a dialog.
      dialog.response(Gtk::RESPONSE_DELETE_EVENT);
    }
    // Both loops are drained in turn, so work that one queues on the other is finished before
    // counting.
    for (int i = 0; i < 3; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
    EXPECT_EQ(added.size(), c.added ? 1u : 0u);
  }
}

}  // namespace
}  // namespace corvane::subscription
