// The kit's widgets laid out on one page, pictured at the four widths: the reference for how a
// screen built from the kit looks, and a check that every control of the kit carries a name.

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/add_button.h"
#include "ui/widgets/card_grid.h"
#include "ui/widgets/chips.h"
#include "ui/widgets/delete_menu_anchor.h"
#include "ui/widgets/fixed_table.h"
#include "ui/widgets/form_container.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/home_card.h"
#include "ui/widgets/notice_views.h"
#include "ui/widgets/press.h"
#include "ui/widgets/style.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::widgets {
namespace {

using testkit::En;

class GalleryTest : public testkit::DisplayTest {};

// Builds the page from top to bottom, shows it, then takes the pictures. Nothing here compares the
// pictures: the test fails on an unnamed control or a wrong number of shots, and the look is left
// to whoever opens the files.
TEST_F(GalleryTest, TheKitAtFourWidths) {
  Gtk::Window& window = Window(1280, 1000);
  // Owns the widgets made with new, as the containers only refer to them. It is declared before
  // the containers and so destroyed after them.
  std::vector<std::unique_ptr<Gtk::Widget>> keep;
  // Hands the pointer back with its own type, so a widget can be stored and then set up or packed
  // in one expression.
  auto own = [&keep](auto* w) {
    keep.emplace_back(w);
    return w;
  };

  Gtk::Stack root;
  SnackOverlay messages(loop(), "root-message-area", &En());
  Gtk::ScrolledWindow scroll;
  // No sideways scrolling: the page has to fit the window's width, so a narrow window shows how
  // the widgets wrap and shrink.
  scroll.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  Gtk::Box page(Gtk::ORIENTATION_VERTICAL, 16);
  page.set_margin_start(16);
  page.set_margin_end(16);
  page.set_margin_bottom(16);
  StackPageHost pages(root);
  ClosableAppBar bar("Kit gallery", [] {});
  page.pack_start(bar, Gtk::PACK_SHRINK);

  // Form kit.
  page.pack_start(*own(new TextDivider("Server")), Gtk::PACK_SHRINK);
  auto* address = own(new TextField("address", "Address", {}, "Domain or IP address"));
  address->SetText("jp3.example.net");
  auto* port = own(new TextField("port", "Port", IntegerRule(0, 65535, "Invalid port")));
  // Out of range on purpose, and validated at once, so the pictures include a field in its error
  // state. The address is not validated and shows its helper text.
  port->SetText("70000");
  port->Validate();
  // A null callback is allowed here and in the drop-down below, as both test it before calling.
  auto* mux = own(new SwitchRow("enable-mux", "Enable Mux", true, nullptr));
  auto* strategy = own(new DropDown("domain-strategy",
                                    {{"as_is", "AsIs"}, {"ipv4", "UseIPv4"}, {"ipv6", "UseIPv6"}},
                                    "ipv4", nullptr));
  auto* protocols = own(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 5));
  for (const char* p : {"VMess", "Trojan", "Shadowsocks"}) {
    auto* chip =
        own(new ChoiceChip(std::string("proto-") + p, p, std::string(p) == "VMess", nullptr));
    // The chip is already owned by `keep` when the anchor takes a reference to it. VMess alone is
    // selected, so both looks of a chip appear side by side.
    protocols->pack_start(*own(new DeleteMenuAnchor(loop(), En(), *chip, [] {})), Gtk::PACK_SHRINK);
  }
  protocols->pack_start(*own(new SmallAddButton("add-protocol", nullptr)), Gtk::PACK_SHRINK);
  FormContainer form({address, port, mux, strategy, protocols});
  page.pack_start(form, Gtk::PACK_SHRINK);

  // Chips.
  page.pack_start(*own(new TextDivider("Chips")), Gtk::PACK_SHRINK);
  ChipWrap modes;
  for (const char* m : {"Global", "Rule", "Direct", "Smart", "Streaming", "Gaming"}) {
    // Edit and delete actions give these chips a full menu; the select action is null, as nobody
    // changes the mode here.
    modes.Add(*own(new WrapChoiceChip(loop(), En(), std::string("mode-") + m, m,
                                      std::string(m) == "Smart", {nullptr, [] {}, [] {}},
                                      type::kBodySmall)));
  }
  page.pack_start(modes, Gtk::PACK_SHRINK);
  ChipWrap codes;
  for (const char* c : {"cn", "us", "jp", "private", "geolocation-!cn"}) {
    codes.Add(*own(new WrapChip(loop(), En(), std::string("code-") + c, c, [] {})));
  }
  page.pack_start(codes, Gtk::PACK_SHRINK);
  SegmentedControl segments(
      "node-page-segment",
      {{"segment-node", "Node", ""}, {"segment-subscription", "Subscription", ""}}, 0, nullptr);
  page.pack_start(segments, Gtk::PACK_SHRINK);

