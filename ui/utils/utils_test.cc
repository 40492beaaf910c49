#include "ui/utils/local_time.h"
#include "ui/utils/paths.h"
#include "ui/utils/system.h"

#include "common/clock/clock.h"
#include "common/testutil/emulator.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::utils {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kivo-utils-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Puts a folder of fake programs first on PATH for the test's life.
class FakePath {
 public:
  explicit FakePath(const fs::path& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
  }
  ~FakePath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(PathsTest, FromXdgFolders) {
  TempDir tmp;
  ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (tmp.path() / "cache").c_str(), 1);
  Paths paths = Paths::FromPlatform();
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  const std::string support = (tmp.path() / "data" / "com.halvorn.kivo").string();
  const std::string cache = (tmp.path() / "cache" / "com.halvorn.kivo").string();
  EXPECT_EQ(paths.resourceDir(), support);
  EXPECT_EQ(paths.getCacheDir(), cache);
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> plain = {
      {paths.getDbPath(), support + "/quarl_database.sqlite"},
      {paths.getGeoIPPath(), support + "/geoip.dat"},
      {paths.getGeositePath(), support + "/geosite.dat"},
      {paths.getSimplifiedGeoIPPath(), support + "/geoip_simplified.dat"},
      {paths.getSimplifiedGeositePath(), support + "/geosite_simplified.dat"},
      {paths.configFilePath(), support + "/config"},
      {paths.dbVacuumDest(), cache + "/quarl_database_backup.db"},
  };
  for (const auto& c : plain) EXPECT_EQ(c.got, c.want);
  // Joining texts creates nothing.
  EXPECT_FALSE(fs::exists(support));

