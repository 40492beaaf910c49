// quarl.so's Start as a host sees it from inside the process: what a failed Start leaves behind
// (descriptors, standard error, log output, SIGPIPE), and SIGPIPE during a run.

#include "quarl_linux/quarl_linux.h"

#include <boost/asio/steady_timer.hpp>

#include "app/buildclient/quarl.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/log/log.h"
#include "common/platform/file/file.h"
#include "common/serial/serial.h"
#include "kivo/config.pb.h"

namespace quarl::linux_api {
namespace {

using ::testing::HasSubstr;

// The text Start returned, freed.
std::string Call(char* text) {
  std::string out = text ? text : "(null)";
  FreeString(text);
  return out;
}

std::string Bytes(const kivo::TmConfig& config) { return *serial::EncodeBinary(config); }

std::string StartWith(const std::string& bytes) {
  return Call(Start(bytes.data(), static_cast<int>(bytes.size())));
}

int CountOpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory's own
}

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

FileId IdOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return {st.st_dev, st.st_ino};
}

sighandler_t SigpipeDisposition() {
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  return sa.sa_handler;
}

class QuarlSoStart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("quarl_so_start_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // Standard error is a file of the test's own, so that its identity can be compared.
    saved_stderr_ = ::dup(STDERR_FILENO);
    int fd = ::open((dir_ / "host-stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    saved_sinks_ = log::GetSinks();
    saved_level_ = log::GetLevel();
    ::signal(SIGPIPE, SIG_DFL);
    // Whatever a first run sets up for the whole process (the core's threads) exists from here on.
    ASSERT_EQ(StartWith(""), "");
    ASSERT_EQ(Call(Stop()), "");
    // The core's reactor (three descriptors) comes with the first timer on its threads, which a
    // started instance's task may make only after Start has returned: make it now.
    boost::asio::steady_timer first_timer(buildclient::ProcessCore().Control());
    ::signal(SIGPIPE, SIG_DFL);
    log::SetSinks(saved_sinks_);
  }
  void TearDown() override {
    Call(Stop());
    file::SetOpenReadSeeker(nullptr);
    log::SetSinks(saved_sinks_);
    log::SetLevel(saved_level_);
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    ::signal(SIGPIPE, SIG_DFL);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  int saved_stderr_ = -1;
  std::vector<log::SinkPtr> saved_sinks_;
  log::Level saved_level_;
};

// Every way a Start can fail leaves descriptors, standard error, the log output and SIGPIPE as
// they were.
TEST_F(QuarlSoStart, FailureLeavesTheProcessAsItWas) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir)> bytes;  // the configuration
    const char* want;                                          // a part of the error
    bool throwing_files = false;                               // file opening throws
  } cases[] = {
      {"undecodable", [](const std::string&) { return std::string("\xff\xff\xff"); },
       "invalid binary"},
      {"build fails after the redirect and the log file",
       [](const std::string& dir) {
         kivo::TmConfig c;
         c.set_redirect_std_err(dir + "/capture");
         c.mutable_log()->set_log_level(kivo::log::INFO);
         c.mutable_log()->set_file_path(dir + "/core.log");
         c.mutable_grpc()->set_port(1);  // TLS without a certificate authority
         return Bytes(c);
       },
       "failed to parse CA certificate"},
      {"log file cannot be opened after the redirect",
       [](const std::string& dir) {
         kivo::TmConfig c;
         c.set_redirect_std_err(dir + "/capture");
         c.mutable_log()->set_log_level(kivo::log::INFO);
         c.mutable_log()->set_file_path(dir + "/no/such/dir/core.log");
         return Bytes(c);
       },
       "failed to open log file"},
      {"redirect cannot be opened and the build fails",
       [](const std::string& dir) {
         kivo::TmConfig c;
         c.set_redirect_std_err(dir + "/no/such/dir/capture");
         c.mutable_grpc()->set_port(1);  // TLS without a certificate authority
         return Bytes(c);
       },
       "failed to parse CA certificate"},
      {"geo file is a directory",
       [](const std::string& dir) {
         kivo::TmConfig c;
         c.set_redirect_std_err(dir + "/capture");
         c.mutable_log()->set_log_level(kivo::log::INFO);
         c.mutable_log()->set_file_path(dir + "/core.log");
         auto* site = c.mutable_geo()->add_atomic_domain_sets()->add_geosites();
         site->set_filepath(dir);
         site->add_codes("cn");
         return Bytes(c);
       },
       "Is a directory"},
      {"build throws after the redirect and the log file",
       [](const std::string& dir) {
         kivo::TmConfig c;
         c.set_redirect_std_err(dir + "/capture");
         c.mutable_log()->set_log_level(kivo::log::INFO);
         c.mutable_log()->set_file_path(dir + "/core.log");
         auto* site = c.mutable_geo()->add_atomic_domain_sets()->add_geosites();
         site->set_filepath(dir + "/geosite.dat");
         site->add_codes("cn");
         return Bytes(c);
       },
       "internal error", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.bytes(dir_.string());
    if (c.throwing_files) {
      file::SetOpenReadSeeker(
          [](const std::string&) -> Result<std::unique_ptr<file::ReadSeekCloser>> {
            throw std::runtime_error("disk on fire");
          });
    }
    int fds = CountOpenDescriptors();
    FileId err_id = IdOf(STDERR_FILENO);
    auto sinks = log::GetSinks();
    log::Level level = log::GetLevel();

    EXPECT_THAT(StartWith(bytes), HasSubstr(c.want));
    file::SetOpenReadSeeker(nullptr);

    EXPECT_EQ(CountOpenDescriptors(), fds);
    EXPECT_TRUE(IdOf(STDERR_FILENO) == err_id) << "standard error was not put back";
    EXPECT_EQ(log::GetSinks(), sinks);
    EXPECT_EQ(log::GetLevel(), level);
    EXPECT_EQ(SigpipeDisposition(), SIG_DFL);
    // No instance was left behind: the next Start is not refused.
    EXPECT_EQ(StartWith(""), "");
    EXPECT_EQ(Call(Stop()), "");
    ::signal(SIGPIPE, SIG_DFL);
    log::SetSinks(sinks);
  }
}

void HostHandler(int) {}

// Start ignores SIGPIPE only where the host left the default.
TEST_F(QuarlSoStart, SigpipeIgnoredOnlyWhenAtTheDefault) {
  struct Case {
    const char* name;
    sighandler_t host;
    sighandler_t want;
  } cases[] = {
      {"default", SIG_DFL, SIG_IGN},
      {"ignored", SIG_IGN, SIG_IGN},
      {"own handler", HostHandler, HostHandler},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::signal(SIGPIPE, c.host);
    ASSERT_EQ(StartWith(""), "");
    EXPECT_EQ(SigpipeDisposition(), c.want);
    EXPECT_EQ(Call(Stop()), "");
  }
}

// A host whose standard error is a pipe nobody reads any more lives on while the core logs to it.
TEST_F(QuarlSoStart, ClosedPipeOnStandardErrorIsNotTheEnd) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  ::dup2(p[1], STDERR_FILENO);
  ::close(p[1]);
  kivo::TmConfig c;
  c.mutable_log()->set_log_level(kivo::log::DEBUG);
  c.mutable_log()->set_console_writer(true);
  EXPECT_EQ(StartWith(Bytes(c)), "");
  log::Info("written into a closed pipe");
  log::Flush();
  EXPECT_EQ(Call(Stop()), "");
}

}  // namespace
}  // namespace quarl::linux_api
