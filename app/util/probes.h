#pragma once

// Measurements of a destination or of an outbound handler. The HTTP probes reach the network only
// through the handler, each with a client of its own. Which failures come back as errors and which
// only as -1 or false is part of each probe's contract: the tester and the API rely on the split.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/udp/packet.h"
#include "i/dial.h"
#include "i/dns.h"
#include "i/handler.h"

namespace quarl::util {

// Round trip in milliseconds (at least 1) to `address`:`port` over the machine's own network: a
// TCP connect, or when that fails the opening of a QUIC connection over UDP, timed until the first
// datagram comes back from the target's address and port (at most 5 s: "no response received").
// A domain is resolved first ("no ip found" when it has no address).
boost::asio::awaitable<Result<int64_t>> RttTest(Context ctx, net::Address address, net::Port port,
                                                std::shared_ptr<i::Dialer> dialer,
                                                std::shared_ptr<i::PacketListener> listener,
                                                std::shared_ptr<i::IPResolver> resolver);

// Milliseconds (at least 1) of one GET of `url` through the handler, whatever the status; -1 when
// it gets no answer within 10 s. The error is set only when the request cannot be built.
boost::asio::awaitable<std::pair<int64_t, Error>> ApiHandlerPing(Context ctx,
                                                                 std::shared_ptr<i::Outbound> h,
                                                                 std::string url);

// Whether one GET of `url` through the handler gets an answer (any status) within 10 s. The error
// is set only when the request cannot be built.
boost::asio::awaitable<std::pair<bool, Error>> ApiHandlerUsable1(Context ctx,
                                                                 std::shared_ptr<i::Outbound> h,
                                                                 std::string url);

// Bytes per second of the body of `url` read through the handler; the request, head and body
// share one limit of 10 s, and a body cut by it counts what arrived. -1 when there is no answer,
// no byte of the body, or no measurable reading time. The error is set only when the request
// cannot be built.
boost::asio::awaitable<std::pair<int64_t, Error>> Speedtest(Context ctx, std::string url,
                                                            std::shared_ptr<i::Outbound> h);

// The fully qualified name TestIpv6 asks for; a public name with IPv6 addresses.
inline constexpr const char* kIpv6TestDomain = "www.google.com.";

// Whether the handler reaches the DNS server `server` (an IP address, or a name for the handler to
// resolve) on TCP port 53: any reply within 5 s to an AAAA query for `domain` counts, whatever it
// answers. The error is set only when the connection through the handler cannot be opened.
boost::asio::awaitable<std::pair<bool, Error>> TestIpv6(Context ctx, std::shared_ptr<i::Outbound> h,
                                                        std::string server,
                                                        std::string domain = kIpv6TestDomain);

// A packet socket whose reads report the first datagram from `addr` (same address and port).
class PacketConnWrapper final : public udp::UdpConn {
 public:
  PacketConnWrapper(std::shared_ptr<udp::UdpConn> conn, net::Destination addr,
                    std::function<void()> on_received_response)
      : conn_(std::move(conn)),
        addr_(std::move(addr)),
        on_received_(std::move(on_received_response)) {}

  // Returns exactly what the wrapped socket's read returned.
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override;
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override {
    return conn_->WritePacket(std::move(p));
  }
  Error Close() override { return conn_->Close(); }

 private:
  std::shared_ptr<udp::UdpConn> conn_;
  net::Destination addr_;
  std::function<void()> on_received_;
  std::atomic<bool> once_{false};
};

}  // namespace quarl::util
