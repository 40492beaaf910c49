#pragma once

// The outbound tagged "dns": answers the DNS queries that a flow or packet session carries through
// the hijacker's rules instead of carrying the traffic anywhere, and writes the replies back into
// the same session. Queries of one session are answered concurrently, so replies may leave in
// another order than their queries came; at most kMaxQueriesInFlight of them at a time (reading
// waits while that many are unanswered), and replies are written one at a time, each whole.
// Only queries are answered: replies are dropped, other operations get NOTIMP.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "i/handler.h"

namespace quarl::dns {

class DnsMetaServer;

// Queries of one flow or session read and not yet answered.
inline constexpr size_t kMaxQueriesInFlight = 64;

class DnsHandler final : public i::Outbound {
 public:
  DnsHandler(std::string tag, std::shared_ptr<DnsMetaServer> server)
      : tag_(std::move(tag)), dns_server_(std::move(server)) {}

  const std::string& Tag() const override { return tag_; }
  // A TCP destination reads length-prefixed messages; any other one buffer per message. Ends with
  // success at the client's end of stream; with "failed to unpack DNS message: %w" at the first
  // message that does not decode.
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override;
  // One datagram per message; replies come from `dst`.
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override;

 private:
  const std::string tag_;
  const std::shared_ptr<DnsMetaServer> dns_server_;
};

}  // namespace quarl::dns
