// The add, edit and chain dialogs on a display: what they open on, what "Save" closes with, the
// edit rule in the dialog and on the full page, every corpus node saved unchanged through the edit
// dialog, and pictures at the screen widths.

#include "ui/app/outbound/add_node_dialog_view.h"
#include "ui/app/outbound/chain_handler_form_view.h"
#include "ui/app/outbound/edit_outbound_dialog_view.h"
#include "ui/widgets/outbound_handler_form/view/inbound_dialog_view.h"

#include "kivo/proxy/trojan/trojan.pb.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace corvane::outbound {
namespace {

namespace ob = kivo::outbound;
using testkit::En;

// Builds the node that the tests store, offer and edit. Two calls differ only in the tag, so
// members are told apart by tag and an edit that leaves the address alone counts as unchanged in
// EditedNodeRow. The Trojan settings are packed into `protocol`, so a test has to UnpackTo before
// it can read the password.
ob::OutboundHandlerConfig StoredTrojan(const std::string& tag) {
  ob::OutboundHandlerConfig c;
  c.set_tag(tag);
  c.set_address("trojan.example.com");
  c.set_port(443);
  kivo::proxy::trojan::TrojanClientConfig t;
  t.set_password("pw");
  c.mutable_protocol()->PackFrom(t);
  c.mutable_transport()->mutable_tls()->set_server_name("trojan.example.com");
  return c;
}

// A test spawns one of the Run coroutines, pumps until its editor is up, works the controls by
// widget name and reads the outcome from `add_` or `edited_`. `done_` shows that the coroutine got
// past its co_await; a test that checks it for a second editor must clear it first, or the old
// true would satisfy the check.
class DialogsTest : public testkit::DisplayTest {
 protected:
  void Open(int width, int height = 800) {
    // A second window's widgets replace the first's: the page host goes before the stack it
    // refers to, and the stack before the page inside it.
    pages_.reset();
    stack_.reset();
    window_ = &Window(width, height);
    frame_ = std::make_unique<Gtk::Label>("the node page");
    stack_ = std::make_unique<Gtk::Stack>();
    stack_->add(*frame_, "frame");
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    window_->add(*stack_);
    Show(*window_);
    layout_.setFields(width, height);
  }
  // Built anew for each editor, because Open replaces the window and the page host it names.
  widgets::EditorPlace Place() { return {*window_, *pages_, layout_, loop(), En()}; }
  // Gives the same two nodes for whichever group index is asked, so in the menu item names node 0
  // is Tokyo and node 1 is Osaka.
  static runtime::Task<quarl::Result<std::vector<ob::OutboundHandlerConfig>>> LoadGroup(size_t) {
    co_return std::vector<ob::OutboundHandlerConfig>{StoredTrojan("Tokyo"), StoredTrojan("Osaka")};
  }
  // The group names, the loader and the place are locals of the coroutine, so they live in its
  // frame while the dialog is open. `done_` is set after the result is stored, so a test that sees
  // it true can read `add_`.
  runtime::Task<> RunAdd(AddTab tab) {
    std::vector<std::string> groups{"Default"};
    ChainHandlerForm::LoadGroup load = &DialogsTest::LoadGroup;
    widgets::EditorPlace place = Place();
    add_ = co_await ShowAddNodeDialog(place, tab, groups, load, &api_);
    done_ = true;
  }
  // The row is taken by value: the coroutine is suspended while the editor is open, and a
  // reference would depend on the caller's row lasting that long.
  runtime::Task<> RunEdit(database::OutboundHandler row) {
    widgets::EditorPlace place = Place();
    edited_ = co_await ShowEditOutboundDialog(place, std::move(row), &api_);
    done_ = true;
  }
  // The editor's root: the dialog, or the page on the navigator.
  Gtk::Widget& Editor() {
    // With no editor open this throws, so the test stops with a message and not on a null pointer.
    widgets::AdaptiveFrame* f = widgets::LastEditor();
    if (!f) throw testkit::ControlError("no editor open");
    return f->root();
  }
  void Save() {
    // The save button has another name on the full page than in the dialog; choosing it here lets
    // one test body run at either width. The Pump lets the save handler and the waiting coroutine
    // finish, so `done_` is current on return.
    testkit::Click(Editor(), widgets::LastEditor()->FullPage() ? "page-save" : "dialog-save");
    Pump();
  }
  // A multi inbound's protocols: SOCKS in place of the first entry.
  void UseSocksOnly() {
    // SOCKS goes in before Hysteria 2 is selected and removed, so the list has an entry at every
    // step. The Pump after each step lets its posted work finish before the next control is looked
    // up.
    testkit::Choose(Editor(), "form/multi/protocols/add", "socks");
    Pump();
    testkit::Choose(Editor(), "form/multi/protocols/selected", "hysteria2");
    Pump();
    testkit::Click(Editor(), "form/multi/protocols/remove");
    Pump();
  }
  // The display and the loop's posted work (task resumptions), until both are idle.
  void Pump() {
    // Display events can post loop work, and a resumed task can change widgets, so the two take
    // turns. The number of rounds is fixed at three, with a last display pass for what the final
    // loop run changed; work that passes back and forth more often needs another Pump.
    for (int i = 0; i < 3; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
    testkit::PumpToIdle();
  }

  common::MyLayout layout_;
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Label> frame_;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<widgets::StackPageHost> pages_;
  outbound_handler_form::testing::FakeCertificatePort api_;
  std::optional<AddDialogResult> add_;
  std::optional<database::OutboundHandler> edited_;
  bool done_ = false;
  // Declared last and so destroyed first, before the results, the port and the window parts that
  // the spawned coroutines use.
  runtime::Lifetime lifetime_;
};

TEST_F(DialogsTest, AddOpensOnSubscriptionAndSavesANode) {
  if (IsSkipped()) return;
  Open(1280);
  runtime::Spawn(loop(), lifetime_.Ref(), RunAdd(AddTab::kSubscription), "add");
  Pump();
  auto& tabs = testkit::Get<Gtk::Notebook>(Editor(), "add-tabs");
  // The notebook's pages are the node form at 0, the subscription at 1 and the chain at 2.
  EXPECT_EQ(tabs.get_current_page(), 1);
  EXPECT_LE(widgets::LastEditor()->dialog()->get_allocated_width(), 450);
  tabs.set_current_page(0);
  Pump();
  testkit::Choose(Editor(), "form/protocol", "trojan");
  Pump();
  testkit::Type(Editor(), "form/address", "trojan.example.com");
  // A range whose start lies above its end, which has to be refused although both numbers are
  // valid ports.
  testkit::Type(Editor(), "form/port", "2000-1000");
  testkit::Type(Editor(), "form/trojan/password", "secret");
  Save();
  EXPECT_FALSE(done_);  // "Invalid Port" keeps it open
  // One more than 65535, the highest port number.
  testkit::Type(Editor(), "form/port", "65536");
  Save();
  EXPECT_FALSE(done_);
  EXPECT_EQ(testkit::Get<Gtk::Label>(Editor(), "form/port-error").get_text(), "Invalid Port");
  testkit::Type(Editor(), "form/port", "443");
  testkit::ExpectAllNamed(Editor());
  Save();
  ASSERT_TRUE(done_);
  ASSERT_TRUE(add_);
  auto* h = std::get_if<ob::HandlerConfig>(&*add_);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->outbound().address(), "trojan.example.com");
  // The typed port is read back from the first entry of `ports`, where 443 is the start of a
  // range.
  EXPECT_EQ(h->outbound().ports(0).from(), 443u);
}

TEST_F(DialogsTest, AddSubscriptionNeedsALink) {
  if (IsSkipped()) return;
  Open(1280);
  runtime::Spawn(loop(), lifetime_.Ref(), RunAdd(AddTab::kSubscription), "add");
  Pump();
  // At the first Save no link has been typed and the query holds %zz, whose digits are not
  // hexadecimal. The second attempt has a link and a query with a leading "?", which is accepted.
  testkit::Type(Editor(), "sub/extra-query", "a=%zz");
  Save();
  EXPECT_FALSE(done_);
  testkit::Type(Editor(), "sub/link", " https://sub.example.com/x ");
  testkit::Type(Editor(), "sub/extra-query", "?tx=10&foo=1");
  Save();
  ASSERT_TRUE(done_);
  auto* s = std::get_if<SubscriptionFormData>(&*add_);
  ASSERT_NE(s, nullptr);
  // The spaces typed around the link are still there: the dialog hands over the text as typed, and
  // code that uses the result has to expect them.
  EXPECT_EQ(s->link, " https://sub.example.com/x ");
}

TEST_F(DialogsTest, ChainTabNeedsTwoMembers) {
  if (IsSkipped()) return;
  Open(1280);
  runtime::Spawn(loop(), lifetime_.Ref(), RunAdd(AddTab::kChain), "add");
  Pump();
  auto& chain = testkit::Get<ChainHandlerFormView>(Editor(), "chain-handler-form");
  Pump();
  // The one group, Default, is loaded once the loop is idle, without a menu having been opened.
  // The menu items activated below depend on that.
  ASSERT_EQ(chain.form().groups().size(), 1u);
  ASSERT_TRUE(chain.form().groups()[0].loaded);
  // "Use Existing Node" → Default → Tokyo, at the first insert button.
  auto& item = testkit::Get<Gtk::MenuItem>("chain/insert/0/group/0/0");
  item.activate();
  Pump();
  Save();
  EXPECT_FALSE(done_);
  EXPECT_EQ(widgets::LastEditor()->snacks().Text(), "At least two nodes are required");
  // Moves time on by the whole of kChainRefusalDuration, after which the message must be gone.
  Advance(std::chrono::seconds(5));
  EXPECT_FALSE(widgets::LastEditor()->snacks().Showing());
  // Insert button 1 follows the first member, group 0 is Default and node 1 is Osaka, so the chain
  // becomes Tokyo, Osaka. The lookup has no root widget because the view keeps its menus in
  // `menus_`, outside the editor's widget tree.
  testkit::Get<Gtk::MenuItem>("chain/insert/1/group/0/1").activate();
  Pump();
  testkit::Type(Editor(), "chain/name", "via Tokyo");
  testkit::ExpectAllNamed(Editor());
  Save();
  ASSERT_TRUE(done_);
  auto* c = std::get_if<ob::ChainHandlerConfig>(&*add_);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->tag(), "via Tokyo");
  ASSERT_EQ(c->handlers_size(), 2);
  EXPECT_EQ(c->handlers(0).tag(), "Tokyo");
  EXPECT_EQ(c->handlers(1).tag(), "Osaka");
}

