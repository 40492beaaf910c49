#include "ui/runtime/command_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>

extern char** environ;

namespace corvane::runtime {
namespace {

using quarl::Err;
using quarl::Result;

// What is kept of each output; the rest is read and dropped so the child never blocks on a full
// pipe. No command the interface runs prints anywhere near this much.
constexpr size_t kMaxOutput = 16 << 20;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

bool MakePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  *p.read.out() = fds[0];
  *p.write.out() = fds[1];
  return true;
}

// SIGPIPE, which a write to a child that closed its input would raise, is blocked on this thread
// for the run so the write fails with EPIPE instead; a SIGPIPE raised meanwhile is taken off the
// thread before the old mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      timespec zero{};
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  const sigset_t& old_mask() const { return old_; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

void Append(std::string& to, const char* data, size_t n) {
  if (to.size() >= kMaxOutput) return;
  to.append(data, std::min(n, kMaxOutput - to.size()));
}

}  // namespace

Result<CommandResult> ProcessRunner::Run(const std::vector<std::string>& argv,
                                         std::string_view input) {
  if (argv.empty() || argv[0].empty()) return Err(quarl::errors::New("no program to run"));
  Pipe in, out, err;
  if (!MakePipe(in) || !MakePipe(out) || !MakePipe(err)) {
    return Err(quarl::errors::New("stdio is not connected"));
  }
  SigpipeBlock sigpipe_block;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with this thread's mask as it was before the run, and with SIGPIPE at its
  // default whatever the parent does with it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &sigpipe_block.old_mask());
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  in.read.Close();
  out.write.Close();
  err.write.Close();
  if (rc != 0) {
    return Err(quarl::errors::Wrap("cannot start {}: {}", argv[0], std::strerror(rc)));
  }

  // A blocking write of more than the pipe holds would wait for the child to read it all, while
  // the child may be waiting for its outputs to be read.
  for (int fd : {in.write.get(), out.read.get(), err.read.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  CommandResult result;
  size_t written = 0;
  if (input.empty()) in.write.Close();
  std::array<char, 16384> chunk;
  while (out.read.get() >= 0 || err.read.get() >= 0 || in.write.get() >= 0) {
    std::array<pollfd, 3> fds{};
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out.read.get() >= 0) {
      out_i = n;
      fds[n++] = {out.read.get(), POLLIN, 0};
    }
    if (err.read.get() >= 0) {
      err_i = n;
      fds[n++] = {err.read.get(), POLLIN, 0};
    }
    if (in.write.get() >= 0) {
      in_i = n;
      fds[n++] = {in.write.get(), POLLOUT, 0};
    }
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int i, Fd& fd, std::string& to) {
      if (i < 0 || fds[i].revents == 0) return;
      const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
      if (got > 0) {
        Append(to, chunk.data(), static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Close();
      }
    };
    drain(out_i, out.read, result.out);
    drain(err_i, err.read, result.err);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      const ssize_t put = ::write(in.write.get(), input.data() + written, input.size() - written);
      if (put > 0) {
        written += static_cast<size_t>(put);
        if (written == input.size()) in.write.Close();
      } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        in.write.Close();  // the child closed its input: what it did not read is dropped
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Err(quarl::errors::Wrap("cannot wait for {}: {}", argv[0], std::strerror(errno)));
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    result.signal = 0;
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace corvane::runtime
