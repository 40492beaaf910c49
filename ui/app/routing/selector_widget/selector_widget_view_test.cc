// The selector screens on a display, over a real database file, the real controller and a
// recording stand-in for the core's control service.

#include "ui/app/routing/selector_widget/selector_widget_view.h"

#include "ui/app/controller/testing/controller_fakes.h"
#include "ui/app/routing/repo/db_helper.h"
#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/fake_loop.h"
#include "ui/runtime/grpc_bridge/testing/fake_grpc_service.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/handler_picker/view/check_menu_view.h"
#include "ui/widgets/notice_views.h"

#include <gtest/gtest.h>

namespace corvane::selector_widget {
namespace {

namespace gs = kivo::grpcservice;
using quarl::Error;
using runtime::Task;

// Puts the selector widgets in real GTK windows over a temporary database file and a controller
// whose platform, dialogs, system proxy and commands are fakes. A test calls Open, adds a widget
// to `stack_`, shows the window, clicks controls found by name, and pumps both event loops before
// looking at the outcome. Outcomes are read from the holder's state, the preferences or the stored
// row, so a click is followed through to where its choice ends up. Open has to come before an
// editor place is asked for, because the place refers to the current window and page host.
class SelectorViewTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // When the base class skips the test, nothing below is built and the pointers stay null.
    // TearDown copes with that, as resetting a null unique_ptr does nothing.
    if (IsSkipped()) return;
    dir_ = std::make_unique<database::testing::TempDir>();
    // From here the objects are built in the order of their dependencies: database, provider, the
    // two repositories, then the handler source over the outbound repository. Each takes the one
    // before it, so the order can't be changed freely.
    db_ = std::make_shared<database::AppDatabase>(loop(), dir_->File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop(), db_);
    repo_ = std::make_unique<repo::DbHelper>(*provider_, ids_);
    outbounds_ = std::make_unique<outbound_repo::OutboundRepo>(*provider_, ids_);
    source_ = std::make_unique<handler_picker::RepoHandlerSource>(*outbounds_);
    store_ = pref_helper::PreferenceStore::InMemory();
    prefs_ = std::make_unique<pref_helper::PrefHelperExtension>(*store_);
    prefs_->setInboundMode(tm::InboundMode::tun);
    // The fake service and the controller must get the same socket path. `deps` below repeats
    // "grpc.sock", and with two different names Connect would never reach the fake.
    fake_ = std::make_unique<grpc_testing::FakeGrpcService>(dir_->File("grpc.sock"));
    ASSERT_TRUE(fake_->Ok());
    builder_.config = controller::testing::ConfigWithInbounds(10801, 10800);
    commands_.Exit("resolvectl", 0);
    platform_ = std::make_unique<controller::testing::FakePlatform>(loop());
    controller::ControllerDeps deps{loop(),
                                    *platform_,
                                    builder_,
                                    *prefs_,
                                    notices_,
                                    dialogs_,
                                    proxy_,
                                    commands_,
                                    pool_,
                                    dir_->File("grpc.sock"),
                                    dir_->File("config")};
    // These replacements keep the outcome independent of the machine: neither how the program was
    // installed nor the rights of the user running the test matter, and no geo files are written.
    // A default Error means success, so the geo step passes at once.
    deps.is_rpm = [] { return false; };
    deps.is_admin = [] { return true; };
    deps.write_static_geo = []() -> Task<Error> { co_return Error(); };
    deps.database = [this] { return db_.get(); };
    controller_ = std::make_unique<controller::QuarlController>(std::move(deps));
  }
  void TearDown() override {
    // The controller goes before the service it talks to, and both go before the base class takes
    // the display down. Left to the destructors, they would outlive DisplayTest::TearDown.
    controller_.reset();
    fake_.reset();
    DisplayTest::TearDown();
  }