  // Cards.
  page.pack_start(*own(new TextDivider("Cards")), Gtk::PACK_SHRINK);
  Gtk::Box cards(Gtk::ORIENTATION_HORIZONTAL, 16);
  // Gives the two cards the same width, whatever their contents need.
  cards.set_homogeneous(true);
  Gtk::Label nodes_body("Tokyo 3 · 120 ms\nFrankfurt · 30 ms");
  nodes_body.set_xalign(0);
  HomeCard nodes("card-current-nodes", "Current Nodes", "network-server-symbolic", nodes_body);
  Clickable nodes_tap(loop(), "current-nodes", nodes, [] {},
                      {{"current-nodes-pin", "Add to home screen", [] {}, false}});
  ChipWrap inbound;
  for (const char* m : {"TUN", "System proxy"}) {
    inbound.Add(*own(new WrapChoiceChip(loop(), En(), std::string("inbound-") + m, m,
                                        std::string(m) == "TUN", {})));
  }
  Gtk::Spinner spinner;
  spinner.set_size_request(16, 16);
  HomeCard inbound_card("card-inbound", "Inbound", "network-transmit-receive-symbolic", inbound,
                        nullptr, &spinner);
  cards.pack_start(nodes_tap, Gtk::PACK_EXPAND_WIDGET);
  cards.pack_start(inbound_card, Gtk::PACK_EXPAND_WIDGET);
  page.pack_start(cards, Gtk::PACK_SHRINK);

  // Table and grid.
  page.pack_start(*own(new TextDivider("Table")), Gtk::PACK_SHRINK);
  FixedTable table("node-table",
                   {{"Name", 220, true}, {"Latency", 90, false}, {"Protocol", 110, false}});
  std::vector<FixedTable::Row> rows;
  const char* names[] = {"Tokyo 3", "Osaka 1", "Frankfurt", "Singapore 2", "Los Angeles", "Seoul"};
  for (int i = 0; i < 60; ++i) {
    // The row's number is its key, so keys are unique. The cells are computed, which keeps the
    // pictures the same from run to run: row 7 is "Osaka 1 #7" (7 % 6 = 1), 30 + 259 % 400 = 289
    // ms, vless. Latencies stay within 30 to 429.
    rows.push_back({i,
                    {std::string(names[i % 6]) + " #" + std::to_string(i),
                     std::to_string(30 + (i * 37) % 400) + " ms", i % 2 ? "vless" : "trojan"}});
  }
  table.SetRows(rows);
  // SetRows only queues the list; this puts the rows in now instead of at the table's next frame.
  table.ApplyPending();
  // A fixed height makes the 60 rows scroll inside the table instead of stretching the page; -1
  // leaves the width to the layout.
  table.set_size_request(-1, 200);
  page.pack_start(table, Gtk::PACK_SHRINK);
  page.pack_start(*own(new TextDivider("Grid")), Gtk::PACK_SHRINK);
  // Cards at least 160 wide and 64 high with gaps of 8. The 220 pixels set below hold three full
  // rows (3 * 64 + 2 * 8 = 208) and the top edge of a fourth. Indexes start at 0, so the first
  // card reads "Server 1".
  CardGrid grid("server-grid", 160, 64, 8, [](size_t i) {
    auto* label = new Gtk::Label("Server " + std::to_string(i + 1));
    label->get_style_context()->add_class("kivo-form-container");
    return std::unique_ptr<Gtk::Widget>(label);
  });
  grid.set_size_request(-1, 220);
  grid.SetCount(500);
  page.pack_start(grid, Gtk::PACK_SHRINK);

  scroll.add(page);
  // The message area wraps the scroller and not the page, so a notice keeps its place while the
  // page scrolls under it.
  messages.add(scroll);
  root.add(messages, "frame");
  window.add(root);
  Show(window);
  // Shown before the pictures are taken, so that they include a notice with its action button.
  messages.Show({"Successfully updated 2 subscriptions, 0 subscriptions failed.", std::nullopt,
                 SnackAction{"Failure detail", [] {}}, false});
  testkit::PumpToIdle();

  testkit::ExpectAllNamed(window);
  const std::vector<std::string> shots = ScreenshotsAtWidths(window, "gallery", 1000);
  EXPECT_EQ(shots.size(), 4u);
  for (const std::string& s : shots) std::printf("picture: %s\n", s.c_str());
  // The lower half: the table and the grid.
  testkit::ResizeAndSettle(window, 1280, 1000);
  Glib::RefPtr<Gtk::Adjustment> v = scroll.get_vadjustment();
  // The furthest the view can scroll: a page 1800 high in a view of 1000 would stop at 800.
  v->set_value(v->get_upper() - v->get_page_size());
  testkit::PumpToIdle();
  std::printf("picture: %s\n", testkit::Screenshot(window, "gallery-lower-1280").c_str());
}

}  // namespace
}  // namespace corvane::widgets
