// The update offers as the window's dialogs would answer them, headless: the update service is the
// real one, with a download that writes a file and a terminal that records what it was asked.

#include "ui/corvane/update_prompts.h"

#include "common/clock/clock.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using dialogs::UpdateChoice;

struct Asked {
  UpdateOffer offer;
  std::string version, notes;
  bool operator==(const Asked&) const = default;
};

class FakeHost final : public UpdatePromptHost {
 public:
  runtime::Task<std::optional<UpdateChoice>> AskUpdate(UpdateOffer offer, std::string version,
                                                       std::string notes) override {
    asked.push_back({offer, version, notes});
    std::optional<UpdateChoice> c;
    if (!choices.empty()) {
      c = choices.front();
      choices.pop_front();
    }
    co_return c;
  }
  void Alert(std::string text) override { alerts.push_back(std::move(text)); }
  const l10n::AppLocalizations& Texts() override {
    return l10n::AppLocalizations::Of(l10n::Language::en);
  }
  // None: the dialog went without a choice.
  std::deque<std::optional<UpdateChoice>> choices;
  std::vector<Asked> asked;
  std::vector<std::string> alerts;
};

class Terminal final : public runtime::CommandRunner {
 public:
  quarl::Result<runtime::CommandResult> Run(const std::vector<std::string>& argv,
                                            std::string_view) override {
    runs.push_back(argv);
    if (fail) return quarl::Err(quarl::errors::New("gnome-terminal not found"));
    runtime::CommandResult r;
    r.exit_code = 0;
    return r;
  }
  std::vector<std::vector<std::string>> runs;
  bool fail = false;
};

class UpdatePromptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivo-update-prompts-XXXXXX";
    cache_ = ::mkdtemp(tmpl);
    // Checked just now: no daily check runs during the test.
    prefs_->setInt("lastUpdateCheckTime", quarl::clock::UnixMillis());
    notices_.MountMessageArea(&shown_);
    ui_common::AutoUpdateOptions o;
    o.current_version = "1.2.3";
    o.asset_name = "kivo-x64.deb";
    o.cache_dir = cache_;
    o.feed_url = "http://127.0.0.1:9/releases";
    o.download_base = "http://127.0.0.1:9/files";
    auto download = [this](std::string url, std::string dest) -> runtime::Task<quarl::Error> {
      downloads_.push_back(url);
      if (download_fails_) co_return quarl::errors::New("404");
      std::ofstream(dest) << "DEB";
      co_return quarl::Error();
    };
    service_ = std::make_unique<ui_common::AutoUpdateService>(
        loop_, io_, jobs_, terminal_, *prefs_, o, download,
        [this](const ui_common::GitHubRelease& r) { prompts_->NewerRelease(r); },
        [this](const ui_common::DownloadedInstaller& d) { prompts_->InstallerReady(d); });
    prompts_ = std::make_unique<UpdatePrompts>(loop_, notices_, slot_, *service_,
                                               [this]() -> runtime::Task<quarl::Error> {
                                                 ++stops_;
                                                 co_return stop_error_;
                                               });
    slot_.Mount(&host_);
  }
  void TearDown() override {
    prompts_.reset();
    service_.reset();
    loop_.RunUntilIdle();
    notices_.MountMessageArea(nullptr);
    std::error_code ec;
    fs::remove_all(cache_, ec);
  }
  static ui_common::GitHubRelease Release(const std::string& tag) {
    ui_common::GitHubRelease r;
    r.tagName = tag;
    r.body = "notes of " + tag;
    r.assets = {"kivo-x64.deb"};
    return r;
  }
  // Waits until the dialogs were asked, the terminal run and the alerts shown as many times as
  // expected (the terminal runs on a thread of its own), then lets the rest of the turn finish.
  void Settle(size_t asked, size_t runs = 0, size_t alerts = 0) {
    EXPECT_TRUE(loop_.RunUntil([&] {
      return host_.asked.size() >= asked && terminal_.runs.size() >= runs &&
             host_.alerts.size() >= alerts;
    }));
    loop_.RunUntilIdle();
  }

  runtime::FakeLoop loop_;
  runtime::IoThread io_;
  runtime::JobThread jobs_;
  Terminal terminal_;
  std::unique_ptr<pref_helper::PreferenceStore> prefs_ = pref_helper::PreferenceStore::InMemory();
  common::RootNotices notices_;
  common::RecordingNoticeHost shown_;
  UpdatePromptSlot slot_;
  FakeHost host_;
  std::string cache_;
  std::vector<std::string> downloads_;
  bool download_fails_ = false;
  int stops_ = 0;
  quarl::Error stop_error_;
  std::unique_ptr<ui_common::AutoUpdateService> service_;
  std::unique_ptr<UpdatePrompts> prompts_;
};