TEST_F(DialogsTest, ChainTileKeepsEditsWhenClosedAndReorders) {
  if (IsSkipped()) return;
  Open(1280);
  ob::ChainHandlerConfig config;
  for (const char* t : {"a", "b", "c"}) *config.add_handlers() = StoredTrojan(t);
  ChainHandlerForm form(&config, {}, nullptr, En(), loop());
  // Not managed: it goes before the form it shows.
  ChainHandlerFormView chain_view(form, En());
  ChainHandlerFormView* view = &chain_view;
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->add(chain_view);
  // A window holds one child, so the stack that Open added must come out first. The view is shown
  // here without a dialog around it, which is why the lookups start at the window and not at
  // Editor().
  window_->remove();
  window_->add(*scroll);
  window_->show_all();
  Pump();
  testkit::Click(*window_, "chain/member/1");
  Pump();
  testkit::Type(*window_, "chain/member/1/form/trojan/password", "typed");
  testkit::Type(*window_, "chain/member/1/form/name", "b2");
  testkit::ExpectAllNamed(*window_);
  testkit::Click(*window_, "chain/member/1");  // closes the tile
  Pump();
  // A closed tile has no form widgets left, so the typed password and name can reach Save() only
  // if the form itself holds them.
  EXPECT_EQ(testkit::Find(*window_, "chain/member/1/form/trojan/password"), nullptr);
  // The order a, b2, c becomes c, a, b2: the last member goes to the front and the others move
  // down by one.
  view->MoveMember(2, 0);
  Pump();
  auto r = form.Save();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->handlers(0).tag(), "c");
  EXPECT_EQ(r->handlers(2).tag(), "b2");
  kivo::proxy::trojan::TrojanClientConfig t;
  ASSERT_TRUE(r->handlers(2).protocol().UnpackTo(&t));
  EXPECT_EQ(t.password(), "typed");
  // Member 0 is c after the move, so a and b2 remain.
  testkit::Click(*window_, "chain/member/0/delete");
  Pump();
  EXPECT_EQ(form.members().size(), 2u);
}