  // A window with a page host and a message area, as the root view gives them.
  Gtk::Window& Open(int width, int height = 800) {
    // Open may run several times in one test, as the loop over widths does. The page host refers
    // to the stack and the overlay contains it, so they are dropped in the reverse of the order
    // they are built in below.
    pages_.reset();
    snacks_.reset();
    stack_.reset();
    window_ = &Window(width, height);
    stack_ = std::make_unique<Gtk::Stack>();
    snacks_ = std::make_unique<widgets::SnackOverlay>(loop());
    snacks_->add(*stack_);
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    window_->add(*snacks_);
    // The layout is told the size by hand, and the places made in Deps carry it to the editors.
    // The message area is then mounted again, so that notices go to the new overlay and not to the
    // one just destroyed.
    layout_.setFields(width, height);
    notices_.MountMessageArea(snacks_.get());
    return *window_;
  }
  // The values are positional and must keep the order of the struct's fields. `proxy` is left at
  // its null default, so SelectorsView gets no holder for the built-in selector. The views keep a
  // reference to this struct: a test has to store it in a local declared before the view. The
  // lambdas read the fixture's members when called, not when the struct is made.
  SelectorWidgetDeps Deps() {
    return SelectorWidgetDeps{
        loop(),
        *repo_,
        *outbounds_,
        *controller_,
        notices_,
        testkit::En(),
        [this] {
          return widgets::EditorPlace{*window_, *pages_, layout_, loop(), testkit::En()};
        },
        *source_,
        flags_,
        [this] { return groups_; },
        [this](std::string id) { pinned_.push_back(std::move(id)); }};
  }
  // The two loops feed each other: a click may queue a task, and the task's result may queue a
  // redraw. Four rounds let such chains settle, and the last display pass draws what the final
  // tasks changed. This doesn't wait for work on other threads, so a test that depends on a
  // database answer uses PumpUntil.
  void Pump() {
    for (int i = 0; i < 4; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
    }
    testkit::PumpToIdle();
  }
  // Until `pred` holds, running the loop and the display (the database answers on its thread).
  bool PumpUntil(const std::function<bool()>& pred) {
    // The display is pumped before each check, so the predicate may look at widgets as well as at
    // state. The result tells whether the condition came true, so callers assert it.
    return loop().RunUntil([&] {
      testkit::PumpToIdle();
      return pred();
    });
  }
  // Throwing names the cause when no editor is open, where going on would dereference null. The
  // root covers both forms of an editor, dialog and full page, so callers needn't know which one
  // was chosen.
  Gtk::Widget& Editor() {
    widgets::AdaptiveFrame* f = widgets::LastEditor();
    if (!f) throw testkit::ControlError("no editor open");
    return f->root();
  }
  // Relies on the naming rule that a field's error label is called by the field's name plus
  // "-error". A hidden label counts as no error, even if it still holds an earlier text.
  std::string ErrorUnder(const std::string& field) {
    auto& label = testkit::Get<Gtk::Label>(Editor(), field + "-error");
    return label.get_visible() ? std::string(label.get_text()) : "";
  }
  void Connect() {
    std::optional<Error> err;
    // The coroutine takes pointers as parameters and captures nothing. Parameters are copied into
    // the coroutine's frame, while captures would stay in the lambda object and depend on its
    // lifetime.
    auto start = [](controller::QuarlController* c, std::optional<Error>* out) -> Task<void> {
      out->emplace(co_await c->start());
    };
    // `err` is empty until start() finishes, so having a value means "done" and the value itself
    // tells how it went. An Error that tests false is success.
    runtime::Spawn(loop(), life_.Ref(), start(controller_.get(), &err));
    ASSERT_TRUE(loop().RunUntil([&] { return err.has_value(); }));
    ASSERT_FALSE(*err);
  }

  // Members are destroyed from the last to the first, so each one stands after those it refers to:
  // the repositories after the provider and `ids_`, the controller after everything in its deps.
  // `life_` comes last and therefore ends first, before the objects its tasks were given. Keep
  // this order when adding a member.
  std::unique_ptr<database::testing::TempDir> dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{5};
  std::unique_ptr<repo::DbHelper> repo_;
  std::unique_ptr<outbound_repo::OutboundRepo> outbounds_;
  std::unique_ptr<handler_picker::RepoHandlerSource> source_;
  std::unique_ptr<pref_helper::PreferenceStore> store_;
  std::unique_ptr<pref_helper::PrefHelperExtension> prefs_;
  std::unique_ptr<grpc_testing::FakeGrpcService> fake_;
  controller::testing::FakeConfigBuilder builder_;
  common::RootNotices notices_;
  std::unique_ptr<controller::testing::FakePlatform> platform_;
  controller::testing::FakeDialogs dialogs_;
  controller::testing::FakeSystemProxy proxy_;
  controller::testing::FakeCommands commands_;
  runtime::BlockingPool pool_{1, "selector-view-test"};
  std::unique_ptr<controller::QuarlController> controller_;
  outbound_page::Flags flags_;
  common::MyLayout layout_;
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<widgets::SnackOverlay> snacks_;
  std::unique_ptr<widgets::StackPageHost> pages_;
  std::vector<std::string> pinned_;
  // Copied out at each call of `groups` in Deps. A test that needs groups in the pickers fills
  // this before it builds the view.
  std::vector<outbound_repo::NodeGroup> groups_;
  runtime::Lifetime life_;
};

