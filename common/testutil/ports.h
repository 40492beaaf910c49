#pragma once

// Free loopback ports for peers that a test starts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace quarl::testutil {

namespace detail {
// 127.0.0.1:`port`.
inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Whether `port` (0: one the kernel picks) binds on 127.0.0.1 for TCP and then UDP; sets it.
inline bool BindsBoth(uint16_t& port) {
  int t = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  bool ok = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  socklen_t len = sizeof(a);
  if (ok) ok = getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  if (ok) ok = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(u);
  close(t);
  if (ok) port = ntohs(a.sin_port);
  return ok;
}
}  // namespace detail

// A port of 127.0.0.1 that was free for both TCP and UDP a moment ago (a peer such as unbound
// listens on both); 0 when none was found. It is taken below the kernel's range for outgoing
// connections where it can be, so that the many connections of tests running beside it cannot
// take it before the peer binds it.
inline uint16_t FreePort() {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> pick(20000, 31999);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto port = static_cast<uint16_t>(pick(gen));
    if (detail::BindsBoth(port)) return port;
  }
  for (int attempt = 0; attempt < 20; ++attempt) {
    uint16_t port = 0;
    if (detail::BindsBoth(port)) return port;
  }
  return 0;
}

// Whether something accepts TCP connections on `port` of 127.0.0.1.
inline bool TcpAccepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = detail::Loopback(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// Whether a socket holds UDP `port` (a peer's datagram socket is up), read from the kernel's
// socket tables. Probing by binding the port would race with the peer: a bind that the peer makes
// while the probe holds the port fails, and the peer runs on without its datagram socket.
inline bool UdpPortBound(uint16_t port) {
  char suffix[8];
  std::snprintf(suffix, sizeof(suffix), ":%04X", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      if (local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0) return true;
    }
  }
  return false;
}

// Whether the kernel shows a TCP socket listening on `port` (IPv4 or IPv6), read from its socket
// tables: a peer is ready without a connection of the test's counting as one of its clients.
inline bool TcpListening(uint16_t port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string slot, local, remote, state;
      ls >> slot >> local >> remote >> state;
      auto colon = local.find(':');
      if (colon == std::string::npos || state != "0A") continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

// A TCP socket listening on a port of 127.0.0.1 that the kernel picks, for a peer the test serves
// itself; sets `port`. -1 when it cannot listen.
inline int ListenLoopback(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = detail::Loopback(0);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace quarl::testutil
