#include "ui/tm_linux/tm_linux_process.h"

#include "kivo/config.pb.h"
#include "ui/runtime/command_runner.h"
#include "ui/runtime/fake_loop.h"
#include "ui/tm_linux/test_support.h"
#include "ui/tm_linux/tm_linux.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::tm_linux {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using tm::TmStatus;

constexpr const char* kPassword = "open sesame";

// Stands in for sudo: it records its arguments and environment, takes the password from the first
// line of its standard input and runs the command in its own place (so a signal to it reaches the
// command, as sudo relays one).
constexpr const char* kFakeSudo = R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$*" >>"$here/sudo.args"
env >>"$here/sudo.env"
if [ "$1" = "-n" ]; then
  # The probe for a rule without password: there is none, unless the test made one.
  [ -e "$here/nopasswd" ] || { echo "sudo: a password is required" >&2; exit 1; }
  shift 2
  [ "$1" = "-l" ] && exit 0
  cat >"$here/core.stdin"
  exec "$@" </dev/null
fi
[ "$1" = "-k" ] && [ "$2" = "-S" ] && [ "$3" = "-p" ] && [ -z "$4" ] || exit 2
shift 4
IFS= read -r pw || exit 1
[ "$pw" = "open sesame" ] || { echo "Sorry, try again." >&2; exit 1; }
exec "$@"
)";

// Stands in for the core: its "configuration" says what to do. "unix PATH" and "tcp PORT" listen
// there until SIGTERM; "stubborn PATH" listens and ignores SIGTERM; "exit N" ends at once.
constexpr const char* kFakeCore = R"(#!/usr/bin/python3
import os, signal, socket, sys
kind, arg = open(sys.argv[3]).read().split()
open(os.path.join(os.path.dirname(sys.argv[0]), "core.pid"), "w").write(str(os.getpid()))
if kind == "exit":
    sys.exit(int(arg))
if kind == "stubborn":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
else:
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
if kind == "tcp":
    s = socket.socket()
    s.bind(("127.0.0.1", int(arg)))
else:
    s = socket.socket(socket.AF_UNIX)
    s.bind(arg)
s.listen(8)
while True:
    signal.pause()
)";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteScript(const std::string& path, const char* text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

class RootCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    sudo_ = dir_.Path() + "/sudo";
    core_ = dir_.Path() + "/quarl";
    socket_ = dir_.Path() + "/grpc.sock";
    config_path_ = dir_.Path() + "/config";
    WriteScript(sudo_, kFakeSudo, 0755);
    WriteScript(core_, kFakeCore, 0755);
    listening_ = tm_.stateStream().Listen(
        [this](const tm::TmStatusChange& c) { seen_.push_back(c.status); });
    loop_.RunUntilIdle();
    seen_.clear();
  }
  void TearDown() override {
    // A core that ignored the stop is ended here, by its own process id.
    if (stubborn_pid_ > 0) ::kill(stubborn_pid_, SIGKILL);
    if (tm_.state() != TmStatus::disconnected) Drive(tm_.stop(), [] { return false; });
    // A task still pending ends before the runner it uses goes.
    EXPECT_TRUE(driver_.Finish());
    // The watchers post to the loop until they end; the loop must outlive them.
    EXPECT_TRUE(loop_.RunUntil([] { return TmLinuxProcess::LiveWatchersForTesting() == 0; }));
    listening_.disconnect();
  }

  // The configuration the fake core reads, and the control address in the one the core gets.
  kivo::TmConfig Config(const std::string& what, uint32_t port = 0) {
    std::ofstream(config_path_) << what;
    kivo::TmConfig config;
    config.mutable_grpc()->set_address(port ? "127.0.0.1" : socket_);
    config.mutable_grpc()->set_port(port);
    return config;
  }

  // Runs `task` to its end, waiting for the peers' events (see `PeerDriver`).
  quarl::Error Drive(runtime::Task<quarl::Error> task, const std::function<bool()>& peer_up) {
    return driver_.Drive(std::move(task), peer_up);
  }
  bool SocketUp() const { return std::filesystem::exists(socket_); }
  TmLinuxOptions Options() {
    TmLinuxOptions options{KIVO_QUARL_SO, dir_.Path() + "/quarl", dir_.Path() + "/sudo"};
    options.commands = commands_;
    options.release_root = release_.Path();
    return options;
  }
  void MakeRpmBased() {
    std::filesystem::create_directories(release_.Path() + "/etc");
    std::ofstream(release_.Path() + "/etc/fedora-release") << "Fedora release 39\n";
  }
  quarl::Error Start(const kivo::TmConfig& config, const std::function<bool()>& peer_up) {
    return Drive(tm_.start(config, config_path_, std::string(kPassword)), peer_up);
  }
  std::vector<TmStatus> Seen() {
    loop_.RunUntilIdle();
    return std::exchange(seen_, {});
  }
  void ExpectPasswordNowhere() {
    EXPECT_EQ(ReadFile(dir_.Path() + "/sudo.args").find(kPassword), std::string::npos);
    EXPECT_EQ(ReadFile(dir_.Path() + "/sudo.env").find(kPassword), std::string::npos);
  }

  runtime::FakeLoop loop_;
  testing::PeerDriver driver_{loop_};
  testing::TempDir dir_;
  std::string sudo_, core_, socket_, config_path_;
  // The system commands of an RPM preparation are recorded, not run; the release files are looked
  // for under a folder of the test's, empty until a test makes it an RPM-based system.
  std::shared_ptr<testing::RecordingRunner> commands_ =
      std::make_shared<testing::RecordingRunner>();
  testing::TempDir release_;
  TmLinux tm_{loop_, Options()};
  std::vector<TmStatus> seen_;
  sigc::connection listening_;
  pid_t stubborn_pid_ = 0;
};

