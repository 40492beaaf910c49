// The root core through the real sudo, with the user interface's side running as an ordinary
// user. The fixture adds the user "kivotest" (with a password and a sudo rule for the built quarl
// and for a test listener) to copies of /etc/passwd, /etc/group, /etc/shadow and /etc/sudoers.d,
// and bind-mounts the copies over the originals inside a mount namespace of its own: the host's
// files are never touched. Inside, this same test binary runs again as "kivotest" and drives the
// runner; the outer test checks what it reported and that no log holds the password.

#include "common/testutil/emulator.h"
#include "kivo/config.pb.h"
#include "ui/runtime/command_runner.h"
#include "ui/runtime/fake_loop.h"
#include "ui/tm_linux/test_support.h"
#include "ui/tm_linux/tm_linux.h"
#include "ui/tm_linux/tm_linux_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::tm_linux {
namespace {

using namespace std::chrono_literals;
using tm::TmStatus;

constexpr const char* kUser = "kivotest";
constexpr const char* kPassword = "Kivo test pass 7";
constexpr const char* kInner = "KIVO_SUDO_FIXTURE";  // the fixture's folder, set inside only
constexpr uid_t kUid = 47311;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs as root through sudo. "id" prints the user it runs as; "run --config FILE" listens on the
// Unix socket named in FILE (open to every user) until SIGTERM, and first writes what it read on
// its standard input to FILE.stdin, the command line and environment of itself and of every
// process above it running as root (sudo) to FILE.seen, then "SIGTERM" to FILE.term when the
// signal comes.
constexpr const char* kListener = R"py(#!/usr/bin/python3
import os, signal, socket, sys
if sys.argv[1] == "id":
    print(os.getuid())
    sys.exit(0)
cfg = sys.argv[3]
path = open(cfg).read().strip()
got = sys.stdin.buffer.read()
with open(cfg + ".stdin", "wb") as f:
    f.write(got)
os.chmod(cfg + ".stdin", 0o644)
seen = []
pid = os.getpid()
while pid > 1:
    with open("/proc/%d/status" % pid) as f:
        uid = [l.split()[2] for l in f if l.startswith("Uid:")][0]
    if uid != "0":
        break
    for what in ("cmdline", "environ"):
        seen.append(open("/proc/%d/%s" % (pid, what), "rb").read().replace(b"\0", b" "))
    with open("/proc/%d/stat" % pid) as f:
        pid = int(f.read().rsplit(")", 1)[1].split()[1])
with open(cfg + ".seen", "wb") as f:
    f.write(b"\n".join(seen))
os.chmod(cfg + ".seen", 0o644)
def term(*a):
    with open(cfg + ".term", "w") as f:
        f.write("SIGTERM")
    os.chmod(cfg + ".term", 0o644)
    sys.exit(0)
signal.signal(signal.SIGTERM, term)
s = socket.socket(socket.AF_UNIX)
s.bind(path)
os.chmod(path, 0o777)
s.listen(8)
while True:
    signal.pause()
)py";

// ---- inside: the user interface's side, as "kivotest" ----

class InsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = ::getenv(kInner);
    if (dir == nullptr) GTEST_SKIP() << "runs inside the sudo fixture only";
    dir_ = dir;
    ASSERT_EQ(::getuid(), kUid);
    listening_ = tm_->stateStream().Listen(
        [this](const tm::TmStatusChange& c) { seen_.push_back(c.status); });
    loop_.RunUntilIdle();
    seen_.clear();
  }
  void TearDown() override {
    if (tm_ && tm_->state() != TmStatus::disconnected) Drive(tm_->stop(), [] { return false; });
    EXPECT_TRUE(driver_.Finish());
    EXPECT_TRUE(loop_.RunUntil([] { return TmLinuxProcess::LiveWatchersForTesting() == 0; }));
    listening_.disconnect();
  }

  std::unique_ptr<TmLinux> Make(const std::string& executable) {
    TmLinuxOptions options{KIVO_QUARL_SO, executable};
    options.release_root = "/nonexistent";
    return std::make_unique<TmLinux>(loop_, options);
  }
  std::string Work() const { return dir_ + "/work"; }
  std::string Socket() const { return dir_ + "/run/grpc.sock"; }

  // The task to its end, waiting for the peers' events (see `PeerDriver`).
  quarl::Error Drive(runtime::Task<quarl::Error> task, const std::function<bool()>& up) {
    return driver_.Drive(std::move(task), up);
  }
  std::vector<TmStatus> Seen() {
    loop_.RunUntilIdle();
    return std::exchange(seen_, {});
  }
  // A configuration whose control address is the listener's socket, and its file.
  kivo::TmConfig Config(const std::string& file, const std::string& contents) {
    std::ofstream(file) << contents;
    kivo::TmConfig config;
    config.mutable_grpc()->set_address(Socket());
    return config;
  }

  std::string dir_;
  runtime::FakeLoop loop_;
  testing::PeerDriver driver_{loop_};
  std::unique_ptr<TmLinux> tm_ = Make(KIVO_QUARL_EXE);
  std::vector<TmStatus> seen_;
  sigc::connection listening_;
};

