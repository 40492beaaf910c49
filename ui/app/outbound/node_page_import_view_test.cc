// The add menu in the node page's toolbar, over the real node list: a link on the clipboard
// becomes a row of the table in the default group, with the count in the message area.

#include "ui/app/outbound/add_menu_anchor_view.h"
#include "ui/app/outbound/import/import_testing.h"
#include "ui/app/outbound/outbound_page/node_page_view.h"
#include "ui/app/outbound/outbound_page/page_testing.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"
#include "ui/testkit/testkit.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane::outbound {
namespace {

class NodePageImportTest : public testkit::DisplayTest {
 protected:
  // The display and the loop until `done`, boundedly: the table takes rows on its frames.
  template <class Pred>
  bool Until(outbound_page::testing::NodeList& list, Pred done, int turns = 400) {
    for (int i = 0; i < turns && !done(); ++i) {
      while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
      list.Drain(1);
      if (!done()) g_usleep(2000);  // the next frame of the display's clock
    }
    return done();
  }
};

TEST_F(NodePageImportTest, ClipboardAndFileImportsReachTheTable) {
  if (IsSkipped()) return;
  outbound_page::testing::NodeList list(loop());
  list.Load();
  node_import::testing::DecodingApi api;
  node_import::testing::RecordingUi ui;  // the group picker is dismissed: "default"
  testkit::FakePorts ports;
  node_import::BlocTargets targets(*list.bloc_);
  node_import::NodeImporter importer(
      {loop(), list.repo_, api, ports.clipboard, ports.files, ui, targets, testkit::En()});
  AddMenuAnchor anchor(importer, testkit::En());
  Gtk::Window& window = Window(1000, 600);
  outbound_page::NodePageView page(outbound_page::NodePageDeps{
      loop(), *list.bloc_, list.repo_, testkit::En(), outbound_page::SelectionContext{}, &anchor});
  window.add(page);
  Show(window);
  testkit::PumpToIdle();

  ports.clipboard.text = "vless://u@127.0.0.1:443#imported";
  testkit::Click(window, "node-add");
  testkit::Click("node-add-clipboard");
  ASSERT_TRUE(Until(list, [&] { return page.list().table() && page.list().table()->Size() == 1; }));
  ASSERT_EQ(list.bloc_->State().handlers.size(), 1u);
  EXPECT_EQ(list.bloc_->State().handlers[0].name(), "imported");
  EXPECT_EQ(ui.snacks.back().message, "Successfully got 1 node, 0 nodes failed");

  std::string path = list.dir_.File("links.txt");
  {
    std::ofstream out(path);
    for (int i = 0; i < 20; ++i) out << "vless://u@127.0.0.1:" << 2000 + i << "#f" << i << "\n";
  }
  ports.files.answer = path;
  testkit::Click(window, "node-add");
  testkit::Click("node-add-file");
  ASSERT_TRUE(Until(list, [&] { return page.list().table()->Size() == 21; }));
  EXPECT_EQ(ui.snacks.back().message, "Successfully got 20 nodes, 0 nodes failed");
  testkit::ExpectAllNamed(window);
}

}  // namespace
}  // namespace corvane::outbound