TEST_F(RootCoreTest, ReadyOnceTheUnixControlSocketAcceptsAndStopWaitsForTheEnd) {
  ASSERT_FALSE(Start(Config("unix " + socket_), [this] { return SocketUp(); }));
  EXPECT_EQ(tm_.state(), TmStatus::connected);
  EXPECT_EQ(Seen(), (std::vector<TmStatus>{TmStatus::connecting, TmStatus::connected}));
  EXPECT_EQ(ReadFile(dir_.Path() + "/sudo.args"), "-n -k -l " + core_ + " run --config " +
                                                      config_path_ + "\n-k -S -p  " + core_ +
                                                      " run --config " + config_path_ + "\n");
  ExpectPasswordNowhere();

  ASSERT_FALSE(Drive(tm_.stop(), [] { return false; }));
  EXPECT_EQ(tm_.state(), TmStatus::disconnected);
  EXPECT_EQ(Seen(), (std::vector<TmStatus>{TmStatus::disconnecting, TmStatus::disconnected}));
}

// Under a rule that needs no password, sudo gets none: the core runs through `sudo -n -k` with
// /dev/null as its input.
TEST_F(RootCoreTest, ARuleWithoutPasswordGetsNoPasswordWritten) {
  std::ofstream(dir_.Path() + "/nopasswd") << "";
  ASSERT_FALSE(Start(Config("unix " + socket_), [this] { return SocketUp(); }));
  EXPECT_EQ(ReadFile(dir_.Path() + "/sudo.args"), "-n -k -l " + core_ + " run --config " +
                                                      config_path_ + "\n-n -k " + core_ +
                                                      " run --config " + config_path_ + "\n");
  EXPECT_EQ(ReadFile(dir_.Path() + "/core.stdin"), "");
  ExpectPasswordNowhere();
  ASSERT_FALSE(Drive(tm_.stop(), [] { return false; }));
  EXPECT_EQ(tm_.state(), TmStatus::disconnected);
}

// A stop right after the start waits for the child to be spawned and ends it: connecting,
// disconnecting, disconnected, and no core left running.
TEST_F(RootCoreTest, AStopDuringTheStartEndsTheChildItSpawns) {
  std::optional<quarl::Error> started, stopped;
  runtime::Spawn(loop_, testing::Into(tm_.start(Config("unix " + socket_), config_path_,
                                                std::string(kPassword)),
                                      &started));
  EXPECT_EQ(tm_.state(), TmStatus::connecting);
  quarl::Error err = Drive(tm_.stop(), [] { return false; });
  EXPECT_FALSE(err) << err.Message();
  ASSERT_TRUE(loop_.RunUntil([&] { return started.has_value(); }));
  EXPECT_TRUE(*started);
  EXPECT_EQ(tm_.state(), TmStatus::disconnected);
  EXPECT_EQ(Seen(), (std::vector<TmStatus>{TmStatus::connecting, TmStatus::disconnecting,
                                           TmStatus::disconnected}));
  const std::string pid = ReadFile(dir_.Path() + "/core.pid");
  if (!pid.empty()) {
    EXPECT_TRUE(quarl::testutil::Eventually([&] { return ::kill(std::stoi(pid), 0) != 0; }));
  }
  ExpectPasswordNowhere();
}

