#include "app/create/outbound/handler_link.h"

#include <boost/asio/this_coro.hpp>

#include "common/log/log.h"
#include "common/pipe/link.h"
#include "common/task/task.h"
#include "common/udp/link.h"

namespace quarl::create::outbound {
namespace {

// The packet socket's end of a packet link.
class LinkUdpConn final : public udp::UdpConn {
 public:
  explicit LinkUdpConn(std::shared_ptr<udp::PacketLink> link) : link_(std::move(link)) {}
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override { return link_->ReadPacket(); }
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override {
    return link_->WritePacket(std::move(p));
  }
  Error Close() override { return link_->Close(); }

 private:
  std::shared_ptr<udp::PacketLink> link_;
};

boost::asio::awaitable<void> RunFlow(std::shared_ptr<i::Handler> handler, Context ctx,
                                     net::Destination dst, std::shared_ptr<pipe::Link> link) {
  Error err = co_await handler->HandleFlow(std::move(ctx), std::move(dst), link);
  if (err) {
    log::Debug("HandleFlow", log::Err(err));
    link->Interrupt(err);
  } else {
    link->Close();
  }
}

boost::asio::awaitable<void> RunPacketConn(std::shared_ptr<i::Handler> handler, Context ctx,
                                           net::Destination dst,
                                           std::shared_ptr<udp::PacketLink> link) {
  Error err = co_await handler->HandlePacketConn(std::move(ctx), std::move(dst), link);
  if (err) {
    link->Close();
    log::Error("failed to handle packet conn", log::Err(err));
  }
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> HandlerToDialerListener::Dial(
    Context ctx, net::Destination dst) {
  auto [mine, theirs] = pipe::NewLinks(8192, false);
  auto ex = co_await boost::asio::this_coro::executor;
  task::Spawn(ex, RunFlow(handler_, ctx, dst, theirs), "chained flow");
  net::Destination remote =
      net::TCPDestination(dst.address.IsIP() ? dst.address : net::Address::AnyIP(), dst.port);
  co_return std::make_shared<pipe::LinkConn>(mine, net::TCPDestination(net::Address::AnyIP(), 0),
                                             remote, dst.network == net::Network::UDP);
}

boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> HandlerToDialerListener::ListenPacket(
    Context ctx, std::string, std::string) {
  auto [mine, theirs] = udp::NewLink(10);
  auto ex = co_await boost::asio::this_coro::executor;
  task::Spawn(ex,
              RunPacketConn(handler_, ctx, net::UDPDestination(net::Address::AnyIP(), 0), theirs),
              "chained packet session");
  co_return std::make_shared<LinkUdpConn>(mine);
}

}  // namespace quarl::create::outbound
