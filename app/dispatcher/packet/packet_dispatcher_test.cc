#include "app/dispatcher/packet/packet_dispatcher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>

#include "common/log/log.h"
#include "common/task/task.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "i/testing/testing.h"

namespace quarl::dispatcher {
namespace {

using namespace std::chrono_literals;
using i::testing::EchoFlowHandler;
using i::testing::FlowHandlerFunc;
using i::testing::LinkOutbound;
using testutil::Eventually;
using testutil::FromText;
using testutil::Text;

net::Destination Dst(int i, uint16_t port = 53) {
  return net::UDPDestination(
      net::IPAddress(std::array<uint8_t, 4>{10, 0, uint8_t(i >> 8), uint8_t(i & 255)}), port);
}

buf::Buffer Payload(std::string_view s) {
  buf::Buffer b = buf::Buffer::New();
  b.Write(std::as_bytes(std::span(s)));
  return b;
}

// Collects response packets by source.
struct Responses {
  std::mutex mu;
  std::vector<std::pair<net::Destination, std::string>> got;
  ResponseCallback Callback() {
    return [this](udp::Packet p) {
      std::lock_guard lock(mu);
      got.emplace_back(
          p.source,
          std::string(reinterpret_cast<const char*>(p.payload.Bytes().data()), p.payload.Len()));
    };
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// The dispatchers, their links and the flow handlers run on `io`; every buffer is back once its
// thread is joined.
class PacketDispatcherTest : public testutil::IoThreadTest {};
class PacketDispatcher0Test : public testutil::IoThreadTest {};
class DispatcherToPacketConnTest : public testutil::IoThreadTest {};

// Reads from the link until `n` bytes came.
std::string ReadN(testutil::IoThread& io, pipe::Link& link, size_t n) {
  std::string out;
  while (out.size() < n) {
    auto r = io.Run(link.ReadMultiBuffer());
    if (!r) break;
    out += Text(*r);
  }
  return out;
}

bool HasLine(const log::Capture& c, std::string_view text) {
  for (auto& l : c.Lines()) {
    if (l.find(text) != l.npos) return true;
  }
  return false;
}

// A flow handler that holds each flow until its context ends.
std::shared_ptr<FlowHandlerFunc> Holder() {
  return std::make_shared<FlowHandlerFunc>(
      [](Context ctx, net::Destination, i::StreamPtr) -> boost::asio::awaitable<Error> {
        co_return co_await ctx.Wait();
      });
}

TEST_F(PacketDispatcherTest, OneLinkPerDestinationAndResponsesBySource) {
  auto echo = std::make_shared<EchoFlowHandler>();
  Responses rs;
  auto d =
      NewPacketDispatcher(io.Executor(), Context(), echo, {WithResponseCallback(rs.Callback())});
  for (int round = 0; round < 3; round++) {
    for (int i = 1; i <= 2; i++) {
      ASSERT_FALSE(io.Run(d->DispatchPacket(Dst(i), Payload("q" + std::to_string(i)))));
    }
  }
  ASSERT_TRUE(Eventually([&] { return rs.Size() == 6; }));
  EXPECT_EQ(echo->Flows(), 2);
  EXPECT_EQ(d->LinkCount(), 2u);
  std::lock_guard lock(rs.mu);
  for (auto& [src, text] : rs.got) {
    EXPECT_EQ(text, src == Dst(1) ? "q1" : "q2");
  }
  d->Close();
  d->Close();  // the second call does nothing
  EXPECT_TRUE(Eventually([&] { return echo->Active() == 0; }));
}

TEST_F(PacketDispatcherTest, TooManyLinks) {
  auto d = NewPacketDispatcher(io.Executor(), Context(), Holder());
  for (int i = 0; i < 1001; i++) {
    ASSERT_FALSE(io.Run(d->DispatchPacket(Dst(i), Payload("x")))) << i;
  }
  EXPECT_EQ(d->LinkCount(), 1001u);
  int64_t live = buf::LiveCount();
  Error err = io.Run(d->DispatchPacket(Dst(1001), Payload("x")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to get timeout link for 10.0.3.233:53: too many links");
  EXPECT_TRUE(errors::Is(err, ErrTooManyLinks()));
  EXPECT_EQ(buf::LiveCount(), live);  // the buffer was released (the new one and it cancel out)
  // Existing destinations still work.
  EXPECT_FALSE(io.Run(d->DispatchPacket(Dst(5), Payload("x"))));
  d->Close();
  EXPECT_TRUE(Eventually([&] { return buf::LiveCount() <= live; }));
}

TEST_F(PacketDispatcherTest, RequestTimeoutOpensNewLinkOldOneStillAnswers) {
  clock::ManualTime mt;
  auto out = std::make_shared<LinkOutbound>("srv");
  Responses rs;
  auto d = NewPacketDispatcher(io.Executor(), Context(), out,
                               {WithResponseCallback(rs.Callback()), WithRequestTimeout(5s)});
  ASSERT_FALSE(io.Run(d->DispatchPacket(Dst(1), Payload("a"))));
  auto first = io.Run(out->NextFlow()).value();
  EXPECT_EQ(Text(*io.Run(first.link->ReadMultiBuffer())), "a");
  io.Drain();  // the link's idle check is armed on the io thread
  mt.Advance(4s);
  EXPECT_EQ(d->LinkCount(), 1u);
  mt.Advance(8s);
  ASSERT_EQ(d->LinkCount(), 0u);
  ASSERT_FALSE(io.Run(d->DispatchPacket(Dst(1), Payload("b"))));
  auto second = io.Run(out->NextFlow()).value();
  EXPECT_EQ(Text(*io.Run(second.link->ReadMultiBuffer())), "b");
  EXPECT_EQ(out->Calls(), 2);
  // The old link keeps running: its answers still reach the callback.
  ASSERT_FALSE(io.Run(first.link->WriteMultiBuffer(FromText("late"))));
  ASSERT_TRUE(Eventually([&] { return rs.Size() == 1; }));
  EXPECT_EQ(rs.got[0].second, "late");
  EXPECT_EQ(rs.got[0].first, Dst(1));
  d->Close();
  // Closing ends the link that had left the table too.
  EXPECT_TRUE(Eventually([&] { return first.ctx.Done() && second.ctx.Done(); }));
}

TEST_F(PacketDispatcherTest, ResponseTimeoutAndLifetime) {
  struct Case {
    const char* name;
    PacketDispatcherOption option;
    clock::Duration wait;
  };
  const Case cases[] = {
      {"response timeout", WithResponseTimeout(4s), 9s},
      {"link lifetime", WithLinkLifetime(300s), 301s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock::ManualTime mt;
    auto echo = std::make_shared<EchoFlowHandler>();
    Responses rs;
    auto d = NewPacketDispatcher(io.Executor(), Context(), echo,
                                 {c.option, WithResponseCallback(rs.Callback())});
    ASSERT_FALSE(io.Run(d->DispatchPacket(Dst(1), Payload("a"))));
    ASSERT_FALSE(io.Run(d->DispatchPacket(Dst(1), Payload("b"))));
    // Both answers are in before time moves, so the idle check sees no activity after them.
    ASSERT_TRUE(Eventually([&] { return rs.Size() == 2; }));
    io.Drain();
    EXPECT_EQ(echo->Flows(), 1);
    mt.Advance(c.wait);
    ASSERT_FALSE(io.Run(d->DispatchPacket(Dst(1), Payload("c"))));
    ASSERT_TRUE(Eventually([&] { return rs.Size() == 3; }));
    EXPECT_EQ(echo->Flows(), 2);
    d->Close();
  }
}

TEST_F(PacketDispatcherTest, FailedFlowRemovesLink) {
  log::Capture capture;
  auto fail = std::make_shared<FlowHandlerFunc>(
      [](Context, net::Destination, i::StreamPtr) -> boost::asio::awaitable<Error> {
        co_return errors::New("dial refused");
      });
  auto d = NewPacketDispatcher(io.Executor(), Context(), fail);
  // The flow may fail before the write: then the write fails too.
  Error first = io.Run(d->DispatchPacket(Dst(1), Payload("a")));
  if (first) {
    EXPECT_EQ(first.Message(), "failed to write UDP payload for 10.0.0.1:53");
  }
  ASSERT_TRUE(Eventually([&] { return d->LinkCount() == 0; }));
  EXPECT_TRUE(Eventually([&] { return HasLine(capture, "failed to handle flow"); }));
  EXPECT_TRUE(HasLine(capture, "removeTLink"));
  EXPECT_TRUE(HasLine(capture, "ramaining_links"));
  EXPECT_TRUE(HasLine(capture, "new udp sub session"));
  d->Close();
  ASSERT_TRUE(io.Run(d->DispatchPacket(Dst(1), Payload("c"))));  // closed: no new links
}

TEST_F(PacketDispatcherTest, WithoutCallbackResponsesAreReleased) {
  auto echo = std::make_shared<EchoFlowHandler>();
  auto d = NewPacketDispatcher(io.Executor(), Context(), echo);
  int64_t before = buf::LiveCount();
  for (int i = 0; i < 50; i++) ASSERT_FALSE(io.Run(d->DispatchPacket(Dst(1), Payload("x"))));
  EXPECT_TRUE(Eventually([&] { return buf::LiveCount() <= before; }));
  d->Close();
}

TEST_F(PacketDispatcher0Test, GrowsLinksWhenSilentAndCapsThem) {
  clock::ManualTime mt;
  auto out = std::make_shared<LinkOutbound>("dns");
  Responses rs;
  auto d = PacketDispatcher0::New(io.Executor(), Context(), out, 300s, 16384);
  d->SetResponseCallback(rs.Callback());
  auto dst = Dst(1);

  ASSERT_FALSE(io.Run(d->DispatchPacket(dst, Payload("p1"))));
  auto l1 = io.Run(out->NextFlow()).value();
  ASSERT_FALSE(io.Run(d->DispatchPacket(dst, Payload("p2"))));  // fresh link counts as active
  EXPECT_EQ(d->LinkCount(dst), 1u);
  EXPECT_EQ(ReadN(io, *l1.link, 4), "p1p2");

  mt.Advance(5s);  // silent for more than 4 seconds
  ASSERT_FALSE(io.Run(d->DispatchPacket(dst, Payload("p3"))));
  auto l2 = io.Run(out->NextFlow()).value();
  EXPECT_EQ(d->LinkCount(dst), 2u);
  EXPECT_EQ(Text(*io.Run(l1.link->ReadMultiBuffer())), "p3");
  EXPECT_EQ(Text(*io.Run(l2.link->ReadMultiBuffer())), "p3");

  // The second link answers: from now on it alone carries packets.
  ASSERT_FALSE(io.Run(l2.link->WriteMultiBuffer(FromText("r3"))));
  ASSERT_TRUE(Eventually([&] { return rs.Size() == 1; }));
  ASSERT_FALSE(io.Run(d->DispatchPacket(dst, Payload("p4"))));
  EXPECT_EQ(Text(*io.Run(l2.link->ReadMultiBuffer())), "p4");
  EXPECT_EQ(l1.link->ReadPipe().Len(), 0);

  // Silence again: links grow to 8, then the first inactive one leaves for each new one.
  std::vector<LinkOutbound::Flow> more;
  for (int i = 0; i < 7; i++) {
    mt.Advance(5s);
    ASSERT_FALSE(io.Run(d->DispatchPacket(dst, Payload("s"))));
    more.push_back(io.Run(out->NextFlow()).value());
  }
  EXPECT_EQ(d->LinkCount(dst), 8u);
  EXPECT_EQ(out->Calls(), 9);
  // The link that left the list is not interrupted: its flow still runs.
  EXPECT_FALSE(l1.ctx.Done());
  d->Close();
  EXPECT_TRUE(Eventually([&] { return l1.ctx.Done() && l2.ctx.Done(); }));
}

TEST_F(PacketDispatcher0Test, TooManyDestinations) {
  auto d = PacketDispatcher0::New(io.Executor(), Context(), Holder(), 0s);
  for (int i = 0; i < 1001; i++) ASSERT_FALSE(io.Run(d->DispatchPacket(Dst(i), Payload("x"))));
  Error err = io.Run(d->DispatchPacket(Dst(1001), Payload("x")));
  EXPECT_TRUE(errors::Is(err, ErrTooManyLinks()));
  EXPECT_EQ(d->DestinationCount(), 1001u);
  d->Close();
  EXPECT_TRUE(Eventually([&] { return d->DestinationCount() == 0; }));
}

// Where each link's flow runs: the loop it was asked for from, when that is a session loop.
class LinkLoops {
 public:
  LinkLoops() : core_(2) { core_.Start(); }
  ~LinkLoops() { core_.Stop(); }

  // An echoing flow handler that records the loop of every flow it serves.
  std::shared_ptr<FlowHandlerFunc> Handler() {
    return std::make_shared<FlowHandlerFunc>(
        [this](Context ctx, net::Destination dst,
               i::StreamPtr rw) -> boost::asio::awaitable<Error> {
          auto ex = co_await boost::asio::this_coro::executor;
          {
            std::lock_guard lock(mu_);
            flows_.push_back(&boost::asio::query(ex, boost::asio::execution::context));
          }
          co_return co_await echo_->HandleFlow(std::move(ctx), std::move(dst), std::move(rw));
        });
  }
  // Runs `a` on `ex` to its end.
  template <class T>
  T RunOn(const task::Executor& ex, boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(ex, std::move(a), boost::asio::use_future).get();
  }
  boost::asio::execution_context* Loop(const task::Executor& ex) {
    return &boost::asio::query(ex, boost::asio::execution::context);
  }
  std::vector<boost::asio::execution_context*> Flows() {
    std::lock_guard lock(mu_);
    return flows_;
  }
  task::CoreContext& Core() { return core_; }

 private:
  task::CoreContext core_;
  std::shared_ptr<EchoFlowHandler> echo_ = std::make_shared<EchoFlowHandler>();
  std::mutex mu_;
  std::vector<boost::asio::execution_context*> flows_;
};

TEST(PacketDispatcherLoops, LinksRunOnTheLoopThatAskedFirst) {
  LinkLoops t;
  auto w0 = t.Core().Worker(0);
  auto w1 = t.Core().Worker(1);
  Responses rs;
  auto d0 = PacketDispatcher0::New(t.Core().Control(), Context(), t.Handler(), 300s, 16384);
  d0->SetResponseCallback(rs.Callback());
  auto dst = Dst(1);
  // Each session loop gets its own link to the destination and keeps using it; an asker that is
  // no session loop (the control loop) gets one of its own on the dispatcher's executor.
  struct Case {
    const char* name;
    task::Executor asker;
    size_t flows_after;
    size_t links_after;
  };
  const Case cases[] = {
      {"first asker on loop 0", w0, 1, 1},
      {"loop 0 again: the same link", w0, 1, 1},
      {"loop 1: a link of its own", w1, 2, 2},
      {"loop 1 again", w1, 2, 2},
      {"the control loop", t.Core().Control(), 3, 3},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(t.RunOn(c.asker, d0->DispatchPacket(dst, Payload("q"))));
    ++sent;
    ASSERT_TRUE(Eventually([&] { return rs.Size() == sent; }));
    auto flows = t.Flows();
    ASSERT_EQ(flows.size(), c.flows_after);
    EXPECT_EQ(flows.back(), t.Loop(c.asker));
    EXPECT_EQ(d0->LinkCount(dst), c.links_after);
  }
  EXPECT_EQ(d0->DestinationCount(), 1u);
  d0->Close();

  // The dispatcher with one link per destination: the link runs where it was first asked for.
  auto d = NewPacketDispatcher(t.Core().Control(), Context(), t.Handler(),
                               {WithResponseCallback(rs.Callback())});
  ASSERT_FALSE(t.RunOn(w1, d->DispatchPacket(Dst(2), Payload("q"))));
  ASSERT_FALSE(t.RunOn(w0, d->DispatchPacket(Dst(2), Payload("q"))));
  ASSERT_TRUE(Eventually([&] { return rs.Size() == sent + 2; }));
  auto flows = t.Flows();
  ASSERT_EQ(flows.size(), 4u);
  EXPECT_EQ(flows.back(), t.Loop(w1));
  d->Close();
}

// On a session loop, a plain DNS link hands each datagram to its flow, and the flow's answer to the
// response callback, in place: an answer given at once is delivered before DispatchPacket returns,
// without a round of the loop for either hand-over.
TEST(PacketDispatcherLoops, AnAnswerGivenAtOnceIsDeliveredBeforeTheDispatchReturns) {
  LinkLoops t;
  auto w0 = t.Core().Worker(0);
  Responses rs;
  auto d0 = PacketDispatcher0::New(t.Core().Control(), Context(), t.Handler(), 300s, 16384);
  d0->SetResponseCallback(rs.Callback());
  const auto dst = Dst(1);
  // The first datagram starts the link's tasks, which begin one round later.
  ASSERT_FALSE(t.RunOn(w0, d0->DispatchPacket(dst, Payload("first"))));
  ASSERT_TRUE(Eventually([&] { return rs.Size() == 1; }));
  for (int i = 2; i <= 4; ++i) {
    SCOPED_TRACE(i);
    auto dispatch = [&rs, d0, dst, i]() -> boost::asio::awaitable<size_t> {
      Error err = co_await d0->DispatchPacket(dst, Payload("q" + std::to_string(i)));
      EXPECT_FALSE(err);
      co_return rs.Size();
    };
    EXPECT_EQ(t.RunOn(w0, dispatch()), size_t(i));
  }
  d0->Close();
}

TEST_F(DispatcherToPacketConnTest, QueueBoundAndClose) {
  log::Capture capture(log::Level::kError);
  auto echo = std::make_shared<EchoFlowHandler>();
  auto conn = NewDispatcherToPacketConn(io.Executor(), Context(), echo);
  for (int i = 0; i < 101; i++) {
    ASSERT_FALSE(io.Run(conn->WritePacket(udp::Packet{Payload(std::to_string(i)), {}, Dst(1)})));
  }
  ASSERT_TRUE(Eventually([&] { return HasLine(capture, "response packets channel is full"); }));
  for (int i = 0; i < 100; i++) {
    auto p = io.Run(conn->ReadPacket());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->source, Dst(1));
  }
  conn->Close();
  conn->Close();
  auto r = io.Run(conn->ReadPacket());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "response packets channel closed");
}

TEST_F(DispatcherToPacketConnTest, CloseWakesReader) {
  auto echo = std::make_shared<EchoFlowHandler>();
  auto conn = NewDispatcherToPacketConn(io.Executor(), Context(), echo);
  auto f = testutil::Start(io.NewStrand(), conn->ReadPacket());
  io.Drain();
  ASSERT_FALSE(testutil::Ready(f));
  conn->Close();
  auto r = f.get();
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace quarl::dispatcher
