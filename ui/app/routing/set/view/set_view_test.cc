// The set page on a display over a real database file: the lists of the three kinds, a built-in
// set's menu and form, the item editors (a domain chip deleted by a double tap, the app editor
// narrowed below 600), and pictures of the page, a large-set form and each item editor.

#include "ui/app/routing/set/view/set_view.h"

#include "ui/common/snowflake_id.h"
#include "ui/data/database/testing.h"
#include "ui/data/database_provider/database_provider.h"
#include "ui/runtime/fake_loop.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/notice_views.h"

#include <gtest/gtest.h>

namespace corvane::set_view {
namespace {

using kivo::common::geo::Domain;
using kivo::router::AppId;
using runtime::Task;

class NoCore final : public rule_set::DomainCore {
 public:
  Task<void> addGeoDomain(std::string set, Domain d) override {
    added.push_back(set + " " + d.value());
    co_return;
  }
  Task<void> removeGeoDomain(std::string set, Domain d) override {
    removed.push_back(set + " " + d.value());
    co_return;
  }
  std::vector<std::string> added, removed;
};

class NoApi final : public quarl_api::ApiClientPort {
 public:
  template <class T>
  using R = Task<quarl::Result<T>>;
  static auto Unused() { return quarl::Err(quarl::errors::New("unused")); }
  R<kivo::api::DecodeResponse> decode(std::string) override { co_return Unused(); }
  R<kivo::api::FetchSubscriptionContentResponse> fetchSubscriptionContent(
      kivo::api::FetchSubscriptionContentRequest) override {
    co_return Unused();
  }
  R<kivo::api::HandlerUsableResponse> handlerUsable(kivo::api::HandlerUsableRequest) override {
    co_return Unused();
  }
  R<int64_t> rtt(kivo::api::RttTestRequest) override { co_return Unused(); }
  R<kivo::api::DownloadResponse> download(kivo::api::DownloadRequest) override {
    co_return Unused();
  }
  Task<quarl::Error> processGeoFiles() override { co_return quarl::Error(); }
  R<kivo::api::ParseClashRuleFileResponse> parseClashRuleFile(std::string) override {
    co_return Unused();
  }
};

class NoFiles final : public ports::FilePicker {
 public:
  void Pick(ports::FilePickRequest, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
};

class SetViewTest : public testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    dir_ = std::make_unique<database::testing::TempDir>();
    db_ = std::make_shared<database::AppDatabase>(loop(), dir_->File("quarl_database.sqlite"));
    provider_ = std::make_unique<database_provider::DatabaseProvider>(loop(), db_);
    repo_ = std::make_unique<repo::DbHelper>(*provider_, ids_);
  }
  void TearDown() override {
    if (db_ != nullptr) Pump();
    DisplayTest::TearDown();
  }