// The edit rule in both editors: the dialog from 600 on, the full page below.
TEST_F(DialogsTest, EditKeepsLatencyAndSpeedForAnUnchangedAddress) {
  if (IsSkipped()) return;
  // One width on each side of the 600 limit. Only the name is changed, so the stored and the saved
  // address match and EditedNodeRow carries over ping 80 and speed 12 in both editors.
  for (int width : {1280, 599}) {
    done_ = false;
    Open(width);
    database::OutboundHandler row;
    row.id = 5;
    row.ping = 80;
    row.speed = 12;
    *row.config.mutable_outbound() = StoredTrojan("n");
    runtime::Spawn(loop(), lifetime_.Ref(), RunEdit(row), "edit");
    Pump();
    EXPECT_EQ(widgets::LastEditor()->FullPage(), width < 600);
    testkit::Type(Editor(), "form/name", "renamed");
    Save();
    ASSERT_TRUE(done_) << width;
    ASSERT_TRUE(edited_);
    EXPECT_EQ(edited_->ping, 80) << width;
    EXPECT_EQ(edited_->speed, 12) << width;
    EXPECT_EQ(edited_->config.outbound().tag(), "renamed");
  }
}

// Collects the nodes of the ".golden.json" files in the directory that the build names in
// KIVO_DECODE_CORPUS. A file without "configs" adds nothing. Directory order is unspecified, so
// the test that uses the list names a failing node by its tag and not by its position.
std::vector<ob::OutboundHandlerConfig> CorpusConfigs() {
  std::vector<ob::OutboundHandlerConfig> out;
  for (const auto& entry : std::filesystem::directory_iterator(KIVO_DECODE_CORPUS)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".golden.json") == std::string::npos) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    auto j = nlohmann::json::parse(text.str());
    if (!j.contains("configs")) continue;
    for (const auto& c : j["configs"]) {
      ob::OutboundHandlerConfig config;
      // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
      // function that returns a vector. A node that fails to parse is reported and still added.
      EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(c.dump(), &config).ok());
      out.push_back(config);
    }
  }
  return out;
}

