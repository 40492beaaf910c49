// Importing from text, the clipboard and files, on a real database file with recording fakes for
// the decoder, the dialogs and the receivers.

#include "ui/app/outbound/import/node_import.h"

#include "kivo/proxy/socks/socks.pb.h"
#include "ui/app/outbound/import/import_testing.h"
#include "ui/data/database/testing.h"
#include "ui/testkit/fake_ports.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane::node_import {
namespace {

using database::testing::Await;
using database::testing::TempDir;
// The test file lives outside the `runtime` namespace, so this short name stands for the coroutine
// type that `Mark` both takes and returns.
template <class T>
using Task = runtime::Task<T>;

using testing::DecodingApi;
using testing::RecordingTargets;
using testing::RecordingUi;

// A config holds either a single outbound or a chain, and the tag is read from whichever is set.
// The order of the input is kept, so comparing with an expected list checks the order as well as
// the content.
std::vector<std::string> Tags(const std::vector<kivo::outbound::HandlerConfig>& configs) {
  std::vector<std::string> out;
  for (const auto& c : configs)
    out.push_back(c.has_outbound() ? c.outbound().tag() : c.chain().tag());
  return out;
}

// Each test gets its own database file, loop and fakes, so nothing stored by one test shows up in
// another. Tests with a table of cases share one fixture across the cases and must reset the
// recorders themselves.
class NodeImportTest : public ::testing::Test {
 protected:
  // The importer's dependencies are given by position, so their order has to follow the fields of
  // `NodeImporterDeps`. Passing `&pool_` makes file reading and picture decoding leave the loop's
  // thread, and the tests of the menu entries therefore have to wait for them.
  NodeImportTest()
      : db_(std::make_shared<database::AppDatabase>(loop_, dir_.File("db.sqlite"))),
        provider_(loop_, db_),
        ids_(1),
        repo_(provider_, ids_),
        l10n_(l10n::AppLocalizations::Of(l10n::Language::en)),
        importer_(
            {loop_, repo_, api_, ports_.clipboard, ports_.files, ui_, targets_, l10n_, &pool_}) {}