  Gtk::Window& Open(int width, int height = 800) {
    window_ = &Window(width, height);
    stack_ = std::make_unique<Gtk::Stack>();
    snacks_ = std::make_unique<widgets::SnackOverlay>(loop());
    snacks_->add(*stack_);
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    window_->add(*snacks_);
    layout_.setFields(width, height);
    notices_.MountMessageArea(snacks_.get());
    return *window_;
  }
  SetViewDeps Deps() {
    return SetViewDeps{loop(), *repo_,   notices_, testkit::En(), files_,
                       api_,   core_,    [] {},
                       [this] {
                         return widgets::EditorPlace{*window_, *pages_, layout_, loop(),
                                                     testkit::En()};
                       }};
  }
  void Pump() {
    for (int i = 0; i < 6; ++i) {
      testkit::PumpToIdle();
      loop().RunUntilIdle();
      database::testing::QueryText(loop(), *db_, "SELECT 1");
    }
  }
  template <class T>
  void Must(Task<quarl::Result<T>> task) {
    std::optional<quarl::Result<T>> out;
    auto wrap = [](Task<quarl::Result<T>> t, std::optional<quarl::Result<T>>* o) -> Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop(), life_.Ref(), wrap(std::move(task), &out));
    ASSERT_TRUE(loop().RunUntil([&] { return out.has_value(); }));
    ASSERT_TRUE(out->has_value()) << out->error().Message();
  }
  void Fill() {
    for (const char* n : {"Custom Direct", "Custom Proxy", "cn"}) {
      database::AtomicDomainSet s;
      s.name = n;
      Must(repo_->addAtomicDomainSet(s));
      database::AtomicIpSet ip;
      ip.name = n;
      Must(repo_->addAtomicIpSet(ip));
    }
    kivo::geo::GreatDomainSetConfig g;
    // Names as long as the built-in modes' (which must not keep the page from 599).
    g.set_name("Great Proxy-All Mode Direct Domains");
    g.set_opposite_name("Great Proxy-All Mode Proxy Domains");
    g.add_in_names("cn");
    g.add_ex_names("Custom Direct");
    Must(repo_->addGreatDomainSet(g));
    kivo::geo::GreatIPSetConfig gi;
    gi.set_name("Private");
    gi.add_in_names("cn");
    Must(repo_->addGreatIpSet(gi));
    const std::pair<Domain::Type, const char*> domains[] = {
        {Domain::Plain, "ads"},        {Domain::RootDomain, "example.org"},
        {Domain::Full, "direct.test"}, {Domain::Regex, "^ad[0-9]+\\."},
        {Domain::Full, "www.example.com"}};
    for (auto [t, v] : domains) {
      Domain d;
      d.set_type(t);
      d.set_value(v);
      Must(repo_->addGeoDomain("Custom Direct", d));
    }
    for (const char* c : {"10.0.0.0/8", "192.168.1.1", "fd00::/8"}) {
      auto parsed = rule_set::ParseIpEntry(c);
      Must(repo_->bulkAddCidr("Custom Direct", parsed.cidrs));
    }
    for (const char* n : {"Proxy", "Direct", "games"}) {
      database::AppSet a;
      a.name = n;
      Must(repo_->addAppSet(a));
    }
    const std::pair<AppId::Type, const char*> apps[] = {{AppId::Keyword, "ssh"},
                                                        {AppId::Prefix, "/usr/bin/"},
                                                        {AppId::Exact, "/usr/bin/curl"},
                                                        {AppId::Exact, "/opt/game/bin/game"}};
    for (auto [t, v] : apps) {
      AppId id;
      id.set_type(t);
      id.set_value(v);
      Must(repo_->addApp("Proxy", id));
    }
    Pump();
  }
  bool HasControl(Gtk::Widget& root, const std::string& name) {
    Gtk::Widget* w = testkit::Find(root, name);
    return w != nullptr && w->get_mapped();
  }

  std::unique_ptr<database::testing::TempDir> dir_;
  std::shared_ptr<database::AppDatabase> db_;
  std::unique_ptr<database_provider::DatabaseProvider> provider_;
  common::SnowflakeId ids_{4};
  std::unique_ptr<repo::DbHelper> repo_;
  common::RootNotices notices_;
  common::MyLayout layout_;
  NoCore core_;
  NoApi api_;
  NoFiles files_;
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<widgets::SnackOverlay> snacks_;
  std::unique_ptr<widgets::StackPageHost> pages_;
  runtime::Lifetime life_;
};