TEST_F(SelectorViewTest, TheTestParametersDialogChecksEachNumber) {
  if (IsSkipped()) return;
  Gtk::Window& window = Open(1280);
  stack_->add(*Gtk::make_managed<Gtk::Label>("the selector list"), "frame");
  Show(window);
  SelectorConfig config;
  config.set_tag("Streaming");
  // Two levels of optional keep two answers apart: the outer one is empty while the dialog is
  // open, the inner one is empty after Cancel. With a single level, "still open" and "cancelled"
  // would look the same.
  std::optional<std::optional<SelectorConfig>> result;
  auto run = [](widgets::EditorPlace place, SelectorConfig c,
                std::optional<std::optional<SelectorConfig>>* out) -> Task<void> {
    out->emplace(co_await showSelectorTestFieldsForm(place, std::move(c)));
  };
  runtime::Spawn(loop(), life_.Ref(), run(Deps().place(), config, &result));
  Pump();
  // The defaults of what is unset.
  EXPECT_EQ(testkit::Get<Gtk::Entry>(Editor(), "selector-speed-test-size").get_text(), "1000000");
  EXPECT_EQ(testkit::Get<Gtk::Entry>(Editor(), "selector-speed-test-interval").get_text(), "60");
  EXPECT_EQ(testkit::Get<Gtk::Entry>(Editor(), "selector-ping-test-interval").get_text(), "10");
  EXPECT_EQ(testkit::Get<Gtk::Entry>(Editor(), "selector-unusable-test-interval").get_text(), "10");
  testkit::ExpectAllNamed(Editor());

  // 4294967296 is 2^32, one more than an unsigned 32-bit field can hold. Two fields are made wrong
  // at once to show that a save checks them all: both get their own message, and the valid one
  // gets none.
  testkit::Type(Editor(), "selector-speed-test-size", "4294967296");
  testkit::Type(Editor(), "selector-ping-test-interval", "-1");
  testkit::Click(Editor(), "dialog-save");
  Pump();
  ASSERT_FALSE(result) << "invalid numbers keep the dialog open";
  EXPECT_EQ(ErrorUnder("selector-speed-test-size"), "Must be at most 4294967295");
  EXPECT_EQ(ErrorUnder("selector-ping-test-interval"), "Must be a non-negative integer");
  EXPECT_EQ(ErrorUnder("selector-unusable-test-interval"), "");

  // The spaces around the number are ignored, and 4294967295, the largest value that fits, is
  // still accepted. Together with the refusal above, this pins the limit to the exact number.
  testkit::Type(Editor(), "selector-speed-test-size", " 4294967295 ");
  testkit::Type(Editor(), "selector-ping-test-interval", "15");
  testkit::Click(Editor(), "dialog-save");
  Pump();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->speed_test_size(), 4294967295u);
  EXPECT_EQ((*result)->ping_test_interval(), 15u);
  // This field was never typed in, and the config passed in left it unset. It comes back as the 60
  // that the dialog displayed, and the tag comes through unchanged.
  EXPECT_EQ((*result)->speed_test_interval(), 60u);
  EXPECT_EQ((*result)->tag(), "Streaming");

  // Cancel returns nothing, whatever was typed.
  result.reset();
  // `result` was emptied first, so the check that the dialog has ended can't be met by the first
  // run's answer. The same unedited `config` goes in again.
  runtime::Spawn(loop(), life_.Ref(), run(Deps().place(), config, &result));
  Pump();
  testkit::Type(Editor(), "selector-speed-test-size", "5");
  testkit::Click(Editor(), "dialog-cancel");
  Pump();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST_F(SelectorViewTest, TheListHasNoCardForTheBuiltInSelectorAndRefusesItsName) {
  if (IsSkipped()) return;
  Gtk::Window& window = Open(1280);
  SelectorWidgetDeps deps = Deps();
  SelectorsView view(deps);
  stack_->add(view, "frame");
  Show(window);
  ASSERT_TRUE(PumpUntil([&] { return !view.cubit().State().selectors.empty(); }));
  // Cards are counted by their menu buttons, which are named "selector-", the tag, then "-menu".
  auto cards = [&] {
    std::vector<std::string> out;
    for (Gtk::Widget* w : testkit::Descendants(window)) {
      const std::string name = w->get_name();
      // The prefix has 9 characters and the suffix 5, so a length above 14 requires a tag of at
      // least one character. "selector-Streaming-menu" has 23 and passes. The test also keeps
      // `size() - 5` below from going under zero.
      if (name.rfind("selector-", 0) == 0 && name.size() > 14 &&
          name.compare(name.size() - 5, 5, "-menu") == 0) {
        out.push_back(name);
      }
    }
    return out;
  };
  EXPECT_TRUE(cards().empty()) << "no card for the built-in selector";

  auto add = [&](const std::string& name) {
    testkit::Click(window, "selector-add");
    Pump();
    testkit::Get<Gtk::Entry>("string-form-field").set_text(name);
    testkit::Click("string-form-confirm");
    Pump();
  };
  add("代理");
  Pump();
  // The built-in selector is in the list's state though it has no card, so the count is 1 before
  // and after the refused name.
  EXPECT_EQ(view.cubit().State().selectors.size(), 1u);
  EXPECT_NE(testkit::Find(window, "snack-close"), nullptr);
  bool refused = false;
  // The message must be mapped and lie inside an overlay. A label that exists but isn't on screen
  // doesn't count.
  for (Gtk::Widget* w : testkit::Descendants(window)) {
    auto* l = dynamic_cast<Gtk::Label*>(w);
    refused = refused || (l && l->get_text() == "Selector name cannot be duplicated" &&
                          l->get_mapped() && l->get_ancestor(Gtk::Overlay::get_type()));
  }
  EXPECT_TRUE(refused) << "the snack bar says why";

  add("Streaming");
  ASSERT_TRUE(PumpUntil([&] { return testkit::Find(window, "selector-Streaming-menu"); }));
  EXPECT_EQ(cards(), (std::vector<std::string>{"selector-Streaming-menu"}));
  // The card's editor edits the row.
  testkit::Click(window, "selector-Streaming-strategy-2");
  // Asks the database and not the holder, as the point is that the click was stored. The write
  // finishes some time after the click, so the query is repeated. `got` covers a missing answer
  // and `*got` a missing row.
  ASSERT_TRUE(PumpUntil([&] {
    auto got = database::testing::Await(loop(), repo_->getSelector("Streaming"));
    return got && *got && (*got)->strategy() == SelectorConfig::LEAST_PING;
  }));
  Pump();
  // The balance section goes with a strategy that picks one node.
  EXPECT_FALSE(testkit::Get(window, "selector-Streaming-balance-0").is_visible());
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "selector-list");

  // The card menu's entries, as a pick in the open menu does.
  testkit::Get<Gtk::MenuItem>(window, "selector-Streaming-home").activate();
  Pump();
  EXPECT_EQ(pinned_, (std::vector<std::string>{"SELECTOR_Streaming"}));
  testkit::Get<Gtk::MenuItem>(window, "selector-Streaming-delete").activate();
  ASSERT_TRUE(PumpUntil([&] { return !testkit::Find(window, "selector-Streaming-menu"); }));
  // Deleting removes the selector from the state as well as its card; the one left is the built-in
  // selector.
  EXPECT_EQ(view.cubit().State().selectors.size(), 1u);
}

