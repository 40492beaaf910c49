#pragma once

// The outbound around one protocol client: its tag and, as configured, Mux.Cool multiplexing and
// UDP over TCP. The multiplexing client and the UDP-over-TCP framing live with their protocols;
// they reach this handler through MuxClientManager below and i::UotFraming.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/lifecycle.h"
#include "common/net/address.h"
#include "common/task/task.h"
#include "i/carrier.h"
#include "i/handler.h"

namespace quarl::task {
class PeriodicTask;
}  // namespace quarl::task

namespace quarl::outbound {

// The Mux.Cool client side of one handler: the flows it is given share a few connections of the
// handler's protocol client.
class MuxClientManager {
 public:
  virtual ~MuxClientManager() = default;
  virtual boost::asio::awaitable<Error> HandleReaderWriter(Context ctx, net::Destination dst,
                                                           i::StreamPtr rw) = 0;
  // Drops the connections that carry no session any more.
  virtual void Cleanup() = 0;
};

// The destination that UDP-over-TCP streams are sent to.
net::Destination UotReservedDestination();
// How often a handler's idle mux connections are dropped.
inline constexpr clock::Duration kMuxCleanupInterval = std::chrono::seconds(10);

class ProxyHandler final : public i::Outbound, public common::Runnable {
 public:
  // `mux` is present exactly when mux is enabled for the handler; `uot` when UDP goes over TCP.
  // The mux cleanup runs on `ex`.
  ProxyHandler(std::string tag, std::shared_ptr<i::Handler> handler,
               std::shared_ptr<MuxClientManager> mux, std::shared_ptr<i::UotFraming> uot,
               task::Executor ex);
  ~ProxyHandler() override;

  const std::string& Tag() const override { return tag_; }
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override;
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override;

  // Starts the mux cleanup (every 10 s), then the client when it can start.
  Error Start() override;
  // Stops the mux cleanup, then closes the client when it can close. A started handler that is
  // dropped without Close closes itself.
  Error Close() override;

  const std::shared_ptr<i::Handler>& Client() const noexcept { return handler_; }
  const std::shared_ptr<MuxClientManager>& Mux() const noexcept { return mux_; }
  bool Uot() const noexcept { return uot_ != nullptr; }

 private:
  const std::shared_ptr<i::Handler> handler_;
  const std::string tag_;
  const std::shared_ptr<MuxClientManager> mux_;
  const std::shared_ptr<i::UotFraming> uot_;
  const task::Executor ex_;
  std::unique_ptr<task::PeriodicTask> cleanup_;
  // Start and Close run in the owner's start-up and shut-down, never at the same time.
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace quarl::outbound