TEST_F(SetViewTest, TheThreeListsAndTheirPictures) {
  Fill();
  Gtk::Window& window = Open(1280);
  SetPageView page(Deps());
  stack_->add(page, "page");
  Show(window);
  Pump();
  // The domain list: the large set's tile and the small sets, the first one selected.
  ASSERT_NE(testkit::Find(window, "set-domain-large-0"), nullptr);
  auto& first = testkit::Get<widgets::WrapChoiceChip>(window, "set-domain-small-0");
  EXPECT_TRUE(first.Selected());
  // Its items in their groups, the add menu after them.
  EXPECT_TRUE(HasControl(window, "set-domain-add"));
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "set-page-domain", 900);

  testkit::Click(window, "set-category-ip");
  Pump();
  ASSERT_NE(testkit::Find(window, "set-ip-large-0"), nullptr);
  ASSERT_NE(testkit::Find(window, "set-ip-small-0"), nullptr);
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "set-page-ip", 900);

  testkit::Click(window, "set-category-app");
  Pump();
  ASSERT_NE(testkit::Find(window, "set-app-0"), nullptr);
  EXPECT_TRUE(HasControl(window, "set-app-set-add"));
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "set-page-app", 900);
}

TEST_F(SetViewTest, BuiltInSetsOfferLessAndTheirFormHasNoSave) {
  Fill();
  Gtk::Window& window = Open(1280);
  SetPageView page(Deps());
  stack_->add(page, "page");
  Show(window);
  Pump();
  // The first small domain set in a new database is "Fallback"; then the three made here.
  auto& direct = testkit::Get<widgets::WrapChoiceChip>(window, "set-domain-small-1");
  ASSERT_EQ(direct.Label(), "Custom Direct");
  std::vector<std::string> names;
  for (const auto& e : direct.MenuEntries()) names.push_back(e.name);
  EXPECT_EQ(names, std::vector<std::string>{"set-domain-small-1-edit"});
  auto& cn = testkit::Get<widgets::WrapChoiceChip>(window, "set-domain-small-3");
  ASSERT_EQ(cn.Label(), "cn");
  EXPECT_EQ(cn.MenuEntries().size(), 2u);

  for (const auto& e : direct.MenuEntries()) e.run();
  Pump();
  widgets::AdaptiveFrame* editor = widgets::LastEditor();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(testkit::Find(editor->root(), "dialog-save"), nullptr);
  testkit::ExpectAllNamed(editor->root());
  testkit::Click(editor->root(), "dialog-cancel");
  Pump();

  // Built-in app sets offer neither entry.
  testkit::Click(window, "set-category-app");
  Pump();
  auto& proxy = testkit::Get<widgets::WrapChoiceChip>(window, "set-app-0");
  ASSERT_EQ(proxy.Label(), "Proxy");
  EXPECT_TRUE(proxy.MenuEntries().empty());
  auto& games = testkit::Get<widgets::WrapChoiceChip>(window, "set-app-2");
  EXPECT_EQ(games.MenuEntries().size(), 2u);
}

TEST_F(SetViewTest, TheLargeSetFormAndTheAddDialogs) {
  Fill();
  Gtk::Window& window = Open(1280);
  SetPageView page(Deps());
  stack_->add(page, "page");
  Show(window);
  Pump();
  testkit::Click(window, "set-domain-large-0");
  Pump();
  widgets::AdaptiveFrame* editor = widgets::LastEditor();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(testkit::Get<Gtk::Entry>(editor->root(), "set-name").get_text(),
            "Great Proxy-All Mode Direct Domains");
  ASSERT_NE(testkit::Find(editor->root(), "set-included-0"), nullptr);
  testkit::ExpectAllNamed(editor->root());
  testkit::Click(editor->root(), "dialog-cancel");
  Pump();

  // The domain entry: a domain of the chosen kind reaches the set and the core.
  testkit::Click(window, "set-domain-add");
  testkit::Click("set-domain-manual");
  Pump();
  editor = widgets::LastEditor();
  ASSERT_NE(editor, nullptr);
  testkit::Type(editor->root(), "add-domain-value", "manual.test");
  testkit::Choose(editor->root(), "add-domain-type", std::to_string(Domain::Full));
  testkit::ExpectAllNamed(editor->root());
  testkit::Click(editor->root(), "dialog-save");
  Pump();
  EXPECT_EQ(core_.added, std::vector<std::string>{"Fallback manual.test"});

  // The IP entry shows the first failing line's message and stays open.
  testkit::Click(window, "set-category-ip");
  Pump();
  testkit::Click(window, "set-ip-add");
  Pump();
  editor = widgets::LastEditor();
  ASSERT_NE(editor, nullptr);
  testkit::Type(editor->root(), "add-ip-value", "10.0.0.1\n10.0.0.0/33");
  testkit::Click(editor->root(), "dialog-save");
  Pump();
  auto& error = testkit::Get<Gtk::Label>(editor->root(), "add-ip-error");
  EXPECT_TRUE(error.get_visible());
  EXPECT_EQ(error.get_text(), "Invalid CIDR");
  testkit::ExpectAllNamed(editor->root());
  testkit::Click(editor->root(), "dialog-cancel");
  Pump();
}

