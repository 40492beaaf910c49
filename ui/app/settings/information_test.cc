// The information entries' holders: the contact address copied with its 2-second message, the
// licence view's dialog-or-page rule at the 600 boundary, the notice's lists and licence opening
// (a failure to open snacked, an unreadable licence file opening nothing), the lists this build
// made from its packages, and the promotion list in rotation and when it asks for all ads afresh.

#include "ui/app/settings/information.h"

#include "ui/runtime/fake_loop.h"
#include "ui/testkit/fake_ports.h"
#include "ui/ui_common/log_archive.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace corvane::settings {
namespace {

namespace fs = std::filesystem;
using common::RecordingNoticeHost;

// Returned by reference because the ports keep its address.
const l10n::AppLocalizations& EnTexts() { return l10n::AppLocalizations::Of(l10n::Language::en); }

TEST(ContactCubitTest, CopyLeavesTheAddressInTheClipboardAndSaysSoForTwoSeconds) {
  runtime::FakeLoop loop;
  testkit::FakeClipboard clipboard;
  RecordingNoticeHost host;
  common::RootNotices notices;
  notices.MountMessageArea(&host);
  // The email is left out, so the default of ContactPorts supplies ContactEmail().
  ContactCubit cubit(loop, ContactPorts{.clipboard = &clipboard, .notices = &notices, .l10n = &EnTexts()});
  EXPECT_EQ(cubit.State().email, std::string(ContactEmail()));
  EXPECT_FALSE(ContactEmail().empty());
  cubit.CopyEmail();
  EXPECT_EQ(clipboard.text, std::string(ContactEmail()));
  ASSERT_EQ(host.snacks.size(), 1u);
  EXPECT_EQ(host.snacks[0].message, "Copied to clipboard");
  EXPECT_EQ(host.snacks[0].duration, std::chrono::seconds(2));
}

TEST(LicenceViewTest, ADialogOnlyWhenWiderThan600) {
  struct Case {
    double width;
    bool dialog;
  };
  // 600.5 shows that the width is compared as a fraction: cut down to a whole number it would be
  // 600 and open as a page.
  for (const Case& c : {Case{1, false}, Case{599, false}, Case{600, false}, Case{600.5, true},
                        Case{601, true}, Case{1280, true}, Case{1600, true}}) {
    EXPECT_EQ(LicenceOpensAsDialog(c.width), c.dialog) << c.width;
  }
}

// Wires the notice cubit to fakes: two libraries with their texts at hand, and two components of
// which the second has no file. The port lambdas capture this, so a test must declare the world
// before its cubit and let it outlive it.
struct NoticeWorld {
  runtime::FakeLoop loop;
  testkit::FakeUrlOpener urls;
  RecordingNoticeHost host;
  common::RootNotices notices;
  std::vector<std::pair<std::string, std::string>> shown;
  std::vector<std::string> read;
  quarl::Error show_error;
  // Plays the part of the disk for Read(); a path without an entry is a failed read.
  std::map<std::string, std::string> files = {{"assets/oss/a.txt", "Licence A"}};

