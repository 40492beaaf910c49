// The report log around the log upload's reading of its folder: nothing logged meanwhile is lost
// when sharing goes on, nothing is kept when it stopped, and a hold keeps a bounded number.

#include "ui/corvane/report_log_hold.h"

#include "ui/runtime/fake_loop.h"
#include "ui/utils/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct HoldFolder {
  HoldFolder() {
    char tmpl[] = "/tmp/kivo-hold-XXXXXX";
    root = ::mkdtemp(tmpl);
    dirs = utils::LogDirsIn(root);
  }
  ~HoldFolder() {
    utils::ReportLogger().Set(nullptr);
    loop.RunUntilIdle();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string Latest() const {
    std::ifstream in(dirs.report_dir + "/latest.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static size_t Count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  }

  runtime::FakeLoop loop;
  std::string root;
  utils::LogDirs dirs;
};

TEST(ReportLogHold, WhatIsLoggedWhileTheFolderIsReadReachesTheNextFile) {
  HoldFolder f;
  utils::SetReportLogger(f.loop, f.dirs);
  utils::ReportError("before the upload", "e1");
  ReportLogHold hold(f.loop, f.dirs);
  hold.Hold();
  // The file's waiting events are written when it is let go: the upload reads them.
  EXPECT_EQ(HoldFolder::Count(f.Latest(), "before the upload"), 1u);
  fs::remove(f.dirs.report_dir + "/latest.txt");

  utils::ReportError("while the folder is read", "e2");
  hold.Resume();
  utils::ReportError("after the upload", "e3");
  utils::ReportLogger().Set(nullptr);  // writes what waits

  const std::string text = f.Latest();
  EXPECT_EQ(HoldFolder::Count(text, "before the upload"), 0u);
  EXPECT_EQ(HoldFolder::Count(text, "while the folder is read"), 1u);
  EXPECT_EQ(HoldFolder::Count(text, "after the upload"), 1u);
  EXPECT_LT(text.find("while the folder is read"), text.find("after the upload"));
}

TEST(ReportLogHold, SharingStoppedMeanwhileDropsWhatWaited) {
  HoldFolder f;
  utils::SetReportLogger(f.loop, f.dirs);
  ReportLogHold hold(f.loop, f.dirs);
  hold.Hold();
  fs::remove(f.dirs.report_dir + "/latest.txt");
  utils::ReportError("while the folder is read", "e");
  hold.Drop();
  utils::ReportError("after sharing stopped", "e");
  EXPECT_TRUE(utils::ReportLogger().Empty());
  EXPECT_FALSE(fs::exists(f.dirs.report_dir + "/latest.txt"));
}

TEST(ReportLogHold, AHoldKeepsABoundedNumberOfEvents) {
  HoldFolder f;
  ReportLogHold hold(f.loop, f.dirs);
  hold.Hold();
  for (size_t i = 0; i < ReportLogHold::kMaxHeldEvents + 50; ++i) {
    utils::ReportError("held event", "e");
  }
  hold.Resume();
  utils::ReportLogger().Set(nullptr);
  EXPECT_EQ(HoldFolder::Count(f.Latest(), "held event"), ReportLogHold::kMaxHeldEvents);
}

}  // namespace
}  // namespace corvane