TEST_F(SetViewTest, TheLargeSetFormAsAPage) {
  Fill();
  // Below 600 the editor is a page over the window's content.
  Gtk::Window& window = Open(599);
  SetPageView page(Deps());
  stack_->add(page, "page");
  Show(window);
  Pump();
  testkit::Click(window, "set-domain-large-0");
  Pump();
  widgets::AdaptiveFrame* editor = widgets::LastEditor();
  ASSERT_NE(editor, nullptr);
  ASSERT_TRUE(editor->FullPage());
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "set-large-form", 800);
  testkit::Click(window, "page-close");
  Pump();
}

TEST_F(SetViewTest, ADomainChipDeletesOnADoubleTap) {
  Fill();
  Gtk::Window& window = Open(1280);
  DomainItemsView items(Deps(), "Custom Direct", false, true);
  stack_->add(items, "items");
  Show(window);
  Pump();
  ASSERT_EQ(items.cubit().State().groups[2].size(), 2u);
  const int64_t id = items.cubit().State().groups[2][0].id;
  auto& chip = testkit::Get<widgets::WrapChip>(window, "domain-" + std::to_string(id));
  testkit::PressAt(chip, 1, -1, -1, /*double_click=*/true);
  Pump();
  EXPECT_EQ(items.cubit().State().groups[2].size(), 1u);
  EXPECT_EQ(core_.removed, std::vector<std::string>{"Custom Direct direct.test"});
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "set-domain-items", 400);
}

TEST_F(SetViewTest, TheIpEditorShowsBareAddressesWithoutPrefix) {
  Fill();
  Gtk::Window& window = Open(1280);
  IpItemsView items(Deps(), "Custom Direct", false, true);
  stack_->add(items, "items");
  Show(window);
  Pump();
  std::vector<std::string> labels;
  for (const auto& row : items.cubit().State().rows) {
    labels.push_back(
        testkit::Get<widgets::WrapChip>(window, "cidr-" + std::to_string(row.id)).Text());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.1", "fd00::/8"}));
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "set-ip-items", 400);
}

TEST_F(SetViewTest, TheAppEditorNarrowedBelow600KeepsEveryEntry) {
  Fill();
  Gtk::Window& window = Open(1280);
  AppItemsView items(Deps(), "Proxy", true, true);
  stack_->add(items, "items");
  Show(window);
  Pump();
  ASSERT_FALSE(items.Narrow());
  const auto rows = items.cubit().State().rows;
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& r : rows) {
    EXPECT_NE(testkit::Find(window, "app-" + std::to_string(r.id)), nullptr) << r.appId.value();
  }
  testkit::ExpectAllNamed(window);
  ScreenshotsAtWidths(window, "set-app-items", 500);

  testkit::ResizeAndSettle(window, 599, 800);
  Pump();
  ASSERT_TRUE(items.Narrow());
  for (const auto& r : rows) {
    EXPECT_NE(testkit::Find(window, "app-delete-" + std::to_string(r.id)), nullptr)
        << r.appId.value();
  }
  // The narrow inline editor offers the manual add above its list.
  EXPECT_TRUE(HasControl(window, "set-app-add-manual"));
  testkit::ExpectAllNamed(window);
}

}  // namespace
}  // namespace corvane::set_view