  std::unique_ptr<OssNoticeCubit> Open() {
    notices.MountMessageArea(&host);
    OssNoticePorts p{.urls = &urls, .notices = &notices, .l10n = &EnTexts()};
    p.libraries = {{"gtkmm", "LGPL text"}, {"SQLite", "public domain"}};
    p.components = {{"Alpha", "assets/oss/a.txt"}, {"Missing", "assets/oss/missing.txt"}};
    p.read_asset = [this](std::string asset) { return Read(this, std::move(asset)); };
    // The call is recorded before the error is returned, so a failed opening is in shown as well.
    p.show = [this](const std::string& title, const std::string& text) {
      shown.emplace_back(title, text);
      return show_error;
    };
    return std::make_unique<OssNoticeCubit>(loop, std::move(p));
  }
  // A coroutine copies its parameters into its frame, whereas the captures of a lambda coroutine
  // stay in the lambda object. Passing the world as a parameter keeps the pointer valid across
  // suspension.
  static runtime::Task<quarl::Result<std::string>> Read(NoticeWorld* w, std::string asset) {
    w->read.push_back(asset);
    auto it = w->files.find(asset);
    if (it == w->files.end()) co_return quarl::Err(quarl::errors::New("cannot open " + asset));
    co_return it->second;
  }
};

TEST(OssNoticeCubitTest, ListsInOrderAndTheSourceCodePage) {
  NoticeWorld w;
  auto cubit = w.Open();
  EXPECT_EQ(cubit->State().libraries, (std::vector<std::string>{"gtkmm", "SQLite"}));
  EXPECT_EQ(cubit->State().components, (std::vector<std::string>{"Alpha", "Missing"}));
  cubit->OpenSourceCode();
  EXPECT_EQ(w.urls.opened, (std::vector<std::string>{std::string(SourceCodeUrl())}));
  EXPECT_EQ(kCoreDivider, "内核");
}

TEST(OssNoticeCubitTest, ALibraryOpensAtOnceAComponentAfterItsFileIsRead) {
  NoticeWorld w;
  auto cubit = w.Open();
  cubit->ShowLibrary(1);
  ASSERT_EQ(w.shown.size(), 1u);
  EXPECT_EQ(w.shown[0], (std::pair<std::string, std::string>{"SQLite", "public domain"}));
  // The library's text came from the ports, so no file was read.
  EXPECT_TRUE(w.read.empty());
  // This only starts the task; the loop has to run before the read and the opening can be seen.
  cubit->StartShowComponent(0);
  w.loop.RunUntilIdle();
  EXPECT_EQ(w.read, (std::vector<std::string>{"assets/oss/a.txt"}));
  ASSERT_EQ(w.shown.size(), 2u);
  EXPECT_EQ(w.shown[1], (std::pair<std::string, std::string>{"Alpha", "Licence A"}));
  cubit->ShowLibrary(7);  // beyond the list: nothing
  EXPECT_EQ(w.shown.size(), 2u);
  EXPECT_TRUE(w.host.snacks.empty());
}

TEST(OssNoticeCubitTest, AnUnreadableLicenceOpensNothingAndAFailedViewIsSnacked) {
  NoticeWorld w;
  auto cubit = w.Open();
  // Index 1 is "Missing", which has no entry in files, so the read fails and ShowComponent() ends
  // before Show().
  cubit->StartShowComponent(1);
  w.loop.RunUntilIdle();
  EXPECT_EQ(w.read, (std::vector<std::string>{"assets/oss/missing.txt"}));
  EXPECT_TRUE(w.shown.empty());
  EXPECT_TRUE(w.host.snacks.empty());

  // The show port reads this member at each call, so setting it after Open() still takes effect.
  w.show_error = quarl::errors::New("no window");
  cubit->ShowLibrary(0);
  ASSERT_EQ(w.host.snacks.size(), 1u);
  EXPECT_EQ(w.host.snacks[0].message, "Failed to load license: no window");
}

// Checks the real lists of this build, not fakes: first the entries themselves, then, where the
// program's folder is known, that each component's file can be read and is not empty.
TEST(OssNoticeListsTest, TheBuildsListsHaveTheirLicencesAndTheirFiles) {
  ASSERT_FALSE(UiLibraries().empty());
  bool gtkmm = false;
  for (const OssLibrary& l : UiLibraries()) {
    EXPECT_FALSE(l.licence.empty()) << l.name;
    gtkmm = gtkmm || l.name == "gtkmm";
  }
  EXPECT_TRUE(gtkmm);
  ASSERT_FALSE(CoreComponents().empty());
  // The program's folder in the build tree, where the files are laid beside it.
  const char* dir = std::getenv("KIVO_PROGRAM_DIR");
  // The checks above have already run by now; only the part that needs the files is skipped.
  if (dir == nullptr) GTEST_SKIP() << "KIVO_PROGRAM_DIR is not set";
  runtime::BlockingPool pool(1, "licences");
  runtime::FakeLoop loop;
  for (const OssComponent& c : CoreComponents()) {
    EXPECT_TRUE(c.asset.starts_with("assets/oss/")) << c.asset;
    std::optional<quarl::Result<std::string>> text;
    // The lambda captures nothing and takes pointers, so what it needs lives in the coroutine
    // frame. The pointed-to result is declared outside and is waited for before it goes out of
    // scope.
    auto read = [](runtime::BlockingPool* pool, std::string path,
                   std::optional<quarl::Result<std::string>>* out) -> runtime::Task<void> {
      *out = co_await ReadTextFile(*pool, std::move(path));
    };
    runtime::Spawn(loop, read(&pool, std::string(dir) + "/" + std::string(c.asset), &text));
    // There are two layers to unwrap: the optional tells that the read has finished, and the
    // Result inside it tells whether it succeeded. Hence *text for success and **text for the
    // contents.
    ASSERT_TRUE(loop.RunUntil([&] { return text.has_value(); })) << c.name;
    ASSERT_TRUE(*text) << c.name << ": " << text->error().Message();
    EXPECT_FALSE((**text).empty()) << c.name;
    if (c.name == "Boost.Asio") {
      // Boost's file lists every file of Boost; the notice keeps its header and Asio's licence.
      EXPECT_LT((**text).size(), 20000u);
      EXPECT_NE((**text).find("Boost Software License - Version 1.0"), std::string::npos);
    }
  }
}

TEST(OssNoticeListsTest, AComponentsFileIsReadOffTheLoopAndShown) {
  // A writable array is needed because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/kivo-licence-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // read starts.
  std::ofstream(dir + "/x.txt") << "X licence";
  runtime::BlockingPool pool(1, "licences");
  runtime::FakeLoop loop;
  std::vector<std::string> shown;
  OssNoticePorts p;
  p.libraries = {};
  p.components = {{"X", "x.txt"}};
  p.read_asset = [&pool, dir](std::string asset) { return ReadTextFile(pool, dir + "/" + asset); };
  p.show = [&shown](const std::string& title, const std::string& text) {
    shown.push_back(title + ": " + text);
    return quarl::Error();
  };
  // Declared after the pool, the loop and shown, so it is destroyed before the things its ports
  // refer to.
  OssNoticeCubit cubit(loop, std::move(p));
  cubit.StartShowComponent(0);
  // The read happens on a pool thread, so an idle loop does not mean that it is done; the wait is
  // for the result itself.
  EXPECT_TRUE(loop.RunUntil([&] { return !shown.empty(); }));
  EXPECT_EQ(shown, (std::vector<std::string>{"X: X licence"}));
  fs::remove_all(dir);
}

TEST(OssNoticeListsTest, AMissingFileIsAnErrorNamingIt) {
  runtime::BlockingPool pool(1, "licences");
  runtime::FakeLoop loop;
  std::optional<quarl::Result<std::string>> text;
  auto read = [](runtime::BlockingPool* pool,
                 std::optional<quarl::Result<std::string>>* out) -> runtime::Task<void> {
    *out = co_await ReadTextFile(*pool, "/nonexistent/kivo/licence.txt");
  };
  runtime::Spawn(loop, read(&pool, &text));
  ASSERT_TRUE(loop.RunUntil([&] { return text.has_value(); }));
  // The wait has shown that the optional is filled, so this tests the Result: the read must have
  // failed.
  ASSERT_FALSE(*text);
  EXPECT_NE(text->error().Message().find("/nonexistent/kivo/licence.txt"), std::string::npos);
}

// The name is also the image's file name in the downloaded archive, as with "d0.png". The far
// expiry date keeps the ad current whenever the tests run.
nlohmann::json AdJson(const std::string& name) {
  return {{"name", name},
          {"website", "https://ads.example/" + name},
          {"expiresAt", "2999-01-01T00:00:00Z"},
          {"width", 300},
          {"height", 100},
          {"imageType", "png"}};
}

// A test writes the bundled list, makes the provider and then the cubit. Calling start() on the
// provider before the cubit exists is what puts the list in rotation; without it the constructor
// begins a fetch.
class PromotionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivo-promo-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ + "/bundled");
    fs::create_directories(root_ + "/ads");
  }
  // The cubit goes first because its destructor disconnects from the provider and it holds a
  // reference to it. The loop is then drained before the folder is removed.
  void TearDown() override {
    cubit_.reset();
    provider_.reset();
    loop_.RunUntilIdle();
    fs::remove_all(root_);
  }
  // Bundled(3) lists b0.png, b1.png and b2.png; Bundled(0) still writes a valid file with an empty
  // array.
  void Bundled(int count) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < count; ++i) list.push_back(AdJson("b" + std::to_string(i) + ".png"));
    std::ofstream(root_ + "/bundled/ads.json") << list.dump();
  }
  // The download is replaced by one that counts its calls and copies archive_ to the destination.
  // An empty archive_, the default, makes it fail with a 404 message, so only a test that wants
  // success has to fill it.
  ads::AdsProvider& Provider() {
    auto download = [this](std::string, std::string dest) -> runtime::Task<quarl::Error> {
      ++downloads_;
      // The answer takes a second of the loop's time, so the pending state can be seen.
      co_await loop_.Sleep(std::chrono::seconds(1));
      if (archive_.empty()) co_return quarl::errors::New("download failed: 404");
      std::ofstream(dest, std::ios::binary) << archive_;
      co_return quarl::Error();
    };
    provider_ = std::make_unique<ads::AdsProvider>(loop_, jobs_, *prefs_, root_ + "/bundled",
                                                   root_ + "/ads", "http://127.0.0.1:9/ads.zip",
                                                   download, /*seed=*/3);
    return *provider_;
  }
  // False means that the loop gave up before the phase was reached, so callers assert on it.
  bool Settled(PromotionState::Phase phase) {
    return loop_.RunUntil([&] { return cubit_->State().phase == phase; });
  }

  // The provider takes references to the loop, the job thread and the preferences, so these are
  // declared before it and destroyed after it.
  runtime::FakeLoop loop_;
  runtime::JobThread jobs_{"promotion-test"};
  std::unique_ptr<pref_helper::PreferenceStore> prefs_ = pref_helper::PreferenceStore::InMemory();
  std::string root_;
  std::string archive_;
  int downloads_ = 0;
  std::unique_ptr<ads::AdsProvider> provider_;
  std::unique_ptr<PromotionCubit> cubit_;
};

