// What the node menus open, on a display: the node editor and the chain editor hand the node list
// the edited row, a cancelled editor sends nothing, and sharing shows the bundle text or the core's
// links as a QR code (a failure of the core is said, nothing is shown); "Input Manually" adds the
// node, chain or subscription its dialog gives back.

#include "ui/app/outbound/node_menu_actions_view.h"

#include "ui/app/outbound/outbound_page/page_testing.h"
#include "ui/app/outbound/share/view/share_qr_view.h"
#include "ui/testkit/fake_ports.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"

#include <gtest/gtest.h>

namespace corvane::outbound {
namespace {

namespace ob = kivo::outbound;
using outbound_page::testing::NodeList;
using outbound_page::testing::SocksNode;

// Gives the tests a window with a stack for full-page editors, the dependencies of the actions,
// and helpers that drive the open editor.
class NodeMenuActionsTest : public testkit::DisplayTest {
 protected:
  // `width` goes to both the window and the layout, which the editors get through Place(). The
  // tests here use 1280, wide enough for dialogs, hence the "dialog-cancel" button they click.
  void Open(int width) {
    window_ = &Window(width, 800);
    frame_ = std::make_unique<Gtk::Label>("the node page");
    stack_ = std::make_unique<Gtk::Stack>();
    stack_->add(*frame_, "frame");
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    window_->add(*stack_);
    Show(*window_);
    layout_.setFields(width, 800);
  }
  void TearDown() override {
    // The page host was built on the stack, so it goes first.
    pages_.reset();
    stack_.reset();
    testkit::DisplayTest::TearDown();
  }
  widgets::EditorPlace Place() { return {*window_, *pages_, layout_, loop(), testkit::En()}; }
  Gtk::Widget& Editor() {
    widgets::AdaptiveFrame* f = widgets::LastEditor();
    // A missing editor ends the test with a clear error instead of a null dereference.
    if (!f) throw testkit::ControlError("no editor open");
    return f->root();
  }
  // A click's work passes between the GTK loop and the list's own queue, so the two are run in
  // turn, three rounds. The last PumpToIdle lets the widgets take up what the final Drain brought.
  void Pump(NodeList& list) {
    for (int i = 0; i < 3; ++i) {
      testkit::PumpToIdle();
      list.Drain(2);
    }
    testkit::PumpToIdle();
  }
  void Save(NodeList& list) {
    testkit::Click(Editor(), widgets::LastEditor()->FullPage() ? "page-save" : "dialog-save");
    Pump(list);
  }
  // The result refers to the bloc and repository inside `list`, which must outlive the use of the
  // actions. `subscribe` is not set and stays an empty function; a test that needs it assigns it.
  NodeMenuActionsDeps Deps(NodeList& list, share::ToUrlFn toUrl) {
    return NodeMenuActionsDeps{
        loop(),
        *list.bloc_,
        list.repo_,
        [this] { return Place(); },
        std::make_shared<outbound_handler_form::testing::FakeCertificatePort>(),
        std::move(toUrl),
        clipboard_,
        [this](std::string t) { notices_.push_back(std::move(t)); }};
  }

  common::MyLayout layout_;
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Label> frame_;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<widgets::StackPageHost> pages_;
  testkit::FakeClipboard clipboard_;
  std::vector<std::string> notices_;
  // Declared last and so destroyed first: tasks still waiting end before the other members are
  // destroyed.
  runtime::Lifetime lifetime_;
};

TEST_F(NodeMenuActionsTest, EditingANodeOrAChainStoresTheEditedRowAndCancelSendsNothing) {
  if (IsSkipped()) return;
  NodeList list(loop());
  auto rows = list.InsertNamed(2, "n");
  ob::HandlerConfig chain;
  chain.mutable_chain()->set_tag("via");
  *chain.mutable_chain()->add_handlers() = SocksNode("a").outbound();
  *chain.mutable_chain()->add_handlers() = SocksNode("b").outbound();
  auto chains = list.Insert({chain});
  // Gives the chain a latency to lose; otherwise the check for 0 at the end would pass even if
  // nothing were cleared.
  list.Update(chains[0].id, {.ping = 90});
  list.Load();
  Open(1280);
  auto actions = MakeNodeMenuActions(Deps(list, nullptr), lifetime_);

  // The node editor: a new name is stored; the unchanged address keeps the latency.
  list.Update(rows[0].id, {.ping = 120});
  // The row is read again because `rows[0]` was made before the update and does not have the ping
  // of 120.
  auto row0 = database::testing::Await(loop(), list.repo_.getHandlerById(rows[0].id));
  ASSERT_TRUE(row0.has_value() && row0->has_value());
  actions.edit(**row0);
  Pump(list);
  testkit::Type(Editor(), "form/name", "renamed");
  testkit::ExpectAllNamed(Editor());
  Save(list);
  auto stored = list.repo_.getHandlerById(rows[0].id);
  auto got = database::testing::Await(loop(), std::move(stored));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->config.outbound().tag(), "renamed");
  // Only the tag was edited, so the 120 set above must survive the save.
  EXPECT_EQ((*got)->ping, 120);

