/*
 * Checks the adapters from both sides: what the caller sees on the returned connection, and what
 * the handler was given. ScriptedHandler records destinations and then fails, ends or echoes
 * packets as told, while an echo handler serves the byte stream test. Handlers run in spawned
 * tasks, so the tests set their script before opening a connection and poll for recorded calls
 * instead of expecting them at once. The last test covers GetTag on its own.
 */
#include "app/util/handler_adapters.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app/util/tag.h"
#include "common/buf/buffer.h"
#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "i/testing/testing.h"
#include "kivo/outbound/outbound.pb.h"

namespace quarl::util {
namespace {

// A handler whose sessions the test can look at: it records each call and then does what the
// test asked (fail at once, end at once, or wait for the context).
class ScriptedHandler final : public i::Handler {
 public:
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr) override {
    // Recorded before the scripted failure, so even a failing session leaves its destination
    // behind.
    Record(dst);
    if (failure) co_return failure;
    co_return Error();
    (void)ctx;
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override {
    Record(dst);
    if (failure) co_return failure;
    if (echo_packets) {
      for (;;) {
        auto p = co_await rw->ReadPacket();
        // A read error is how the loop ends once the test closes its socket, so it counts as a
        // clean end.
        if (!p) co_return Error();
        std::swap(p->source, p->target);
        if (co_await rw->WritePacket(std::move(*p))) co_return Error();
      }
    }
    co_return Error();
    (void)ctx;
  }
  // Returns a copy made under the lock, so the test can inspect it while the handler's task may
  // still be adding entries.
  std::vector<net::Destination> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

  // Not guarded by the mutex, so this and `echo_packets` must be set before the session starts.
  Error failure;
  bool echo_packets = false;

 private:
  void Record(const net::Destination& d) {
    std::lock_guard lock(mu);
    seen.push_back(d);
  }
  // Guards `seen`, which the handler's task writes and the test reads.
  std::mutex mu;
  std::vector<net::Destination> seen;
};

class HandlerAdapters : public testutil::IoThreadTest {};

TEST_F(HandlerAdapters, DialedConnectionsCarryTheDestination) {
  struct Case {
    const char* name;
    net::Destination dst;
    std::string remote;
    bool udp;
  } cases[] = {
      {"ip", net::TCPDestination(net::ParseAddress("10.1.2.3"), 443), "10.1.2.3:443", false},
      {"ipv6", net::TCPDestination(net::ParseAddress("2001:db8::1"), 53), "[2001:db8::1]:53",
       false},
      {"domain", net::TCPDestination(net::Address::Domain("example.com"), 80), "0.0.0.0:80", false},
      {"udp", net::UDPDestination(net::ParseAddress("10.0.0.9"), 5353), "10.0.0.9:5353", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = std::make_shared<ScriptedHandler>();
    FlowHandlerToDialer dialer(h);
    auto conn = io.Run(dialer.Dial(Context(), c.dst));
    ASSERT_TRUE(conn);
    auto* lc = dynamic_cast<pipe::LinkConn*>(conn->get());
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(lc->RemoteAddr().NetAddr(), c.remote);
    // Holds for the UDP case too, where only the `udp` flag differs.
    EXPECT_EQ(lc->RemoteAddr().network, net::Network::TCP);
    EXPECT_EQ(lc->LocalAddr().NetAddr(), "0.0.0.0:0");
    EXPECT_EQ(lc->udp, c.udp);
    // The dial may return before the handler's task has run, so the call is waited for.
    ASSERT_TRUE(testutil::Eventually([&] { return h->Seen().size() == 1; }));
    EXPECT_EQ(h->Seen()[0], c.dst);  // the handler gets the destination as given
    (*conn)->Close();
  }
}

TEST_F(HandlerAdapters, AFailingHandlerShowsOnTheFirstRead) {
  auto h = std::make_shared<ScriptedHandler>();
  h->failure = errors::New("no route");
  FlowHandlerToDialer dialer(h);
  auto conn = io.Run(dialer.Dial(Context(), net::TCPDestination(net::ParseAddress("1.1.1.1"), 1)));
  ASSERT_TRUE(conn) << "the dial itself never fails";
  std::array<std::byte, 16> b{};
  auto r = io.Run((*conn)->Read(b));
  ASSERT_FALSE(r);
  // Compares the identity of the error and not just its text, which shows that the handler's own
  // error crosses the link.
  EXPECT_TRUE(errors::Is(r.error(), h->failure)) << r.error().Message();
  (*conn)->Close();
}

TEST_F(HandlerAdapters, AHandlerThatEndsCleanlyEndsTheStream) {
  auto h = std::make_shared<ScriptedHandler>();
  FlowHandlerToDialer dialer(h);
  auto conn = io.Run(dialer.Dial(Context(), net::TCPDestination(net::ParseAddress("1.1.1.1"), 1)));
  ASSERT_TRUE(conn);
  std::array<std::byte, 16> b{};
  auto r = io.Run((*conn)->Read(b));
  ASSERT_FALSE(r);
  // A clean end must show as EOF, which a reader can tell apart from the failure in the test
  // above.
  EXPECT_TRUE(errors::Is(r.error(), errors::Eof())) << r.error().Message();
  (*conn)->Close();
}

TEST_F(HandlerAdapters, BytesGoThroughTheHandler) {
  auto echo = std::make_shared<i::testing::EchoFlowHandler>();
  FlowHandlerToDialer dialer(echo);
  auto conn = io.Run(dialer.Dial(Context(), net::TCPDestination(net::ParseAddress("1.1.1.1"), 7)));
  ASSERT_TRUE(conn);
  const std::string text = "hello through the handler";
  auto w = io.Run((*conn)->Write(std::as_bytes(std::span(text))));
  ASSERT_TRUE(w);
  std::string got;
  // A stream may return the text in several pieces, so reads are gathered until the full length
  // has arrived.
  while (got.size() < text.size()) {
    std::array<std::byte, 64> b{};
    auto r = io.Run((*conn)->Read(b));
    ASSERT_TRUE(r) << r.error().Message();
    got.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  EXPECT_EQ(got, text);
  (*conn)->Close();
  // Closing the caller's end must also end the handler's session, or each finished connection
  // would leave a task behind.
  EXPECT_TRUE(testutil::Eventually([&] { return echo->Active() == 0; }));
}

// Covers the split between text that is no host and port, which falls back to a loopback address,
// and text that splits but has an unusable port, which keeps its host and takes port 0.
TEST_F(HandlerAdapters, PacketSocketsLocalAddress) {
  struct Case {
    const char* name;
    std::string address;
    std::string want;  // empty: 127.0.0.1 with any port below 65535
  } cases[] = {
      {"empty", "", ""},
      {"no port", "10.0.0.1", ""},
      {"ip and port", "10.0.0.1:5353", "10.0.0.1:5353"},
      {"ipv6", "[::1]:53", "[::1]:53"},
      {"domain", "example.com:53", "example.com:53"},
      {"port that does not parse", "10.0.0.1:dns", "10.0.0.1:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = std::make_shared<ScriptedHandler>();
    PacketHandlerToListener listener(h);
    auto conn = io.Run(listener.ListenPacket(Context(), "udp", c.address));
    ASSERT_TRUE(conn);
    auto* lc = dynamic_cast<LinkPacketConn*>(conn->get());
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(lc->LocalAddr().network, net::Network::UDP);
    if (c.want.empty()) {
      // The port is random here, so only its upper bound can be checked.
      EXPECT_EQ(lc->LocalAddr().address, net::Address::LocalHostIP());
      EXPECT_LT(lc->LocalAddr().port.Value(), 65535);
    } else {
      EXPECT_EQ(lc->LocalAddr().NetAddr(), c.want);
    }
    (*conn)->Close();
  }
}

TEST_F(HandlerAdapters, PacketSessionsGoToTheTarget) {
  struct Case {
    const char* name;
    std::optional<net::Destination> target;
    net::Destination want;
  } cases[] = {
      {"no target", std::nullopt, net::UDPDestination(net::Address::AnyIP(), 0)},
      {"target", net::UDPDestination(net::ParseAddress("2001:db8::53"), 853),
       net::UDPDestination(net::ParseAddress("2001:db8::53"), 853)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = std::make_shared<ScriptedHandler>();
    PacketHandlerToListener listener(h, c.target);
    auto conn = io.Run(listener.ListenPacket(Context(), "udp", ""));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(testutil::Eventually([&] { return h->Seen().size() == 1; }));
    EXPECT_EQ(h->Seen()[0], c.want);
    (*conn)->Close();
  }
}

TEST_F(HandlerAdapters, PacketsGoThroughTheHandler) {
  auto h = std::make_shared<ScriptedHandler>();
  h->echo_packets = true;
  // Uses the combined adapter, so its inherited ListenPacket is exercised as well.
  HandlerToDialerListener both(h);
  auto conn = io.Run(both.ListenPacket(Context(), "udp", "127.0.0.1:4000"));
  ASSERT_TRUE(conn);
  udp::Packet p;
  p.payload = testutil::BufferOf("datagram");
  p.target = net::UDPDestination(net::ParseAddress("10.9.9.9"), 99);
  // An Error converts to true when something failed, so false means that the packet was written.
  ASSERT_FALSE(io.Run((*conn)->WritePacket(std::move(p))));
  auto back = io.Run((*conn)->ReadPacket());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(testutil::Text(back->payload), "datagram");
  EXPECT_EQ(back->source.NetAddr(), "10.9.9.9:99");
  (*conn)->Close();
}

TEST_F(HandlerAdapters, AFailedPacketSessionClosesTheSocket) {
  auto h = std::make_shared<ScriptedHandler>();
  h->failure = errors::New("no udp here");
  PacketHandlerToListener listener(h);
  auto conn = io.Run(listener.ListenPacket(Context(), "udp", ""));
  ASSERT_TRUE(conn) << "the listen itself never fails";
  auto r = io.Run((*conn)->ReadPacket());
  // The session's error is only logged, so the test asks for a failed read and not for a
  // particular error.
  EXPECT_FALSE(r);
  (*conn)->Close();
}

TEST(GetTag, OfEachKindOfConfiguration) {
  kivo::outbound::HandlerConfig empty, outbound, chain;
  outbound.mutable_outbound()->set_tag("node-1");
  chain.mutable_chain()->set_tag("a-b");
  // A null pointer and a configuration with neither kind set both give an empty tag.
  EXPECT_EQ(GetTag(nullptr), "");
  EXPECT_EQ(GetTag(&empty), "");
  EXPECT_EQ(GetTag(&outbound), "node-1");
  EXPECT_EQ(GetTag(&chain), "a-b");
}

}  // namespace
}  // namespace quarl::util
