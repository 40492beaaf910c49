#include "common/testutil/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

extern char** environ;

namespace quarl::testutil {
namespace {

const std::string& IpPath() {
  static const std::string path = [] {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (access(p, X_OK) == 0) return std::string(p);
    }
    return std::string();
  }();
  return path;
}

std::string CommandLine(const std::string& path, const std::vector<std::string>& args) {
  std::string s = path;
  for (const auto& a : args) s += " " + a;
  return s;
}

Result<void> Check(const std::string& path, const std::vector<std::string>& args) {
  CommandResult r = RunProgram(path, args);
  if (r.exit_code == 0) return {};
  return Err(
      errors::New(fmt::format("{}: exit {}: {}", CommandLine(path, args), r.exit_code, r.output)));
}

Result<void> RunIp(const std::vector<std::string>& args) {
  if (IpPath().empty()) return Err(errors::New("the ip program is not installed"));
  return Check(IpPath(), args);
}

// Removes namespaces "<prefix>-<pid>-<n>" whose process is gone: what a killed run left behind.
void RemoveStale(const std::string& prefix) {
  CommandResult list = RunProgram(IpPath(), {"netns", "list"});
  if (list.exit_code != 0) return;
  std::istringstream in(list.output);
  std::string line;
  const std::string head = prefix + "-";
  while (std::getline(in, line)) {
    std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(head)) continue;
    std::string rest = name.substr(head.size());
    size_t dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) continue;
    std::string pid_text = rest.substr(0, dash);
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    // Only this prefix's own kind of leftovers, and only when their process is certainly gone.
    if (rest.substr(dash + 1).find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid == getpid()) continue;
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    RunProgram(IpPath(), {"netns", "del", name});
  }
}

}  // namespace

CommandResult RunProgram(const std::string& path, const std::vector<std::string>& args) {
  CommandResult res;
  if (path.empty() || path.front() != '/') {
    res.output = path + ": not an absolute path";
    return res;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    res.output = fmt::format("pipe: {}", std::strerror(errno));
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    res.output = fmt::format("{}: {}", path, std::strerror(rc));
    return res;
  }
  char buf[4096];
  while (true) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      res.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return res;
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exit_code = 128 + WTERMSIG(status);
  }
  return res;
}

std::string NetnsUnavailable() {
  static const std::string reason = []() -> std::string {
    if (geteuid() != 0) return "not running as root";
    if (IpPath().empty()) return "the ip program is not installed";
    auto trial = Netns::Create("netns-check");
    if (!trial) return trial.error().Message();
    return "";
  }();
  return reason;
}

Result<std::unique_ptr<Netns>> Netns::Create(const std::string& prefix) {
  if (IpPath().empty()) return Err(errors::New("the ip program is not installed"));
  {
    // Two tests creating at once would both try to remove the same leftover.
    static std::mutex stale_mu;
    std::lock_guard lk(stale_mu);
    RemoveStale(prefix);
  }
  static std::atomic<int> counter{0};
  std::string name = fmt::format("{}-{}-{}", prefix, getpid(), counter++);
  if (auto r = RunIp({"netns", "add", name}); !r) return Err(r.error());
  std::unique_ptr<Netns> ns(new Netns(name));
  if (auto r = ns->LinkUp("lo"); !r) return Err(r.error());
  return ns;
}

Netns::~Netns() {
  // Deleting the namespace destroys the links inside it, and a veth's end elsewhere with them; the
  // host ends are removed by name as well in case a thread or socket still holds the namespace.
  for (const auto& link : host_links_) RunProgram(IpPath(), {"link", "del", link});
  RunProgram(IpPath(), {"netns", "del", name_});
}

Result<void> Netns::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> full{"-n", name_};
  full.insert(full.end(), args.begin(), args.end());
  return RunIp(full);
}

Result<void> Netns::LinkUp(const std::string& dev) const {
  return Ip({"link", "set", "dev", dev, "up"});
}

Result<void> Netns::AddAddress(const std::string& dev, const std::string& prefix) const {
  std::vector<std::string> args{"addr", "add", prefix, "dev", dev};
  if (prefix.find(':') != std::string::npos) args.push_back("nodad");
  return Ip(args);
}

Result<void> Netns::ReplaceRoute(const std::vector<std::string>& args) const {
  std::vector<std::string> full{"route", "replace"};
  full.insert(full.end(), args.begin(), args.end());
  return Ip(full);
}

CommandResult Netns::Exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> full{"netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProgram(IpPath(), full);
}

Result<std::thread> Netns::StartThread(std::function<void()> fn) const {
  std::string path = "/run/netns/" + name_;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(errors::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::promise<std::string> entered;
  auto entered_f = entered.get_future();
  std::thread t([fd, &entered, fn = std::move(fn)] {
    // setns moves only this thread: the rest of the test process stays where it was.
    int rc = setns(fd, CLONE_NEWNET);
    int err = errno;
    close(fd);
    if (rc != 0) {
      entered.set_value(fmt::format("setns: {}", std::strerror(err)));
      return;
    }
    entered.set_value("");
    fn();
  });
  std::string why = entered_f.get();
  if (!why.empty()) {
    t.join();
    return Err(errors::New(why));
  }
  return t;
}

Result<void> Netns::Run(std::function<void()> fn) const {
  auto t = StartThread(std::move(fn));
  if (!t) return Err(t.error());
  t->join();
  return {};
}

Result<void> AddVeth(Netns* a, const std::string& name_a, Netns* b, const std::string& name_b) {
  if (a == nullptr && b == nullptr) return Err(errors::New("veth: both ends in the host"));
  if (a == nullptr) return AddVeth(b, name_b, a, name_a);
  // Made in a's namespace, so it goes with a whatever happens next; the peer end is moved.
  std::vector<std::string> args{"link", "add", name_a, "type", "veth", "peer", "name", name_b};
  if (b != nullptr) {
    args.push_back("netns");
    args.push_back(b->Name());
  } else {
    // The test process's own namespace, whatever the calling thread entered.
    args.push_back("netns");
    args.push_back(std::to_string(getpid()));
  }
  if (auto r = a->Ip(args); !r) return r;
  if (b == nullptr) a->host_links_.push_back(name_b);
  if (auto r = a->LinkUp(name_a); !r) return r;
  if (b != nullptr) return b->LinkUp(name_b);
  return RunIp({"link", "set", "dev", name_b, "up"});
}

}  // namespace quarl::testutil
