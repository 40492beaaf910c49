#pragma once

// Test doubles of the core interfaces, over the foundation's links, for tests of every part that
// hands sessions on:
//
//   auto out = std::make_shared<i::testing::LinkOutbound>("proxy");
//   ... dispatcher hands a flow to `out` ...
//   auto flow = i::testing::Await(out->NextFlow());   // the far end of the relayed stream
//
// `Await` runs a coroutine on the core executor and blocks the test thread until it finishes
// (failing loudly instead of hanging when it does not finish within a minute).

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/net/address.h"
#include "common/pipe/link.h"
#include "common/task/task.h"
#include "common/task/wait_queue.h"
#include "common/udp/link.h"
#include "i/handler.h"

namespace quarl::i::testing {

// Runs `a` on `ex` (the core executor when empty) and waits for its result.
template <class T>
T Await(boost::asio::awaitable<T> a, task::Executor ex = {},
        std::chrono::seconds limit = std::chrono::seconds(60)) {
  if (!ex) ex = task::CoreExecutor();
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ex, std::move(a),
                          [p](std::exception_ptr e) { e ? p->set_exception(e) : p->set_value(); });
  } else {
    boost::asio::co_spawn(ex, std::move(a), [p](std::exception_ptr e, T v) {
      e ? p->set_exception(e) : p->set_value(std::move(v));
    });
  }
  if (f.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish in time");
  }
  return f.get();
}

// A test environment that stops the core executor (joining its threads) after the last test, so
// that tasks still winding down do not race with the destruction of static objects at exit:
//   const auto* kStop = ::testing::AddGlobalTestEnvironment(new i::testing::StopCoreAtExit);
class StopCoreAtExit : public ::testing::Environment {
 public:
  void TearDown() override { task::StopCore(); }
};

// Polls `pred` for up to `limit` (real time); whether it became true.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// A MultiBuffer holding the text, and the text of a MultiBuffer.
buf::MultiBuffer FromText(std::string_view s);
std::string Text(const buf::MultiBuffer& mb);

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
  boost::asio::awaitable<Flow> NextFlow();
  boost::asio::awaitable<PacketFlow> NextPacketConn();
  int Calls() const { return calls_.load(); }

 private:
  std::string tag_;
  int32_t limit_;
  std::atomic<int> calls_{0};
  task::WaitQueue queue_;  // its lock guards the fields below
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
