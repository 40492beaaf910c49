#include "ui/tm_linux/tm_linux_process.h"

#include "kivo/config.pb.h"
#include "ui/tm_linux/completion.h"
#include "ui/tm_linux/loop_joined_thread.h"
#include "ui/utils/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace corvane::tm_linux {

void Wipe(std::string& secret) {
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

std::string getExecutablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string path =
      (exe.parent_path() / "data/fenra_assets/packages/tm_linux/assets/quarl").string();
  fmt::print("pathToExecutable: {}\n", path);
  return path;
}

quarl::Error ensureExecutable(runtime::CommandRunner& runner, const std::string& sudo,
                              const std::string& path, const std::string& password) {
  quarl::Error err;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err = quarl::errors::New("Executable not found at: " + path);
  } else if (st.st_mode & S_IXUSR) {
    fmt::print("Executable already has execute permissions\n");
    return {};
  } else {
    fmt::print("Setting executable permissions on: {}\n", path);
    const std::vector<std::string> chmod = {"chmod", "+x", path};
    auto r = quarl::Result<runtime::CommandResult>(quarl::Err(quarl::Error()));
    bool with_password = !utils::SudoNeedsNoPassword(runner, sudo, chmod);
    if (!with_password) {
      r = runner.Run(utils::SudoCommand(sudo, chmod, false), "");
      with_password = r && r->exit_code == 1 && utils::SudoAskedForPassword(r->err);
    }
    if (with_password) {
      std::string input = password + "\n";
      r = runner.Run(utils::SudoCommand(sudo, chmod, true), input);
      Wipe(input);
    }
    if (!r) {
      err = r.error();
    } else {
      std::fwrite(r->out.data(), 1, r->out.size(), stdout);
      std::fwrite(r->err.data(), 1, r->err.size(), stderr);
      if (!r->Succeeded()) err = quarl::errors::New("Failed to set executable permissions");
    }
  }
  if (err) {
    fmt::print("Error ensuring executable permissions: {}\n", err);
    return err;
  }
  fmt::print("Successfully set executable permissions\n");
  return {};
}

quarl::Error WritePassword(int fd, const std::string& password) {
  std::string line = password + "\n";
  quarl::Error err;
  size_t done = 0;
  while (done < line.size()) {
    // A socket, so that a child gone before it read gives an error rather than SIGPIPE.
    ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = quarl::errors::New(fmt::format("cannot write to sudo: {}", std::strerror(errno)));
      break;
    }
    done += static_cast<size_t>(n);
  }
  Wipe(line);
  ::close(fd);
  return err;
}

struct TmLinuxProcess::Child {
  explicit Child(runtime::Loop& l) : loop(&l), ready(l) {}
  ~Child() {
    if (pidfd >= 0) ::close(pidfd);
    if (probe_fd >= 0) ::close(probe_fd);
  }

  runtime::Loop* loop;
  pid_t pid = 0;
  int pidfd = -1;
  std::string name;  // for messages: the executable and its process id
  bool ended = false;
  Completion<quarl::Error> ready;
  std::vector<Completion<quarl::Error>> end_waiters;
  std::function<void(int)> on_exit;
  // Started through `sudo -n`: an exit with 1 before the core is up means sudo wanted a password
  // after all; then the start tries again with it, and this child's end is nobody's news.
  bool without_password = false;
  bool password_asked = false;
  // The control service's address: a Unix socket path when port is 0.
  std::string address;
  uint32_t port = 0;
  int probe_fd = -1;  // a TCP connect still in progress
  runtime::Timer first_probe, probes;
};

namespace {

using Child = TmLinuxProcess::Child;

std::atomic<int> live_watchers{0};

void SendTerm(Child& c) {
  if (c.ended) return;
  // Through the process descriptor: the number may already belong to another process once the
  // child has been reaped.
  if (c.pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, c.pidfd, SIGTERM, nullptr, 0);
  } else {
    ::kill(c.pid, SIGTERM);
  }
}

