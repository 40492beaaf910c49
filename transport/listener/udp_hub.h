#pragma once

// A server-side UDP socket with one reading task and a bounded queue of received datagrams. The
// reader never waits for the consumer: when the queue is full a datagram is dropped. Each
// datagram arrives in a pooled buffer (at most 8132 bytes; a longer one is cut) that the consumer
// then owns.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "common/context/context.h"
#include "common/net/address.h"
#include "common/udp/packet.h"
#include "transport/socket_setting.h"

namespace quarl::udp {

namespace detail {
struct HubState;
}  // namespace detail

class Hub;
using HubOption = std::function<void(Hub&)>;
// Room for `n` datagrams in the queue (256 without the option).
HubOption HubCapacity(int n);

class Hub {
 public:
  static constexpr int kDefaultCapacity = 256;

  ~Hub();  // closes
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The next datagram: its source is the sender, its target the original destination when the
  // hub reads it, else on a wildcard address the local address it arrived at (else empty).
  // errors::Eof() once the socket has closed or failed and the queue is empty.
  boost::asio::awaitable<Result<Packet>> Receive();
  // Sends to `dst`, which must hold an IP address. Safe beside the reading task. `from`, the
  // target of a datagram the peer sent, is the source on a wildcard address: the peer is answered
  // from the address it wrote to (where the host no longer has it, from the kernel's choice).
  Result<size_t> WriteTo(std::span<const std::byte> bytes, const net::Destination& dst,
                         const net::Destination& from = {});
  // Closes the socket; the reading task ends and the queue closes behind what it holds.
  Error Close();
  net::Destination Addr() const;

  int capacity() const noexcept { return capacity_; }

 private:
  friend HubOption HubCapacity(int n);
  friend boost::asio::awaitable<Result<std::shared_ptr<Hub>>> ListenUDP(
      Context, net::Address, net::Port, std::shared_ptr<const transport::SocketSetting>,
      std::vector<HubOption>);
  Hub() = default;

  int capacity_ = kDefaultCapacity;
  bool recv_orig_dest_ = false;
  std::shared_ptr<detail::HubState> state_;
};

// Listens on `ip`:`port` ("udp"; an IPv6 address in brackets) through the system listener with
// `setting` (may be null) and starts the reading task on the caller's executor.
boost::asio::awaitable<Result<std::shared_ptr<Hub>>> ListenUDP(
    Context ctx, net::Address ip, net::Port port,
    std::shared_ptr<const transport::SocketSetting> setting, std::vector<HubOption> options = {});

// The original destination in the ancillary data of one datagram (IP_ORIGDSTADDR or
// IPV6_ORIGDSTADDR), or an empty destination.
net::Destination OriginalDestination(std::span<const std::byte> control);

}  // namespace quarl::udp
