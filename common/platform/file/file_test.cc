/*
 * Tests opening, reading and refusing against the real file system: the fixture's temporary file
 * of ten digits, and directories, named pipes, devices and anonymous pipes where a case needs
 * them. Refusals are compared by their whole message and by the kind `Refused`. The function
 * behind OpenReadSeeker is shared by the whole process, so a test that replaces it puts the
 * default back; otherwise later tests would call a lambda whose captured locals are gone.
 */
#include "common/platform/file/file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quarl::file {
namespace {

using ::testing::HasSubstr;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array.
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
  // Smaller than the file on purpose: ten digits take reads of 4, 4 and 2 bytes, then end of file.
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
  // ReadAll leaves the offset at the end, so a case depends on its own Seek alone: -3 from the end
  // is 10 - 3 = 7, which leaves "789".
  for (const auto& c : cases) {
    auto at = (*f)->Seek(c.off, c.whence);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, c.at);
    EXPECT_EQ(ReadAll(**f), c.rest);
  }
  ASSERT_TRUE((*f)->Seek(4, Whence::kStart));
  // Relative to the offset just set: 4 - 2 = 2.
  ASSERT_TRUE((*f)->Seek(-2, Whence::kCurrent));
  EXPECT_EQ(ReadAll(**f), "23456789");
  // An offset before the start of the file is an error.
  EXPECT_FALSE((*f)->Seek(-1, Whence::kStart));
  EXPECT_FALSE((*f)->Close());
  // After Close the object answers by itself and no longer uses the descriptor number, which the
  // system may have given to another file.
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
  // The function's error arrives as it is, with no "open <path>" put before it.
  EXPECT_EQ(f.error().Message(), "denied");
  EXPECT_EQ(seen, path_);
  // Two ways back to the default are tried: the function that was returned, and an empty one.
  SetOpenReadSeeker(prev);
  EXPECT_TRUE(OpenReadSeeker(path_));
  SetOpenReadSeeker(nullptr);
  EXPECT_TRUE(OpenReadSeeker(path_));
}

// Everything but a regular file or a held pipe is refused, without waiting for a writer and
// without a read.
TEST_F(FileTest, OpensOnlyRegularFilesAndHeldPipes) {
  char tmpl[] = "/tmp/quarl_file_dirXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // On Linux, O_RDWR opens a named pipe without waiting for the other end. The descriptor also
  // provides the /dev/fd case below: a pipe the process holds is still refused when it is a named
  // one.
  int held_fifo = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(held_fifo, 0);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir, "open " + dir + ": Is a directory"},
      {fifo, "open " + fifo + ": not a regular file (a named pipe)"},
      {"/dev/fd/" + std::to_string(held_fifo),
       "open /dev/fd/" + std::to_string(held_fifo) + ": not a regular file (a named pipe)"},
      {"/dev/null", "open /dev/null: not a regular file (a character device)"},
      {"/dev/zero", "open /dev/zero: not a regular file (a character device)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = OpenFile(c.path);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), c.want);
    EXPECT_TRUE(Refused.Of(f.error()));
    // ReadFile opens through OpenReadSeeker and must pass the same refusal on unchanged.
    auto r = ReadFile(c.path, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  close(held_fifo);
  unlink(fifo.c_str());
  rmdir(dir.c_str());
}

TEST_F(FileTest, ReadFileKeepsToTheLimit) {
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9, and a limit of 0
  // refuses a file that is not empty.
  struct Case {
    size_t limit;
    bool ok;
  } cases[] = {{10, true}, {100, true}, {9, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto got = ReadFile(path_, c.limit);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, "0123456789");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(),
                fmt::format("read {}: larger than {} bytes", path_, c.limit));
      EXPECT_TRUE(Refused.Of(got.error()));
    }
  }
}

// A file that claims a terabyte is refused from its size, before anything is reserved or read.
TEST_F(FileTest, SparseFileRefusedFromItsSize) {
  // Makes the file 1 TiB long without writing data. The constant is an off_t because the shift
  // would overflow an int.
  ASSERT_EQ(truncate(path_.c_str(), off_t{1} << 40), 0);
  int reads = 0;
  SetOpenReadSeeker([&](const std::string& p) -> Result<std::unique_ptr<ReadSeekCloser>> {
    // Passes calls on to the real file and counts the reads. Seek has to work as usual, as
    // ReadFile learns the size from it.
    struct Counting final : ReadSeekCloser {
      Counting(std::unique_ptr<ReadSeekCloser> f, int& reads) : f(std::move(f)), reads(reads) {}
      Result<size_t> Read(std::span<uint8_t> out) override {
        ++reads;
        return f->Read(out);
      }
      Result<int64_t> Seek(int64_t o, Whence w) override { return f->Seek(o, w); }
      Error Close() override { return f->Close(); }
      std::unique_ptr<ReadSeekCloser> f;
      int& reads;
    };
    QUARL_ASSIGN_OR_RETURN(auto f, OpenFile(p));
    return std::unique_ptr<ReadSeekCloser>(std::make_unique<Counting>(std::move(f), reads));
  });
  auto got = ReadFile(path_, 64 << 20);
  // Put back before the assertions: a failing ASSERT leaves the test at once, and the lambda
  // refers to the local `reads`.
  SetOpenReadSeeker(nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), fmt::format("read {}: larger than {} bytes", path_, 64 << 20));
  EXPECT_EQ(reads, 0);
}

// A pipe does not tell its size: it is read until it ends or passes the limit.
TEST_F(FileTest, ReadFileFromAHeldPipe) {
  struct Case {
    std::string prefix;
    std::string content;
    size_t limit;
    bool ok;
  } cases[] = {
      {"/dev/fd/", "{\"log\": {}}", 100, true},
      {"/proc/self/fd/", "{}", 100, true},
      {"/dev/fd/", "", 100, true},
      {"/dev/fd/", std::string(101, 'x'), 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " " + std::to_string(c.content.size()));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Nobody reads yet, but the 101 bytes at most fit into the pipe's buffer, so the write does
    // not block.
    ASSERT_EQ(write(p[1], c.content.data(), c.content.size()),
              static_cast<ssize_t>(c.content.size()));
    // ReadFile reads until end of file, which a pipe gives when its last writer is closed; left
    // open, this end would keep it waiting for ever.
    close(p[1]);
    std::string path = c.prefix + std::to_string(p[0]);
    auto got = ReadFile(path, c.limit);
    // Closed after ReadFile, because the path names this descriptor and stops working without it.
    close(p[0]);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), fmt::format("read {}: larger than {} bytes", path, c.limit));
    }
  }
}

TEST_F(FileTest, PathsInErrorsAreBoundedAndEscaped) {
  // Has a line break and a byte that is not valid UTF-8, both to be escaped, and is far longer
  // than the 256 bytes that an error text quotes.
  std::string odd = "/nonexistent/a\nb\xff" + std::string(1000, 'x');
  auto f = OpenFile(odd);
  ASSERT_FALSE(f);
  const std::string& msg = f.error().Message();
  EXPECT_THAT(msg, ::testing::StartsWith("open /nonexistent/a\\x0ab\\xffxxx"));
  // The cut is marked and the reason still follows it, so a long path cannot push the reason out
  // of the message.
  EXPECT_THAT(msg, HasSubstr("...: "));
  EXPECT_LT(msg.size(), 300u);
}

}  // namespace
}  // namespace quarl::file