TEST_F(RootCoreTest, ReadyOnceTheTcpControlPortAccepts) {
  const uint16_t port = quarl::testutil::FreePort();
  ASSERT_FALSE(Start(Config("tcp " + std::to_string(port), port),
                     [port] { return testing::Listening(port); }));
  EXPECT_EQ(tm_.state(), TmStatus::connected);
  ASSERT_FALSE(Drive(tm_.stop(), [] { return false; }));
  EXPECT_FALSE(testing::Listening(port));
}

TEST_F(RootCoreTest, TheWaitEndsWhenTheChildEnds) {
  struct Case {
    std::string what;
    std::string password;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit 3", kPassword, "Process exited with code 3"},
      // The core's executable ends with 0 also when it cannot start.
      {"exit 0", kPassword, "Process exited with code 0"},
      // sudo refuses the password.
      {"unix " + socket_, "open sesame!", "Process exited with code 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " / " + c.password);
    kivo::TmConfig config = Config(c.what);
    quarl::Error err = Drive(tm_.start(config, config_path_, c.password), [] { return false; });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(tm_.state(), TmStatus::disconnected);
    EXPECT_EQ(Seen(), (std::vector<TmStatus>{TmStatus::connecting, TmStatus::disconnected}));
    EXPECT_EQ(err.Message().find(c.password), std::string::npos);
  }
  ExpectPasswordNowhere();
}

TEST_F(RootCoreTest, AStopTheCoreIgnoresFailsNamingItAndItsLaterEndDisconnects) {
  ASSERT_FALSE(Start(Config("stubborn " + socket_), [this] { return SocketUp(); }));
  Seen();
  std::optional<quarl::Error> stopped;
  runtime::Spawn(loop_, testing::Into(tm_.stop(), &stopped));
  loop_.Advance(9s);
  EXPECT_FALSE(stopped);
  loop_.Advance(1s);
  ASSERT_TRUE(stopped && *stopped);
  const std::string pid = ReadFile(dir_.Path() + "/core.pid");
  stubborn_pid_ = std::stoi(pid);
  EXPECT_EQ(stopped->Message(),
            core_ + " (process " + pid + ") did not end within 10 s of the stop");
  EXPECT_EQ(tm_.state(), TmStatus::unknown);
  EXPECT_EQ(Seen(), (std::vector<TmStatus>{TmStatus::disconnecting, TmStatus::unknown}));
  // From unknown only a stop is taken.
  quarl::Error again =
      Drive(tm_.start(Config("unix " + socket_), config_path_, std::string(kPassword)),
            [] { return false; });
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "Tm is not stopped");
  EXPECT_TRUE(Seen().empty());

  // Once the child ends after all, the platform reports the core gone.
  ::kill(stubborn_pid_, SIGKILL);
  ASSERT_TRUE(loop_.RunUntil([this] { return tm_.state() == TmStatus::disconnected; }));
  stubborn_pid_ = 0;
  EXPECT_EQ(Seen(), std::vector<TmStatus>{TmStatus::disconnected});
}