TEST_F(DialogsTest, EveryCorpusNodeSavedUnchangedThroughTheEditDialog) {
  if (IsSkipped()) return;
  Open(1280);
  auto configs = CorpusConfigs();
  // Keeps the test from passing on a corpus that is empty or has lost most of its files, where the
  // loop would check little or nothing.
  ASSERT_GE(configs.size(), 50u);
  for (const auto& config : configs) {
    done_ = false;
    database::OutboundHandler row;
    *row.config.mutable_outbound() = config;
    // Marks the wrapper around the node with a field its schema does not have. The comparison
    // below covers the node alone, so the mark need not survive the save.
    row.config.GetReflection()->MutableUnknownFields(&row.config)->AddVarint(777, 1);
    runtime::Spawn(loop(), lifetime_.Ref(), RunEdit(row), "edit");
    Pump();
    Save();
    // Stops at the first node that will not save, since its editor would still be open when the
    // next one is spawned.
    ASSERT_TRUE(done_) << config.tag();
    // The row's HandlerConfig is a new one around the form's node; the node is byte-identical.
    EXPECT_EQ(edited_->config.outbound().SerializeAsString(), config.SerializeAsString())
        << config.tag();
  }
}

TEST_F(DialogsTest, Pictures) {
  if (IsSkipped()) return;
  // 599 is the widest full page and 600 the narrowest dialog; the other two are wide windows. The
  // test writes pictures and compares nothing.
  for (int width : {599, 600, 1280, 1600}) {
    done_ = false;
    Open(width, 900);
    database::OutboundHandler row;
    *row.config.mutable_outbound() = StoredTrojan("Tokyo 3");
    runtime::Spawn(loop(), lifetime_.Ref(), RunEdit(row), "edit");
    Pump();
    Gtk::Widget& editor = Editor();
    if (auto* d = widgets::LastEditor()->dialog()) {
      // Dialogs get the same size at each window width, so their pictures can be laid side by
      // side. A full page has no dialog and is pictured with its window.
      d->resize(450, 860);
      testkit::Settle(*d);
      testkit::Screenshot(*d, "edit-dialog-" + std::to_string(width));
    } else {
      (void)editor;
      testkit::Settle(*window_);
      testkit::Screenshot(*window_, "edit-page-" + std::to_string(width));
    }
    // Closes the edit editor before the add editor is spawned, so that LastEditor() and Editor()
    // refer to the new one from here on.
    testkit::Click(editor, widgets::LastEditor()->FullPage() ? "page-close" : "dialog-cancel");
    Pump();
    // The add dialog on its Node and Chain Proxy tabs.
    runtime::Spawn(loop(), lifetime_.Ref(), RunAdd(AddTab::kNode), "add");
    Pump();
    for (int tab : {0, 2}) {
      testkit::Get<Gtk::Notebook>(Editor(), "add-tabs").set_current_page(tab);
      // Puts Tokyo into the chain, so that the picture shows a member tile.
      if (tab == 2) testkit::Get<Gtk::MenuItem>("chain/insert/0/group/0/0").activate();
      Pump();
      const std::string name = "add-" + std::string(tab == 0 ? "node" : "chain") + "-";
      if (auto* d = widgets::LastEditor()->dialog()) {
        d->resize(450, 860);
        testkit::Settle(*d);
        testkit::Screenshot(*d, name + "dialog-" + std::to_string(width));
      } else {
        testkit::Settle(*window_);
        testkit::Screenshot(*window_, name + "page-" + std::to_string(width));
      }
    }
    testkit::Click(Editor(), widgets::LastEditor()->FullPage() ? "page-close" : "dialog-cancel");
    Pump();
  }
}

