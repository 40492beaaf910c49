#pragma once

// What a real client sends first: a loopback listener accepts one connection from a command
// started against it and reads until a sniffer decides or the client stops. The sniffer tests use
// it with independent clients (openssl s_client, curl).

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/testutil/ports.h"

extern char** environ;

namespace quarl::testing {

// The full path of `name` on PATH, or empty.
inline std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Listens on 127.0.0.1 (a free port), runs `argv_of(port)` with its standard streams on
// /dev/null, and returns what the one connection it makes sends until `done(bytes so far)` holds,
// the client closes, or `limit` passes; nullopt when no connection came.
inline std::optional<std::vector<std::byte>> CaptureFirstBytes(
    const std::function<std::vector<std::string>(int port)>& argv_of,
    const std::function<bool(std::span<const std::byte>)>& done,
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  uint16_t port = 0;
  int lfd = testutil::ListenLoopback(port);
  if (lfd < 0) return std::nullopt;
  auto args = argv_of(port);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    close(lfd);
    return std::nullopt;
  }

  auto deadline = std::chrono::steady_clock::now() + limit;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  std::optional<std::vector<std::byte>> got;
  pollfd pl{lfd, POLLIN, 0};
  if (poll(&pl, 1, left_ms()) == 1) {
    int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd >= 0) {
      got.emplace();
      while (!done(*got)) {
        pollfd pc{cfd, POLLIN, 0};
        if (poll(&pc, 1, left_ms()) != 1) break;
        std::byte buf[4096];
        ssize_t n = read(cfd, buf, sizeof(buf));
        if (n <= 0) break;
        got->insert(got->end(), buf, buf + n);
      }
      close(cfd);
    }
  }
  close(lfd);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return got;
}

}  // namespace quarl::testing
