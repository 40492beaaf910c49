#include "ui/app/server/server_page/server_page_view.h"

#include "ui/app/server/server_page/server_page_testing.h"
#include "ui/data/ssh_server/server_credentials.h"
#include "ui/testkit/testkit.h"
#include "ui/widgets/notice_views.h"

#include <gtest/gtest.h>

namespace corvane::server_page {
namespace {

using testkit::En;

class ServerScreenViewTest : public testkit::DisplayTest {
 protected:
  // The graph's loop is the display test's own.
  struct Graph {
    explicit Graph(runtime::FakeLoop& loop)
        : loop_(loop),
          db(std::make_shared<database::AppDatabase>(loop, dir.File("ui.sqlite"))),
          provider(loop, db),
          ids(1),
          api(loop),
          prompt(loop) {}
    ~Graph() {
      loop_.RunUntil([this] { return db.use_count() <= 2; }, std::chrono::seconds(5));
    }
    runtime::FakeLoop& loop_;
    database::testing::TempDir dir;
    std::shared_ptr<database::AppDatabase> db;
    database_provider::DatabaseProvider provider;
    common::SnowflakeId ids;
    ssh_server::MemorySecureStorage storage;
    server_api::testing::FakeServerApi api;
    server_api::testing::FakeHostKeyPrompt prompt;
    common::RootNotices notices;
    testing::RecordingServerSync sync;
  };

  void Open(int width) {
    pages_.reset();
    stack_.reset();
    window_ = &Window(width, 720);
    stack_ = std::make_unique<Gtk::Stack>();
    pages_ = std::make_unique<widgets::StackPageHost>(*stack_);
    g_ = std::make_unique<Graph>(loop());
    layout_.setFields(width, 720);
    ServerScreenDeps deps{loop(),      g_->provider, g_->storage, g_->api, g_->prompt,
                          g_->notices, g_->ids,      &g_->sync,   nullptr, {}};
    deps.open_detail = [this](const database::SshServer& row) { opened_.push_back(row.name); };
    view_ = std::make_unique<ServerScreenView>(
        deps, widgets::EditorPlace{*window_, *pages_, layout_, loop(), En()});
    stack_->add(*view_, "content");
    window_->add(*stack_);
    Show(*window_);
  }
  void TearDown() override {
    view_.reset();
    pages_.reset();
    stack_.reset();
    g_.reset();
    DisplayTest::TearDown();
  }
  void Pump(const std::function<bool()>& until = [] { return true; }) {
    for (int i = 0; i < 50; ++i) {
      testkit::PumpToIdle();
      loop().RunUntil(until, std::chrono::milliseconds(200));
      loop().RunUntilIdle();
      if (until()) break;
    }
    testkit::PumpToIdle();
  }
  Gtk::Widget& Editor() {
    widgets::AdaptiveFrame* f = widgets::LastEditor();
    if (!f) throw testkit::ControlError("no editor open");
    return f->root();
  }
  void Save() {
    testkit::Click(Editor(), widgets::LastEditor()->FullPage() ? "page-save" : "dialog-save");
  }