// One attempt without blocking the loop; true once the control service accepted.
bool TryConnect(Child& c) {
  if (c.probe_fd >= 0) {
    pollfd p{c.probe_fd, POLLOUT, 0};
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    bool ok = ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) &&
              ::getsockopt(c.probe_fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
    bool pending = !ok && ::poll(&p, 1, 0) == 0;
    if (pending) return false;
    ::close(c.probe_fd);
    c.probe_fd = -1;
    if (ok) return true;
  }
  int fd = -1;
  int rc = -1;
  if (c.port == 0) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (c.address.size() >= sizeof(a.sun_path)) return false;
    std::memcpy(a.sun_path, c.address.data(), c.address.size());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, c.address.c_str(), &a4->sin_addr) == 1) {
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<uint16_t>(c.port));
      len = sizeof(*a4);
    } else if (::inet_pton(AF_INET6, c.address.c_str(), &a6->sin6_addr) == 1) {
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<uint16_t>(c.port));
      len = sizeof(*a6);
    } else {
      return false;
    }
    fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (rc != 0 && errno == EINPROGRESS) {
      c.probe_fd = fd;  // looked at again on the next attempt
      return false;
    }
  }
  ::close(fd);
  return rc == 0;
}

void Probe(const std::weak_ptr<Child>& weak) {
  auto c = weak.lock();
  if (!c || c->ready.IsCompleted()) return;
  if (TryConnect(*c)) {
    c->ready.Complete(quarl::Error());
    c->probes.Cancel();
  }
}

void Exited(const std::shared_ptr<Child>& c, int status) {
  c->ended = true;
  c->probes.Cancel();
  c->first_probe.Cancel();
  if (c->without_password && status == 1 && !c->ready.IsCompleted()) {
    c->password_asked = true;
    c->on_exit = nullptr;
  }
  // The core's executable ends with 0 also when it could not start: the wait ends either way.
  if (!c->ready.IsCompleted()) {
    c->ready.Complete(quarl::errors::New(fmt::format("Process exited with code {}", status)));
  }
  for (auto& w : c->end_waiters) w.Complete(quarl::Error());
  c->end_waiters.clear();
  if (auto on_exit = std::move(c->on_exit)) on_exit(status);
}

