#include "i/testing/testing.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/pipe/link.h"
#include "common/task/task.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"

namespace quarl::i::testing {
namespace {

namespace asio = boost::asio;
using testutil::FromText;
using testutil::Text;

// The doubles run on a thread of their own; every buffer they relayed has gone back by the end.
class Doubles : public testutil::LeakCheck {
 protected:
  void TearDown() override {
    io.Join();
    LeakCheck::TearDown();
  }
  testutil::IoThread io;
};

TEST_F(Doubles, LinkOutboundRelaysAFlowBothWaysUntilBothEnd) {
  auto out = std::make_shared<LinkOutbound>("proxy");
  EXPECT_EQ(out->Tag(), "proxy");
  auto [client, inbound] = pipe::NewLinks(4096, false);
  auto dst = net::TCPDestination(net::Address::Domain("example.com"), 443);
  auto result = testutil::Start(io.NewStrand(), out->HandleFlow(Context(), dst, inbound));
  auto flow = io.Run(out->NextFlow());
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->dst, dst);
  ASSERT_FALSE(io.Run(client->WriteMultiBuffer(FromText("hello"))));
  EXPECT_EQ(Text(*io.Run(flow->link->ReadMultiBuffer())), "hello");
  ASSERT_FALSE(io.Run(flow->link->WriteMultiBuffer(FromText("world"))));
  EXPECT_EQ(Text(*io.Run(client->ReadMultiBuffer())), "world");
  ASSERT_FALSE(io.Run(client->CloseWrite()));
  EXPECT_FALSE(io.Run(flow->link->ReadMultiBuffer()));  // the end of the client's stream
  ASSERT_FALSE(io.Run(flow->link->CloseWrite()));
  EXPECT_FALSE(result.get());
  EXPECT_EQ(out->Calls(), 1);
}

TEST_F(Doubles, LinkOutboundEndsWithTheContextAndFailsWhenTold) {
  auto out = std::make_shared<LinkOutbound>("proxy");
  auto [client, inbound] = pipe::NewLinks(4096, false);
  auto [ctx, cancel] = context::WithCancel(Context());
  auto result = testutil::Start(io.NewStrand(), out->HandleFlow(ctx, net::Destination(), inbound));
  auto flow = io.Run(out->NextFlow());
  ASSERT_TRUE(flow);
  Error cause = errors::New("Idle");
  cancel(cause);
  EXPECT_EQ(result.get(), cause);
  EXPECT_FALSE(io.Run(flow->link->ReadMultiBuffer()));  // the server's end is interrupted

  out->SetFailure(errors::New("connection refused"));
  auto [c2, in2] = pipe::NewLinks(4096, false);
  EXPECT_EQ(io.Run(out->HandleFlow(Context(), net::Destination(), in2)).Message(),
            "connection refused");
  auto [p2, pin2] = udp::NewLink(8);
  EXPECT_EQ(io.Run(out->HandlePacketConn(Context(), net::Destination(), pin2)).Message(),
            "connection refused");
}

TEST_F(Doubles, LinkOutboundRelaysPackets) {
  auto out = std::make_shared<LinkOutbound>("proxy");
  auto [client, inbound] = udp::NewLink(8);
  auto result = testutil::Start(io.NewStrand(),
                                out->HandlePacketConn(Context(), net::Destination(), inbound));
  auto flow = io.Run(out->NextPacketConn());
  ASSERT_TRUE(flow);
  auto target = net::UDPDestination(net::ParseAddress("8.8.8.8"), 53);
  ASSERT_FALSE(io.Run(client->WritePacket(udp::Packet{testutil::BufferOf("q"), {}, target})));
  auto p = io.Run(flow->link->ReadPacket());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->target, target);
  EXPECT_EQ(Text(p->payload), "q");
  ASSERT_FALSE(io.Run(flow->link->WritePacket(udp::Packet{buf::Buffer::New(), target, {}})));
  auto back = io.Run(client->ReadPacket());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->source, target);
  client->Close();
  EXPECT_FALSE(result.get());
}

// Two tests waiting for the next session: each session goes to exactly one of them, and the other
// keeps waiting for the next.
TEST_F(Doubles, LinkOutboundHandsEachSessionToOneWaiter) {
  auto out = std::make_shared<LinkOutbound>("proxy");
  auto a = testutil::Start(io.NewStrand(), out->NextFlow());
  auto b = testutil::Start(io.NewStrand(), out->NextFlow());
  io.Drain();  // both wait
  auto [ctx, cancel] = context::WithCancel(Context());
  auto [c1, in1] = pipe::NewLinks(4096, false);
  auto [c2, in2] = pipe::NewLinks(4096, false);
  auto dst1 = net::TCPDestination(net::Address::Domain("one.test"), 1);
  auto dst2 = net::TCPDestination(net::Address::Domain("two.test"), 2);
  auto h1 = testutil::Start(io.NewStrand(), out->HandleFlow(ctx, dst1, in1));
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::Ready(a) || testutil::Ready(b); }));
  io.Drain();  // the waiter that lost the race has looked and waits again
  ASSERT_NE(testutil::Ready(a), testutil::Ready(b));
  auto& first = testutil::Ready(a) ? a : b;
  auto& second = testutil::Ready(a) ? b : a;
  auto f1 = first.get();
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->dst, dst1);

  auto h2 = testutil::Start(io.NewStrand(), out->HandleFlow(ctx, dst2, in2));
  auto f2 = second.get();
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->dst, dst2);
  Error cause = errors::New("done");
  cancel(cause);
  EXPECT_EQ(h1.get(), cause);
  EXPECT_EQ(h2.get(), cause);
}