TEST_F(InsideTest, TheFixtureSudoAsksThePasswordRunsAsRootAndRelaysSigterm) {
  const std::string listener = dir_ + "/bin/listener";
  runtime::ProcessRunner runner;
  auto wrong = runner.Run({"sudo", "-k", "-S", "-p", "", listener, "id"}, "not it\n");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->exit_code, 1);
  auto right =
      runner.Run({"sudo", "-k", "-S", "-p", "", listener, "id"}, std::string(kPassword) + "\n");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->exit_code, 0) << right->err;
  EXPECT_EQ(right->out, "0\n");

  // The user's SIGTERM to sudo reaches the command.
  const std::string cfg = Work() + "/term-config";
  std::ofstream(cfg) << Socket();
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::execlp("sudo", "sudo", "-k", "-S", "-p", "", listener.c_str(), "run", "--config", cfg.c_str(),
             nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  const std::string line = std::string(kPassword) + "\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(in[1]);
  ASSERT_TRUE(quarl::testutil::Eventually([&] { return std::filesystem::exists(Socket()); }));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_EQ(ReadFile(cfg + ".term"), "SIGTERM");
  std::filesystem::remove(Socket());
}

TEST_F(InsideTest, AWrongPasswordOrARefusedConfigurationEndsWithCodeOne) {
  const struct {
    const char* name;
    std::string password;
    std::string contents;
  } cases[] = {
      {"a wrong password", "Kivo test pass 8", "{}"},
      {"a configuration quarl refuses", kPassword, "neither JSON nor a binary TmConfig {"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Work() + "/config";
    kivo::TmConfig config = Config(file, c.contents);
    quarl::Error err = Drive(tm_->start(config, file, c.password), [] { return false; });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Process exited with code 1");
    EXPECT_EQ(tm_->state(), TmStatus::disconnected);
    EXPECT_EQ(Seen(), (std::vector<TmStatus>{TmStatus::connecting, TmStatus::disconnected}));
  }
}

// The real core through sudo: it runs as root, gives its control socket to the user interface's
// user, and the readiness check connects to it.
TEST_F(InsideTest, ReadyOnTheControlSocketOfTheRealRootCore) {
  const std::string file = Work() + "/core-config.json";
  std::ofstream(file) << "{\"grpc\": {\"address\": \"" << Socket() << "\", \"uid\": " << ::getuid()
                      << ", \"gid\": " << ::getgid() << "}, \"grpcService\": {}}";
  kivo::TmConfig config;
  config.mutable_grpc()->set_address(Socket());
  auto up = [this] { return std::filesystem::exists(Socket()); };
  quarl::Error err = Drive(tm_->start(config, file, kPassword), up);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(tm_->state(), TmStatus::connected);
  struct stat st {};
  ASSERT_EQ(::lstat(Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(Drive(tm_->stop(), [] { return false; }));
  // The core removed its socket as it closed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Socket())));
}

TEST_F(InsideTest, ReadyOnTheControlSocketStopRelaysSigtermAndAQuickRestartKeepsTheNewRunner) {
  tm_ = Make(dir_ + "/bin/listener");
  listening_ =
      tm_->stateStream().Listen([this](const tm::TmStatusChange& c) { seen_.push_back(c.status); });
  Seen();
  const std::string file = Work() + "/listen-config";
  auto up = [this] { return std::filesystem::exists(Socket()); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    kivo::TmConfig config = Config(file, Socket());
    ASSERT_FALSE(Drive(tm_->start(config, file, kPassword), up));
    EXPECT_EQ(tm_->state(), TmStatus::connected);
    // The stop returns once the child is gone: the listener saw the relayed SIGTERM by then.
    std::filesystem::remove(file + ".term");
    ASSERT_FALSE(Drive(tm_->stop(), [] { return false; }));
    EXPECT_EQ(ReadFile(file + ".term"), "SIGTERM");
    std::filesystem::remove(Socket());
  }
  // A start right after the stop: the first child's end has been reported to its own runner only.
  kivo::TmConfig config = Config(file, Socket());
  ASSERT_FALSE(Drive(tm_->start(config, file, kPassword), up));
  loop_.RunUntilIdle();
  EXPECT_EQ(tm_->state(), TmStatus::connected);
  const std::vector<TmStatus> seen = Seen();
  EXPECT_EQ(seen.back(), TmStatus::connected);
  ASSERT_FALSE(Drive(tm_->stop(), [] { return false; }));
  std::filesystem::remove(Socket());
  // What the root side saw of sudo and itself, kept for the outer test.
  std::filesystem::copy_file(file + ".seen", Work() + "/proc-seen",
                             std::filesystem::copy_options::overwrite_existing);
}

// The password reaches sudo only, whatever sudo's rule: within the timestamp window of an earlier
// run (sudo reads it again, "-k"), under a rule that needs none (nothing is written), under the
// normal rule. The stand-in core records what it got on its standard input: nothing, each time.
TEST_F(InsideTest, TheCoreReadsNothingOfThePasswordUnderAnyRule) {
  const struct {
    const char* name;
    std::string core;  // the rule for this path decides
    bool refresh;      // an earlier sudo run opens the timestamp window first
  } cases[] = {
      {"a second start within the timestamp window", dir_ + "/bin/listener-cached", true},
      {"a rule without password", dir_ + "/bin/listener-nopasswd", false},
      {"the normal rule", dir_ + "/bin/listener", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refresh) {
      runtime::ProcessRunner runner;
      auto v = runner.Run({"sudo", "-S", "-p", "", "-v"}, std::string(kPassword) + "\n");
      ASSERT_TRUE(v && v->Succeeded()) << (v ? v->err : v.error().Message());
    }
    tm_ = Make(c.core);
    const std::string file = Work() + "/stdin-config";
    std::filesystem::remove(file + ".stdin");
    kivo::TmConfig config = Config(file, Socket());
    auto up = [this] { return std::filesystem::exists(Socket()); };
    ASSERT_FALSE(Drive(tm_->start(config, file, kPassword), up));
    EXPECT_EQ(tm_->state(), TmStatus::connected);
    EXPECT_TRUE(std::filesystem::exists(file + ".stdin"));
    EXPECT_EQ(ReadFile(file + ".stdin"), "");
    ASSERT_FALSE(Drive(tm_->stop(), [] { return false; }));
    std::filesystem::remove(Socket());
    std::filesystem::copy_file(file + ".seen", Work() + "/proc-seen-" + std::to_string(&c - cases),
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// ---- outside: the fixture, as root ----

std::string RunTool(const std::vector<std::string>& argv, const std::string& input = {}) {
  runtime::ProcessRunner runner;
  auto r = runner.Run(argv, input);
  EXPECT_TRUE(r && r->Succeeded()) << argv[0] << ": " << (r ? r->err : r.error().Message());
  return r ? r->out : "";
}

// Whether another user can reach and run `path`: every folder above it searchable by others, the
// file readable and executable by them.
bool OpenToOthers(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) {
    return false;
  }
  for (auto dir = path.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

// The entries of /etc/sudoers.d as they matter to sudo: each name, mode and contents, in order
// (not the folder's own line, whose times other programs change).
std::string SudoersEntries() {
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator("/etc/sudoers.d")) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    entries.push_back(e.path().filename().string() + " " + std::to_string(st.st_mode & 07777) +
                      " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + "\n" +
                      ReadFile(e.path().string()));
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) out += e + "\n--\n";
  return out;
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(SudoFixtureTest, TheRootCoreThroughTheRealSudoAsAnOrdinaryUser) {
  if (::getenv(kInner) != nullptr) GTEST_SKIP() << "the outer side of the fixture";
  if (quarl::testutil::UnderEmulator()) {
    GTEST_SKIP() << "the fixture runs this binary again as another user, which the emulator cannot";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the fixture needs root";
  for (const char* tool : {"/usr/bin/sudo", "/usr/bin/unshare", "/usr/bin/setpriv",
                           "/usr/bin/python3", "/usr/bin/openssl"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  if (::getpwnam(kUser) != nullptr || ::getpwuid(kUid) != nullptr) {
    GTEST_SKIP() << "the host already has the fixture's user or uid";
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  // The user's side runs this binary and loads quarl.so from the build tree.
  for (const char* path : {static_cast<const char*>(self), KIVO_QUARL_SO, KIVO_QUARL_EXE}) {
    if (!OpenToOthers(path)) GTEST_SKIP() << path << " is out of reach of other users";
  }
  const std::string host_passwd = ReadFile("/etc/passwd");
  const std::string host_shadow = ReadFile("/etc/shadow");
  const std::string host_sudoers = SudoersEntries();

  testing::TempDir fixture;
  const std::string& f = fixture.Path();
  namespace fs = std::filesystem;
  for (const char* d : {"/etc", "/sudoers.d", "/bin", "/run", "/work", "/home", "/ts"}) {
    fs::create_directories(f + d);
  }
  const uid_t uid = kUid;
  ::chown((f + "/work").c_str(), uid, uid);
  ::chown((f + "/home").c_str(), uid, uid);
  ::chmod((f + "/run").c_str(), 0777);
  ::chmod((f + "/ts").c_str(), 0700);
  const std::string id = std::to_string(uid);
  std::ofstream(f + "/etc/passwd")
      << host_passwd << kUser << ":x:" << id << ":" << id << "::" << f << "/home:/bin/sh\n";
  std::ofstream(f + "/etc/group") << ReadFile("/etc/group") << kUser << ":x:" << id << ":\n";
  std::string hash = RunTool({"openssl", "passwd", "-6", "-stdin"}, std::string(kPassword) + "\n");
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  ASSERT_TRUE(hash.starts_with("$6$"));
  std::ofstream(f + "/etc/shadow")
      << host_shadow << kUser << ":" << hash << ":19000:0:99999:7:::\n";
  ::chmod((f + "/etc/shadow").c_str(), 0640);
  if (group* shadow = ::getgrnam("shadow")) ::chown((f + "/etc/shadow").c_str(), 0, shadow->gr_gid);
  for (const auto& e : fs::directory_iterator("/etc/sudoers.d")) {
    fs::copy_file(e.path(), f + "/sudoers.d/" + e.path().filename().string());
  }
  const std::string listener = f + "/bin/listener";
  for (const std::string& copy : {listener, listener + "-cached", listener + "-nopasswd"}) {
    std::ofstream(copy) << kListener;
    ::chmod(copy.c_str(), 0755);
  }
  // Every trace of sudo stays in the fixture: its log, its timestamps, no mail or syslog.
  const std::string rule = f + "/sudoers.d/kivotest";
  // The timestamp lasts a minute, so that a second start within it is tried; -k must make sudo
  // ask anyway.
  std::ofstream(rule) << "Defaults:" << kUser << " logfile=" << f << "/sudo.log, !syslog, "
                      << "!mail_badpass, lecture=never, timestamp_timeout=1, timestampdir=" << f
                      << "/ts, passwd_tries=1\n"
                      << kUser << " ALL=(root) " << KIVO_QUARL_EXE << ", " << listener << ", "
                      << listener << "-cached\n"
                      << kUser << " ALL=(root) NOPASSWD: " << listener << "-nopasswd\n";
  ::chmod(rule.c_str(), 0440);
  ASSERT_NE(RunTool({"visudo", "-c", "-f", rule}), "");

  const std::string script =
      "set -e; mount --bind " + f + "/etc/passwd /etc/passwd; " + "mount --bind " + f +
      "/etc/group /etc/group; " + "mount --bind " + f + "/etc/shadow /etc/shadow; " +
      "mount --bind " + f + "/sudoers.d /etc/sudoers.d; " + "cd " + f + "/work; " +
      "exec setpriv --reuid=" + id + " --regid=" + id + " --init-groups env HOME=" + f + "/home " +
      kInner + "=" + f + " PATH=/usr/sbin:/usr/bin:/sbin:/bin \"$0\" --gtest_filter='InsideTest.*'";
  runtime::ProcessRunner runner;
  auto inner = runner.Run(
      {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, self});
  ASSERT_TRUE(inner) << inner.error().Message();
  const std::string output = inner->out + inner->err;
  EXPECT_EQ(inner->exit_code, 0) << output << "\nsudo.log:\n" << ReadFile(f + "/sudo.log");
  EXPECT_TRUE(Contains(output, "[  PASSED  ] 5 tests.")) << output;

  // The password is in no argument or environment of sudo and the root side, and in no log.
  std::string proc = ReadFile(f + "/work/proc-seen");
  for (int i = 0; i < 3; ++i) proc += ReadFile(f + "/work/proc-seen-" + std::to_string(i));
  EXPECT_TRUE(Contains(proc, "run --config")) << proc;
  EXPECT_TRUE(Contains(proc, "sudo")) << proc;
  const std::string sudo_log = ReadFile(f + "/sudo.log");
  EXPECT_TRUE(Contains(sudo_log, kUser)) << sudo_log;
  for (const auto& [what, text] : {std::pair{"proc", proc}, std::pair{"sudo.log", sudo_log},
                                   std::pair{"the output", output}}) {
    EXPECT_FALSE(Contains(text, kPassword)) << what;
  }

  // The host's files are as they were.
  EXPECT_EQ(ReadFile("/etc/passwd"), host_passwd);
  EXPECT_EQ(ReadFile("/etc/shadow"), host_shadow);
  EXPECT_EQ(SudoersEntries(), host_sudoers);
  EXPECT_EQ(::getpwnam(kUser), nullptr);
}

}  // namespace
}  // namespace corvane::tm_linux