// "Okay" downloads under a note that stays until the download ends; the downloaded installer is
// offered at once, and "Install" stops the core first and opens the terminal on that file.
TEST_F(UpdatePromptsTest, OkayDownloadsThenInstallStopsTheCoreAndOpensTheTerminal) {
  host_.choices = {UpdateChoice::proceed, UpdateChoice::proceed};
  prompts_->NewerRelease(Release("v2.0.1"));
  Settle(2, 1);
  const std::string path = cache_ + "/2.0.1_kivo-x64.deb";
  ASSERT_EQ(host_.asked.size(), 2u);
  EXPECT_EQ(host_.asked[0], (Asked{UpdateOffer::newer, "v2.0.1", "notes of v2.0.1"}));
  EXPECT_EQ(host_.asked[1], (Asked{UpdateOffer::downloaded, "2.0.1", "notes of v2.0.1"}));
  ASSERT_EQ(shown_.snacks.size(), 1u);
  EXPECT_EQ(shown_.snacks[0].message, "Downloading 2.0.1...");
  EXPECT_EQ(shown_.snacks[0].duration, common::kUntilDismissed);
  EXPECT_EQ(shown_.hidden, 1);
  EXPECT_EQ(downloads_, (std::vector<std::string>{"http://127.0.0.1:9/files/kivo-x64.deb"}));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(stops_, 1);
  ASSERT_EQ(terminal_.runs.size(), 1u);
  std::vector<std::string> expect{"gnome-terminal"};
  for (auto& a : ui_common::InstallTerminalArgs(false, path)) expect.push_back(a);
  EXPECT_EQ(terminal_.runs[0], expect);
  EXPECT_TRUE(host_.alerts.empty());
}

// What each answer leaves behind: a skipped offer is not made again, a dialog closed without a
// choice does nothing, a failed download hides its note and offers nothing, and a failed stop or
// terminal comes back in an alert with nothing run after it.
TEST_F(UpdatePromptsTest, EachAnswerLeavesWhatItShould) {
  const struct {
    const char* name;
    std::deque<std::optional<UpdateChoice>> choices;
    bool download_fails, stop_fails, terminal_fails;
    size_t asked;
    std::optional<std::string> skip_version;
    bool installer_left;
    int terminal_runs;
    std::vector<std::string> alerts;
  } cases[] = {
      {"skip the offer", {UpdateChoice::skip}, false, false, false, 1, "2.0.1", false, 0, {}},
      {"close the offer", {std::nullopt}, false, false, false, 1, std::nullopt, false, 0, {}},
      {"download fails",
       {UpdateChoice::proceed},
       true,
       false,
       false,
       1,
       std::nullopt,
       false,
       0,
       {}},
      {"skip the installer",
       {UpdateChoice::proceed, UpdateChoice::skip},
       false,
       false,
       false,
       2,
       "2.0.1",
       false,
       0,
       {}},
      {"close the installer",
       {UpdateChoice::proceed, std::nullopt},
       false,
       false,
       false,
       2,
       std::nullopt,
       true,
       0,
       {}},
      {"the core does not stop",
       {UpdateChoice::proceed, UpdateChoice::proceed},
       false,
       true,
       false,
       2,
       std::nullopt,
       true,
       0,
       {"Failed to install update, reason: stop timed out"}},
      {"no terminal",
       {UpdateChoice::proceed, UpdateChoice::proceed},
       false,
       false,
       true,
       2,
       std::nullopt,
       true,
       1,
       {"Failed to install update, reason: gnome-terminal not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    host_ = FakeHost{};
    shown_ = common::RecordingNoticeHost{};
    terminal_ = Terminal{};
    prefs_ = pref_helper::PreferenceStore::InMemory();
    downloads_.clear();
    stops_ = 0;
    SetUp();
    host_.choices = c.choices;
    download_fails_ = c.download_fails;
    stop_error_ = c.stop_fails ? quarl::errors::New("stop timed out") : quarl::Error();
    terminal_.fail = c.terminal_fails;
    prompts_->NewerRelease(Release("v2.0.1"));
    Settle(c.asked, c.terminal_runs, c.alerts.size());
    EXPECT_EQ(host_.asked.size(), c.asked);
    EXPECT_EQ(prefs_->getString("skipVersion"), c.skip_version);
    EXPECT_EQ(service_->StoredInstaller().has_value(), c.installer_left);
    EXPECT_EQ(fs::exists(cache_ + "/2.0.1_kivo-x64.deb"), c.installer_left);
    EXPECT_EQ(static_cast<int>(terminal_.runs.size()), c.terminal_runs);
    EXPECT_EQ(host_.alerts, c.alerts);
    // A note shown is always taken away again.
    EXPECT_EQ(shown_.hidden, static_cast<int>(shown_.snacks.size()));
  }
}

TEST_F(UpdatePromptsTest, WithoutTheWindowNothingIsOfferedAndOnlyAPlainVersionIsSkipped) {
  slot_.Mount(nullptr);
  prompts_->NewerRelease(Release("v2.0.1"));
  loop_.RunUntilIdle();
  EXPECT_TRUE(host_.asked.empty());
  EXPECT_TRUE(downloads_.empty());

  slot_.Mount(&host_);
  host_.choices = {UpdateChoice::skip};
  prompts_->NewerRelease(Release("v2.0.1"));
  Settle(1);
  EXPECT_EQ(prefs_->getString("skipVersion"), std::optional<std::string>("2.0.1"));
  ui_common::GitHubRelease odd = Release("1.2;touch x");
  host_.choices = {UpdateChoice::skip};
  prompts_->NewerRelease(odd);
  Settle(2);
  // A tag that is no plain version is never stored.
  EXPECT_EQ(prefs_->getString("skipVersion"), std::optional<std::string>("2.0.1"));
  EXPECT_TRUE(downloads_.empty());
}

}  // namespace
}  // namespace corvane
