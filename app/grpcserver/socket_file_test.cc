#include "app/grpcserver/socket_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quarl::grpcserver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class SocketFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/socket_file_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  // A socket file left bound at `p`, as by a run that ended without removing it.
  static void Stale(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, p.c_str(), sizeof(sa.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ::close(fd);
  }
  static bool Connects(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, p.c_str(), sizeof(sa.sun_path) - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    return ok;
  }

  fs::path dir_;
};

TEST_F(SocketFileTest, WhatStandsAtThePath) {
  struct Case {
    const char* name;
    // Prepares the folder; returns the socket path to listen on.
    std::function<fs::path(const fs::path& dir)> plant;
    const char* want_error;  // empty: it listens
    // Checked afterwards: what was there is untouched.
    std::function<void(const fs::path& dir)> check;
  } cases[] = {
      {"nothing there", [](const fs::path& d) { return d / "grpc.sock"; }, "", nullptr},
      {"stale socket of an earlier run",
       [](const fs::path& d) {
         Stale(d / "grpc.sock");
         return d / "grpc.sock";
       },
       "", nullptr},
      {"symbolic link to a file",
       [](const fs::path& d) {
         Write(d / "target", "keep me");
         fs::create_symlink(d / "target", d / "grpc.sock");
         return d / "grpc.sock";
       },
       "failed to listen: ",
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "grpc.sock"));
         EXPECT_EQ(Read(d / "target"), "keep me");
       }},
      {"dangling symbolic link",
       [](const fs::path& d) {
         fs::create_symlink(d / "missing", d / "grpc.sock");
         return d / "grpc.sock";
       },
       "failed to listen: ",
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "grpc.sock"));
         EXPECT_FALSE(fs::exists(d / "missing"));
       }},
      {"regular file",
       [](const fs::path& d) {
         Write(d / "grpc.sock", "data");
         return d / "grpc.sock";
       },
       "failed to listen: ", [](const fs::path& d) { EXPECT_EQ(Read(d / "grpc.sock"), "data"); }},
      {"directory",
       [](const fs::path& d) {
         fs::create_directory(d / "grpc.sock");
         return d / "grpc.sock";
       },
       "failed to listen: ",
       [](const fs::path& d) { EXPECT_TRUE(fs::is_directory(d / "grpc.sock")); }},
      {"parent is a symbolic link",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         fs::create_directory_symlink(d / "real", d / "link");
         return d / "link" / "grpc.sock";
       },
       "failed to listen: ",
       [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "real" / "grpc.sock")); }},
      {"parent missing", [](const fs::path& d) { return d / "none" / "grpc.sock"; },
       "failed to listen: ", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    fs::path path = tc.plant(dir_);
    auto s = SocketFile::Listen(path, 0, 0);
    if (*tc.want_error == 0) {
      ASSERT_TRUE(s) << s.error().Message();
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      // Bound under a narrow umask: never readable or writable by others, not even for a moment.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_uid, ::getuid());
      EXPECT_TRUE(Connects(path));
      (*s)->Remove();
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), StartsWith(tc.want_error));
    if (tc.check) tc.check(dir_);
  }
}

TEST_F(SocketFileTest, NotASocketIsNamed) {
  Write(dir_ / "grpc.sock", "x");
  auto s = SocketFile::Listen(dir_ / "grpc.sock", 0, 0);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrNotSocket()));
  EXPECT_THAT(s.error().Message(), HasSubstr("not a socket"));
}

TEST_F(SocketFileTest, RemoveLeavesWhatReplacedTheSocket) {
  auto s = SocketFile::Listen(dir_ / "grpc.sock", 0, 0);
  ASSERT_TRUE(s);
  fs::remove(dir_ / "grpc.sock");
  Write(dir_ / "grpc.sock", "someone else's");
  (*s)->Remove();
  EXPECT_EQ(Read(dir_ / "grpc.sock"), "someone else's");
}

TEST_F(SocketFileTest, OwnerOfTheFile) {
  // Either id 0: the process's own.
  auto s = SocketFile::Listen(dir_ / "own.sock", 12345, 0);
  ASSERT_TRUE(s) << s.error().Message();
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "own.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_gid, ::getgid());
  (*s)->Remove();

  if (::geteuid() == 0) {
    auto r = SocketFile::Listen(dir_ / "given.sock", 12345, 23456);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(::lstat((dir_ / "given.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
    (*r)->Remove();
  } else {
    // An ordinary user cannot give the file away: nothing is left behind.
    auto r = SocketFile::Listen(dir_ / "given.sock", 12345, 23456);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith("failed to chown: chown "));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "given.sock")));
  }
}

}  // namespace
}  // namespace quarl::grpcserver