TEST_F(PromotionTest, InRotationOneRowPerAdThenTheInvitation) {
  Bundled(3);
  ads::AdsProvider& p = Provider();
  p.start();
  // The bundled ads load asynchronously after start(), so the count is awaited before the rows are
  // asked for.
  ASSERT_TRUE(loop_.RunUntil([&] { return p.adsLen() == 3; }));
  cubit_ = std::make_unique<PromotionCubit>(loop_, p);
  EXPECT_EQ(cubit_->State().phase, PromotionState::Phase::rotation);
  std::vector<PromotionRow> rows = cubit_->Rows(800, 600);
  // Three ads and the invitation make four rows.
  ASSERT_EQ(rows.size(), 4u);
  std::set<std::string> names;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(rows[i]) << i;
    names.insert(rows[i]->name);
  }
  EXPECT_EQ(names.size(), 3u);  // each ad once in a rotation
  // An empty optional is the invitation, and it comes last.
  EXPECT_FALSE(rows[3]);
}

TEST_F(PromotionTest, WithNoAdsOnlyTheInvitation) {
  Bundled(0);
  ads::AdsProvider& p = Provider();
  p.start();
  // The ad count is zero before and after loading, so there is no change to wait for and the loop
  // is run until idle instead.
  loop_.RunUntilIdle();
  cubit_ = std::make_unique<PromotionCubit>(loop_, p);
  std::vector<PromotionRow> rows = cubit_->Rows(800, 600);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0]);
}

