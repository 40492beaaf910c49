#pragma once

// What the tests of this folder share: awaiting a task on the fake loop, a web server to reach
// through the core, the kernel's view of listening ports, and the process's threads and
// descriptors.

#include "common/errors/errors.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "ui/runtime/command_runner.h"
#include "ui/runtime/fake_loop.h"
#include "ui/runtime/task.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace corvane::tm_linux::testing {

template <class T>
runtime::Task<void> Into(runtime::Task<T> task, std::optional<T>* out) {
  T value = co_await std::move(task);
  out->emplace(std::move(value));
}

// Drives tasks that wait on peer processes (a child's end, its socket): each waits for the event
// itself, bounded by real time rather than a count of rounds, and a task still pending when the
// test ends is run to its end before the objects it uses go (`Finish`), never destroyed pending.
class PeerDriver {
 public:
  explicit PeerDriver(runtime::FakeLoop& loop) : loop_(loop) {}

  // Runs `task` to its end. While `peer_up` fails, the loop waits for what other threads post and
  // looks at the peer again every 50 ms; once it holds, the loop's clock moves a second a time so
  // that timed retries run. Gives the error "the task did not end within 60 s" when that much real
  // time passes first (the task then stays for `Finish`).
  quarl::Error Drive(runtime::Task<quarl::Error> task, const std::function<bool()>& peer_up) {
    auto out = std::make_shared<std::optional<quarl::Error>>();
    ++running_;
    runtime::Spawn(loop_, Track(std::move(task), out, &running_));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!*out && std::chrono::steady_clock::now() < deadline) {
      loop_.RunUntilIdle();
      if (*out) break;
      if (peer_up()) {
        loop_.Advance(std::chrono::seconds(1));
      } else {
        loop_.RunUntil([&] { return out->has_value() || peer_up(); },
                       std::chrono::milliseconds(50));
      }
    }
    if (!*out) return quarl::errors::New("the task did not end within 60 s");
    return **out;
  }

  // Ends the tasks still running: moves the loop's clock so that their time limits pass, and waits
  // for what the peers post, for at most 60 s of real time.
  bool Finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running_ > 0 && std::chrono::steady_clock::now() < deadline) {
      loop_.Advance(std::chrono::seconds(1));
      loop_.RunUntil([this] { return running_ == 0; }, std::chrono::milliseconds(50));
    }
    return running_ == 0;
  }
  int Running() const { return running_; }

 private:
  static runtime::Task<void> Track(runtime::Task<quarl::Error> task,
                                   std::shared_ptr<std::optional<quarl::Error>> out, int* running) {
    quarl::Error err = co_await std::move(task);
    out->emplace(std::move(err));
    --*running;
  }

  runtime::FakeLoop& loop_;
  int running_ = 0;
};

// Runs `task` on the loop until it ends; none when it never ends (the loop's guard).
template <class T>
std::optional<T> Await(runtime::FakeLoop& loop, runtime::Task<T> task) {
  std::optional<T> out;
  runtime::Spawn(loop, Into(std::move(task), &out), "test");
  loop.RunUntil([&] { return out.has_value(); });
  return out;
}

// Records every command it is given and answers without running anything: `cat` prints
// `rp_filter`, a sudo probe for a rule without password (`sudo -n ...`) exits 1 as sudo does when
// the rule wants one, and a command whose words contain `failing` exits 1; every other one exits
// 0. Given
// a runner to forward to, it lets that one run each command instead.
class RecordingRunner final : public runtime::CommandRunner {
 public:
  struct Call {
    std::vector<std::string> argv;
    std::string input;
  };

  quarl::Result<runtime::CommandResult> Run(const std::vector<std::string>& argv,
                                            std::string_view input) override {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{argv, std::string(input)});
    if (forward_) return forward_->Run(argv, input);
    runtime::CommandResult r;
    r.exit_code = 0;
    if (!failing_.empty() && Line(argv).find(failing_) != std::string::npos) r.exit_code = 1;
    if (argv.size() > 1 && argv[0] == "sudo" && argv[1] == "-n" && argv.size() > 3 &&
        argv[3] == "-l" && !no_password_rule_) {
      r.exit_code = 1;
      r.err = "sudo: a password is required\n";
    }
    if (!argv.empty() && argv[0] == "cat") r.out = rp_filter_;
    return r;
  }

  void Fail(std::string words) {
    std::lock_guard lock(mu_);
    failing_ = std::move(words);
  }
  void Forward(std::shared_ptr<runtime::CommandRunner> to) {
    std::lock_guard lock(mu_);
    forward_ = std::move(to);
  }
  // Whether sudo's probe finds a rule that needs no password.
  void SetNoPasswordRule(bool on) {
    std::lock_guard lock(mu_);
    no_password_rule_ = on;
  }
  void SetRpFilter(std::string text) {
    std::lock_guard lock(mu_);
    rp_filter_ = std::move(text);
  }
  // The calls since the last call of this.
  std::vector<Call> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // The words of each call, one line each.
  std::vector<std::string> TakeLines() {
    std::vector<std::string> lines;
    for (const Call& c : Take()) lines.push_back(Line(c.argv));
    return lines;
  }

  static std::string Line(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return line;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  std::shared_ptr<runtime::CommandRunner> forward_;
  std::string failing_;
  std::string rp_filter_ = "1\n";
  bool no_password_rule_ = false;
};

