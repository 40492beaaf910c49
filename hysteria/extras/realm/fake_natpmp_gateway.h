#pragma once

// A NAT-PMP gateway (RFC 6886) on 127.0.0.1:5351 for tests, answering from a thread of its own:
// the public address request and UDP mapping requests, each mapped to the internal port plus 1000.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace quarl::realm::testing {

inline constexpr uint16_t kNatPmpPort = 5351;

class NatPmpGatewayStandIn {
 public:
  struct Seen {
    uint8_t op;
    uint16_t internal, suggested;
    uint32_t lifetime;
  };
  bool Start() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kNatPmpPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    timeval tv{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  ~NatPmpGatewayStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  void SetExternal(const char* ip) {
    std::lock_guard lock(mu_);
    inet_pton(AF_INET, ip, &external_);
  }
  // The result code of address answers and of mapping answers.
  void SetResult(uint16_t r) { result_ = r; }
  void SetMapResult(uint16_t r) { map_result_ = r; }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    uint8_t buf[64];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 2 || buf[0] != 0) continue;
      uint8_t out[16] = {0};
      size_t out_len = 0;
      uint16_t result = result_.load();
      std::lock_guard lock(mu_);
      if (buf[1] == 0) {
        seen_.push_back({0, 0, 0, 0});
        out[1] = 128;
        out[2] = uint8_t(result >> 8);
        out[3] = uint8_t(result);
        std::memcpy(out + 8, &external_, 4);
        out_len = 12;
      } else if (buf[1] == 1 && n >= 12) {
        uint16_t internal = uint16_t(buf[4] << 8 | buf[5]);
        uint16_t suggested = uint16_t(buf[6] << 8 | buf[7]);
        uint32_t life =
            uint32_t(buf[8]) << 24 | uint32_t(buf[9]) << 16 | uint32_t(buf[10]) << 8 | buf[11];
        seen_.push_back({1, internal, suggested, life});
        result = map_result_.load();
        uint16_t mapped = life == 0 ? 0 : uint16_t(internal + 1000);
        out[1] = 129;
        out[2] = uint8_t(result >> 8);
        out[3] = uint8_t(result);
        out[8] = buf[4];
        out[9] = buf[5];
        out[10] = uint8_t(mapped >> 8);
        out[11] = uint8_t(mapped);
        std::memcpy(out + 12, buf + 8, 4);
        out_len = 16;
      } else {
        continue;
      }
      sendto(fd_, out, out_len, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint16_t> result_{0};
  std::atomic<uint16_t> map_result_{0};
  std::mutex mu_;
  in_addr external_{};
  std::vector<Seen> seen_;
};

}  // namespace quarl::realm::testing
