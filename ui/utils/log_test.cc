#include "ui/utils/log.h"

#include "ui/runtime/fake_loop.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::utils {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  LogTest() {
    char tmpl[] = "/tmp/corvane-log-XXXXXX";
    root_ = mkdtemp(tmpl);
    dirs_ = LogDirsIn(root_.string());
  }
  ~LogTest() override {
    Logger().Set(nullptr);
    ReportLogger().Set(nullptr);
    fs::remove_all(root_);
  }
  std::string Today() {
    const std::time_t now = std::chrono::system_clock::to_time_t(quarl::clock::WallNow());
    std::tm tm{};
    localtime_r(&now, &tm);
    return std::to_string(tm.tm_year + 1900) + "-" + std::to_string(tm.tm_mon + 1) + "-" +
           std::to_string(tm.tm_mday);
  }

  runtime::FakeLoop loop_;
  fs::path root_;
  LogDirs dirs_;
};

TEST_F(LogTest, ErrorsAreWrittenAtOnceAndOtherLevelsWithinTwoSeconds) {
  struct Case {
    const char* name;
    Level level;
    int count;
    bool at_once;
  };
  const std::vector<Case> cases = {
      {"one error", Level::kError, 1, true},      {"one fatal", Level::kFatal, 1, true},
      {"one debug", Level::kDebug, 1, false},     {"one warning", Level::kWarning, 1, false},
      {"1999 debug", Level::kDebug, 1999, false}, {"2000 debug", Level::kDebug, 2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;
    Logger().Set(std::make_shared<LevelLogger>(Level::kDebug, std::make_unique<SimplePrinter>(),
                                               std::make_unique<FileOutput>(loop_, dir)));
    for (int i = 0; i < c.count; ++i) Logger().Log(c.level, "event " + std::to_string(i));
    const std::string last = "event " + std::to_string(c.count - 1);
    EXPECT_EQ(Read(dir / "latest.txt").find(last) != std::string::npos, c.at_once);
    loop_.Advance(2s);
    EXPECT_NE(Read(dir / "latest.txt").find(last), std::string::npos);
    Logger().Set(nullptr);
  }
}

TEST_F(LogTest, ClosingWritesWhatWaits) {
  Logger().Set(std::make_shared<LevelLogger>(Level::kDebug, std::make_unique<SimplePrinter>(),
                                             std::make_unique<FileOutput>(loop_, dirs_.debug_dir)));
  Logger().D("before the switch");
  Logger().Set(nullptr);
  Logger().D("dropped");
  const std::string text = Read(fs::path(dirs_.debug_dir) / "latest.txt");
  EXPECT_NE(text.find("before the switch"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(loop_.PendingTimers(), 0);
}

TEST_F(LogTest, RotatesPastOneMebibyteAndKeepsEarlierFilesOfTheDay) {
  Logger().Set(std::make_shared<LevelLogger>(Level::kDebug,
                                             std::make_unique<SimplePrinter>(false, false),
                                             std::make_unique<FileOutput>(loop_, dirs_.debug_dir)));
  const fs::path dir = dirs_.debug_dir;
  const std::string chunk(1000, 'x');
  auto fill = [&](int events) {
    for (int i = 0; i < events; ++i) Logger().D(chunk);
    loop_.Advance(2s);
  };
  fill(1000);  // about 1,006,000 bytes: not past the limit
  loop_.Advance(60s);
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"latest.txt"}));
  fill(100);
  const std::string day = Today();
  loop_.Advance(60s);
  EXPECT_EQ(Names(dir), (std::vector<std::string>{day + ".txt", "latest.txt"}));
  EXPECT_GT(fs::file_size(dir / (day + ".txt")), 1048576u);
  EXPECT_LT(fs::file_size(dir / "latest.txt"), 1048576u);
  fill(1100);
  loop_.Advance(60s);
  fill(1100);
  loop_.Advance(60s);
  // Same day (manual time moved minutes): the day's file stays; later ones take the next names.
  if (Today() == day) {
    EXPECT_EQ(Names(dir), (std::vector<std::string>{day + ".1.txt", day + ".2.txt", day + ".txt",
                                                    "latest.txt"}));
  }
}

TEST_F(LogTest, NothingIsWrittenWithBothPreferencesOff) {
  InitLogger(loop_, dirs_, LogPreferences{.share_log = false, .enable_debug_log = false});
  EXPECT_TRUE(Logger().Empty());
  EXPECT_TRUE(ReportLogger().Empty());
  ReportError("init database", "locked");
  Logger().E("an error");
  Logger().D("a line");
  loop_.Advance(2min);
  EXPECT_TRUE(Names(root_).empty());
  EXPECT_EQ(loop_.PendingTimers(), 0);
}

TEST_F(LogTest, PreferencesSwitchTheirLogsOn) {
  InitLogger(loop_, dirs_, LogPreferences{.share_log = true, .enable_debug_log = true});
  ReportError("init database", "locked");
  Logger().I("ready");
  loop_.Advance(2s);
  const std::string report = Read(fs::path(dirs_.report_dir) / "latest.txt");
  EXPECT_NE(report.find("init database"), std::string::npos);
  EXPECT_NE(report.find("locked"), std::string::npos);
  EXPECT_NE(report.find("\x1b[38;5;196m┌─"), std::string::npos) << "the framed printer, in red";
  const std::string debug = Read(fs::path(dirs_.debug_dir) / "latest.txt");
  EXPECT_NE(debug.find("[D] TIME: "), std::string::npos);
  EXPECT_NE(debug.find("Logger initialized in debug mode - output to console and file: " +
                       dirs_.report_dir),
            std::string::npos);
  EXPECT_NE(debug.find("ready"), std::string::npos);
  StopShareLog();
  ReportError("after stop", "x");
  EXPECT_EQ(Read(fs::path(dirs_.report_dir) / "latest.txt").find("after stop"), std::string::npos);
}