  // Cancelled: the row stays.
  actions.edit(**got);
  Pump(list);
  // Something is typed before cancelling, so a cancel that saved by mistake would show up as a
  // changed tag.
  testkit::Type(Editor(), "form/name", "not saved");
  testkit::Click(Editor(), "dialog-cancel");
  Pump(list);
  auto again = database::testing::Await(loop(), list.repo_.getHandlerById(rows[0].id));
  EXPECT_EQ((*again)->config.outbound().tag(), "renamed");

  // The chain editor: the chain keeps its id and members; its results are cleared.
  auto chain_row = database::testing::Await(loop(), list.repo_.getHandlerById(chains[0].id));
  actions.edit(**chain_row);
  Pump(list);
  testkit::Type(Editor(), "chain/name", "via two ");
  Save(list);
  auto edited = database::testing::Await(loop(), list.repo_.getHandlerById(chains[0].id));
  ASSERT_TRUE(edited.has_value() && edited->has_value());
  ASSERT_TRUE((*edited)->config.has_chain());
  // The trailing blank is still there: the chain's name is stored as typed.
  EXPECT_EQ((*edited)->config.chain().tag(), "via two ");
  EXPECT_EQ((*edited)->config.chain().handlers_size(), 2);
  // Saving the chain takes its ping from 90 to 0, unlike the renamed node, which kept its own.
  EXPECT_EQ((*edited)->ping, 0);
}

// Held through a shared pointer, so the test can read the tags and switch `fail` on after the
// function has been handed to the actions.
struct ToUrlRecorder {
  std::vector<std::string> tags;
  bool fail = false;
};

runtime::Task<quarl::Result<kivo::api::ToUrlResponse>> AnswerToUrl(
    std::shared_ptr<ToUrlRecorder> rec, std::vector<ob::OutboundHandlerConfig> configs) {
  // A failing call returns before it records any tag.
  if (rec->fail) co_return quarl::Err(quarl::errors::New("api server not running"));
  kivo::api::ToUrlResponse r;
  for (const auto& c : configs) {
    rec->tags.push_back(c.tag());
    r.add_urls("socks://" + c.tag());
  }
  co_return r;
}

TEST_F(NodeMenuActionsTest, SharingShowsTheBundleOrTheLinksAndSaysWhenTheCoreFails) {
  if (IsSkipped()) return;
  NodeList list(loop());
  auto rows = list.InsertNamed(1, "n");
  list.Load();
  Open(1280);
  auto rec = std::make_shared<ToUrlRecorder>();
  share::ToUrlFn toUrl = [rec](std::vector<ob::OutboundHandlerConfig> c) {
    // The lambda only calls a coroutine and is not one itself. Captures of a coroutine lambda live
    // in the lambda object, which may be gone on resuming; AnswerToUrl keeps `rec` and the configs
    // in its own frame.
    return AnswerToUrl(rec, std::move(c));
  };
  auto actions = MakeNodeMenuActions(Deps(list, toUrl), lifetime_);

  actions.share({rows[0]}, false);
  Pump(list);
  // The reference is good only while this dialog is open, so the next share looks its view up
  // anew.
  auto& links = testkit::Get<share::ShareQrView>(Editor(), "share-qr");
  EXPECT_EQ(links.Text(), "socks://n0");
  EXPECT_EQ(rec->tags, std::vector<std::string>{"n0"});
  testkit::Click(Editor(), "dialog-cancel");
  Pump(list);

  // For this program: the bundle, without the core.
  actions.share({rows[0]}, true);
  Pump(list);
  auto& bundle = testkit::Get<share::ShareQrView>(Editor(), "share-qr");
  EXPECT_EQ(bundle.Text(), share::NodeBundleText({rows[0].config}));
  // Still the one tag of the first share: the bundle was made without calling `toUrl`.
  EXPECT_EQ(rec->tags.size(), 1u);
  testkit::Click(Editor(), "dialog-cancel");
  Pump(list);

  rec->fail = true;
  // This dialog is already closed, so the pointer is only compared and not followed. An unchanged
  // value after the failed share means that no new editor was opened.
  widgets::AdaptiveFrame* before = widgets::LastEditor();
  actions.share({rows[0]}, false);
  Pump(list);
  EXPECT_EQ(widgets::LastEditor(), before);
  ASSERT_EQ(notices_.size(), 1u);
  // The notice is the translated text, ": " and the error's own message.
  EXPECT_EQ(notices_[0], "Failed to make the share links: api server not running");
}

TEST_F(NodeMenuActionsTest, InputManuallyAddsTheNodeTheChainOrTheSubscription) {
  if (IsSkipped()) return;
  NodeList list(loop());
  list.InsertNamed(2, "n");
  list.Load();
  Open(1280);
  std::vector<subscription::SubscriptionFormData> subscribed;
  NodeMenuActionsDeps deps = Deps(list, nullptr);
  deps.subscribe = [&](subscription::SubscriptionFormData d) { subscribed.push_back(d); };
  std::function<void()> input = MakeInputManually(std::move(deps), lifetime_);
  // Reads the stored rows afresh at each call. A failed read gives an empty list, which the size
  // checks below then report.
  auto all = [&] {
    auto rows = database::testing::Await(loop(), list.repo_.getAllHandlers());
    return rows.value_or(std::vector<database::OutboundHandler>{});
  };

  // A node typed on the Node tab; the dialog opens on Subscription.
  input();
  Pump(list);
  auto& tabs = testkit::Get<Gtk::Notebook>(Editor(), "add-tabs");
  // The tabs count from 0: the Node tab is 0, Subscription is 1 and the chain's is 2.
  EXPECT_EQ(tabs.get_current_page(), 1);
  tabs.set_current_page(0);
  Pump(list);
  // The protocol comes first, since the password field typed into below belongs to trojan.
  testkit::Choose(Editor(), "form/protocol", "trojan");
  Pump(list);
  testkit::Type(Editor(), "form/name", "typed");
  testkit::Type(Editor(), "form/address", "127.0.0.1");
  testkit::Type(Editor(), "form/port", "8443");
  testkit::Type(Editor(), "form/trojan/password", "secret");
  Save(list);
  auto rows = all();
  // The two rows inserted at the start and the typed one, which is expected last.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.back().config.outbound().tag(), "typed");
  EXPECT_EQ(rows.back().config.outbound().address(), "127.0.0.1");

  // A chain of two stored nodes.
  input();
  Pump(list);
  testkit::Get<Gtk::Notebook>(Editor(), "add-tabs").set_current_page(2);
  Pump(list);
  // Menu items are found by name alone, as a menu is not part of the editor's widget tree. The
  // Pump before gives the group's nodes time to load, since `load` reads them in a task.
  testkit::Get<Gtk::MenuItem>("chain/insert/0/group/0/0").activate();
  Pump(list);
  testkit::Get<Gtk::MenuItem>("chain/insert/1/group/0/1").activate();
  Pump(list);
  testkit::Type(Editor(), "chain/name", "via two");
  Save(list);
  rows = all();
  ASSERT_EQ(rows.size(), 4u);
  ASSERT_TRUE(rows.back().config.has_chain());
  EXPECT_EQ(rows.back().config.chain().tag(), "via two");
  EXPECT_EQ(rows.back().config.chain().handlers_size(), 2);

  // A subscription goes to the subscription list, not the node list.
  input();
  Pump(list);
  testkit::Type(Editor(), "sub/link", "https://sub.example.com/x");
  Save(list);
  ASSERT_EQ(subscribed.size(), 1u);
  EXPECT_EQ(subscribed[0].link, "https://sub.example.com/x");
  // The count stays at 4, made up of the two first nodes, the typed one and the chain.
  EXPECT_EQ(all().size(), 4u);

  // Cancelled: nothing is added.
  input();
  Pump(list);
  testkit::Click(Editor(), "dialog-cancel");
  Pump(list);
  EXPECT_EQ(all().size(), 4u);
  EXPECT_EQ(subscribed.size(), 1u);
}

}  // namespace
}  // namespace corvane::outbound