TEST_F(PromotionTest, TheProvidersChangeIsANewGeneration) {
  Bundled(1);
  ads::AdsProvider& p = Provider();
  p.start();
  ASSERT_TRUE(loop_.RunUntil([&] { return p.adsLen() == 1; }));
  cubit_ = std::make_unique<PromotionCubit>(loop_, p);
  // Only growth from this value counts, because notices from the first load may already have
  // raised it.
  const int before = cubit_->State().generation;
  auto reload = [](ads::AdsProvider* p) -> runtime::Task<void> { co_await p->LoadAds(); };
  runtime::Spawn(loop_, reload(&p));
  ASSERT_TRUE(loop_.RunUntil([&] { return cubit_->State().generation > before; }));
}

TEST_F(PromotionTest, WithoutTheDailyDownloadAFailedFetchShowsItsError) {
  Bundled(2);
  ads::AdsProvider& p = Provider();
  // start() was not called, which is the condition for the cubit to fetch on its own.
  ASSERT_FALSE(p.dailyRefreshScheduled());
  cubit_ = std::make_unique<PromotionCubit>(loop_, p);
  EXPECT_EQ(cubit_->State().phase, PromotionState::Phase::loading);
  EXPECT_TRUE(cubit_->Rows(800, 600).empty());  // the progress indicator alone
  // Matches the one-second sleep in the fake download, so its answer becomes due.
  loop_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Settled(PromotionState::Phase::failed));
  EXPECT_EQ(cubit_->State().error, "download failed: 404");
  EXPECT_TRUE(cubit_->Rows(800, 600).empty());
  // A failed fetch must leave no fetch time behind.
  EXPECT_FALSE(prefs_->containsKey("lastAdsFetchTime"));
  // The failure is not followed by a second attempt.
  EXPECT_EQ(downloads_, 1);
}