  const std::vector<std::pair<quarl::Result<std::string>, std::string>> dirs = {
      {paths.getFenraLogDir(), support + "/fenra_logs"},
      {paths.getDebugFenraLogDir(), support + "/debug_fenra_logs"},
      {paths.getTunnelLogDir(), support + "/tunnel_logs"},
      {paths.getDebugTunnelLogDir(), support + "/debug_tunnel_logs"},
      {paths.getGeoDir(), support + "/geo"},
      {paths.getClashRulesDir(), support + "/clash_rules"},
  };
  for (const auto& [got, want] : dirs) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
    EXPECT_TRUE(fs::is_directory(want)) << want;
    struct stat st;
    ASSERT_EQ(::stat(want.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << want;
  }
}

TEST(PathsTest, DownloadNamesAreTheUrlsDigest) {
  TempDir tmp;
  Paths paths((tmp.path() / "s").string(), (tmp.path() / "c").string(), "/opt/kivo");
  auto a = paths.getGeoUrlPath("https://example.org/geo.dat");
  auto a2 = paths.getGeoUrlPath("https://example.org/geo.dat");
  auto b = paths.getGeoUrlPath("https://example.org/geo.daT");
  ASSERT_TRUE(a && a2 && b);
  EXPECT_EQ(*a, *a2);
  EXPECT_NE(*a, *b);
  // SHA-256("abc"), the published vector.
  auto abc = paths.getClashRulesPath("abc");
  ASSERT_TRUE(abc);
  EXPECT_EQ(*abc, (tmp.path() / "s" / "clash_rules" /
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
                      .string());
  EXPECT_EQ(paths.getSoPath(), "/opt/kivo/data/fenra_assets/packages/tm_linux/assets/quarl.so");
  EXPECT_EQ(paths.getWintunDir(), "/opt/kivo/data/fenra_assets/packages/tm_windows/assets");
}

TEST(PathsTest, TempFilePathIsTheWallClockInMicroseconds) {
  quarl::clock::ManualTime manual;
  Paths paths("/s", "/c", "/e");
  const std::string a = paths.tempFilePath();
  EXPECT_EQ(a, paths.tempFilePath());  // the same microsecond gives the same path
  quarl::clock::Advance(std::chrono::microseconds(1));
  const std::string b = paths.tempFilePath();
  EXPECT_NE(a, b);
  EXPECT_EQ(std::stoll(b.substr(3)) - std::stoll(a.substr(3)), 1);
}

TEST(PathsTest, AFileInTheWayIsAnError) {
  TempDir tmp;
  std::ofstream(tmp.path() / "s") << "x";
  Paths paths((tmp.path() / "s").string(), "/c", "/e");
  EXPECT_FALSE(paths.getGeoDir());
}

// The backend's columns take local time with milliseconds and no zone.
TEST(LocalTimeTest, IsoTextInTheLocalZoneWithMilliseconds) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC-3", 1);  // three hours east of UTC
  ::tzset();
  using std::chrono::milliseconds;
  const std::chrono::system_clock::time_point t(milliseconds(1798600357005));
  EXPECT_EQ(utils::LocalIsoTime(t), "2026-12-30T06:12:37.005");
  EXPECT_EQ(utils::LocalIsoTime(std::chrono::system_clock::time_point(milliseconds(7))),
            "1970-01-01T03:00:00.007");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(SystemTest, RunCmdsGivesThePasswordOnlyToSudosInput) {
  TempDir tmp;
  const fs::path log = tmp.path() / "log";
  // The fake sudo records its arguments, its environment and its input, then runs as sudo -S
  // would after reading the password.
  WriteScript(tmp.path() / "sudo", "echo \"$@\" > " + (log / "args").string() + "\nenv > " +
                                       (log / "env").string() + "\ncat > " +
                                       (log / "stdin").string() +
                                       "\necho restarted\necho '[sudo] password:' >&2\nexit 3\n");
  fs::create_directory(log);
  FakePath fake(tmp.path());
  runtime::ProcessRunner runner;
  const std::string password = "s3cret pass'\"$(x)";
  testing::internal::CaptureStdout();
  auto status = runCmds(runner, {"systemctl", "restart", "nscd"}, password);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 3);
  // The probe for a rule without password came first; the fake sudo refused it (3), so the
  // command ran with the password.
  EXPECT_EQ(ReadFile(log / "args"), "-k -S -p  systemctl restart nscd\n");
  EXPECT_EQ(ReadFile(log / "stdin"), password + "\n");
  EXPECT_EQ(ReadFile(log / "env").find("s3cret"), std::string::npos);
  EXPECT_EQ(printed, "stdout restarted\n. stderr [sudo] password:\n\n");
  EXPECT_EQ(printed.find("s3cret"), std::string::npos);
}

TEST(SystemTest, RunCmdsPassesAFailureToStart) {
  if (quarl::testutil::UnderEmulator()) {
    GTEST_SKIP() << "qemu-user runs posix_spawn's child as a fork: a failed exec ends the child "
                    "with 127 instead of reaching the parent as an error";
  }
  TempDir tmp;
  const std::string old = std::getenv("PATH");
  ::setenv("PATH", tmp.path().c_str(), 1);  // no sudo at all
  runtime::ProcessRunner runner;
  auto status = runCmds(runner, {"true"}, "pw");
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_FALSE(status);
}

TEST(SystemTest, RootCheckAndIds) {
  struct Case {
    std::string id_script;  // empty: no id program at all
    bool root;
    std::optional<int64_t> uid;
  };
  const std::vector<Case> cases = {
      {"echo 1000", false, 1000},         {"echo ' 0 '", true, 0},   {"echo 0; exit 1", false, 0},
      {"echo root", false, std::nullopt}, {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id_script);
    TempDir tmp;
    if (!c.id_script.empty()) WriteScript(tmp.path() / "id", c.id_script + "\n");
    const std::string old = std::getenv("PATH");
    ::setenv("PATH", tmp.path().c_str(), 1);
    runtime::ProcessRunner runner;
    EXPECT_EQ(checkLinuxRootPrivileges(runner), c.root);
    auto uid = userId(runner);
    ::setenv("PATH", old.c_str(), 1);
    ASSERT_EQ(uid.has_value(), c.uid.has_value());
    if (uid) {
      EXPECT_EQ(*uid, *c.uid);
    }
  }
}

TEST(SystemTest, Arch) {
  TempDir tmp;
  FakePath fake(tmp.path());
  runtime::ProcessRunner runner;
  WriteScript(tmp.path() / "uname", "echo ' aarch64'\n");
  EXPECT_EQ(arch(runner).value_or(""), "aarch64");
  WriteScript(tmp.path() / "uname", "exit 2\n");
  EXPECT_EQ(arch(runner).value_or(""), "unknown");
}

TEST(SystemTest, RpmReleaseFiles) {
  TempDir tmp;
  const std::string root = tmp.path().string();
  EXPECT_EQ(isRpmBasedSystem(root).value_or(true), false);  // no /etc at all
  fs::create_directory(tmp.path() / "etc");
  EXPECT_EQ(isRpmBasedSystem(root).value_or(true), false);
  std::ofstream(tmp.path() / "etc" / "oracle-release") << "x";
  EXPECT_EQ(isRpmBasedSystem(root).value_or(false), true);
  fs::remove_all(tmp.path() / "etc");
  // A loop of links: the file's existence cannot be told.
  fs::create_symlink(tmp.path() / "etc", tmp.path() / "etc");
  auto r = isRpmBasedSystem(root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Cannot check existence of file");
}

}  // namespace
}  // namespace corvane::utils