TEST_F(SelectorViewTest, HandlersInUseListsWhatTheCoreReports) {
  if (IsSkipped()) return;
  // The lambda is called on the spot to build the single element of the list. The id the database
  // gives this node is needed later, since the core reports nodes by id.
  auto nodes = database::testing::Await(loop(), outbounds_->insertHandlersWithGroup({[] {
    kivo::outbound::HandlerConfig c;
    c.mutable_outbound()->set_tag("Tokyo");
    c.mutable_outbound()->set_address("h.example");
    return c;
  }()}));
  ASSERT_TRUE(nodes.has_value());
  Connect();
  selector::SelectorBeingUsedCubit cubit(loop(), *outbounds_, "Streaming", *controller_);
  Gtk::Window& window = Open(600);
  // Declared after the cubit it refers to, so it is destroyed first. It is a plain local and not a
  // managed widget, so it leaves the stack when the test ends.
  SelectorBeingUsedView view(cubit, testkit::En(), "selector-in-use");
  stack_->add(view, "frame");
  Show(window);
  EXPECT_FALSE(testkit::Get(window, "selector-in-use").is_visible()) << "nothing in use";
  // The core's event, through the control channel's stream.
  gs::CommunicateMessage m;
  m.mutable_handler_being_used()->set_selector("Streaming");
  // One tag is a node's id in decimal and the other is a plain name. The id is looked up and
  // becomes "Tokyo", while "direct" stays as it is.
  m.mutable_handler_being_used()->add_tags(std::to_string(nodes->front().id));
  m.mutable_handler_being_used()->add_tags("direct");
  // The push has to wait until the controller has opened its stream, or there would be no receiver
  // for the event.
  ASSERT_TRUE(fake_->WaitForStreams("Communicate", 1));
  fake_->Push("Communicate", m);
  // Turning the id into a name needs the database, which answers on its own thread, so a plain
  // Pump might look too early.
  ASSERT_TRUE(PumpUntil([&] { return cubit.State().names.size() == 2; }));
  Pump();
  auto& chip = testkit::Get<Gtk::Button>(window, "selector-in-use");
  EXPECT_TRUE(chip.is_visible());
  // The names are joined by line breaks in the order the core sent them. The dialog below lists
  // them in the same order.
  EXPECT_EQ(chip.get_tooltip_text(), "Tokyo\ndirect");
  testkit::Click(chip);
  Pump();
  auto& dialog = testkit::Get<Gtk::Dialog>("handlers-in-use");
  EXPECT_EQ(dialog.get_title(), "Handlers in use");
  std::vector<std::string> lines;
  for (Gtk::Widget* w : testkit::Descendants(testkit::Get(dialog, "handlers-in-use-list"))) {
    if (auto* l = dynamic_cast<Gtk::Label*>(w)) lines.push_back(l->get_text());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Tokyo", "direct"}));
  testkit::ExpectAllNamed(dialog);
  testkit::Click(dialog, "handlers-in-use-close");
  Pump();
  EXPECT_FALSE(dialog.is_visible());
  cubit.Close();
}

TEST_F(SelectorViewTest, TheTestParametersDialogAtEachWidth) {
  if (IsSkipped()) return;
  auto run = [](widgets::EditorPlace place, SelectorConfig c) -> Task<void> {
    co_await showSelectorTestFieldsForm(place, std::move(c));
  };
  SelectorConfig config;
  config.set_tag("Streaming");
  for (int width : {599, 600, 1280, 1600}) {
    Gtk::Window& window = Open(width);
    stack_->add(*Gtk::make_managed<Gtk::Label>("the selector list"), "frame");
    Show(window);
    runtime::Spawn(loop(), life_.Ref(), run(Deps().place(), config));
    Pump();
    const std::string name = "selector-test-parameters-" + std::to_string(width);
    Gtk::Widget* shown = &window;
    // An editor opens either as a dialog of its own or as a page inside the window, and dialog()
    // is null for the page. `shown` keeps whichever holds the fields, so the scroll check below
    // serves both.
    if (auto* d = widgets::LastEditor()->dialog()) {
      EXPECT_LE(d->get_allocated_width(), 450);
      testkit::Settle(*d);
      testkit::Screenshot(*d, name);
      shown = d;
    } else {
      testkit::Settle(window);
      testkit::Screenshot(window, name);
    }
    // The four fields and their explanations fit an 800-high window whole: nothing of them is
    // left below a scrolled edge (the longest explanation's second line once was).
    for (Gtk::Widget* w : testkit::Descendants(*shown)) {
      if (auto* scroll = dynamic_cast<Gtk::ScrolledWindow*>(w); scroll && scroll->is_visible()) {
        auto adj = scroll->get_vadjustment();
        // `upper` is the height of the content and the page size is the part in view. Content of
        // 640 in a view of 620 would hide 20 pixels and fail; half a pixel is allowed for
        // rounding.
        EXPECT_LE(adj->get_upper(), adj->get_page_size() + 0.5) << name;
      }
    }
    testkit::ExpectAllNamed(Editor());
    // The control that closes the editor has a different name in each form. The editor must be
    // closed before the next round, because Open destroys the page host it was opened on.
    testkit::Click(Editor(), widgets::LastEditor()->FullPage() ? "page-close" : "dialog-cancel");
    Pump();
  }
}

// The filter menus of a partial selector edit what the database keeps for it.
TEST_F(SelectorViewTest, TheFilterMenusOfAPartialSelector) {
  if (IsSkipped()) return;
  auto nodes = database::testing::Await(loop(), outbounds_->insertHandlersWithGroup({[] {
    kivo::outbound::HandlerConfig c;
    c.mutable_outbound()->set_tag("Tokyo");
    c.mutable_outbound()->set_address("h.example");
    return c;
  }()}));
  ASSERT_TRUE(nodes.has_value());
  const int64_t tokyo = nodes->front().id;
  auto groups = database::testing::Await(loop(), outbounds_->getGroups());
  ASSERT_TRUE(groups && !groups->empty());
  // Must be set before the view is built below, as the node menu gets its groups from here.
  groups_ = {groups->front()};
  SelectorConfig config;
  config.set_tag("Streaming");
  config.mutable_filter()->set_all(true);
  // The cubit gets its own copy of the config, and its edits are checked against the stored row,
  // so the row has to exist first.
  ASSERT_TRUE(database::testing::Await(loop(), repo_->addSelector(config)).has_value());
  selector::SelectorCubit cubit(loop(), config, *repo_, *outbounds_, *controller_, notices_);
  Gtk::Window& window = Open(1280);
  SelectorWidgetDeps deps = Deps();
  SelectorConfigView view(cubit, deps, "editor");
  stack_->add(view, "frame");
  Show(window);
  // The menu button can be found even while the filter covers all nodes. Whether it is mapped
  // tells if the user sees it.
  EXPECT_FALSE(testkit::Get(window, "editor-filter-node").get_mapped()) << "all nodes: no menus";
  testkit::Click(window, "editor-range-0");
  // Waits for the new state and for nothing to be pending, so the next edit starts from a finished
  // one.
  ASSERT_TRUE(PumpUntil([&] { return cubit.pending() == 0 && !cubit.State().filter().all(); }));
  Pump();
  ASSERT_TRUE(testkit::Get(window, "editor-filter-node").get_mapped());
  // The group's node, ticked in its submenu (the nodes load on their own).
  auto& node_button = testkit::Get<Gtk::MenuButton>(window, "editor-filter-node");
  Gtk::MenuItem* entry = nullptr;
  // The menu is searched without being opened. Its submenu fills only when the group's nodes have
  // loaded, so the search is repeated until an entry named after the node's id turns up.
  ASSERT_TRUE(PumpUntil([&] {
    for (Gtk::Widget* g : node_button.get_popup()->get_children()) {
      auto* item = dynamic_cast<Gtk::MenuItem*>(g);
      if (!item || !item->get_submenu()) continue;
      for (Gtk::Widget* e : item->get_submenu()->get_children()) {
        if (e->get_name() == "editor-node-" + std::to_string(tokyo)) {
          entry = dynamic_cast<Gtk::MenuItem*>(e);
        }
      }
    }
    return entry != nullptr;
  }));
  dynamic_cast<handler_picker::CheckEntry*>(entry)->Flip();
  ASSERT_TRUE(PumpUntil([&] {
    auto got = database::testing::Await(loop(), repo_->getSelector("Streaming"));
    return got && *got && (*got)->filter().handler_ids_size() == 1;
  }));
  // A prefix through "Others" > "Prefix" > "Add".
  auto& others = testkit::Get<Gtk::MenuButton>(window, "editor-filter-others");
  Gtk::MenuItem* add = nullptr;
  for (Gtk::Widget* w : others.get_popup()->get_children()) {
    auto* item = dynamic_cast<Gtk::MenuItem*>(w);
    if (item && item->get_name() == "editor-prefix") {
      for (Gtk::Widget* e : item->get_submenu()->get_children()) {
        if (e->get_name() == "editor-prefix-add") add = dynamic_cast<Gtk::MenuItem*>(e);
      }
    }
  }
  ASSERT_NE(add, nullptr);
  add->activate();
  Pump();
  // The space at the end is deliberate input: the test parameters dialog drops spaces around a
  // number, but here they are part of the prefix and must reach the database.
  testkit::Get<Gtk::Entry>("string-form-field").set_text("HK ");
  testkit::Click("string-form-confirm");
  ASSERT_TRUE(PumpUntil([&] {
    auto got = database::testing::Await(loop(), repo_->getSelector("Streaming"));
    return got && *got && (*got)->filter().prefixes_size() == 1 &&
           (*got)->filter().prefixes(0) == "HK ";
  })) << "a prefix is kept as typed";
  Pump();
  EXPECT_NE(testkit::Get<Gtk::MenuButton>(window, "editor-filter-others").get_label().find("✓"),
            std::string::npos);
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "selector-editor");
  cubit.Close();
}

