#pragma once

// The carrier streams: one stream to a reserved domain that carries other sessions, Mux.Cool
// sub-connections or the datagrams of a UDP session (UDP over TCP). The dispatcher recognises the
// reserved domains and hands such a stream to the matching server; an outbound frames a session
// into one. The protocols live in their own packages and meet the dispatcher and the outbound
// through these interfaces only.
//
// Ownership: a server's Serve and a framing's Wrap* take over the stream as i::Handler's
// operations do (see i/handler.h); a server returns when the carrier stream ends.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "i/handler.h"

namespace quarl::i {

// The reserved destinations of the streams that carry other sessions.
inline constexpr std::string_view kMuxCoolDomain = "v1.mux.cool";
inline constexpr std::string_view kUdpOverTcpDomain = "sp.v2.udp-over-tcp.arpa";

// The Mux.Cool server: reads the stream and hands each sub-connection to `handler`.
class MuxServer {
 public:
  virtual ~MuxServer() = default;
  virtual boost::asio::awaitable<Error> Serve(Context ctx, StreamPtr rw,
                                              std::shared_ptr<FlowHandler> handler) = 0;
};

// The UDP-over-TCP server: reads the stream and hands the packet session it carries to `handler`.
class UotServer {
 public:
  virtual ~UotServer() = default;
  virtual boost::asio::awaitable<Error> Serve(Context ctx, StreamPtr rw,
                                              std::shared_ptr<Handler> handler) = 0;
};

// The UDP-over-TCP framing: a session's datagrams as one stream to the reserved destination, each
// datagram framed with its address.
class UotFraming {
 public:
  virtual ~UotFraming() = default;
  // A flow whose destination is UDP, with `target` framed into the stream.
  virtual StreamPtr WrapFlow(StreamPtr rw, net::Destination target) = 0;
  // A packet session whose datagrams default to `target`; the reader starts with no address type
  // read yet.
  virtual StreamPtr WrapPacketConn(PacketStreamPtr conn, net::Destination target) = 0;
};

}  // namespace quarl::i
