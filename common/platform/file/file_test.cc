#include "common/platform/file/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quarl::file {
namespace {

using ::testing::HasSubstr;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarl_file_testXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string path_;
};

std::string ReadAll(ReadSeekCloser& f) {
  std::string out;
  uint8_t buf[4];
  for (;;) {
    auto n = f.Read(buf);
    if (!n) {
      EXPECT_TRUE(errors::Is(n.error(), errors::Eof())) << n.error().Message();
      return out;
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST_F(FileTest, ReadSeekClose) {
  auto f = OpenReadSeeker(path_);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(ReadAll(**f), "0123456789");
  struct Case {
    int64_t off;
    Whence whence;
    int64_t at;
    std::string rest;
  } cases[] = {
      {2, Whence::kStart, 2, "23456789"},
      {-3, Whence::kEnd, 7, "789"},
      {0, Whence::kEnd, 10, ""},
  };
  for (const auto& c : cases) {
    auto at = (*f)->Seek(c.off, c.whence);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, c.at);
    EXPECT_EQ(ReadAll(**f), c.rest);
  }
  ASSERT_TRUE((*f)->Seek(4, Whence::kStart));
  ASSERT_TRUE((*f)->Seek(-2, Whence::kCurrent));
  EXPECT_EQ(ReadAll(**f), "23456789");
  EXPECT_FALSE((*f)->Seek(-1, Whence::kStart));
  EXPECT_FALSE((*f)->Close());
  EXPECT_THAT((*f)->Close().Message(), HasSubstr("file already closed"));
  uint8_t b[1];
  EXPECT_FALSE((*f)->Read(b));
}

TEST_F(FileTest, OpenErrorNamesThePath) {
  auto f = OpenReadSeeker("/nonexistent/quarl");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "open /nonexistent/quarl: No such file or directory");
}

TEST_F(FileTest, FunctionCanBeReplacedAndRestored) {
  std::string seen;
  auto prev =
      SetOpenReadSeeker([&](const std::string& p) -> Result<std::unique_ptr<ReadSeekCloser>> {
        seen = p;
        return Err(errors::New("denied"));
      });
  auto f = OpenReadSeeker(path_);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "denied");
  EXPECT_EQ(seen, path_);
  SetOpenReadSeeker(prev);
  EXPECT_TRUE(OpenReadSeeker(path_));
  SetOpenReadSeeker(nullptr);
  EXPECT_TRUE(OpenReadSeeker(path_));
}

}  // namespace
}  // namespace quarl::file
