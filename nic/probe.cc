/*
 * Turns a textual setting into a probe target, and a non-blocking TCP connect into a verdict. The
 * connect runs on a socket that is bound to one interface when a name is given, and its outcome is
 * folded into 1 or -1. No payload is sent, and the socket is closed before the answer is returned.
 */
#include "nic/probe.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/platform/env/env.h"

namespace quarl::nic {

ProbeTarget DefaultProbeTarget() {
  ProbeTarget target;
  static const platform::EnvFlag flag = platform::NewEnvFlag("quarl.nic.ipv6_probe");
  std::string text = flag.GetValue([] { return std::string(); });
  if (text.empty()) return target;
  // Clearing the address first means the early returns below give a target that fails the probe,
  // not the default resolver.
  target.address = net::Address();
  auto parts = net::SplitHostPort(text);
  if (!parts) return target;
  net::Address ip = net::ParseIPFromString(parts->first);
  unsigned port = 0;
  auto [end, ec] =
      std::from_chars(parts->second.data(), parts->second.data() + parts->second.size(), port);
  // from_chars stops at the "x" of "53x" without an error, so the end must be checked too. 65536
  // fits in `unsigned`, and the cast below would turn it into 0.
  if (ec != std::errc() || end != parts->second.data() + parts->second.size() || port == 0 ||
      port > 65535) {
    return target;
  }
  target.address = ip;
  target.port = static_cast<uint16_t>(port);
  return target;
}

Result<bool> ConnectThroughInterface(const std::string& name, const ProbeTarget& target) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (target.address.IsIPv6()) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(target.port);
    std::memcpy(&sa->sin6_addr, target.address.IP().data(), 16);
    len = sizeof(sockaddr_in6);
  } else if (target.address.IsIPv4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(target.port);
    std::memcpy(&sa->sin_addr, target.address.IP().data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    return Err(errors::New("probe target is no IP address"));
  }

  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  do {
    // Binding must precede connect, so that the handshake itself goes through the interface.
    if (!name.empty() && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                                    static_cast<socklen_t>(name.size())) != 0) {
      break;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
      ok = true;
      break;
    }
    if (errno != EINPROGRESS) break;
    // A bounded wait: the probe runs in a task of its own and answers "no" when the time is up.
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = poll(&p, 1, static_cast<int>(target.timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    int err = 0;
    socklen_t elen = sizeof err;
    // poll also wakes for a refused connection; SO_ERROR holds the real outcome, 0 when connected.
    ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
  } while (false);
  close(fd);
  return ok;
}

int ProbeIPv6Support(const std::string& name, const ProbeTarget& target) {
  auto r = ConnectThroughInterface(name, target);
  // An error and a "no" both become -1, so 0, which means unknown to the tracker, is never
  // returned.
  return r && *r ? 1 : -1;
}

}  // namespace quarl::nic
