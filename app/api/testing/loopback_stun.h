#pragma once

// A STUN server on loopback for the realm rows of the file-transfer tests and benchmark. Tests
// only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "hysteria/extras/realm/stun.h"

namespace quarl::api {

// Tells every binding request on loopback the address it came from: there that is the address a
// peer reaches. A thread of its own with a blocking socket, polled so that it ends with the test.
class LoopbackStun {
 public:
  LoopbackStun() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackStun() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Serve() {
    std::vector<uint8_t> buf(1500);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n =
          recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto m = realm::DecodeStunMessage(std::span<const uint8_t>(buf.data(), size_t(n)));
      if (!m || m->type != realm::kStunBindingRequest) continue;
      realm::UdpAddr seen(boost::asio::ip::address_v4(ntohl(from.sin_addr.s_addr)),
                          ntohs(from.sin_port));
      auto reply = realm::BuildBindingSuccess(m->transaction_id, seen, true);
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quarl::api
