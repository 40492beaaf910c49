#pragma once

// Test doubles of the core interfaces, over the foundation's links, for tests of every part that
// hands sessions on. They run on whatever executor the test gives the coroutines (an io_context of
// the test's own, see common/testutil):
//
//   testutil::IoThread io;
//   auto out = std::make_shared<i::testing::LinkOutbound>("proxy");
//   ... dispatcher hands a flow to `out` ...
//   auto flow = io.Run(out->NextFlow());   // the far end of the relayed stream
//
// Their waits return errors: a wait cancelled from outside (the loser of `||`, a cancellation
// signal) or one whose double is destroyed ends with task::ErrCanceled() instead of throwing.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/pipe/link.h"
#include "common/sync/wait_queue.h"
#include "common/udp/link.h"
#include "i/handler.h"

namespace quarl::i::testing {

// A flow handler made of a function.
class FlowHandlerFunc final : public FlowHandler {
 public:
  using Fn = std::function<boost::asio::awaitable<Error>(Context, net::Destination, StreamPtr)>;
  explicit FlowHandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           StreamPtr rw) override {
    return fn_(std::move(ctx), std::move(dst), std::move(rw));
  }

 private:
  Fn fn_;
};

// Writes back everything it reads until the stream ends (then closes its writing side) or the
// context ends. Counts its flows and remembers their destinations.
class EchoFlowHandler final : public FlowHandler {
 public:
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           StreamPtr rw) override;
  int Flows() const { return flows_.load(); }
  int Active() const { return active_.load(); }
  std::vector<net::Destination> Destinations() const;

 private:
  std::atomic<int> flows_{0};
  std::atomic<int> active_{0};
  mutable std::mutex mu_;
  std::vector<net::Destination> dsts_;
};

// An outbound whose sessions come out at the far end of a link, for the test to play the server:
// HandleFlow relays the client side to a fresh pipe link and queues the other end (NextFlow);
// HandlePacketConn does the same over a packet link (NextPacketConn). A call returns when both
// directions have ended or its context ends (then with the context's cause). With a failure set,
// the calls fail with it at once.
class LinkOutbound final : public Outbound {
 public:
  struct Flow {
    Context ctx;
    net::Destination dst;
    std::shared_ptr<pipe::Link> link;  // the server's end
  };
  struct PacketFlow {
    Context ctx;
    net::Destination dst;
    std::shared_ptr<udp::PacketLink> link;  // the server's end
  };

  explicit LinkOutbound(std::string tag, int32_t limit = 64 * 1024)
      : tag_(std::move(tag)), limit_(limit) {}
  ~LinkOutbound() override;

  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           StreamPtr rw) override;
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 PacketStreamPtr rw) override;
  const std::string& Tag() const override { return tag_; }

  void SetFailure(Error err);
  // The next session handed to the outbound, oldest first; task::ErrCanceled() when the wait is
  // cancelled or the outbound is destroyed meanwhile.
  boost::asio::awaitable<Result<Flow>> NextFlow();
  boost::asio::awaitable<Result<PacketFlow>> NextPacketConn();
  int Calls() const { return calls_.load(); }

 private:
  std::string tag_;
  int32_t limit_;
  std::atomic<int> calls_{0};
  sync::WaitQueue queue_;  // its lock guards the fields below
  Error failure_;
  std::deque<Flow> flows_;
  std::deque<PacketFlow> packet_flows_;
};

// Carries each buffer of a flow as one UDP datagram to the flow's destination (an IP address) over
// a socket of its own, and writes each datagram that comes back as one buffer. The flow ends when
// the client side ends or the context does.
class UdpRelayFlowHandler final : public FlowHandler {
 public:
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           StreamPtr rw) override;
  int Flows() const { return flows_.load(); }
  int Active() const { return active_.load(); }

 private:
  std::atomic<int> flows_{0};
  std::atomic<int> active_{0};
};

}  // namespace quarl::i::testing
