#include "nic/dns.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "common/clock/clock.h"
#include "common/strings/strings.h"

namespace quarl::nic {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    size_t e = s.find_first_of(kSpace, i);
    if (e == std::string_view::npos) e = s.size();
    out.push_back(s.substr(i, e - i));
    i = e;
  }
  return out;
}

// Calls `fn` with every line of `text`, without its line feed.
template <class F>
void ForEachLine(std::string_view text, F&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!fn(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

net::Address ParseIP(std::string_view s) {
  net::Address a = net::ParseIPFromString(s);
  return a.IsIP() ? a : net::Address();
}

Error Errno(std::string_view what, int err) {
  return errors::New(fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

bool ValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name.front() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == ':' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<net::Address> ParseResolvectlStatus(std::string_view output) {
  constexpr std::string_view kPrefix = "DNS Servers:";
  std::vector<net::Address> out;
  ForEachLine(output, [&](std::string_view raw) {
    std::string_view line = strings::TrimASCIISpace(raw);
    if (!line.starts_with(kPrefix)) return true;
    std::string_view rest = strings::TrimASCIISpace(line.substr(kPrefix.size()));
    if (rest.empty()) return true;
    for (std::string_view tok : Fields(rest)) {
      if (net::Address a = ParseIP(tok)) out.push_back(std::move(a));
    }
    return false;
  });
  return out;
}

std::vector<net::Address> ParseNmcliDeviceShow(std::string_view output) {
  std::vector<net::Address> out;
  ForEachLine(output, [&](std::string_view raw) {
    std::string_view line = strings::TrimASCIISpace(raw);
    if (!line.starts_with("IP4.DNS[") && !line.starts_with("IP6.DNS[")) return true;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    if (net::Address a = ParseIP(strings::TrimASCIISpace(line.substr(colon + 1))))
      out.push_back(std::move(a));
    return true;
  });
  return out;
}

Result<std::vector<net::Address>> ParseResolvConf(std::string_view contents) {
  constexpr size_t kMaxLine = 64 * 1024;
  std::vector<net::Address> out;
  bool too_long = false;
  ForEachLine(contents, [&](std::string_view raw) {
    if (raw.size() > kMaxLine) {
      too_long = true;
      return false;
    }
    std::string_view line = strings::TrimASCIISpace(raw);
    if (!line.starts_with("nameserver")) return true;
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 2) return true;
    if (net::Address a = ParseIP(f[1])) out.push_back(std::move(a));
    return true;
  });
  if (too_long) return Err(errors::New("error reading /etc/resolv.conf: line too long"));
  return out;
}

Result<std::string> RunCommand(const std::string& path, const std::vector<std::string>& args,
                               const CommandOptions& opts) {
  if (path.empty() || path.front() != '/') {
    return Err(errors::New(fmt::format("{}: not an absolute path", path)));
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Err(Errno("pipe", errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A fixed locale keeps the tools' output in the words the parsers look for.
  char env_locale[] = "LC_ALL=C";
  char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {env_locale, env_path, nullptr};

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Err(Errno(path, rc));
  }

  std::string out;
  Error failure;
  auto deadline = clock::Now() + opts.timeout;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::Now());
    if (left.count() <= 0) {
      failure = errors::New(fmt::format("{}: timed out", path));
      break;
    }
    // Under manual time the deadline moves only when a test advances the clock: look again soon.
    if (clock::Manual()) left = std::min(left, std::chrono::milliseconds(10));
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = Errno("poll", errno);
      break;
    }
    if (n == 0) continue;
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      failure = Errno("read", errno);
      break;
    }
    if (got == 0) break;
    if (out.size() + static_cast<size_t>(got) > opts.max_output) {
      failure = errors::New(fmt::format("{}: output exceeds {} bytes", path, opts.max_output));
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  // The child is ours alone: stop it when we gave up on it, and always reap it.
  if (failure) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure) return Err(failure);
  if (WIFSIGNALED(status)) {
    return Err(errors::New(fmt::format("{}: killed by signal {}", path, WTERMSIG(status))));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Err(errors::New(fmt::format("{}: exit status {}", path, WEXITSTATUS(status))));
  }
  return out;
}

Result<std::vector<net::Address>> ResolvectlServers(const std::string& name,
                                                    const DnsSources& src) {
  auto out = src.run(src.resolvectl, {"status", name});
  if (!out) return Err(errors::Wrap("resolvectl failed: {}", out.error()));
  return ParseResolvectlStatus(*out);
}

Result<std::vector<net::Address>> NmcliServers(const std::string& name, const DnsSources& src) {
  auto out = src.run(src.nmcli, {"device", "show", name});
  if (!out) return Err(errors::Wrap("nmcli failed: {}", out.error()));
  return ParseNmcliDeviceShow(*out);
}

Result<std::vector<net::Address>> ResolvConfServers(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return Err(errors::New(
        fmt::format("failed to open /etc/resolv.conf: open {}: {}", path, std::strerror(errno))));
  }
  std::string contents((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return Err(errors::New("error reading /etc/resolv.conf: read failed"));
  return ParseResolvConf(contents);
}

Result<std::vector<net::Address>> DnsServersForName(const std::string& name,
                                                    const DnsSources& src) {
  // The name goes onto the tools' command lines: refuse what cannot be an interface name.
  if (ValidInterfaceName(name)) {
    if (auto r = ResolvectlServers(name, src); r && !r->empty()) return r;
    if (auto r = NmcliServers(name, src); r && !r->empty()) return r;
  }
  if (auto r = ResolvConfServers(src.resolv_conf); r && !r->empty()) return r;
  return Err(errors::New(fmt::format("failed to get DNS servers for interface {}", name)));
}

Result<std::vector<net::Address>> DnsServers(uint32_t index, const DnsSources& src) {
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(index, name) == nullptr) {
    return Err(errors::New(
        fmt::format("failed to get interface by index {}: {}", index, std::strerror(errno))));
  }
  return DnsServersForName(name, src);
}

}  // namespace quarl::nic