// Reaches the loop through its link: a child that ends after the loop has gone is not reported.
void Watch(std::shared_ptr<runtime::LoopLink> loop, std::shared_ptr<Child> c,
           std::shared_ptr<LoopJoinedThread> self) {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(c->pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  int status = -1;
  if (r == c->pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  loop->Post([c = std::move(c), status, self = std::move(self)] { Exited(c, status); });
}

}  // namespace

TmLinuxProcess::TmLinuxProcess(runtime::Loop& loop, TmLinuxProcessOptions options)
    : loop_(loop), options_(std::move(options)) {}

TmLinuxProcess::~TmLinuxProcess() = default;

runtime::Task<quarl::Error> TmLinuxProcess::start(const kivo::TmConfig& config,
                                                  std::string& password, std::string configPath,
                                                  std::function<void(int)> onExit) {
  // A stop that comes before the child is spawned waits for it (or for the start's failure): it
  // would otherwise find nothing to stop and let the core start after it.
  SharedCompletion<bool> spawned(loop_);
  spawning_ = spawned;
  struct Spawned {
    SharedCompletion<bool> done;
    ~Spawned() { done.Complete(true); }
  } spawned_guard{spawned};
  const std::string address = config.grpc().address();
  const uint32_t port = config.grpc().port();
  const TmLinuxProcessOptions options = options_;
  std::string* secret = &password;
  auto ensure = [options, secret] {
    runtime::ProcessRunner runner;
    return ensureExecutable(runner, options.sudo, options.executable, *secret);
  };
  quarl::Error err = co_await pool_.Run(ensure);
  if (err) {
    Wipe(password);
    co_return err;
  }

  // A rule that needs no password gets none: nothing is written, the core reads /dev/null. The
  // probe tells whether sudo would run the command at all without asking (it answers for the
  // listing, which a rule without password for another command allows too): when sudo then asks
  // after all, it ends with 1 at once, and the start goes on with the password.
  const std::vector<std::string> command = {options.executable, "run", "--config", configPath};
  auto probe = [options, command] {
    runtime::ProcessRunner runner;
    return utils::SudoNeedsNoPassword(runner, options.sudo, command);
  };
  const bool no_password = co_await pool_.Run(probe);
  bool with_password = !no_password;
  for (;;) {
    int sv[2] = {-1, -1};
    if (with_password) {
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        Wipe(password);
        co_return quarl::errors::New(
            fmt::format("cannot make sudo's input: {}", std::strerror(errno)));
      }
    } else {
      sv[1] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (sv[1] < 0) {
        Wipe(password);
        co_return quarl::errors::New(
            fmt::format("cannot open /dev/null: {}", std::strerror(errno)));
      }
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    std::vector<std::string> args = utils::SudoCommand(options.sudo, command, with_password);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, options.sudo.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (rc != 0) {
      if (sv[0] >= 0) ::close(sv[0]);
      Wipe(password);
      co_return quarl::errors::New(
          fmt::format("cannot start {}: {}", options.sudo, std::strerror(rc)));
    }
    if (sv[0] >= 0) {
      if (quarl::Error write_err = WritePassword(sv[0], password)) fmt::print("{}\n", write_err);
      Wipe(password);
    }

    auto child = std::make_shared<Child>(loop_);
    child->pid = pid;
    child->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    child->name = fmt::format("{} (process {})", options.executable, pid);
    child->address = address;
    child->port = port;
    child->without_password = !with_password;
    child->on_exit = onExit;
    child_ = child;
    spawned.Complete(true);
    auto watcher = std::make_shared<LoopJoinedThread>();
    try {
      watcher->thread = std::thread(Watch, loop_.Link(), child, watcher);
      watcher->live = &live_watchers;
      live_watchers.fetch_add(1);
    } catch (const std::system_error& e) {
      SendTerm(*child);
      Wipe(password);
      co_return quarl::errors::New(fmt::format("cannot watch {}: {}", child->name, e.what()));
    }
    watcher.reset();

    std::weak_ptr<Child> weak = child;
    child->first_probe = loop_.After(runtime::Duration::zero(), [weak] { Probe(weak); });
    child->probes = loop_.Every(std::chrono::seconds(1), [weak] { Probe(weak); });
    auto ready = child->ready.Wait();
    err = co_await ready;
    if (child->password_asked && with_password == false && child_ == child) {
      with_password = true;
      continue;
    }
    Wipe(password);
    co_return err;
  }
}

int TmLinuxProcess::LiveWatchersForTesting() { return live_watchers.load(); }

runtime::Task<quarl::Error> TmLinuxProcess::stop() {
  if (spawning_ && !spawning_->IsCompleted()) {
    auto spawned = spawning_->Wait();
    co_await spawned;
  }
  std::shared_ptr<Child> child = child_;
  if (!child) co_return quarl::Error();
  SendTerm(*child);
  if (!child->ended) {
    Completion<quarl::Error> ended(loop_);
    child->end_waiters.push_back(ended);
    const auto wait = options_.stop_wait;
    const std::string what =
        fmt::format("{} did not end within {} s of the stop", child->name,
                    std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    runtime::Timer limit =
        loop_.After(wait, [ended, what]() mutable { ended.Complete(quarl::errors::New(what)); });
    auto waiting = ended.Wait();
    quarl::Error err = co_await waiting;
    if (err) co_return err;
  }
  if (child_ == child) child_.reset();
  co_return quarl::Error();
}

}  // namespace corvane::tm_linux