  common::MyLayout layout_;
  Gtk::Window* window_ = nullptr;
  std::unique_ptr<Gtk::Stack> stack_;
  std::unique_ptr<widgets::StackPageHost> pages_;
  std::unique_ptr<Graph> g_;
  std::unique_ptr<ServerScreenView> view_;
  std::vector<std::string> opened_;
};

TEST_F(ServerScreenViewTest, AddAServerThroughTheDialogThenOpenAndDeleteItsCard) {
  if (IsSkipped()) return;
  Open(1280);
  testkit::ExpectAllNamed(*window_);
  testkit::Click(*window_, "server-add");
  Pump([&] { return view_->OpenEditor() && view_->OpenEditor()->State().sharedKeysRead; });
  testkit::Type(Editor(), "server-port", "0");
  Save();
  Pump();
  ASSERT_TRUE(view_->OpenEditor());
  EXPECT_EQ(view_->OpenEditor()->State().errors.port, l10n::TextId::kHfInvalidPort);
  testkit::ExpectAllNamed(Editor());
  ASSERT_NE(widgets::LastEditor()->dialog(), nullptr);
  testkit::Screenshot(*widgets::LastEditor()->dialog(), "server-add-dialog-1280");

  testkit::Type(Editor(), "server-name", "lab");
  testkit::Type(Editor(), "server-address", "192.0.2.10");
  testkit::Type(Editor(), "server-port", "22");
  testkit::Type(Editor(), "server-user", "kivo");
  testkit::Type(Editor(), "server-password", "pw");
  Save();
  Pump([&] {
    return view_->servers().State().servers.size() == 1 && widgets::LastEditor() == nullptr;
  });
  ASSERT_EQ(view_->servers().State().servers.size(), 1u);
  EXPECT_EQ(g_->prompt.asked.size(), 1u);
  EXPECT_EQ(widgets::LastEditor(), nullptr);
  const int64_t id = view_->servers().State().servers[0].id;
  const std::string card = "server-card-" + std::to_string(id);
  ASSERT_NE(testkit::Find(*window_, card), nullptr);
  testkit::ExpectAllNamed(*window_);
  ScreenshotsAtWidths(*window_, "server-list");

  testkit::Click(*window_, card);
  Pump([&] { return !opened_.empty(); });
  EXPECT_EQ(opened_, std::vector<std::string>{"lab"});

  auto& clickable = testkit::Get<widgets::Clickable>(*window_, card);
  // "Edit" opens the dialog with the stored record's fields.
  testkit::Press(clickable, 3);
  testkit::Release(clickable, 3);
  Pump([&] { return clickable.context_menu().IsOpen(); });
  testkit::Click(clickable.context_menu().menu(), "server-" + std::to_string(id) + "-edit");
  Pump([&] { return view_->OpenEditor() && !view_->OpenEditor()->State().loading; });
  ASSERT_NE(widgets::LastEditor(), nullptr);
  EXPECT_EQ(testkit::Get<Gtk::Entry>(Editor(), "server-user").get_text(), "kivo");
  EXPECT_EQ(testkit::Get<Gtk::Entry>(Editor(), "server-port").get_text(), "22");
  testkit::Click(Editor(), "dialog-cancel");
  Pump([&] { return widgets::LastEditor() == nullptr; });
  EXPECT_EQ(widgets::LastEditor(), nullptr);

  testkit::Press(clickable, 3);
  testkit::Release(clickable, 3);
  Pump([&] { return clickable.context_menu().IsOpen(); });
  ASSERT_TRUE(clickable.context_menu().IsOpen());
  testkit::Click(clickable.context_menu().menu(), "server-" + std::to_string(id) + "-delete");
  Pump([&] { return view_->servers().State().servers.empty(); });
  EXPECT_TRUE(view_->servers().State().servers.empty());
  EXPECT_TRUE(g_->storage.values.empty());
}

TEST_F(ServerScreenViewTest, TheKeysSegmentAddsAKeyAsAChip) {
  if (IsSkipped()) return;
  Open(600);
  testkit::Click(*window_, "server-segment-keys");
  Pump();
  EXPECT_EQ(view_->servers().State().segment, ServerScreenSegment::keys);
  testkit::Click(*window_, "ssh-key-add");
  Pump([&] { return widgets::LastEditor() != nullptr; });
  Save();
  Pump();
  ASSERT_NE(widgets::LastEditor(), nullptr);  // the name and key are required
  testkit::Type(Editor(), "ssh-key-name", "laptop");
  testkit::Get<Gtk::TextView>(Editor(), "ssh-key-content").get_buffer()->set_text("KEY");
  testkit::ExpectAllNamed(Editor());
  Save();
  Pump([&] { return view_->keys().State().keys.size() == 1; });
  ASSERT_EQ(view_->keys().State().keys.size(), 1u);
  ASSERT_NE(testkit::Find(*window_, "ssh-key-laptop"), nullptr);
  testkit::ExpectAllNamed(*window_);
  ScreenshotsAtWidths(*window_, "server-keys");
}

TEST_F(ServerScreenViewTest, BelowSixHundredTheEditorIsAPage) {
  if (IsSkipped()) return;
  Open(599);
  testkit::Click(*window_, "server-add");
  Pump([&] { return view_->OpenEditor() && view_->OpenEditor()->State().sharedKeysRead; });
  ASSERT_NE(widgets::LastEditor(), nullptr);
  EXPECT_TRUE(widgets::LastEditor()->FullPage());
  testkit::Click(Editor(), "server-use-ssh-key");
  Pump();
  EXPECT_EQ(view_->OpenEditor()->State().auth, database::AuthMethod::kSshKey);
  testkit::ExpectAllNamed(*window_);
  testkit::Screenshot(*window_, "server-add-page-599");
}

TEST_F(ServerScreenViewTest, TheHostKeyDialogShowsTheFingerprintAndNoRefuses) {
  if (IsSkipped()) return;
  Open(1280);
  HostKeyDialogPrompt prompt(*window_, loop(), En());
  std::optional<bool> answer;
  auto ask = [](HostKeyDialogPrompt& p, std::optional<bool>* out) -> runtime::Task<void> {
    out->emplace(co_await p.AcceptHostKey("192.0.2.10", "SHA256:abc"));
  };
  runtime::Spawn(loop(), ask(prompt, &answer));
  Pump([&] { return prompt.Open() != nullptr; });
  ASSERT_NE(prompt.Open(), nullptr);
  EXPECT_EQ(testkit::Get<Gtk::Label>(*prompt.Open(), "host-key-fingerprint").get_text(),
            "SHA256:abc");
  testkit::ExpectAllNamed(*prompt.Open());
  testkit::Screenshot(*prompt.Open(), "host-key-dialog");
  testkit::Click(*prompt.Open(), "host-key-reject");
  Pump([&] { return answer.has_value(); });
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
}

// The refusal's message is the root area's snack of the default length: gone 4 s after it shows,
// with the add dialog still open behind it.
TEST_F(ServerScreenViewTest, TheRefusedHostKeyMessageGoesAfterFourSeconds) {
  if (IsSkipped()) return;
  using namespace std::chrono_literals;
  Open(1280);
  widgets::SnackOverlay area(loop());
  g_->notices.MountMessageArea(&area);
  g_->prompt.accept = false;
  testkit::Click(*window_, "server-add");
  Pump([&] { return view_->OpenEditor() && view_->OpenEditor()->State().sharedKeysRead; });
  testkit::Type(Editor(), "server-name", "lab");
  testkit::Type(Editor(), "server-address", "192.0.2.10");
  testkit::Type(Editor(), "server-port", "22");
  testkit::Type(Editor(), "server-user", "kivo");
  testkit::Type(Editor(), "server-password", "pw");
  Save();
  Pump([&] { return area.Showing(); });
  ASSERT_TRUE(area.Showing());
  EXPECT_EQ(area.Text(), "Host key not accepted");
  EXPECT_NE(widgets::LastEditor(), nullptr);
  loop().Advance(3999ms);
  testkit::PumpToIdle();
  EXPECT_TRUE(area.Showing());
  loop().Advance(1ms);
  testkit::PumpToIdle();
  EXPECT_FALSE(area.Showing());
  // Refused again: the message comes back for another 4 s, not longer.
  Save();
  Pump([&] { return area.Showing(); });
  ASSERT_TRUE(area.Showing());
  loop().Advance(4s);
  testkit::PumpToIdle();
  EXPECT_FALSE(area.Showing());
  EXPECT_EQ(g_->prompt.asked.size(), 2u);
  g_->notices.MountMessageArea(nullptr);
}

}  // namespace
}  // namespace corvane::server_page
