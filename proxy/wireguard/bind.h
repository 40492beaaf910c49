#pragma once

// The bind of a WireGuard tunnel: all of the tunnel's encrypted datagrams go through it instead of
// through sockets of its own. Each peer endpoint gets one connection, dialled on its first Send
// through the outbound's dialer (so the tunnel itself may run behind another outbound). Outgoing
// messages get the configured reserved bytes in bytes 1 to 3; incoming ones have them cleared.
//
// Receive functions and connection readers meet in the read queue: each reader reads datagrams of
// its connection into it, a little ahead (a burst leaves the socket's buffer at once), and any
// receive function takes the next one; a read error goes the same way, to one receive function.
// Close ends the queue and closes every peer connection, so that every pending receive returns
// "channel closed".
//
// Threads: everything runs on the tunnel's loop (`loop`); an endpoint's connection is written and
// cleared there only. Close may be called from anywhere: it posts onto the loop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "i/dial.h"
#include "i/dns.h"
#include "transport/domain/domain.h"

namespace quarl::wireguard {

// The receive and send buffers asked for on each peer connection's own socket (wireguard-go asks
// for as much): enough for the whole windows of the streams inside the tunnel in one burst.
inline constexpr int kPeerSocketBuffer = 7 << 20;

// "channel closed": a receive of a closed bind.
const Error& ErrChannelClosed();

// What a bind's endpoint is to the tunnel.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual std::string DstToString() const = 0;
  virtual std::vector<uint8_t> DstToBytes() const = 0;
  virtual std::string SrcToString() const { return ""; }
  virtual void ClearSrc() {}
};

class NetEndpoint final : public Endpoint {
 public:
  explicit NetEndpoint(net::Destination dst) : dst_(std::move(dst)) {}
  const net::Destination& Dst() const { return dst_; }
  std::string DstToString() const override { return dst_.NetAddr(); }
  // The address bytes (4 or 16), then the port's low byte and its high byte.
  std::vector<uint8_t> DstToBytes() const override;
  bool Connected() const { return conn_ != nullptr; }

 private:
  friend class NetBindClient;
  net::Destination dst_;
  std::shared_ptr<buf::Conn> conn_;  // the loop's
};

// Overwrites bytes 1 to 3 with `reserved` when the message is longer than 3 bytes and exactly
// three reserved bytes are configured.
void WriteReserved(std::span<uint8_t> message, std::span<const uint8_t> reserved);
// Clears bytes 1 to 3 of a message longer than 3 bytes.
void ClearReserved(std::span<uint8_t> message);

class NetBindClient : public std::enable_shared_from_this<NetBindClient> {
 public:
  struct Received {
    size_t bytes = 0;
    std::shared_ptr<Endpoint> endpoint;
  };
  // Receives one datagram into the buffer.
  using ReceiveFunc = std::function<boost::asio::awaitable<Result<Received>>(std::span<uint8_t>)>;

  NetBindClient(std::shared_ptr<i::IPResolver> dns, domain::DomainStrategy strategy, int workers,
                Context ctx, std::shared_ptr<i::Dialer> dialer, std::string reserved,
                boost::asio::any_io_executor loop);
  ~NetBindClient();

  // A new read queue and `workers` receive functions (1 when 0 or less); the port as given.
  std::vector<ReceiveFunc> Open(uint16_t port, uint16_t* actual_port);
  // Ends the read queue and the peer connections. No error.
  Error Close();
  Error SetMark(uint32_t) { return {}; }
  int BatchSize() const { return 1; }
  // An endpoint from "host:port"; a domain is resolved with the bind's resolver and strategy
  // ("empty response" without an address).
  boost::asio::awaitable<Result<std::shared_ptr<Endpoint>>> ParseEndpoint(std::string text);
  // Sends each buffer as one datagram, dialling the endpoint first when it has no connection.
  // On the loop only; one Send per endpoint at a time.
  boost::asio::awaitable<Error> Send(std::vector<std::span<uint8_t>> buffers,
                                     std::shared_ptr<Endpoint> endpoint);

  const std::shared_ptr<i::Dialer>& Dialer() const { return dialer_; }
  const boost::asio::any_io_executor& Loop() const { return loop_; }

  struct ReadQueue;

 private:
  boost::asio::awaitable<Error> ConnectTo(std::shared_ptr<NetEndpoint> ep);
  static boost::asio::awaitable<void> ReadConn(std::shared_ptr<ReadQueue> q,
                                               std::shared_ptr<NetEndpoint> ep,
                                               std::shared_ptr<buf::Conn> conn);
  void CloseOnLoop();

  const std::shared_ptr<i::IPResolver> dns_;
  const domain::DomainStrategy strategy_;
  const int workers_;
  const Context ctx_;
  const std::shared_ptr<i::Dialer> dialer_;
  const std::string reserved_;
  const boost::asio::any_io_executor loop_;
  std::shared_ptr<ReadQueue> queue_;                   // the loop's
  std::vector<std::weak_ptr<NetEndpoint>> endpoints_;  // the loop's: those with connections
};

}  // namespace quarl::wireguard
