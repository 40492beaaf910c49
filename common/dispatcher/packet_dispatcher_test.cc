/*
 * Drives the packet dispatchers, and the packet connection built on them, with fake flow handlers
 * and checks links, responses, limits and shutdown. A payload dispatched to a destination travels
 * over a link to the handler's flow; what the flow writes back reaches the response callback or
 * ReadPacket. Await blocks the test until a coroutine has ended, while flows and callbacks run on
 * their own, so effects without a call to wait for are polled with WaitUntil. Tests about timeouts
 * move a manual clock instead of waiting.
 */
#include "common/dispatcher/packet_dispatcher.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "common/log/log.h"
#include "i/testing/testing.h"

namespace quarl::dispatcher {
namespace {

using namespace std::chrono_literals;
using i::testing::Await;
using i::testing::EchoFlowHandler;
using i::testing::FlowHandlerFunc;
using i::testing::LinkOutbound;
using i::testing::Text;
using i::testing::WaitUntil;

// GoogleTest takes ownership of the environment. The static initializer registers it before any
// test runs, and its teardown comes after the last one.
const auto* const kStopCore = ::testing::AddGlobalTestEnvironment(new i::testing::StopCoreAtExit);

// Spreads the index over the last two octets, so indexes up to 65535 give distinct addresses: 1001
// is 3 * 256 + 233 and becomes 10.0.3.233.
net::Destination Dst(int i, uint16_t port = 53) {
  return net::UDPDestination(
      net::IPAddress(std::array<uint8_t, 4>{10, 0, uint8_t(i >> 8), uint8_t(i & 255)}), port);
}

buf::Buffer Payload(std::string_view s) {
  buf::Buffer b = buf::Buffer::New();
  b.Write(std::as_bytes(std::span(s)));
  return b;
}

// Moves the manual clock in slices with a short real sleep after each, so that tasks woken by one
// slice can run and set their next timer before time moves on. One big jump would give them no
// such chance. A total of 4s takes 16 slices of 250ms.
void Step(clock::ManualTime& mt, clock::Duration total, clock::Duration step = 250ms) {
  for (clock::Duration d{}; d < total; d += step) {
    mt.Advance(step);
    std::this_thread::sleep_for(3ms);
  }
}

// Collects response packets by source.
struct Responses {
  std::mutex mu;
  std::vector<std::pair<net::Destination, std::string>> got;
  // The callback keeps a pointer to this object, so the object must outlive the dispatcher's use
  // of it; the tests declare it before the dispatcher.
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

// Reads from the link until `n` bytes came.
std::string ReadN(pipe::Link& link, size_t n) {
  // Payloads may arrive in one read or in several. A failed read ends the loop with a short
  // result, and the last read may bring more than was asked for.
  std::string out;
  while (out.size() < n) {
    auto r = Await(link.ReadMultiBuffer());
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
std::shared_ptr<FlowHandlerFunc> Holder(std::atomic<int>& flows) {
  // The counter is held by reference and must outlive the flows. The flow never reads its stream,
  // so dispatched payloads are not consumed, and the link stays up until the context ends.
  return std::make_shared<FlowHandlerFunc>(
      [&flows](Context ctx, net::Destination, i::StreamPtr) -> boost::asio::awaitable<Error> {
        flows++;
        co_return co_await ctx.Wait();
      });
}

TEST(PacketDispatcher, OneLinkPerDestinationAndResponsesBySource) {
  auto echo = std::make_shared<EchoFlowHandler>();
  Responses rs;
  auto d = NewPacketDispatcher(Context(), echo, {WithResponseCallback(rs.Callback())});
  for (int round = 0; round < 3; round++) {
    for (int i = 1; i <= 2; i++) {
      // An Error is true when it is set, so ASSERT_FALSE means that the packet was accepted; a
      // Result is the other way round.
      ASSERT_FALSE(Await(d->DispatchPacket(Dst(i), Payload("q" + std::to_string(i)))));
    }
  }
  // Three rounds to two destinations give six answers, yet only two flows may have been opened for
  // them.
  ASSERT_TRUE(WaitUntil([&] { return rs.Size() == 6; }));
  EXPECT_EQ(echo->Flows(), 2);
  EXPECT_EQ(d->LinkCount(), 2u);
  std::lock_guard lock(rs.mu);
  for (auto& [src, text] : rs.got) {
    EXPECT_EQ(text, src == Dst(1) ? "q1" : "q2");
  }
  d->Close();
  d->Close();  // the second call does nothing
  EXPECT_TRUE(WaitUntil([&] { return echo->Active() == 0; }));
}

TEST(PacketDispatcher, TooManyLinks) {
  std::atomic<int> flows{0};
  auto d = NewPacketDispatcher(Context(), Holder(flows));
  for (int i = 0; i < 1001; i++) {
    ASSERT_FALSE(Await(d->DispatchPacket(Dst(i), Payload("x")))) << i;
  }
  EXPECT_EQ(d->LinkCount(), 1001u);
  // Taken while the table is full, so the count already includes what the 1001 accepted packets
  // hold.
  int64_t live = buf::LiveCount();
  Error err = Await(d->DispatchPacket(Dst(1001), Payload("x")));
  ASSERT_TRUE(err);
  // Indexes 0 to 1000 filled the table, so index 1001 is the first to be refused. The text names
  // the destination, and the sentinel error stays recognisable beneath it.
  EXPECT_EQ(err.Message(), "failed to get timeout link for 10.0.3.233:53: too many links");
  EXPECT_TRUE(errors::Is(err, ErrTooManyLinks()));
  EXPECT_EQ(buf::LiveCount(), live);  // the buffer was released (the new one and it cancel out)
  // Existing destinations still work.
  EXPECT_FALSE(Await(d->DispatchPacket(Dst(5), Payload("x"))));
  d->Close();
  // Dst(5) was sent one more payload after the count was taken; closing has to give that back too.
  EXPECT_TRUE(WaitUntil([&] { return buf::LiveCount() <= live; }));
}

TEST(PacketDispatcher, RequestTimeoutOpensNewLinkOldOneStillAnswers) {
  // The clock is not passed to the dispatcher, so it has to be in place before the dispatcher and
  // its timers are made.
  clock::ManualTime mt;
  auto out = std::make_shared<LinkOutbound>("srv");
  Responses rs;
  auto d = NewPacketDispatcher(Context(), out,
                               {WithResponseCallback(rs.Callback()), WithRequestTimeout(5s)});
  ASSERT_FALSE(Await(d->DispatchPacket(Dst(1), Payload("a"))));
  auto first = Await(out->NextFlow());
  EXPECT_EQ(Text(*Await(first.link->ReadMultiBuffer())), "a");
  // 4s without a request is still inside the 5s limit; the 8s that follow bring the silence to
  // 12s, past it.
  Step(mt, 4s);
  EXPECT_EQ(d->LinkCount(), 1u);
  Step(mt, 8s);
  ASSERT_TRUE(WaitUntil([&] { return d->LinkCount() == 0; }));
  ASSERT_FALSE(Await(d->DispatchPacket(Dst(1), Payload("b"))));
  auto second = Await(out->NextFlow());
  EXPECT_EQ(Text(*Await(second.link->ReadMultiBuffer())), "b");
  EXPECT_EQ(out->Calls(), 2);
  // The old link keeps running: its answers still reach the callback.
  ASSERT_FALSE(Await(first.link->WriteMultiBuffer(i::testing::FromText("late"))));
  ASSERT_TRUE(WaitUntil([&] { return rs.Size() == 1; }));
  EXPECT_EQ(rs.got[0].second, "late");
  EXPECT_EQ(rs.got[0].first, Dst(1));
  d->Close();
  // Closing ends the link that had left the table too.
  EXPECT_TRUE(WaitUntil([&] { return first.ctx.Done() && second.ctx.Done(); }));
}

TEST(PacketDispatcher, ResponseTimeoutAndLifetime) {
  struct Case {
    const char* name;
    PacketDispatcherOption option;
    clock::Duration wait;
  };
  // Each wait runs past its own limit: 9s against 4s, and 301s against 300s.
  const Case cases[] = {
      {"response timeout", WithResponseTimeout(4s), 9s},
      {"link lifetime", WithLinkLifetime(300s), 301s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock::ManualTime mt;
    auto echo = std::make_shared<EchoFlowHandler>();
    auto d = NewPacketDispatcher(Context(), echo, {c.option});
    ASSERT_FALSE(Await(d->DispatchPacket(Dst(1), Payload("a"))));
    ASSERT_FALSE(Await(d->DispatchPacket(Dst(1), Payload("b"))));
    EXPECT_EQ(echo->Flows(), 1);
    // Dividing by 40 keeps the real time the same for both cases: 40 slices, of 225ms for the
    // short wait and 7.525s for the long one.
    Step(mt, c.wait, c.wait / 40);
    // The first two packets shared a flow; this one needs a second flow because the old link has
    // left the table.
    ASSERT_FALSE(Await(d->DispatchPacket(Dst(1), Payload("c"))));
    EXPECT_EQ(echo->Flows(), 2);
    d->Close();
  }
}

TEST(PacketDispatcher, FailedFlowRemovesLink) {
  log::Capture capture;
  auto fail = std::make_shared<FlowHandlerFunc>(
      [](Context, net::Destination, i::StreamPtr) -> boost::asio::awaitable<Error> {
        co_return errors::New("dial refused");
      });
  auto d = NewPacketDispatcher(Context(), fail);
  // The flow may fail before the write: then the write fails too.
  Error first = Await(d->DispatchPacket(Dst(1), Payload("a")));
  if (first) {
    EXPECT_EQ(first.Message(), "failed to write UDP payload for 10.0.0.1:53");
  }
  ASSERT_TRUE(WaitUntil([&] { return d->LinkCount() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return HasLine(capture, "failed to handle flow"); }));
  // These texts are matched as the dispatcher logs them, odd spelling included, so a change of the
  // log text has to be made here as well.
  EXPECT_TRUE(HasLine(capture, "removeTLink"));
  EXPECT_TRUE(HasLine(capture, "ramaining_links"));
  EXPECT_TRUE(HasLine(capture, "new udp sub session"));
  d->Close();
  ASSERT_TRUE(Await(d->DispatchPacket(Dst(1), Payload("c"))));  // closed: no new links
}

TEST(PacketDispatcher, WithoutCallbackResponsesAreReleased) {
  auto echo = std::make_shared<EchoFlowHandler>();
  auto d = NewPacketDispatcher(Context(), echo);
  // Counted before the first packet. The handler echoes all 50 payloads, and with no callback to
  // take them the dispatcher itself must give the buffers back.
  int64_t before = buf::LiveCount();
  for (int i = 0; i < 50; i++) ASSERT_FALSE(Await(d->DispatchPacket(Dst(1), Payload("x"))));
  EXPECT_TRUE(WaitUntil([&] { return buf::LiveCount() <= before; }));
  d->Close();
}

TEST(PacketDispatcher0, GrowsLinksWhenSilentAndCapsThem) {
  clock::ManualTime mt;
  auto out = std::make_shared<LinkOutbound>("dns");
  Responses rs;
  auto d = PacketDispatcher0::New(Context(), out, 300s, 16384);
  d->SetResponseCallback(rs.Callback());
  auto dst = Dst(1);

  ASSERT_FALSE(Await(d->DispatchPacket(dst, Payload("p1"))));
  auto l1 = Await(out->NextFlow());
  ASSERT_FALSE(Await(d->DispatchPacket(dst, Payload("p2"))));  // fresh link counts as active
  EXPECT_EQ(d->LinkCount(dst), 1u);
  // Four bytes are awaited because the two payloads may come in one read or in two.
  EXPECT_EQ(ReadN(*l1.link, 4), "p1p2");

  mt.Advance(5s);  // silent for more than 4 seconds
  ASSERT_FALSE(Await(d->DispatchPacket(dst, Payload("p3"))));
  auto l2 = Await(out->NextFlow());
  EXPECT_EQ(d->LinkCount(dst), 2u);
  // Neither link has answered yet, so the packet goes to the old link and to the new one.
  EXPECT_EQ(Text(*Await(l1.link->ReadMultiBuffer())), "p3");
  EXPECT_EQ(Text(*Await(l2.link->ReadMultiBuffer())), "p3");

  // The second link answers: from now on it alone carries packets.
  ASSERT_FALSE(Await(l2.link->WriteMultiBuffer(i::testing::FromText("r3"))));
  ASSERT_TRUE(WaitUntil([&] { return rs.Size() == 1; }));
  ASSERT_FALSE(Await(d->DispatchPacket(dst, Payload("p4"))));
  EXPECT_EQ(Text(*Await(l2.link->ReadMultiBuffer())), "p4");
  // An empty pipe shows that p4 was not sent to the first link as well.
  EXPECT_EQ(l1.link->ReadPipe().Len(), 0);

  // Silence again: links grow to 8, then the first inactive one leaves for each new one.
  std::vector<LinkOutbound::Flow> more;
  // Each round moves 5s on, so all links are silent again and a new one opens. Six rounds take the
  // list from 2 links to 8; the seventh opens a ninth flow and pushes the first link out.
  for (int i = 0; i < 7; i++) {
    mt.Advance(5s);
    ASSERT_FALSE(Await(d->DispatchPacket(dst, Payload("s"))));
    more.push_back(Await(out->NextFlow()));
  }
  EXPECT_EQ(d->LinkCount(dst), 8u);
  EXPECT_EQ(out->Calls(), 9);
  // The link that left the list is not interrupted: its flow still runs.
  EXPECT_FALSE(l1.ctx.Done());
  d->Close();
  EXPECT_TRUE(WaitUntil([&] { return l1.ctx.Done() && l2.ctx.Done(); }));
}

TEST(PacketDispatcher0, TooManyDestinations) {
  std::atomic<int> flows{0};
  auto d = PacketDispatcher0::New(Context(), Holder(flows), 0s);
  for (int i = 0; i < 1001; i++) ASSERT_FALSE(Await(d->DispatchPacket(Dst(i), Payload("x"))));
  Error err = Await(d->DispatchPacket(Dst(1001), Payload("x")));
  EXPECT_TRUE(errors::Is(err, ErrTooManyLinks()));
  EXPECT_EQ(d->DestinationCount(), 1001u);
  d->Close();
  // The table empties only as the flows end, some time after Close has returned, hence the
  // polling.
  EXPECT_TRUE(WaitUntil([&] { return d->DestinationCount() == 0; }));
}

TEST(DispatcherToPacketConn, QueueBoundAndClose) {
  log::Capture capture(log::Level::kError);
  auto echo = std::make_shared<EchoFlowHandler>();
  auto conn = NewDispatcherToPacketConn(Context(), echo);
  // One packet more than the queue holds. Nobody reads yet, so 100 echoes fill it and the last one
  // is dropped with a log line.
  for (int i = 0; i < 101; i++) {
    ASSERT_FALSE(Await(conn->WritePacket(udp::Packet{Payload(std::to_string(i)), {}, Dst(1)})));
  }
  // Reading must not start before this line shows up, or it would make room and nothing would be
  // dropped.
  ASSERT_TRUE(WaitUntil([&] { return HasLine(capture, "response packets channel is full"); }));
  for (int i = 0; i < 100; i++) {
    auto p = Await(conn->ReadPacket());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->source, Dst(1));
  }
  conn->Close();
  conn->Close();
  auto r = Await(conn->ReadPacket());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "response packets channel closed");
}

TEST(DispatcherToPacketConn, CloseWakesReader) {
  auto echo = std::make_shared<EchoFlowHandler>();
  auto conn = NewDispatcherToPacketConn(Context(), echo);
  auto f = std::async(std::launch::async, [&] { return Await(conn->ReadPacket()); });
  // Gives the other thread time to block in ReadPacket, so that Close meets a waiting reader. If
  // Close came first, the read would still fail, as in the test above.
  std::this_thread::sleep_for(20ms);
  conn->Close();
  auto r = f.get();
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace quarl::dispatcher
