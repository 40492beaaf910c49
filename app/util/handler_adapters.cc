/*
 * Opens a fresh link for each dial or packet socket, gives one end to a spawned task that runs the
 * handler, and wraps the other end as the connection it returns. Neither call waits for that task,
 * so the handler's outcome reaches the caller only through the link: an error interrupts a flow's
 * link, a clean end closes it, and a failed packet session closes its packet link.
 */
#include "app/util/handler_adapters.h"

#include <boost/asio/this_coro.hpp>

#include "common/log/log.h"
#include "common/pipe/link.h"
#include "common/rand/rand.h"
#include "common/task/task.h"

namespace quarl::util {
namespace {

boost::asio::awaitable<void> RunFlow(std::shared_ptr<i::FlowHandler> handler, Context ctx,
                                     net::Destination dst, std::shared_ptr<pipe::Link> link) {
  Error err = co_await handler->HandleFlow(std::move(ctx), std::move(dst), link);
  if (err) {
    log::Debug("HandleFlow", log::Err(err));
    // Interrupt passes the error itself to the other end, whereas Close lets the reader see a
    // plain end of stream.
    link->Interrupt(err);
  } else {
    link->Close();
  }
}

boost::asio::awaitable<void> RunPacketConn(std::shared_ptr<i::PacketHandler> handler, Context ctx,
                                           net::Destination dst,
                                           std::shared_ptr<udp::PacketLink> link) {
  Error err = co_await handler->HandlePacketConn(std::move(ctx), std::move(dst), link);
  if (err) {
    link->Close();
    log::Error("failed to handle packet conn", log::Err(err));
  }
  // A session that ended cleanly leaves the socket to its user, who closes it.
}

net::Destination LocalAddress(std::string_view text) {
  auto parts = net::SplitHostPort(text);
  if (!parts) {
    // Intn excludes its bound, so the port lies between 0 and 65534.
    return net::UDPDestination(net::Address::LocalHostIP(),
                               net::Port(static_cast<uint16_t>(rand::Intn(65535))));
  }
  auto port = net::PortFromString(parts->second);
  return net::UDPDestination(net::ParseAddress(parts->first), port ? *port : net::Port(0));
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> FlowHandlerToDialer::Dial(
    Context ctx, net::Destination dst) {
  auto [mine, theirs] = pipe::NewLinks(8192, false);
  auto ex = co_await boost::asio::this_coro::executor;
  // `dst` is copied into the task because it is still read below.
  task::Spawn(ex, RunFlow(flow_handler_, ctx, dst, theirs), "handler flow");
  net::Destination remote =
      net::TCPDestination(dst.address.IsIP() ? dst.address : net::Address::AnyIP(), dst.port);
  // The addresses are marked TCP even for a UDP destination; the last argument alone carries the
  // datagram behaviour.
  co_return std::make_shared<pipe::LinkConn>(mine, net::TCPDestination(net::Address::AnyIP(), 0),
                                             std::move(remote), dst.network == net::Network::UDP);
}

boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> PacketHandlerToListener::ListenPacket(
    Context ctx, std::string, std::string address) {
  // `Target` is read on each call, so changing it affects only sockets opened afterwards.
  net::Destination dst = Target ? *Target : net::UDPDestination(net::Address::AnyIP(), 0);
  auto [mine, theirs] = udp::NewLink(10);
  auto ex = co_await boost::asio::this_coro::executor;
  task::Spawn(ex, RunPacketConn(packet_handler_, ctx, std::move(dst), theirs),
              "handler packet session");
  // The address only labels the socket; nothing is bound to it.
  co_return std::make_shared<LinkPacketConn>(mine, LocalAddress(address));
}

}  // namespace quarl::util