TEST_F(SelectorViewTest, TheProxySelectorControlsSendTheirEvents) {
  if (IsSkipped()) return;
  // No initial event is sent yet, so the holder has no stored selector. The first "Edit" below
  // depends on that state.
  proxy_selector::ProxySelectorBloc bloc(
      loop(), proxy_selector::ProxySelectorDeps{*repo_, *prefs_, *controller_, notices_});
  Gtk::Window& window = Open(1280);
  SelectorWidgetDeps deps = Deps();
  DefaultProxySelectorControl control(bloc, deps);
  stack_->add(control, "frame");
  Show(window);
  // Before the stored selector is loaded, "Edit" opens nothing.
  testkit::Get<Gtk::MenuItem>(window, "proxy-selector-edit").activate();
  Pump();
  EXPECT_EQ(widgets::LastEditor(), nullptr);
  EXPECT_TRUE(testkit::Get(window, "proxy-selector-single").get_mapped()) << "manual at first";
  EXPECT_FALSE(testkit::Get(window, "proxy-selector-random").get_mapped())
      << "balance only with several nodes";

  testkit::Click(window, "proxy-selector-multiple");
  Pump();
  // The preferences live in memory, so the value can be read right after Pump, without polling as
  // for the database.
  EXPECT_EQ(prefs_->proxySelectorManualMode(),
            pref_helper::ProxySelectorManualNodeSelectionMode::multiple);
  EXPECT_TRUE(testkit::Get(window, "proxy-selector-random").get_mapped());
  testkit::Click(window, "proxy-selector-random");
  Pump();
  EXPECT_EQ(prefs_->proxySelectorManualMultipleBalanceStrategy(), SelectorConfig::RANDOM);
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "proxy-selector-manual");

  // Auto with the stored selector: its editor, which edits the "代理" row.
  bloc.Add(proxy_selector::QuarlBlocInitialEvent{});
  ASSERT_TRUE(PumpUntil([&] { return bloc.State().autoNodeSetting.has_value(); }));
  testkit::Click(window, "proxy-selector-auto");
  // The chip appears only once auto mode is on and the stored selector is loaded, since only then
  // is there an editor to hold it.
  ASSERT_TRUE(PumpUntil(
      [&] { return testkit::Find(window, "proxy-selector-auto-editor-strategy-3") != nullptr; }));
  EXPECT_EQ(prefs_->proxySelectorMode(), proxy_selector::ProxySelectorMode::auto_);
  EXPECT_FALSE(testkit::Get(window, "proxy-selector-single").get_mapped());
  testkit::Click(window, "proxy-selector-auto-editor-strategy-3");
  // The click changes the editor's own cubit. The new configuration must then travel on to the
  // bloc, whose state is what's checked here.
  ASSERT_TRUE(PumpUntil([&] {
    return bloc.State().autoNodeSetting->strategy() == SelectorConfig::MOST_THROUGHPUT;
  })) << "the editor's new configuration reaches the holder";
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "proxy-selector-auto");

  // "Edit" now opens the test parameters of the stored selector; Cancel sends nothing.
  testkit::Get<Gtk::MenuItem>(window, "proxy-selector-edit").activate();
  Pump();
  ASSERT_NE(widgets::LastEditor(), nullptr);
  // A copy, not a reference, so that the comparison after Cancel is with the earlier value even if
  // the state was replaced.
  const SelectorConfig before = *bloc.State().autoNodeSetting;
  testkit::Click(Editor(), "dialog-cancel");
  Pump();
  EXPECT_TRUE(selector::SameConfig(*bloc.State().autoNodeSetting, before));
}

