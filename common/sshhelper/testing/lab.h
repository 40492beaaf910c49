#pragma once

// The managed server of the SSH layer's tests (lab.sh beside this file): sshd in a network
// namespace of the test's and a mount namespace of its own, reached from the test process over a
// veth pair, with a second namespace ("probe") on another link from which ports are tried with nc.
// One lab serves every test of a binary (`Lab::Shared`); tests put the server back as they found
// it.
//
//   KIVO_SKIP_WITHOUT_SSH_LAB();
//   Lab& lab = Lab::Shared();
//   auto dialed = sshhelper::DialBlocking(lab.RootLogin());
//   lab.Server("nft list ruleset");          // a shell command on the server, as root

#include "common/sshhelper/sshhelper.h"
#include "common/testutil/netns.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace quarl::sshhelper::lab {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Lab {
 public:
  static constexpr const char* kSudoPassword = "Pw-kvsudo-7Qx";
  static constexpr const char* kNoPwPassword = "Pw-kvnopw-3Lm";
  static constexpr const char* kKbdPassword = "Pw-kvkbd-9Zr";
  static constexpr const char* kPassphrase = "the lab passphrase";

  // Empty when a lab can run here, else why not.
  static std::string Unavailable() {
    if (std::string why = testutil::NetnsUnavailable(); !why.empty()) return why;
    for (const char* p : {"/usr/sbin/sshd", "/usr/bin/nsenter", "/usr/bin/unshare",
                          "/usr/bin/ssh-keygen", "/usr/bin/sudo", "/usr/sbin/nft"}) {
      if (access(p, X_OK) != 0) return std::string(p) + " is not installed";
    }
    return {};
  }

  // The binary's one lab, started on first use and stopped when the process ends; a failed start
  // fails every test that asks.
  static Lab& Shared() {
    static const std::unique_ptr<Lab> lab = [] {
      std::unique_ptr<Lab> l(new Lab());
      l->started_ = l->Start();
      return l;
    }();
    return *lab;
  }
  ::testing::AssertionResult Started() const { return started_; }

  ~Lab() {
    // Sessions the engine still holds open would outlive sshd, waiting for a client whose link
    // goes with the namespace: they are ended first, each by its pid.
    if (sshd_ && sshd_->Pid() > 0) EndDescendants(sshd_->Pid());
    sshd_.reset();
    probe_.reset();
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Addr() const { return server_ip_ + ":22"; }
  const std::string& ServerIp() const { return server_ip_; }
  const std::string& ServerProbeIp() const { return server_probe_ip_; }
  std::string Key(const std::string& name) const { return ReadFile(dir_ / name); }
  // The lab's files on the host (keys under their names: root_key, enc_key, host_key.pub, ...).
  const std::filesystem::path& Dir() const { return dir_; }

  DialConfig RootLogin() const {
    DialConfig c;
    c.addr = Addr();
    c.user = "root";
    c.private_key = Key("root_key");
    return c;
  }
  DialConfig SudoLogin() const {
    DialConfig c;
    c.addr = Addr();
    c.user = "kvsudo";
    c.password = kSudoPassword;
    return c;
  }
  DialConfig NoPwLogin() const {
    DialConfig c;
    c.addr = Addr();
    c.user = "kvnopw";
    c.password = kNoPwPassword;
    return c;
  }
  DialConfig KbdLogin() const {
    DialConfig c;
    c.addr = Addr();
    c.user = "kvkbd";
    c.password = kKbdPassword;
    return c;
  }

  // What sshd logged so far (at debug level 1: each authentication request is a line).
  std::string SshdLog() const { return ReadFile(dir_ / "sshd.log"); }

  // A shell command on the server as root, in its namespaces.
  testutil::CommandResult Server(const std::string& script) const {
    return testutil::RunProgram("/usr/bin/nsenter", {"-t", std::to_string(sshd_->Pid()), "-m", "-n",
                                                     "--", "/bin/sh", "-c", script});
  }
  // Installs or removes a fake program (ufw, firewall-cmd) on the server.
  void Fake(const std::string& name, bool on) const {
    auto r = Server(std::string(KIVO_SSH_LAB_SCRIPT) + " fake " + name + (on ? " on" : " off"));
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // Whether a TCP connection to the server's probe address and `port` opens from the probe
  // namespace within a second.
  bool ProbeConnects(int port) const {
    return probe_->Exec({"/bin/nc", "-z", "-w", "1", server_probe_ip_, std::to_string(port)})
               .exit_code == 0;
  }
  const testutil::Netns& ServerNs() const { return *server_; }

 private:
  Lab() = default;

  static void EndDescendants(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    while (in >> child) {
      EndDescendants(child);
      ::kill(child, SIGKILL);
    }
  }

  ::testing::AssertionResult Start() {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / ("kivo-sshlab-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto prep = testutil::RunProgram(KIVO_SSH_LAB_SCRIPT, {"prepare", dir_.string()});
    if (prep.exit_code != 0) return ::testing::AssertionFailure() << "prepare: " << prep.output;

    auto s = testutil::Netns::Create("sshlab");
    if (!s) return ::testing::AssertionFailure() << s.error().Message();
    server_ = std::move(*s);
    auto p = testutil::Netns::Create("sshlab");
    if (!p) return ::testing::AssertionFailure() << p.error().Message();
    probe_ = std::move(*p);
    // Addresses of this process's own, so that two runs at once do not share a route.
    const int net = 16 + static_cast<int>(::getpid() % 200);
    const std::string a = "10.231." + std::to_string(net) + ".";
    const std::string b = "10.232." + std::to_string(net) + ".";
    server_ip_ = a + "2";
    server_probe_ip_ = b + "2";
    const std::string host_link = "kvs" + std::to_string(::getpid() % 100000);
    if (auto r = testutil::AddVeth(nullptr, host_link, server_.get(), "eth0"); !r) {
      return ::testing::AssertionFailure() << r.error().Message();
    }
    if (auto r = testutil::AddVeth(probe_.get(), "eth0", server_.get(), "eth1"); !r) {
      return ::testing::AssertionFailure() << r.error().Message();
    }
    auto host_addr =
        testutil::RunProgram("/usr/sbin/ip", {"addr", "add", a + "1/24", "dev", host_link});
    if (host_addr.exit_code != 0) return ::testing::AssertionFailure() << host_addr.output;
    for (auto [ns, dev, addr] : {std::tuple{server_.get(), "eth0", a + "2/24"},
                                 std::tuple{server_.get(), "eth1", b + "2/24"},
                                 std::tuple{probe_.get(), "eth0", b + "1/24"}}) {
      if (auto r = ns->AddAddress(dev, addr); !r) {
        return ::testing::AssertionFailure() << r.error().Message();
      }
    }
    sshd_.emplace(std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", server_->Name(),
                                           "/usr/bin/unshare", "-m", "--propagation", "private",
                                           KIVO_SSH_LAB_SCRIPT, "serve", dir_.string()},
                  dir_ / "sshd.log");
    if (!sshd_->Ok()) return ::testing::AssertionFailure() << "sshd did not start";
    // sshd listens once its namespace shows port 22 (0x0016) listening (state 0A).
    const fs::path tcp = "/proc/" + std::to_string(sshd_->Pid()) + "/net/tcp";
    const bool up = testutil::Eventually(
        [&] {
          return ReadFile(tcp).find(":0016 00000000:0000 0A") != std::string::npos &&
                 ReadFile("/proc/" + std::to_string(sshd_->Pid()) + "/comm") == "sshd\n";
        },
        std::chrono::seconds(20));
    if (!up) return ::testing::AssertionFailure() << "sshd: " << ReadFile(dir_ / "sshd.log");
    return ::testing::AssertionSuccess();
  }

  std::filesystem::path dir_;
  std::unique_ptr<testutil::Netns> server_, probe_;
  std::optional<testutil::Process> sshd_;
  std::string server_ip_, server_probe_ip_;
  ::testing::AssertionResult started_ = ::testing::AssertionFailure() << "not started";
};

#define KIVO_SKIP_WITHOUT_SSH_LAB()                                                              \
  do {                                                                                           \
    if (std::string kivo_lab_why = ::quarl::sshhelper::lab::Lab::Unavailable();                  \
        !kivo_lab_why.empty())                                                                   \
      GTEST_SKIP() << "the SSH lab needs root, namespaces and openssh-server: " << kivo_lab_why; \
  } while (0)

}  // namespace quarl::sshhelper::lab