// A privileged step as sudo runs it: the probe for a rule without password, then the step with
// the password (the empty prompt shows as two spaces).
// Under a rule without password (root's own) the step runs with "-n -k" instead.
bool g_no_password_rule = false;
std::vector<std::string> Sudo(const std::string& words) {
  if (g_no_password_rule) return {"sudo -n -k -l " + words, "sudo -n -k " + words};
  return {"sudo -n -k -l " + words, "sudo -k -S -p  " + words};
}
std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The commands of the preparation as sudo runs them, naming `nat4` and `nat6`.
std::vector<std::string> PreparedThroughSudo(const std::string& nat4, const std::string& nat6) {
  return Join(
      {{"cat /proc/sys/net/ipv4/conf/all/rp_filter"},
       Sudo("sysctl -w net.ipv4.conf.all.rp_filter=2"),
       Sudo("firewall-cmd --add-rich-rule rule family=ipv4 source address=" + nat4 + " accept"),
       Sudo("firewall-cmd --add-rich-rule rule family=ipv6 source address=" + nat6 + " accept")});
}
std::vector<std::string> UndoneThroughSudo(const std::string& rp_filter, const std::string& nat4,
                                           const std::string& nat6) {
  return Join(
      {Sudo("sysctl -w net.ipv4.conf.all.rp_filter=" + rp_filter),
       Sudo("firewall-cmd --remove-rich-rule rule family=ipv4 source address=" + nat4 + " accept"),
       Sudo("firewall-cmd --remove-rich-rule rule family=ipv6 source address=" + nat6 +
            " accept")});
}

TEST_F(RootCoreTest, ATunStartOnAnRpmSystemIsPreparedAndTheStopUndoesItOnce) {
  MakeRpmBased();
  kivo::TmConfig tun = Config("unix " + socket_);
  tun.mutable_tun()->mutable_device()->add_dns4("10.7.0.2");
  ASSERT_FALSE(Start(tun, [this] { return SocketUp(); }));
  EXPECT_EQ(tm_.state(), TmStatus::connected);
  const auto calls = commands_->Take();
  std::vector<std::string> lines;
  for (const auto& call : calls) {
    lines.push_back(testing::RecordingRunner::Line(call.argv));
    // The password reaches sudo on its standard input and nothing else; the probe gets none.
    const bool gets = call.argv[0] == "sudo" && call.argv[1] != "-n";
    EXPECT_EQ(call.input, gets ? std::string(kPassword) + "\n" : "");
  }
  EXPECT_EQ(lines, PreparedThroughSudo("10.7.0.2", kDefaultNat6));

  ASSERT_FALSE(Drive(tm_.stop(), [] { return false; }));
  EXPECT_EQ(tm_.state(), TmStatus::disconnected);
  // The value read before the start goes back, under the same addresses.
  EXPECT_EQ(commands_->TakeLines(), UndoneThroughSudo("1", "10.7.0.2", kDefaultNat6));
  EXPECT_EQ(Seen(), (std::vector<TmStatus>{TmStatus::connecting, TmStatus::connected,
                                           TmStatus::disconnecting, TmStatus::disconnected}));

  // Undone once: a second stop, and the stop of a later start without TUN, run nothing.
  ASSERT_FALSE(Drive(tm_.stop(), [] { return false; }));
  EXPECT_TRUE(commands_->TakeLines().empty());
  std::filesystem::remove(socket_);  // the ended core leaves its socket's file behind
  ASSERT_FALSE(Start(Config("unix " + socket_), [this] { return SocketUp(); }));
  ASSERT_FALSE(Drive(tm_.stop(), [] { return false; }));
  EXPECT_TRUE(commands_->TakeLines().empty());
  ExpectPasswordNowhere();
}

TEST_F(RootCoreTest, WithoutReleaseFilesATunStartRunsNoSystemCommand) {
  kivo::TmConfig tun = Config("unix " + socket_);
  tun.mutable_tun();
  ASSERT_FALSE(Start(tun, [this] { return SocketUp(); }));
  ASSERT_FALSE(Drive(tm_.stop(), [] { return false; }));
  EXPECT_TRUE(commands_->TakeLines().empty());
}

TEST_F(RootCoreTest, TheRootCoresOwnEndGivesTheSystemBack) {
  MakeRpmBased();
  commands_->SetRpFilter("0\n");
  kivo::TmConfig tun = Config("unix " + socket_);
  tun.mutable_tun();
  ASSERT_FALSE(Start(tun, [this] { return SocketUp(); }));
  EXPECT_EQ(commands_->TakeLines(), PreparedThroughSudo(kDefaultNat4, kDefaultNat6));

  // The core ends without a stop.
  ::kill(std::stoi(ReadFile(dir_.Path() + "/core.pid")), SIGTERM);
  ASSERT_TRUE(loop_.RunUntil([&] { return tm_.state() == TmStatus::disconnected; }));
  // The undo runs on the system commands' thread and posts nothing back: its commands are waited
  // for where they are recorded.
  std::vector<std::string> undone;
  ASSERT_TRUE(quarl::testutil::Eventually([&] {
    for (auto& line : commands_->TakeLines()) undone.push_back(std::move(line));
    return undone.size() >= 3;
  }));
  EXPECT_EQ(undone, UndoneThroughSudo("0", kDefaultNat4, kDefaultNat6));
}

