#pragma once

// An outbound together with whether it can carry IPv6, and the observers told when that changes.
// The builder sets the value of direct handlers when the default interface's IPv6 support changes.

#include <atomic>
#include <memory>
#include <string>

#include "app/util/ipv6.h"
#include "common/lifecycle.h"
#include "i/handler.h"

namespace quarl::outbound {

class HandlerWithSupport6Info final : public i::HandlerWith6Info,
                                      public i::OutboundUnwrapper,
                                      public util::IPv6SupportChangeNotifier,
                                      public common::Runnable {
 public:
  HandlerWithSupport6Info(i::OutboundPtr outbound, bool support6)
      : outbound_(std::move(outbound)), support6_(support6) {}
  // Observers are told on `ex`.
  HandlerWithSupport6Info(i::OutboundPtr outbound, bool support6, boost::asio::any_io_executor ex)
      : util::IPv6SupportChangeNotifier(std::move(ex)),
        outbound_(std::move(outbound)),
        support6_(support6) {}

  const std::string& Tag() const override { return outbound_->Tag(); }
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override {
    return outbound_->HandleFlow(std::move(ctx), std::move(dst), std::move(rw));
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override {
    return outbound_->HandlePacketConn(std::move(ctx), std::move(dst), std::move(rw));
  }
  // A reader may see the old value for a moment after a change.
  bool Support6() const override { return support6_.load(std::memory_order_relaxed); }
  i::OutboundPtr UnwrapOutbound() const override { return outbound_; }

  // Tells the observers only when the value changes.
  void SetSupport6(bool support6);

  // The wrapper is what the manager holds, so it passes start and close on to the handler.
  Error Start() override;
  Error Close() override;

 private:
  const i::OutboundPtr outbound_;
  std::atomic<bool> support6_;
};

}  // namespace quarl::outbound