TEST_F(SelectorViewTest, TheHomeCardsFormLeavesTheHeaderToTheCard) {
  if (IsSkipped()) return;
  proxy_selector::ProxySelectorBloc bloc(
      loop(), proxy_selector::ProxySelectorDeps{*repo_, *prefs_, *controller_, notices_});
  Gtk::Window& window = Open(599);
  SelectorWidgetDeps deps = Deps();
  // The last argument selects the form without a card: the mode controls remain, while header and
  // menu are left out.
  DefaultProxySelectorControl control(bloc, deps, false);
  stack_->add(control, "frame");
  Show(window);
  // No "Edit" menu and no title of its own; the nodes in use are the card's to place.
  EXPECT_EQ(testkit::Find(window, "proxy-selector-menu"), nullptr);
  // The control still owns this view as a member but has packed it nowhere. It must have no
  // parent, because a GTK widget can be in just one container and the home card places it in its
  // title.
  EXPECT_EQ(control.InUse().get_parent(), nullptr);
  testkit::Click(window, "proxy-selector-multiple");
  Pump();
  EXPECT_EQ(prefs_->proxySelectorManualMode(),
            pref_helper::ProxySelectorManualNodeSelectionMode::multiple);
  testkit::ExpectAllNamed(window);
}

TEST_F(SelectorViewTest, APinnedSelectorsHomeCardEditsItAndAGoneOneShowsItsTag) {
  if (IsSkipped()) return;
  SelectorConfig streaming;
  streaming.set_tag("Streaming");
  // Starts from a strategy other than the one picked later, so finding LEAST_PING in the row
  // proves that the click changed it.
  streaming.set_strategy(SelectorConfig::ALL);
  ASSERT_TRUE(database::testing::Await(loop(), repo_->addSelector(streaming)).has_value());
  Gtk::Window& window = Open(600);
  SelectorWidgetDeps deps = Deps();
  Gtk::Box column(Gtk::ORIENTATION_VERTICAL, 0);
  SelectorHomeCard pinned("Streaming", deps);
  // No row with this tag was added, so the lookup finds nothing and the card stays with its
  // placeholder.
  SelectorHomeCard gone("Removed", deps);
  column.pack_start(pinned, false, false);
  column.pack_start(gone, false, false);
  stack_->add(column, "frame");
  Show(window);
  ASSERT_TRUE(PumpUntil([&] { return pinned.Loaded(); }));
  Pump();
  // Loaded() is false while the lookup runs as well as when nothing was found; the card looks the
  // same in both cases.
  EXPECT_FALSE(gone.Loaded());
  // The one that is gone shows its tag and no editor.
  EXPECT_EQ(testkit::Find(window, "home-selector-Removed-strategy-2"), nullptr);
  bool tag_shown = false;
  for (Gtk::Widget* w : testkit::Descendants(testkit::Get(window, "home-selector-Removed"))) {
    auto* l = dynamic_cast<Gtk::Label*>(w);
    tag_shown = tag_shown || (l && l->get_text() == "Removed" && l->get_mapped());
  }
  EXPECT_TRUE(tag_shown);
  // The pinned one's editor stores what is chosen on the home page.
  testkit::Click(window, "home-selector-Streaming-strategy-2");
  // The home card has its own holder for the selector, separate from the list page. Reading the
  // row shows that its edits end in the same place.
  ASSERT_TRUE(PumpUntil([&] {
    auto got = database::testing::Await(loop(), repo_->getSelector("Streaming"));
    return got && *got && (*got)->strategy() == SelectorConfig::LEAST_PING;
  }));
  Pump();
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "selector-home-cards");
}

}  // namespace
}  // namespace corvane::selector_widget