// Reports through pointers, so `out` and `done` must outlive the task. The nullopt asks for a new
// inbound, not an edit. A cancelled editor sets `*done` and leaves `*out` empty, which tells it
// from one still open.
runtime::Task<> RunMulti(widgets::EditorPlace place, std::vector<std::string> taken,
                         outbound_handler_form::CertificatePort* api,
                         std::optional<kivo::inbound::MultiProxyInboundConfig>* out, bool* done) {
  *out = co_await outbound_handler_form::ShowMultiInboundDialog(place, std::nullopt,
                                                               std::move(taken), api);
  *done = true;
}

runtime::Task<> RunNormal(widgets::EditorPlace place, std::vector<std::string> taken,
                          outbound_handler_form::CertificatePort* api,
                          std::optional<kivo::inbound::ProxyInboundConfig>* out, bool* done) {
  *out = co_await outbound_handler_form::ShowInboundDialog(place, std::nullopt, std::move(taken),
                                                          api);
  *done = true;
}

// The inbound editors: their titles, a taken tag refused with the dialog left open, a free one
// saved; below 600 the multi inbound's editor is the full page.
TEST_F(DialogsTest, InboundEditorsRefuseATakenTag) {
  if (IsSkipped()) return;
  Open(1280);
  std::optional<kivo::inbound::MultiProxyInboundConfig> multi;
  bool multi_done = false;
  const std::vector<std::string> taken{"in", "multi"};
  runtime::Spawn(loop(), lifetime_.Ref(), RunMulti(Place(), taken, &api_, &multi, &multi_done),
                 "multi");
  Pump();
  EXPECT_EQ(widgets::LastEditor()->dialog()->get_title(), "Add Multi Inbound");
  // "multi" is in the taken list while the port is valid, so the refusal can only come from the
  // name. The next attempt turns this round, with a free name and a port above 65535.
  testkit::Type(Editor(), "form/inbound/name", "multi");
  testkit::Type(Editor(), "form/inbound/port", "443");
  Save();
  EXPECT_FALSE(multi_done);
  EXPECT_EQ(widgets::LastEditor()->snacks().Text(), "Duplicate inbound tag name");
  testkit::Type(Editor(), "form/inbound/port", "70000");
  testkit::Type(Editor(), "form/inbound/name", "multi-2");
  Save();
  EXPECT_FALSE(multi_done) << "an invalid port keeps it open";
  EXPECT_EQ(testkit::Get<Gtk::Label>(Editor(), "form/inbound/port-error").get_text(),
            "Invalid Port");
  testkit::Type(Editor(), "form/inbound/port", "443");
  // The new inbound's Hysteria 2 entry wants a certificate; a SOCKS entry in its place wants
  // nothing.
  UseSocksOnly();
  testkit::ExpectAllNamed(Editor());
  Save();
  ASSERT_TRUE(multi_done);
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->tag(), "multi-2");
  ASSERT_EQ(multi->ports_size(), 1);
  EXPECT_EQ(multi->ports(0), 443u);

  std::optional<kivo::inbound::ProxyInboundConfig> normal;
  bool normal_done = false;
  runtime::Spawn(loop(), lifetime_.Ref(), RunNormal(Place(), taken, &api_, &normal, &normal_done),
                 "normal");
  Pump();
  EXPECT_EQ(widgets::LastEditor()->dialog()->get_title(), "Add Normal Inbound");
  testkit::ExpectAllNamed(Editor());
  testkit::Click(Editor(), "dialog-cancel");
  Pump();
  // Cancelling finishes the task too, but with no config.
  EXPECT_TRUE(normal_done);
  EXPECT_FALSE(normal);

  // A new window below the limit. `multi` still holds "multi-2" from the dialog, so the tag check
  // at the end shows that the page stored a result of its own.
  Open(599);
  multi_done = false;
  runtime::Spawn(loop(), lifetime_.Ref(), RunMulti(Place(), taken, &api_, &multi, &multi_done),
                 "multi page");
  Pump();
  ASSERT_TRUE(widgets::LastEditor()->FullPage());
  testkit::Type(Editor(), "form/inbound/name", "in");
  testkit::Type(Editor(), "form/inbound/port", "8443");
  Save();
  EXPECT_EQ(widgets::LastEditor()->snacks().Text(), "Duplicate inbound tag name");
  testkit::Type(Editor(), "form/inbound/name", "page");
  UseSocksOnly();
  Save();
  ASSERT_TRUE(multi_done);
  EXPECT_EQ(multi->tag(), "page");
}

}  // namespace
}  // namespace corvane::outbound
