#pragma once

// Free loopback ports for peers that a test starts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace quarl::testutil {

// A port of 127.0.0.1 that was free for both TCP and UDP a moment ago (a peer such as unbound
// listens on both); 0 when none was found.
inline uint16_t FreePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(t, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    const bool udp_free = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(u);
    close(t);
    if (udp_free) return ntohs(a.sin_port);
  }
  return 0;
}

}  // namespace quarl::testutil