// Runs each command in a network namespace of the test's, so that the real `sysctl` changes the
// namespace's reverse-path filter and not the machine's. There is no firewall daemon in it:
// `firewall-cmd` is answered by `true`.
class NamespaceRunner final : public runtime::CommandRunner {
 public:
  explicit NamespaceRunner(std::string name) : name_(std::move(name)) {}
  quarl::Result<runtime::CommandResult> Run(const std::vector<std::string>& argv,
                                            std::string_view input) override {
    std::vector<std::string> in = {"ip", "netns", "exec", name_};
    for (const auto& a : argv) in.push_back(a == "firewall-cmd" ? "true" : a);
    return real_.Run(in, input);
  }

 private:
  std::string name_;
  runtime::ProcessRunner real_;
};

// A network namespace that lives as long as the object.
class NetworkNamespace {
 public:
  NetworkNamespace() : name_("kivo-rpm-" + std::to_string(::getpid())) {}
  ~NetworkNamespace() {
    if (made_) runner_.Run({"ip", "netns", "del", name_});
  }
  // Empty on success, else why there is none.
  std::string Make() {
    if (::geteuid() != 0) return "making a network namespace needs root";
    auto r = runner_.Run({"ip", "netns", "add", name_});
    if (!r || !r->Succeeded()) return "no network namespace: " + (r ? r->err : r.error().Message());
    made_ = true;
    return {};
  }
  std::string RpFilter() {
    auto r =
        runner_.Run({"ip", "netns", "exec", name_, "cat", "/proc/sys/net/ipv4/conf/all/rp_filter"});
    return r ? r->out : "";
  }
  bool SetRpFilter(const std::string& value) {
    auto r = runner_.Run(
        {"ip", "netns", "exec", name_, "sysctl", "-w", "net.ipv4.conf.all.rp_filter=" + value});
    return r && r->Succeeded();
  }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  bool made_ = false;
  runtime::ProcessRunner runner_;
};

// Whether a TCP socket listens on 127.0.0.1:`port`, read from the kernel's table.
inline bool Listening(uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof(local), "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, addr, rem, st;
    fields >> sl >> addr >> rem >> st;
    if (addr == local && st == "0A") return true;
  }
  return false;
}

inline int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}
inline int Threads() { return CountEntries("/proc/self/task"); }
// The directory stream of the count itself is open while it counts, the same every time.
inline int Descriptors() { return CountEntries("/proc/self/fd"); }

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kivo-tm-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    // nginx's workers run as another user when the test runs as root.
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// nginx on 127.0.0.1 serving one file, "/hello.txt".
class Nginx {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";
  static constexpr const char* kBody = "hello through the core\n";

  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Empty on success, else why it could not start.
  std::string Start() {
    if (::access(kBinary, X_OK) != 0) return "nginx is not installed";
    const std::string& d = dir_.Path();
    std::filesystem::create_directories(d + "/www");
    std::filesystem::create_directories(d + "/tmp");
    ::chmod((d + "/www").c_str(), 0755);
    std::ofstream(d + "/www/hello.txt") << kBody;
    ::chmod((d + "/www/hello.txt").c_str(), 0644);
    port_ = quarl::testutil::FreePort();
    std::ofstream conf(d + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d
         << "/error.log;\nevents {}\nhttp {\n  access_log off;\n"
         << "  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path " << d << "/tmp;\n"
         << "  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d << "/tmp;\n"
         << "  scgi_temp_path " << d << "/tmp;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << d
         << "/www;\n  }\n}\n";
    conf.close();
    std::vector<std::string> args = {kBinary, "-c", d + "/nginx.conf", "-p", d};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, kBinary, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      return "nginx did not start";
    }
    if (!quarl::testutil::Eventually([this] { return Listening(port_); })) {
      return "nginx does not listen on port " + std::to_string(port_);
    }
    return {};
  }
  uint16_t Port() const { return port_; }
  // The folder whose files nginx serves.
  std::string Root() const { return dir_.Path() + "/www"; }

 private:
  TempDir dir_;
  pid_t pid_ = 0;
  uint16_t port_ = 0;
};

}  // namespace corvane::tm_linux::testing