TEST(SimplePrinterTest, Lines) {
  struct Case {
    const char* name;
    Level level;
    LogMessage message;
    std::string error;
    std::string stack;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"trace", Level::kTrace, "m", "", "", "\x1b[38;5;244m[T]\x1b[0m m"},
      {"debug has no colour", Level::kDebug, "m", "", "", "[D] m"},
      {"info", Level::kInfo, "m", "", "", "\x1b[38;5;12m[I]\x1b[0m m"},
      {"warning", Level::kWarning, "m", "", "", "\x1b[38;5;208m[W]\x1b[0m m"},
      {"error with error", Level::kError, "open", "denied", "",
       "\x1b[38;5;196m[E]\x1b[0m open  ERROR: denied"},
      {"fatal with stack", Level::kFatal, "crash", "bad", "#0 main\n#1 start",
       "\x1b[38;5;199m[FATAL]\x1b[0m crash  ERROR: bad\n#0 main\n#1 start"},
      {"a list as JSON", Level::kDebug, nlohmann::json::array({1, 2}), "", "", "[D] [1,2]"},
      {"a map as JSON", Level::kDebug, nlohmann::json::object({{"a", 1}}), "", "", "[D] {\"a\":1}"},
      {"a function is called", Level::kDebug, LogMessage([] { return std::string("lazy"); }), "",
       "", "[D] lazy"},
  };
  SimplePrinter printer(/*colors=*/true, /*print_time=*/false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogEvent e{c.level, c.message.Text(), c.error, c.stack, std::chrono::system_clock::now()};
    EXPECT_EQ(printer.Print(e), (std::vector<std::string>{c.want}));
  }
}

TEST(SimplePrinterTest, TimeIsLocalIso8601) {
  SimplePrinter printer(false, true);
  LogEvent e{Level::kInfo, "m", "", "", std::chrono::system_clock::now()};
  const std::string line = printer.Print(e).at(0);
  // "[I] TIME: 2025-03-07T09:05:01.123456 m"
  ASSERT_EQ(line.size(), std::string("[I] TIME: 2025-03-07T09:05:01.123456 m").size()) << line;
  EXPECT_EQ(line.substr(0, 10), "[I] TIME: ");
  EXPECT_EQ(line[20], 'T');
  EXPECT_EQ(line[29], '.');
}

TEST(FramedPrinterTest, LinesFitTheFrame) {
  FramedPrinter printer(false);
  LogEvent e{Level::kError, std::string(300, 'm'), "cause", "a\nb\nc",
             std::chrono::system_clock::now()};
  const std::vector<std::string> lines = printer.Print(e);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.front().rfind("┌", 0), 0u);
  EXPECT_EQ(lines.back().rfind("└", 0), 0u);
  for (const std::string& l : lines) {
    size_t points = 0;
    for (unsigned char ch : l) points += (ch & 0xC0) != 0x80;
    EXPECT_LE(points, 120u) << l;
  }
}

TEST_F(LogTest, EventsFromManyThreadsArriveWhole) {
  ReportLogger().Set(
      std::make_shared<LevelLogger>(Level::kError, std::make_unique<SimplePrinter>(false, false),
                                    std::make_unique<FileOutput>(loop_, dirs_.report_dir)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) ReportError("t" + std::to_string(t), std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(Read(fs::path(dirs_.report_dir) / "latest.txt"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(line.rfind("[E] t", 0), 0u) << line;
    EXPECT_NE(line.find("  ERROR: "), std::string::npos) << line;
    ++n;
  }
  EXPECT_EQ(n, 800);
}

TEST_F(LogTest, HooksReportGlibWarningsAndEscapedExceptions) {
  StartShareLog(loop_, dirs_);
  SetDebugLoggerProduction(loop_, dirs_);
  g_log("Gtk", G_LOG_LEVEL_WARNING, "widget has no parent\nsecond line");
  auto failing = []() -> runtime::Task<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  auto uuid = []() -> runtime::Task<void> {
    throw std::runtime_error("bad UUID string");
    co_return;
  };
  runtime::Spawn(loop_, failing(), "refresh");
  runtime::Spawn(loop_, uuid(), "parse");
  {
    runtime::JobThread db("db");
    db.Post([] { throw std::runtime_error("database is locked"); });
  }
  loop_.Advance(2s);
  const std::string debug = Read(fs::path(dirs_.debug_dir) / "latest.txt");
  EXPECT_NE(debug.find("FenraError: widget has no parent\nsecond line. line: Gtk. summary: "
                       "widget has no parent."),
            std::string::npos)
      << debug;
  const std::string report = Read(fs::path(dirs_.report_dir) / "latest.txt");
  EXPECT_NE(report.find("uncaught error of a task"), std::string::npos);
  EXPECT_NE(report.find("refresh: boom"), std::string::npos);
  EXPECT_NE(report.find("uncaught error of a worker job"), std::string::npos);
  EXPECT_NE(report.find("db: database is locked"), std::string::npos);
  EXPECT_EQ(report.find("UUID"), std::string::npos);
}

}  // namespace
}  // namespace corvane::utils
