#pragma once

// Raw ICMP sockets shared by every session of one family and one socket setting. The kernel hands
// a copy of each ICMP message of the host to every raw ICMP socket, so one socket a session makes
// each reply cost as many copies as there are sessions; here one socket per family reads, and each
// echo reply goes to the session that sent a request to its sender with its identifier. Other
// messages (errors, requests, replies nobody asked for) are dropped.

#include <boost/asio/ip/icmp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/task/task.h"
#include "common/udp/packet.h"

namespace quarl::transport {

namespace icmp_shared {
class Socket;
}  // namespace icmp_shared

// A session's view of a shared socket: writes go out at once; reads return the echo replies of
// the requests this view sent (at most kQueued waiting; more are dropped).
class SharedIcmpConn final : public udp::UdpConn {
 public:
  static constexpr size_t kQueued = 64;

  explicit SharedIcmpConn(std::shared_ptr<icmp_shared::Socket> socket);
  ~SharedIcmpConn() override;

  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override;
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override;
  Error Close() override;
  int NativeHandle() override;

  struct State;

 private:
  std::shared_ptr<icmp_shared::Socket> socket_;
  std::shared_ptr<State> state_;
};

// The view of the socket for `key` (family, local address and socket options, as text) on the
// execution context of `ex`; `open` makes the socket when none is open for the key yet.
Result<std::shared_ptr<udp::UdpConn>> SharedIcmp(
    const std::string& key, bool v4, task::Executor ex,
    const std::function<Result<boost::asio::ip::icmp::socket>()>& open);

// The sockets open now (for tests).
size_t SharedIcmpSockets();

}  // namespace quarl::transport
