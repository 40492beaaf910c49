#include "i/testing/testing.h"

#include <gtest/gtest.h>

#include "common/pipe/link.h"
#include "common/udp/link.h"

namespace quarl::i::testing {
namespace {

const auto* const kStopCore = ::testing::AddGlobalTestEnvironment(new StopCoreAtExit);

TEST(LinkOutbound, RelaysAFlowBothWaysUntilBothEnd) {
  auto out = std::make_shared<LinkOutbound>("proxy");
  EXPECT_EQ(out->Tag(), "proxy");
  auto [client, inbound] = pipe::NewLinks(4096, false);
  auto dst = net::TCPDestination(net::Address::Domain("example.com"), 443);
  auto result = std::async(std::launch::async, [&, inbound = inbound] {
    return Await(out->HandleFlow(Context(), dst, inbound));
  });
  auto flow = Await(out->NextFlow());
  EXPECT_EQ(flow.dst, dst);
  ASSERT_FALSE(Await(client->WriteMultiBuffer(FromText("hello"))));
  EXPECT_EQ(Text(*Await(flow.link->ReadMultiBuffer())), "hello");
  ASSERT_FALSE(Await(flow.link->WriteMultiBuffer(FromText("world"))));
  EXPECT_EQ(Text(*Await(client->ReadMultiBuffer())), "world");
  ASSERT_FALSE(Await(client->CloseWrite()));
  EXPECT_FALSE(Await(flow.link->ReadMultiBuffer()));  // the end of the client's stream
  ASSERT_FALSE(Await(flow.link->CloseWrite()));
  EXPECT_FALSE(result.get());
}

TEST(LinkOutbound, ContextEndAndFailure) {
  auto out = std::make_shared<LinkOutbound>("proxy");
  auto [client, inbound] = pipe::NewLinks(4096, false);
  auto [ctx, cancel] = context::WithCancel(Context());
  auto result = std::async(std::launch::async, [&, inbound = inbound, ctx = ctx] {
    return Await(out->HandleFlow(ctx, net::Destination(), inbound));
  });
  auto flow = Await(out->NextFlow());
  Error cause = errors::New("Idle");
  cancel(cause);
  EXPECT_EQ(result.get(), cause);
  EXPECT_FALSE(Await(flow.link->ReadMultiBuffer()));  // the server's end is interrupted

  out->SetFailure(errors::New("connection refused"));
  auto [c2, in2] = pipe::NewLinks(4096, false);
  EXPECT_EQ(Await(out->HandleFlow(Context(), net::Destination(), in2)).Message(),
            "connection refused");
}

TEST(LinkOutbound, RelaysPackets) {
  auto out = std::make_shared<LinkOutbound>("proxy");
  auto [client, inbound] = udp::NewLink(8);
  auto result = std::async(std::launch::async, [&, inbound = inbound] {
    return Await(out->HandlePacketConn(Context(), net::Destination(), inbound));
  });
  auto flow = Await(out->NextPacketConn());
  auto target = net::UDPDestination(net::ParseAddress("8.8.8.8"), 53);
  buf::Buffer b = buf::Buffer::New();
  b.Write(std::as_bytes(std::span("q", 1)));
  ASSERT_FALSE(Await(client->WritePacket(udp::Packet{std::move(b), {}, target})));
  auto p = Await(flow.link->ReadPacket());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->target, target);
  ASSERT_FALSE(Await(flow.link->WritePacket(udp::Packet{buf::Buffer::New(), target, {}})));
  auto back = Await(client->ReadPacket());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->source, target);
  client->Close();
  EXPECT_FALSE(result.get());
}

TEST(EchoFlowHandler, EchoesUntilEnd) {
  auto echo = std::make_shared<EchoFlowHandler>();
  auto [client, inbound] = pipe::NewLinks(4096, false);
  auto result = std::async(std::launch::async, [&, inbound = inbound] {
    return Await(echo->HandleFlow(Context(), net::Destination(), inbound));
  });
  ASSERT_FALSE(Await(client->WriteMultiBuffer(FromText("abc"))));
  EXPECT_EQ(Text(*Await(client->ReadMultiBuffer())), "abc");
  ASSERT_FALSE(Await(client->CloseWrite()));
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(Await(client->ReadMultiBuffer()));
  EXPECT_EQ(echo->Flows(), 1);
  EXPECT_EQ(echo->Active(), 0);
}

}  // namespace
}  // namespace quarl::i::testing
