/*
 * Tests masking, the choice of output and the closing of log files by running the real
 * process-wide logger against files in a temporary directory. Most tests fill in a config, call
 * SetLog, log a few events, close the logger and then read the file back. Because SetLog changes
 * state shared by the whole process, the fixture saves the sinks and the level before each test
 * and restores them afterwards.
 */
#include "app/logger/logger.h"

#include <gmock/gmock.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/redirect/redirect.h"

namespace quarl::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened reads as empty text. The disabled passes of
// ProtobufLinesGoThroughTheLogger count on this, as no out.log exists then.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("logger_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    saved_sinks_ = log::GetSinks();
    saved_level_ = log::GetLevel();
  }
  void TearDown() override {
    // The saved sinks go back first, so the process-wide logger no longer points into the
    // directory when it is removed.
    log::SetSinks(saved_sinks_);
    log::SetLevel(saved_level_);
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::vector<log::SinkPtr> saved_sinks_;
  log::Level saved_level_;
};

// Covers each branch of MaskMatch: plain and compressed IPv6 with either side empty, dotted
// addresses, names, and text that is returned as it came. "fe80:1:2" shows the rounding, since
// half of three groups is one.
TEST(MaskMatchTest, Forms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1.2.3.4", "1.2.***"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:***"},
      {"fe80:1:2", "fe80:***"},
      {"fe80::1", "fe80::1:***"},
      {"2001:db8:a::b:c:d", "2001::b:***"},
      {"::1", "::1:***"},
      {"fe80::", "fe80::***"},
      {"::", "::***"},
      {"1::2::3", "1::2::3"},
      {"api.node.lan", "***.lan"},
      {"1.2.3.4444", "***.4444"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskMatch(c.in), c.want) << c.in;
}

TEST_F(LoggerTest, AbsentConfigDisablesEveryLevel) {
  // A null config is valid input: the call succeeds and gives a logger with everything disabled.
  auto l = SetLog(nullptr);
  ASSERT_TRUE(l) << l.error().Message();
  for (auto lv : {log::Level::kDebug, log::Level::kInfo, log::Level::kWarn, log::Level::kError,
                  log::Level::kFatal}) {
    EXPECT_FALSE(log::Enabled(lv));
  }
}

TEST_F(LoggerTest, ConsoleRedactionMasksFieldsNotMessages) {
  kivo::log::LoggerConfig c;
  c.set_log_level(kivo::log::INFO);
  c.set_console_writer(true);
  c.set_redact(true);
  c.set_file_path((dir_ / "out.log").string());
  auto l = SetLog(&c);
  ASSERT_TRUE(l) << l.error().Message();
  // The same address stands in the message and in a field, so the checks below can tell that only
  // the field is masked. The error's text is passed as a field and is masked as well.
  log::Info("dial 1.2.3.4", log::F("a", "1.2.3.4"), log::F("b", "2001:db8:1:2:3:4:5:6"),
            log::F("c", "fe80::1"), log::F("d", "api.node.lan"),
            log::Err(errors::New("dial 9.8.7.6 failed")));
  // One level under the configured INFO, so it must not reach the file.
  log::Debug("below the level");
  (*l)->Close();
  std::string out = ReadFile(dir_ / "out.log");
  EXPECT_THAT(out, HasSubstr("dial 1.2.3.4"));
  EXPECT_THAT(out, HasSubstr("a=1.2.***"));
  EXPECT_THAT(out, HasSubstr("b=2001:db8:1:2:***"));
  EXPECT_THAT(out, HasSubstr("c=fe80::1:***"));
  EXPECT_THAT(out, HasSubstr("d=***.lan"));
  EXPECT_THAT(out, HasSubstr("dial 9.8.***"));
  EXPECT_THAT(out, Not(HasSubstr("below the level")));
  // The logger keeps its pattern after Close, so redaction still works here. "a.example.com" is
  // one match, of which only the last part stays.
  EXPECT_EQ((*l)->RedactSensitiveData("to 10.0.0.1 via a.example.com"), "to 10.0.*** via ***.com");
}

TEST_F(LoggerTest, JsonLinesIgnoreRedaction) {
  kivo::log::LoggerConfig c;
  c.set_log_level(kivo::log::DEBUG);
  // Set on purpose without the console writer: redaction has no effect on JSON lines.
  c.set_redact(true);
  c.set_show_caller(true);
  c.set_file_path((dir_ / "out.log").string());
  auto l = SetLog(&c);
  ASSERT_TRUE(l) << l.error().Message();
  log::Debug("hello", log::F("dst", "1.2.3.4"));
  (*l)->Close();
  std::string out = ReadFile(dir_ / "out.log");
  EXPECT_THAT(out, HasSubstr(R"("level":"debug")"));
  // Stops at the colon so that the check does not depend on the line number of the call.
  EXPECT_THAT(out, HasSubstr(R"("caller":"logger_test.cc:)"));
  EXPECT_THAT(out, HasSubstr(R"("dst":"1.2.3.4")"));
  // Without redaction the logger leaves text alone.
  EXPECT_EQ((*l)->RedactSensitiveData("1.2.3.4"), "1.2.3.4");
}

TEST_F(LoggerTest, FilePathWinsOverDirectoryAndFileIsPrivateEnough) {
  kivo::log::LoggerConfig c;
  c.set_log_level(kivo::log::INFO);
  c.set_file_path((dir_ / "out.log").string());
  // The directory exists and could take a log file, so finding it empty below shows that the file
  // path was preferred.
  fs::create_directories(dir_ / "logs");
  c.set_log_file_dir((dir_ / "logs").string());
  auto l = SetLog(&c);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_TRUE(fs::is_empty(dir_ / "logs"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "out.log").c_str(), &st), 0);
  // The expected mode allows for the umask of whoever runs the test: with 077, 0644 becomes 0600.
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value straight
  // back.
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  (*l)->Close();
}

