#pragma once

// An outbound handler seen as a network: code written against dialers and packet listeners (the
// probes, the DNS upstreams, a chain's later entries) sends its traffic through the handler, so it
// takes the same road as proxied traffic.
//
// Ownership: the adapters hold only their handler. Each connection or socket they hand out holds
// one end of a link made for it; the task that runs the handler holds the other end, so the
// session ends when either side lets go of its end.

#include <memory>
#include <optional>
#include <string>

#include "common/clock/clock.h"
#include "common/net/address.h"
#include "common/udp/link.h"
#include "i/dial.h"
#include "i/handler.h"

namespace quarl::util {

// Each dial is a flow of the handler, run in a task of its own under the context given to Dial.
class FlowHandlerToDialer : public virtual i::Dialer {
 public:
  explicit FlowHandlerToDialer(std::shared_ptr<i::FlowHandler> handler)
      : flow_handler_(std::move(handler)) {}

  // Never fails: a failure of the handler shows as the error of a later read or write. The
  // connection's local address is 0.0.0.0:0/tcp, its remote address the destination's IP and port
  // (0.0.0.0 for a domain); it behaves as a datagram connection when the destination is UDP.
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst) override;
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) {
    return flow_handler_->HandleFlow(std::move(ctx), std::move(dst), std::move(rw));
  }

 private:
  std::shared_ptr<i::FlowHandler> flow_handler_;
};

// A packet socket over a packet link, with the local address it was opened for.
class LinkPacketConn final : public udp::UdpConn {
 public:
  LinkPacketConn(std::shared_ptr<udp::PacketLink> link, net::Destination local)
      : conn_(std::move(link), std::move(local)) {}

  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    return conn_.packet_link->ReadPacket();
  }
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override {
    return conn_.packet_link->WritePacket(std::move(p));
  }
  Error Close() override { return conn_.Close(); }
  Error SetReadDeadline(clock::TimePoint t) { return conn_.SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) { return conn_.SetWriteDeadline(t); }
  const net::Destination& LocalAddr() const noexcept { return conn_.LocalAddr(); }
  udp::LinkToNetPacketConn& NetConn() noexcept { return conn_; }

 private:
  udp::LinkToNetPacketConn conn_;
};

// Each packet socket is a packet session of the handler towards `Target` (0.0.0.0:0/udp when
// unset, for handlers that read the target of every packet).
class PacketHandlerToListener : public virtual i::PacketListener {
 public:
  explicit PacketHandlerToListener(std::shared_ptr<i::PacketHandler> handler,
                                   std::optional<net::Destination> target = std::nullopt)
      : packet_handler_(std::move(handler)), Target(std::move(target)) {}

  // Never fails. `network` is ignored. The local address is `address` ("host:port"; a host that is
  // no IP literal stays a domain, a port that does not parse is 0), or 127.0.0.1 with a random
  // port when the text does not split. A failure of the handler closes the socket.
  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(
      Context ctx, std::string network, std::string address) override;
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) {
    return packet_handler_->HandlePacketConn(std::move(ctx), std::move(dst), std::move(rw));
  }

 private:
  std::shared_ptr<i::PacketHandler> packet_handler_;

 public:
  std::optional<net::Destination> Target;
};

// Both in one object.
class HandlerToDialerListener final : public i::DialerListener,
                                      public FlowHandlerToDialer,
                                      public PacketHandlerToListener {
 public:
  explicit HandlerToDialerListener(std::shared_ptr<i::Handler> handler)
      : FlowHandlerToDialer(handler), PacketHandlerToListener(handler), handler_(handler) {}

  using FlowHandlerToDialer::Dial;
  using PacketHandlerToListener::ListenPacket;

  const std::shared_ptr<i::Handler>& Handler() const noexcept { return handler_; }

 private:
  std::shared_ptr<i::Handler> handler_;
};

}  // namespace quarl::util
