/*
 * Each test runs with descriptor 2 pointed at before.txt, so what is written after CloseStderr
 * shows whether the earlier target came back. The redirect state belongs to the process, so the
 * fixture clears it after each test, along with its directory.
 */
#include "common/redirect/redirect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quarl::redirect {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteStderr(std::string_view s) {
  ASSERT_EQ(::write(2, s.data(), s.size()), (ssize_t)s.size());
}

class RedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("redirect_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The test's own standard error is pointed at a file so that "put back" can be observed.
    before_ = dir_ / "before.txt";
    // Duplicates of this descriptor share one file offset, so text written after a put-back
    // follows the earlier text without O_APPEND.
    int fd = ::open(before_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    original_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  void TearDown() override {
    // Must come before the runner's descriptor goes back: a redirect left by a failed test would
    // otherwise put before.txt over it.
    CloseStderr();
    ::dup2(original_, 2);
    ::close(original_);
    fs::remove_all(dir_);
  }
  fs::path dir_, before_;
  int original_ = -1;
};

TEST_F(RedirectTest, RedirectThenClosePutsBackEarlierTarget) {
  WriteStderr("one\n");
  ASSERT_FALSE(RedirectStderr((dir_ / "err.txt").string()));
  WriteStderr("two\n");
  CloseStderr();
  WriteStderr("three\n");
  EXPECT_EQ(ReadFile(dir_ / "err.txt"), "two\n");
  EXPECT_EQ(ReadFile(before_), "one\nthree\n");
  CloseStderr();  // nothing held: nothing happens
  WriteStderr("four\n");
  EXPECT_EQ(ReadFile(before_), "one\nthree\nfour\n");
}

TEST_F(RedirectTest, SecondRedirectStillRestoresTheOriginal) {
  ASSERT_FALSE(RedirectStderr((dir_ / "a.txt").string()));
  // Descriptor 2 is a.txt by now; saving it again would make CloseStderr put a.txt back.
  ASSERT_FALSE(RedirectStderr((dir_ / "b.txt").string()));
  WriteStderr("x\n");
  CloseStderr();
  WriteStderr("y\n");
  EXPECT_EQ(ReadFile(dir_ / "b.txt"), "x\n");
  EXPECT_EQ(ReadFile(before_), "y\n");
}

TEST_F(RedirectTest, FailuresLeaveStderrAlone) {
  fs::create_symlink(dir_ / "target.txt", dir_ / "link.txt");
  // The first path lacks its directory; the second links to a file that doesn't exist, which open
  // would create if it followed the link.
  for (auto p : {dir_ / "missing" / "err.txt", dir_ / "link.txt"}) {
    Error err = RedirectStderr(p.string());
    EXPECT_TRUE(err) << p;
  }
  EXPECT_FALSE(fs::exists(dir_ / "target.txt"));
  WriteStderr("still here\n");
  EXPECT_EQ(ReadFile(before_), "still here\n");
}

}  // namespace
}  // namespace quarl::redirect