TEST_F(RootCoreTest, TheRealSysctlLeavesTheReversePathFilterAsItWas) {
  testing::NetworkNamespace ns;
  if (std::string why = ns.Make(); !why.empty()) GTEST_SKIP() << why;
  if (::access("/usr/bin/sudo", X_OK) != 0) GTEST_SKIP() << "sudo is not installed";
  const std::string host_before = ReadFile(kRpFilterPath);
  ASSERT_TRUE(ns.SetRpFilter("1"));
  MakeRpmBased();
  commands_->Forward(std::make_shared<testing::NamespaceRunner>(ns.Name()));

  kivo::TmConfig tun = Config("unix " + socket_);
  tun.mutable_tun();
  ASSERT_FALSE(Start(tun, [this] { return SocketUp(); }));
  EXPECT_EQ(ns.RpFilter(), "2\n");  // loose while the core runs
  ASSERT_FALSE(Drive(tm_.stop(), [] { return false; }));
  EXPECT_EQ(ns.RpFilter(), "1\n");
  // Root needs no password for sudo: the steps run without one.
  g_no_password_rule = true;
  EXPECT_EQ(commands_->TakeLines(), [] {
    auto lines = PreparedThroughSudo(kDefaultNat4, kDefaultNat6);
    for (auto& l : UndoneThroughSudo("1", kDefaultNat4, kDefaultNat6)) lines.push_back(l);
    return lines;
  }());
  g_no_password_rule = false;
  // The machine's own filter was never touched.
  EXPECT_EQ(ReadFile(kRpFilterPath), host_before);
}

TEST(EnsureExecutableTest, SetsTheBitThroughSudoOnlyWhenMissing) {
  testing::TempDir dir;
  const std::string sudo = dir.Path() + "/sudo";
  WriteScript(sudo, kFakeSudo, 0755);
  runtime::ProcessRunner runner;
  struct Case {
    std::string name;
    mode_t mode;  // 0: no file
    std::string password;
    std::string error;  // empty: success
    bool sudo_runs;
  };
  const std::vector<Case> cases = {
      {"missing", 0, kPassword, "Executable not found at: ", false},
      {"executable", 0755, kPassword, "", false},
      {"owner-executable", 0700, kPassword, "", false},
      {"not executable", 0644, kPassword, "", true},
      {"wrong password", 0644, "sesame", "Failed to set executable permissions", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path() + "/" + c.name;
    if (c.mode) WriteScript(path, "#!/bin/sh\n", c.mode);
    std::filesystem::remove(dir.Path() + "/sudo.args");
    quarl::Error err = ensureExecutable(runner, sudo, path, c.password);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_TRUE(st.st_mode & S_IXUSR);
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    }
    const std::string args = ReadFile(dir.Path() + "/sudo.args");
    EXPECT_EQ(!args.empty(), c.sudo_runs) << args;
    if (c.sudo_runs) {
      EXPECT_EQ(args, "-n -k -l chmod +x " + path + "\n-k -S -p  chmod +x " + path + "\n");
    }
    EXPECT_EQ(args.find(c.password), std::string::npos);
  }
}

TEST(PathsTest, TheCoreLivesBesideTheProgram) {
  const std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(getSoPath(), dir + "/data/fenra_assets/packages/tm_linux/assets/quarl.so");
  EXPECT_EQ(getExecutablePath(), dir + "/data/fenra_assets/packages/tm_linux/assets/quarl");
}

TEST(WipeTest, OverwritesTheBytes) {
  std::string secret = "a password long enough to live on the heap";
  const char* bytes = secret.data();
  const size_t n = secret.size();
  Wipe(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(std::string(bytes, n), std::string(n, '\0'));
}

}  // namespace
}  // namespace corvane::tm_linux
