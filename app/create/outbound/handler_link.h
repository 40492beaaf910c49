#pragma once

// A handler seen as a socket layer: each dial is a flow of the handler and each packet socket one
// of its packet sessions. A chain's later entries reach their servers through it.

#include <memory>

#include "i/dial.h"
#include "i/handler.h"

namespace quarl::create::outbound {

class HandlerToDialerListener final : public i::DialerListener {
 public:
  explicit HandlerToDialerListener(std::shared_ptr<i::Handler> handler)
      : handler_(std::move(handler)) {}

  // Never fails: a failure of the handler shows when the connection is read or written.
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst) override;
  // A packet session of the handler towards 0.0.0.0:0 (each packet names its own target). Never
  // fails.
  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(
      Context ctx, std::string network, std::string address) override;

  const std::shared_ptr<i::Handler>& Handler() const noexcept { return handler_; }

 private:
  std::shared_ptr<i::Handler> handler_;
};

}  // namespace quarl::create::outbound