TEST_F(LoggerTest, DirectoryGetsFileNamedByLocalTime) {
  kivo::log::LoggerConfig c;
  c.set_log_level(kivo::log::INFO);
  c.set_log_file_dir(dir_.string());
  auto l = SetLog(&c);
  ASSERT_TRUE(l) << l.error().Message();
  log::Info("into the directory");
  (*l)->Close();
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir_)) files.push_back(e.path());
  // Must hold before `files[0]` is used. The fixture's directory starts empty, so the one entry is
  // the log file.
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  // 2006-01-02T15:04:05.txt
  EXPECT_EQ(name.size(), 23u) << name;
  // The date "2006-01-02" takes the indexes 0 to 9, so the separator is at 10.
  EXPECT_EQ(name[10], 'T');
  EXPECT_THAT(name, ::testing::EndsWith(".txt"));
  EXPECT_THAT(ReadFile(files[0]), HasSubstr("into the directory"));
}

TEST_F(LoggerTest, OpenFailures) {
  // The link's target does not exist, so opening through the link would create it; the last check
  // looks for exactly that.
  fs::create_symlink(dir_ / "target.log", dir_ / "link.log");
  // The first path fails because opening a file does not create its parent directory, the second
  // because its last component is a link.
  for (auto path : {dir_ / "missing" / "out.log", dir_ / "link.log"}) {
    kivo::log::LoggerConfig c;
    c.set_log_level(kivo::log::INFO);
    c.set_file_path(path.string());
    auto l = SetLog(&c);
    ASSERT_FALSE(l) << path;
    EXPECT_THAT(l.error().Message(), ::testing::StartsWith("failed to open log file: ")) << path;
  }
  // The link was not followed.
  EXPECT_FALSE(fs::exists(dir_ / "target.log"));
}

TEST_F(LoggerTest, CloseStopsWritingToTheFile) {
  kivo::log::LoggerConfig c;
  c.set_log_level(kivo::log::INFO);
  c.set_file_path((dir_ / "out.log").string());
  auto l = SetLog(&c);
  ASSERT_TRUE(l);
  log::Info("before close");
  // Error converts to true when it holds a failure, so false means that Close succeeded.
  EXPECT_FALSE((*l)->Close());
  EXPECT_EQ(log::GetLevel(), log::Level::kInfo);  // the level stays
  log::SetLevel(log::Level::kDisabled);           // keep the test's own standard error quiet
  log::Info("after close");
  std::string out = ReadFile(dir_ / "out.log");
  EXPECT_THAT(out, HasSubstr("before close"));
  EXPECT_THAT(out, Not(HasSubstr("after close")));
}

// Protobuf writes its complaints to standard error unless told otherwise; once the logger is set
// up they are ordinary events of the logger, and a disabled logger drops them.
TEST_F(LoggerTest, ProtobufLinesGoThroughTheLogger) {
  // `produce` makes protobuf emit one line, and `in_log` lists the pieces of it that the log file
  // must hold when logging is enabled.
  struct Case {
    const char* name;
    std::function<void()> produce;
    std::vector<std::string> in_log;
  } cases[] = {
      {"warning",
       [] { GOOGLE_LOG(WARNING) << "a protobuf warning"; },
       {R"("level":"warn")", R"("message":"a protobuf warning")", R"("lib":"protobuf")"}},
      {"text format the parser refuses",
       [] {
         kivo::log::LoggerConfig parsed;
         // NOPE is no value of the enum, so the parse fails and protobuf complains at error level.
         EXPECT_FALSE(google::protobuf::TextFormat::ParseFromString("log_level: NOPE", &parsed));
       },
       {R"("level":"error")", "Error parsing text-format kivo.log.LoggerConfig",
        R"("lib":"protobuf")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool enabled : {true, false}) {
      SCOPED_TRACE(enabled);
      kivo::log::LoggerConfig config;
      config.set_log_level(kivo::log::DEBUG);
      config.set_file_path((dir_ / "out.log").string());
      // The null config opens no file and disables every level, so in that pass the line must
      // vanish altogether.
      auto l = SetLog(enabled ? &config : nullptr);
      ASSERT_TRUE(l) << l.error().Message();
      // From here until CloseStderr, anything protobuf writes to standard error by itself lands in
      // stderr.txt.
      ASSERT_FALSE(redirect::RedirectStderr((dir_ / "stderr.txt").string()));
      c.produce();
      redirect::CloseStderr();
      (*l)->Close();
      // Checked in both passes: a disabled logger must drop the line, not let it fall through to
      // standard error.
      EXPECT_EQ(ReadFile(dir_ / "stderr.txt"), "");
      std::string out = ReadFile(dir_ / "out.log");
      for (const auto& want : c.in_log) {
        if (enabled) {
          EXPECT_THAT(out, HasSubstr(want));
        } else {
          EXPECT_THAT(out, Not(HasSubstr(want)));
        }
      }
      // Removes the enabled pass's output, which would otherwise be read again in the disabled
      // pass and fail it.
      fs::remove(dir_ / "out.log");
    }
  }
}

}  // namespace
}  // namespace quarl::logger