  // Awaits the text routine directly, without a menu entry, so the end of the task itself tells
  // when to stop and `Settle` is not needed. `done` is a local that the spawned task writes to,
  // which is why the loop runs until it is set before returning.
  void Import(std::string text) {
    bool done = false;
    runtime::Spawn(loop_, Mark(importer_.getNodesFromUrls(std::move(text)), &done));
    ASSERT_TRUE(loop_.RunUntil([&] { return done; }));
  }
  // The task is taken by value so that this coroutine's frame owns it while it runs. The flag is
  // set only after the whole import has finished, including its dialogs and database calls.
  static Task<void> Mark(Task<void> task, bool* done) {
    co_await std::move(task);
    *done = true;
  }
  // Runs an add-menu entry to its end.
  // Reading pictures and files runs on the pool: `until` says when the entry has got that far.
  void Settle(const std::function<bool()>& until = {}) {
    // An idle loop does not mean the entry is finished: the pool thread may still be working with
    // nothing queued here yet. The condition covers that gap.
    if (until) {
      ASSERT_TRUE(loop_.RunUntil(until));
    }
    // Each round waits for an empty database job and then drains the loop, so an import that goes
    // back and forth between the two can take several steps.
    for (int i = 0; i < 8; ++i) {
      auto noop = [](SQLite::Database&) {};
      (void)Await(loop_, db_->Run(noop));
      loop_.RunUntilIdle();
    }
  }
  // Writes to the repository directly and not through the importer, so `targets_` records nothing
  // for it.
  void AddSubscription(const std::string& name, const std::string& link) {
    ASSERT_TRUE(Await(loop_, repo_.insertSubscription(
                                 database::SubscriptionsCompanion::insert(name, link, 0, 0))));
  }
  // Binary mode keeps every byte as given, including zero bytes and line ends. The stream is a
  // temporary, closed at the end of its statement, so the content is on disk before the path is
  // returned.
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Members are built in this order and destroyed in reverse. The importer keeps references to the
  // loop, repository, ports and recorders, so it has to stay last: it is then destroyed first,
  // while everything it refers to still exists.
  runtime::FakeLoop loop_;
  TempDir dir_;
  std::shared_ptr<database::AppDatabase> db_;
  database_provider::DatabaseProvider provider_;
  common::SnowflakeId ids_;
  outbound_repo::OutboundRepo repo_;
  const l10n::AppLocalizations& l10n_;
  runtime::BlockingPool pool_{1, "import-test"};
  DecodingApi api_;
  testkit::FakePorts ports_;
  RecordingUi ui_;
  RecordingTargets targets_;
  NodeImporter importer_;
};

TEST(ConfirmedGroupNameTest, TrimsAndRefusesBlank) {
  struct {
    const char* typed;
    std::optional<std::string> want;
  } cases[] = {{"work", "work"},     {"  new group \t", "new group"},
               {"", std::nullopt},   {"   ", std::nullopt},
               {"\n", std::nullopt}, {"a b", "a b"}};
  for (const auto& c : cases) EXPECT_EQ(ConfirmedGroupName(c.typed), c.want) << c.typed;
}

// With two subscriptions stored, the fallback name is "Sub 3". Both fallback cases get the same
// number because the recording target stores nothing in the database. An empty fragment counts as
// no name, and an empty remark counts as skipped.
TEST_F(NodeImportTest, SubscriptionLinks) {
  AddSubscription("Sub 1", "https://one.example/");
  AddSubscription("Sub 2", "https://two.example/");
  struct Case {
    const char* text;
    std::optional<std::string> remark;
    const char* name;
    bool asked;
  } cases[] = {
      // The fragment as written, escapes and all.
      {"https://sub.example/s?token=1#My%20Nodes", std::nullopt, "My%20Nodes", false},
      {"http://sub.example/plain", "Work", "Work", true},
      {"https://sub.example/skipped", std::nullopt, "Sub 3", true},
      {"https://sub.example/blank#", "", "Sub 3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    targets_.subscriptions.clear();
    ui_.remarksAsked = 0;
    ui_.remark = c.remark;
    Import(c.text);
    ASSERT_EQ(targets_.subscriptions.size(), 1u);
    EXPECT_EQ(targets_.subscriptions[0].first, c.name);
    EXPECT_EQ(targets_.subscriptions[0].second, c.text);
    // The remark is asked for only when the link brings no name of its own.
    EXPECT_EQ(ui_.remarksAsked, c.asked ? 1 : 0);
  }
  EXPECT_TRUE(api_.decoded.empty());
  EXPECT_TRUE(targets_.handlers.empty());
  EXPECT_TRUE(ui_.offered.empty());
}

// The scheme is matched by case, so this text is handed to the decoder unchanged.
TEST_F(NodeImportTest, UpperCaseHttpIsNoSubscriptionLink) {
  Import("HTTP://sub.example/s");
  EXPECT_TRUE(targets_.subscriptions.empty());
  EXPECT_EQ(api_.decoded, (std::vector<std::string>{"HTTP://sub.example/s"}));
}

TEST_F(NodeImportTest, NodeBundleIsImportedWholeWithoutTheDecoder) {
  kivo::outbound::HandlerConfigs bundle;
  bundle.add_configs()->mutable_outbound()->set_tag("single");
  auto* chain = bundle.add_configs()->mutable_chain();
  chain->set_tag("chained");
  chain->add_handlers()->set_tag("hop");
  ui_.group = "travel";
  Import(testing::BundleText(bundle) + "\n");
  EXPECT_TRUE(api_.decoded.empty());
  // Both configurations arrive in one call, not one call each.
  ASSERT_EQ(targets_.handlers.size(), 1u);
  EXPECT_EQ(Tags(targets_.handlers[0].first), (std::vector<std::string>{"single", "chained"}));
  EXPECT_EQ(targets_.handlers[0].first[1].chain().handlers(0).tag(), "hop");
  EXPECT_EQ(targets_.handlers[0].second, "travel");
  // No count on this path.
  EXPECT_TRUE(ui_.snacks.empty());
}

// One of the two lines decodes and one fails, giving the counts 1 and 1. Dismissing the group
// picker does not cancel the import: the nodes go to "default".
TEST_F(NodeImportTest, DecodedNodesGoToThePickedGroupWithTheirCount) {
  ASSERT_TRUE(Await(loop_, repo_.addHandlerGroup("work")));
  ui_.group = std::nullopt;  // dismissed
  Import("vless://a@h:443#first\nnot a link");
  EXPECT_EQ(ui_.hidden, 1);
  ASSERT_EQ(ui_.offered.size(), 1u);
  std::vector<std::pair<std::string, std::string>> offered;
  for (const auto& g : ui_.offered[0]) offered.emplace_back(g.name, g.label);
  EXPECT_EQ(offered, (std::vector<std::pair<std::string, std::string>>{{"default", "Default"},
                                                                       {"work", "work"}}));
  ASSERT_EQ(targets_.handlers.size(), 1u);
  EXPECT_EQ(Tags(targets_.handlers[0].first), (std::vector<std::string>{"first"}));
  EXPECT_EQ(targets_.handlers[0].second, "default");
  ASSERT_EQ(ui_.snacks.size(), 1u);
  const ImportSnack& s = ui_.snacks[0];
  EXPECT_EQ(s.message, "Successfully got 1 node, 1 node failed");
  // With failures to look at, the message stays until the user acts on it.
  EXPECT_FALSE(s.duration.has_value());
  EXPECT_EQ(s.action, "Failed nodes");
  ASSERT_TRUE(s.onAction);
  s.onAction();
  EXPECT_EQ(ui_.failedShown, (std::vector<std::vector<std::string>>{{"not a link"}}));
}

// Decoding zero nodes is not an error: the chosen group still receives a call, with an empty list.
// Compare the decoder failure below, which stops before the picker.
TEST_F(NodeImportTest, NothingDecodedStillAsksAndSendsAnEmptyList) {
  ui_.group = "g";
  Import("garbage");
  ASSERT_EQ(targets_.handlers.size(), 1u);
  EXPECT_TRUE(targets_.handlers[0].first.empty());
  EXPECT_EQ(targets_.handlers[0].second, "g");
  EXPECT_EQ(ui_.Messages(), (std::vector<std::string>{"Successfully got 0 nodes, 1 node failed"}));
}

TEST_F(NodeImportTest, DecoderFailureSendsNothing) {
  api_.fail = true;
  Import("vless://a@h:443#x");
  EXPECT_TRUE(targets_.handlers.empty());
  EXPECT_TRUE(ui_.offered.empty());
  ASSERT_EQ(ui_.snacks.size(), 1u);
  EXPECT_EQ(ui_.snacks[0].message,
            "Failed to get nodes, your pasteboard does not contain a subscription url that Kivo "
            "can parse");
  EXPECT_EQ(ui_.snacks[0].duration, std::chrono::seconds(10));
}

TEST_F(NodeImportTest, ClipboardText) {
  ports_.clipboard.text = "vless://a@h:443#pasted";
  importer_.Clipboard();
  // The first message is the progress note and the second is the result, so two mark the end.
  Settle([&] { return ui_.snacks.size() == 2; });
  ASSERT_GE(ui_.snacks.size(), 2u);
  EXPECT_EQ(ui_.snacks[0].message, "Getting Nodes/Subscriptions");
  EXPECT_EQ(ui_.snacks[0].duration, std::chrono::seconds(10));
  EXPECT_EQ(ui_.snacks[0].width, 300);
  EXPECT_EQ(ui_.snacks.back().message, "Successfully got 1 node, 0 nodes failed");
  EXPECT_EQ(api_.decoded, (std::vector<std::string>{"vless://a@h:443#pasted"}));
}

TEST_F(NodeImportTest, ClipboardWithoutTextOrReadableCode) {
  const std::string blank = testing::BlankPng(64, 64);
  // An empty picture would be reported as an empty clipboard, and the last case would then test
  // the wrong branch.
  ASSERT_FALSE(blank.empty());
  struct Case {
    const char* name;
    std::optional<std::string> text, image;
    const char* message;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, "Failed to get nodes, clipboard is empty"},
      {"empty text and picture", "", "", "Failed to get nodes, clipboard is empty"},
      {"bytes that are no picture", std::nullopt, "not a png", "Failed to decode QR code"},
      {"picture without a code", std::nullopt, blank, "Failed to decode QR code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.snacks.clear();
    ui_.hidden = 0;
    ports_.clipboard.text = c.text;
    ports_.clipboard.image = c.image;
    importer_.Clipboard();
    Settle([&] { return ui_.snacks.size() == 2; });
    ASSERT_EQ(ui_.snacks.size(), 2u);
    // The progress note goes when the failure comes.
    EXPECT_EQ(ui_.hidden, 1);
    EXPECT_EQ(ui_.snacks[1].message, c.message);
    EXPECT_EQ(ui_.snacks[1].duration, std::chrono::seconds(4));
  }
  EXPECT_TRUE(api_.decoded.empty());
  EXPECT_TRUE(targets_.handlers.empty());
}

TEST_F(NodeImportTest, ClipboardPictureOfAQrCodeImportsItsLink) {
  const std::string link = "vless://6f1c3c5e-2b7a-4a1e-9a39-3e5c8f1d2a77@127.0.0.1:443?type=tcp#qr";
  std::string png = testing::QrPng(link, dir_.File("qr.png"));
  if (png.empty()) GTEST_SKIP() << "qrencode is not installed";
  // With no text present, the link can only have come from the picture.
  ports_.clipboard.text = std::nullopt;
  ports_.clipboard.image = png;
  importer_.Clipboard();
  Settle([&] { return !targets_.handlers.empty(); });
  EXPECT_EQ(api_.decoded, (std::vector<std::string>{link}));
  ASSERT_EQ(targets_.handlers.size(), 1u);
  EXPECT_EQ(Tags(targets_.handlers[0].first), (std::vector<std::string>{"qr"}));
}

TEST_F(NodeImportTest, FileOfTwentyLinks) {
  std::string text;
  for (int i = 0; i < 20; ++i)
    text += "vless://u@127.0.0." + std::to_string(i + 1) + ":443#n" + std::to_string(i) + "\n";
  ports_.files.answer = WriteFile("links.txt", text);
  importer_.File();
  Settle([&] { return !ui_.snacks.empty(); });
  ASSERT_EQ(ports_.files.requests.size(), 1u);
  EXPECT_TRUE(ports_.files.requests[0].patterns.empty());
  EXPECT_FALSE(ports_.files.requests[0].save);
  EXPECT_EQ(api_.decoded, (std::vector<std::string>{text}));
  ASSERT_EQ(targets_.handlers.size(), 1u);
  EXPECT_EQ(targets_.handlers[0].first.size(), 20u);
  EXPECT_EQ(ui_.Messages(),
            (std::vector<std::string>{"Successfully got 20 nodes, 0 nodes failed"}));
}

TEST_F(NodeImportTest, FileCancelledMissingOrNotText) {
  // The length 8 is given explicitly because the bytes contain a zero: three raw bytes plus the
  // five letters. Without it the string would end after two bytes.
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::vector<std::string> messages;
  } cases[] = {
      {"cancelled", std::nullopt, {}},
      {"gone", dir_.File("missing.txt"), {"Failed to get nodes, the file does not hold text"}},
      {"not UTF-8",
       WriteFile("bin", std::string("\xff\xfe\x00vless", 8)),
       {"Failed to get nodes, the file does not hold text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.snacks.clear();
    ports_.files.answer = c.path;
    importer_.File();
    // For the cancelled case the expected count is zero, so the condition holds at once and only
    // the rounds inside `Settle` give the entry time to run.
    Settle([&] { return ui_.snacks.size() == c.messages.size(); });
    EXPECT_EQ(ui_.Messages(), c.messages);
  }
  EXPECT_TRUE(api_.decoded.empty());
  EXPECT_TRUE(targets_.handlers.empty());
}

}  // namespace
}  // namespace corvane::node_import