TEST_F(PromotionTest, WithoutTheDailyDownloadTheFetchedAdsInOrderThenTheInvitation) {
  Bundled(1);
  auto zip = ui_common::ZipFiles(
      {{"ads.json", nlohmann::json::array({AdJson("d0.png"), AdJson("d1.png")}).dump()},
       {"d0.png", "PNG"},
       {"d1.png", "PNG"}});
  ASSERT_TRUE(zip);
  // Filled before the cubit exists, since its constructor starts the download.
  archive_ = *zip;
  ads::AdsProvider& p = Provider();
  cubit_ = std::make_unique<PromotionCubit>(loop_, p);
  EXPECT_EQ(cubit_->State().phase, PromotionState::Phase::loading);
  loop_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Settled(PromotionState::Phase::loaded));
  EXPECT_TRUE(prefs_->containsKey("lastAdsFetchTime"));
  const std::vector<ads::Ad>& ads = cubit_->State().ads;
  // One bundled ad and two downloaded ones: the fetch answers with both sources together.
  ASSERT_EQ(ads.size(), 3u);
  std::vector<PromotionRow> rows = cubit_->Rows(800, 600);
  ASSERT_EQ(rows.size(), 4u);
  // Rows are compared with the state's own list, so the test fixes that Rows() keeps the received
  // order whatever that order is.
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(rows[i]);
    EXPECT_EQ(rows[i]->name, ads[i].name);
  }
  EXPECT_FALSE(rows[3]);
  // Laid out again: the same rows, no second download.
  EXPECT_EQ(cubit_->Rows(400, 300).size(), 4u);
  // In this phase Rows() reads only the state, so laying out for another size neither takes ads
  // from the provider nor fetches again.
  EXPECT_EQ(downloads_, 1);
}

}  // namespace
}  // namespace corvane::settings