// A wait for the next session that is cancelled, or whose outbound goes away, ends with
// task::ErrCanceled() rather than an exception.
TEST_F(Doubles, LinkOutboundWaitsEndCanceled) {
  enum class End { kCancelled, kOutboundGone };
  for (End end : {End::kCancelled, End::kOutboundGone}) {
    SCOPED_TRACE(end == End::kCancelled ? "cancelled" : "outbound gone");
    auto out = std::make_shared<LinkOutbound>("proxy");
    auto strand = io.NewStrand();
    asio::cancellation_signal flow_sig, packet_sig;
    auto flow = asio::co_spawn(strand, out->NextFlow(),
                               asio::bind_cancellation_slot(flow_sig.slot(), asio::use_future));
    auto packet = asio::co_spawn(strand, out->NextPacketConn(),
                                 asio::bind_cancellation_slot(packet_sig.slot(), asio::use_future));
    io.Drain();  // both wait
    ASSERT_FALSE(testutil::Ready(flow));
    ASSERT_FALSE(testutil::Ready(packet));
    if (end == End::kCancelled) {
      asio::post(strand, [&] {
        flow_sig.emit(asio::cancellation_type::terminal);
        packet_sig.emit(asio::cancellation_type::terminal);
      });
    } else {
      out.reset();
    }
    auto f = flow.get();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), task::ErrCanceled());
    auto p = packet.get();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), task::ErrCanceled());
  }
}

TEST_F(Doubles, EchoFlowHandlerEchoesUntilEnd) {
  auto echo = std::make_shared<EchoFlowHandler>();
  auto [client, inbound] = pipe::NewLinks(4096, false);
  auto dst = net::TCPDestination(net::Address::Domain("echo.test"), 7);
  auto result = testutil::Start(io.NewStrand(), echo->HandleFlow(Context(), dst, inbound));
  ASSERT_FALSE(io.Run(client->WriteMultiBuffer(FromText("abc"))));
  EXPECT_EQ(Text(*io.Run(client->ReadMultiBuffer())), "abc");
  ASSERT_FALSE(io.Run(client->CloseWrite()));
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(io.Run(client->ReadMultiBuffer()));
  EXPECT_EQ(echo->Flows(), 1);
  EXPECT_EQ(echo->Active(), 0);
  EXPECT_EQ(echo->Destinations(), std::vector<net::Destination>{dst});
}

// Answers one datagram with the same bytes.
asio::awaitable<void> EchoOneDatagram(asio::ip::udp::socket& s) {
  char data[64];
  asio::ip::udp::endpoint from;
  auto [e, n] =
      co_await s.async_receive_from(asio::buffer(data), from, asio::as_tuple(asio::use_awaitable));
  if (e) co_return;
  co_await s.async_send_to(asio::buffer(data, n), from, asio::as_tuple(asio::use_awaitable));
}

TEST_F(Doubles, UdpRelayFlowHandlerCarriesBuffersAsDatagrams) {
  asio::ip::udp::socket server(io.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  auto echoed = testutil::Start(io.NewStrand(), EchoOneDatagram(server));
  auto relay = std::make_shared<UdpRelayFlowHandler>();
  auto [client, inbound] = pipe::NewLinks(4096, false);
  auto dst = net::UDPDestination(net::ParseAddress("127.0.0.1"), server.local_endpoint().port());
  auto result = testutil::Start(io.NewStrand(), relay->HandleFlow(Context(), dst, inbound));
  ASSERT_FALSE(io.Run(client->WriteMultiBuffer(FromText("ping"))));
  EXPECT_EQ(Text(*io.Run(client->ReadMultiBuffer())), "ping");
  echoed.get();
  ASSERT_FALSE(io.Run(client->CloseWrite()));
  EXPECT_FALSE(result.get());
  EXPECT_EQ(relay->Active(), 0);

  auto [c2, in2] = pipe::NewLinks(4096, false);
  auto by_name = net::UDPDestination(net::Address::Domain("dns.test"), 53);
  EXPECT_EQ(io.Run(relay->HandleFlow(Context(), by_name, in2)).Message(),
            "udp relay needs an IP target");
  EXPECT_EQ(relay->Flows(), 2);
  EXPECT_EQ(relay->Active(), 0);
}

}  // namespace
}  // namespace quarl::i::testing
