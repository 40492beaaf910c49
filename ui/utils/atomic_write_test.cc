#include "ui/utils/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::utils {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/atomic-write-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_F(AtomicWriteTest, ReplacesTheConfigWithExactlyTheBytesMode0600AndNoTemporaryLeft) {
  const std::string bytes("\x0a\x00\x12\xff", 4);
  ::umask(0);
  ASSERT_FALSE(atomicWriteToFile(dir_, "old contents that are longer"));
  ASSERT_FALSE(atomicWriteToFile(dir_, bytes));
  ::umask(022);
  EXPECT_EQ(Read(fs::path(dir_) / "config"), bytes);
  EXPECT_EQ(Names(), std::vector<std::string>{"config"});
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicWriteTest, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, dir_ + "/kivo_proxy_env.sh");
  ASSERT_FALSE(AtomicWriteFile(dir_, "kivo_proxy_env.sh", "export x=1\n"));
  EXPECT_EQ(Read(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(dir_ + "/kivo_proxy_env.sh"));
  EXPECT_EQ(Read(dir_ + "/kivo_proxy_env.sh"), "export x=1\n");
}

TEST_F(AtomicWriteTest, AFailedWriteLeavesTheOldFile) {
  ASSERT_FALSE(atomicWriteToFile(dir_, "old"));
  quarl::Error err = atomicWriteToFile(dir_ + "/missing-folder", "new");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("cannot create"), std::string::npos) << err.Message();
  EXPECT_EQ(Read(fs::path(dir_) / "config"), "old");
}

}  // namespace
}  // namespace corvane::utils
