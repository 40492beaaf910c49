#include "app/util/probes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/util/handler_adapters.h"
#include "app/util/quic_initial.h"
#include "app/util/test_peers.h"
#include "common/protocol/quic/quic.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "i/testing/testing.h"
#include "proxy/freedom/freedom.h"
#include "transport/dialer_factory.h"

namespace quarl::util {
namespace {

using namespace std::chrono_literals;

struct Sockets {
  std::shared_ptr<i::Dialer> dialer;
  std::shared_ptr<i::PacketListener> listener;
};

Sockets HostSockets() {
  transport::DialerFactoryImp factory({});
  auto config = std::make_shared<transport::Config>();
  return {*factory.GetDialer(config), *factory.GetPacketListener(config)};
}

std::shared_ptr<i::Outbound> Direct() {
  Sockets s = HostSockets();
  return std::make_shared<freedom::FreedomHandler>("direct", s.dialer, s.listener, nullptr);
}

// ---- HTTP probes ----

class HttpProbes : public testutil::IoThreadTest {
 protected:
  void SetUp() override {
    IoThreadTest::SetUp();
    if (std::string why = web.Start(); !why.empty()) GTEST_SKIP() << why;
  }
  testing::Nginx web;
};

TEST_F(HttpProbes, AnyAnswerCountsAsUsableAndTimesThePing) {
  for (const char* path : {"/", "/missing"}) {  // 204 and 404
    SCOPED_TRACE(path);
    auto [usable, uerr] = io.Run(ApiHandlerUsable1(Context(), Direct(), web.Url(path)));
    EXPECT_FALSE(uerr);
    EXPECT_TRUE(usable);
    auto [ms, perr] = io.Run(ApiHandlerPing(Context(), Direct(), web.Url(path)));
    EXPECT_FALSE(perr);
    EXPECT_GE(ms, 1) << "a fast answer is 1 ms, never 0";
    EXPECT_LT(ms, 10000);
  }
}

TEST_F(HttpProbes, FailuresAndTheirErrors) {
  const std::string dead =
      "http://127.0.0.1:" + std::to_string(testing::FreePort(SOCK_STREAM)) + "/";
  struct Case {
    const char* name;
    std::string url;
    bool error;  // only a request that cannot be built gives an error
  } cases[] = {
      {"no server", dead, false},
      {"bad url", "http://[::1/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [usable, uerr] = io.Run(ApiHandlerUsable1(Context(), Direct(), c.url));
    EXPECT_FALSE(usable);
    EXPECT_EQ(static_cast<bool>(uerr), c.error);
    auto [ms, perr] = io.Run(ApiHandlerPing(Context(), Direct(), c.url));
    EXPECT_EQ(ms, -1);
    EXPECT_EQ(static_cast<bool>(perr), c.error);
    auto [speed, serr] = io.Run(Speedtest(Context(), c.url, Direct()));
    EXPECT_EQ(speed, -1);
    EXPECT_EQ(static_cast<bool>(serr), c.error);
  }
}

TEST_F(HttpProbes, SpeedtestReadsTenMegabytes) {
  web.Put("big.bin", std::string(10 * 1000 * 1000, 'k'));
  auto [speed, err] = io.Run(Speedtest(Context(), web.Url("/big.bin"), Direct()));
  EXPECT_FALSE(err);
  EXPECT_GT(speed, 0);
}

// The server sends the head and 3000 bytes of a longer body, then nothing more.
TEST(Speedtest, ABodyCutByTheLimitCountsWhatArrived) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto server = std::make_shared<testing::CannedHttpHandler>(
      "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(3000, 'b'));
  server->hold = true;
  auto f = testutil::Start(io.NewStrand(), Speedtest(Context(), "http://192.0.2.1/x", server));
  // Let the client take up everything sent before the limit passes.
  for (int i = 0; i < 20; ++i) io.Drain();
  EXPECT_FALSE(testutil::Ready(f));
  testutil::Advance(io, 10s);
  auto [speed, err] = f.get();
  EXPECT_FALSE(err);
  EXPECT_EQ(speed, 300);  // 3000 bytes in 10 s
}

TEST(Speedtest, NoSpeedWithoutABodyOrWithoutTime) {
  struct Case {
    const char* name;
    std::string response;
    Error end;
  } cases[] = {
      // The clock did not move while the body was read: nothing to divide by.
      {"whole body at once", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", {}},
      {"body fails before a byte", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       errors::New("reset")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock::ManualTime time;
    testutil::IoThread io;
    auto server = std::make_shared<testing::CannedHttpHandler>(c.response);
    server->end_error = c.end;
    auto [speed, err] = io.Run(Speedtest(Context(), "http://192.0.2.1/x", server));
    EXPECT_FALSE(err);
    EXPECT_EQ(speed, -1);
  }
}

// ---- RttTest ----

class CountingDialer final : public i::Dialer {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context,
                                                                  net::Destination dst) override {
    calls++;
    last = dst;
    co_return Err(errors::New("connection refused"));
  }
  std::atomic<int> calls{0};
  net::Destination last;
};

// Hands out packet sockets over links; the test holds the far ends.
class LinkListener final : public i::PacketListener {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(Context, std::string,
                                                                             std::string) override {
    calls++;
    if (failure) co_return Err(failure);
    auto [mine, theirs] = udp::NewLink(10);
    std::lock_guard lock(mu);
    far = theirs;
    co_return std::make_shared<LinkPacketConn>(mine, net::UDPDestination(net::Address::AnyIP(), 0));
  }
  std::shared_ptr<udp::PacketLink> Far() {
    std::lock_guard lock(mu);
    return far;
  }
  std::atomic<int> calls{0};
  Error failure;

 private:
  std::mutex mu;
  std::shared_ptr<udp::PacketLink> far;
};

class ListResolver final : public i::IPResolver {
 public:
  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context, std::string) override {
    if (failure) co_return Err(failure);
    co_return ips;
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context c, std::string d) override {
    return LookupIP(c, d);
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context c, std::string d) override {
    return LookupIP(c, d);
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context c, std::string d) override {
    return LookupIP(c, d);
  }
  i::IPList ips;
  Error failure;
};

TEST(RttTest, TcpConnectToNginx) {
  testing::Nginx web;
  if (std::string why = web.Start(); !why.empty()) GTEST_SKIP() << why;
  testutil::IoThread io;
  auto listener = std::make_shared<LinkListener>();
  auto ms = io.Run(RttTest(Context(), net::ParseAddress("127.0.0.1"), web.Port(),
                           HostSockets().dialer, listener, std::make_shared<ListResolver>()));
  ASSERT_TRUE(ms) << ms.error().Message();
  EXPECT_GE(*ms, 1);
  EXPECT_EQ(listener->calls, 0) << "no UDP when TCP answers";
}

TEST(RttTest, QuicOpeningToAUdpEcho) {
  testing::UdpEcho echo;
  if (std::string why = echo.Start(); !why.empty()) GTEST_SKIP() << why;
  testutil::IoThread io;
  Sockets s = HostSockets();
  // Nothing listens on that TCP port, so the probe falls back to UDP.
  auto ms = io.Run(RttTest(Context(), net::ParseAddress("127.0.0.1"), echo.Port(), s.dialer,
                           s.listener, std::make_shared<ListResolver>()));
  ASSERT_TRUE(ms) << ms.error().Message();
  EXPECT_GE(*ms, 1);
}

TEST(RttTest, Lookups) {
  struct Case {
    const char* name;
    i::IPList ips;
    Error failure;
    std::string want;
  } cases[] = {
      {"no address", {}, {}, "no ip found"},
      {"lookup fails", {}, errors::New("server failure"), "server failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::IoThread io;
    auto dialer = std::make_shared<CountingDialer>();
    auto listener = std::make_shared<LinkListener>();
    auto resolver = std::make_shared<ListResolver>();
    resolver->ips = c.ips;
    resolver->failure = c.failure;
    auto ms = io.Run(
        RttTest(Context(), net::Address::Domain("nothing.test"), 443, dialer, listener, resolver));
    ASSERT_FALSE(ms);
    EXPECT_EQ(ms.error().Message(), c.want);
    EXPECT_EQ(dialer->calls, 0);
    EXPECT_EQ(listener->calls, 0);
  }
}

TEST(RttTest, ADomainIsDialledAtItsFirstAddress) {
  testutil::IoThread io;
  auto dialer = std::make_shared<CountingDialer>();
  auto listener = std::make_shared<LinkListener>();
  listener->failure = errors::New("no sockets");
  auto resolver = std::make_shared<ListResolver>();
  resolver->ips = {net::ParseAddress("192.0.2.7"), net::ParseAddress("192.0.2.8")};
  auto ms =
      io.Run(RttTest(Context(), net::Address::Domain("x.test"), 443, dialer, listener, resolver));
  ASSERT_FALSE(ms);
  EXPECT_EQ(ms.error().Message(), "failed to listen packet: no sockets");
  EXPECT_EQ(dialer->last.NetAddr(), "192.0.2.7:443");
}

// The far end of the probe's socket: it takes the opening datagram, may answer from some port of
// the target's address, and the clock decides the rest.
TEST(RttTest, OnlyAnAnswerFromTheTargetCounts) {
  struct Case {
    const char* name;
    uint16_t answer_port;  // 0: no answer
    bool cancel;
    std::string want;  // empty: success after 30 ms
  } cases[] = {
      {"answer from the target", 443, false, ""},
      {"answer from another port", 444, false, "no response received"},
      {"silence", 0, false, "no response received"},
      {"caller gives up", 0, true, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock::ManualTime time;
    testutil::IoThread io;
    auto dialer = std::make_shared<CountingDialer>();
    auto listener = std::make_shared<LinkListener>();
    auto [ctx, cancel] = context::WithCancel(Context());
    auto f =
        testutil::Start(io.NewStrand(), RttTest(ctx, net::ParseAddress("192.0.2.1"), 443, dialer,
                                                listener, std::make_shared<ListResolver>()));
    ASSERT_TRUE(testutil::Eventually([&] { return listener->Far() != nullptr; }));
    auto far = listener->Far();
    auto opening = io.Run(far->ReadPacket());
    ASSERT_TRUE(opening);
    EXPECT_EQ(opening->target.NetAddr(), "192.0.2.1:443");
    EXPECT_GE(opening->payload.Len(), 1200);
    testutil::Advance(io, 30ms);
    if (c.answer_port != 0) {
      udp::Packet answer;
      answer.payload = testutil::BufferOf("hello");
      answer.source = net::UDPDestination(net::ParseAddress("192.0.2.1"), c.answer_port);
      ASSERT_FALSE(io.Run(far->WritePacket(std::move(answer))));
      io.Drain();
    }
    if (c.cancel) {
      cancel();
    } else if (!c.want.empty()) {
      testutil::Advance(io, 4969ms);
      EXPECT_FALSE(testutil::Ready(f)) << "the wait lasts 5 s";
      testutil::Advance(io, 1ms);
    }
    auto ms = f.get();
    if (c.want.empty()) {
      ASSERT_TRUE(ms) << ms.error().Message();
      EXPECT_EQ(*ms, 30);
    } else {
      ASSERT_FALSE(ms);
      EXPECT_EQ(ms.error().Message(), c.want);
    }
    // The socket is closed on every way out.
    EXPECT_TRUE(testutil::Eventually([&] {
      auto r = io.Run(far->ReadPacket());
      return !r;
    }));
  }
}

TEST(QuicClientInitial, IsARealInitial) {
  std::array<uint8_t, 8> dcid{1, 2, 3, 4, 5, 6, 7, 8}, scid{9, 9, 9, 9};
  auto named = BuildQuicClientInitial(dcid, scid, "probe.kivo.test");
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->size(), 1200u);
  auto sniffed = quicsniff::SniffQUIC(std::as_bytes(std::span(*named)));
  ASSERT_TRUE(sniffed) << sniffed.error().Message();
  EXPECT_EQ(sniffed->domain, "probe.kivo.test");

  auto plain = BuildQuicClientInitial(dcid, scid);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 1200u);
  EXPECT_EQ((*plain)[0] & 0xf0, 0xc0) << "a long header Initial";
  std::array<uint8_t, 21> too_long{};
  EXPECT_FALSE(BuildQuicClientInitial(too_long, scid));
}

// ---- TestIpv6 ----

// The direct handler, with port 53 moved to where the test's server listens.
class PortMove final : public i::Outbound {
 public:
  PortMove(std::shared_ptr<i::Outbound> inner, uint16_t port)
      : inner_(std::move(inner)), port_(port) {}
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(dst);
    }
    dst.port = port_;
    return inner_->HandleFlow(std::move(ctx), std::move(dst), std::move(rw));
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override {
    return inner_->HandlePacketConn(std::move(ctx), std::move(dst), std::move(rw));
  }
  const std::string& Tag() const override { return inner_->Tag(); }
  std::mutex mu;
  std::vector<net::Destination> seen;

 private:
  std::shared_ptr<i::Outbound> inner_;
  uint16_t port_;
};

TEST(TestIpv6, UnboundOnIpv6LoopbackAnswers) {
  testing::Unbound6 dns;
  if (std::string why = dns.Start(); !why.empty()) GTEST_SKIP() << why;
  testutil::IoThread io;
  for (const char* domain : {"www.kivo.test.", "nothing.kivo.test"}) {
    SCOPED_TRACE(domain);  // an address, and a reply without one
    auto h = std::make_shared<PortMove>(Direct(), dns.Port());
    auto [ok, err] = io.Run(TestIpv6(Context(), h, "::1", domain));
    EXPECT_FALSE(err);
    EXPECT_TRUE(ok);
    std::lock_guard lock(h->mu);
    ASSERT_EQ(h->seen.size(), 1u);
    EXPECT_EQ(h->seen[0].NetAddr(), "[::1]:53");
    EXPECT_EQ(h->seen[0].network, net::Network::TCP);
  }
}

TEST(TestIpv6, FailedExchanges) {
  struct Case {
    const char* name;
    std::string reply;  // written after the query arrives
    Error end;
    bool hold;
  } cases[] = {
      {"handler fails", "", errors::New("unreachable"), false},
      {"reply that does not decode", std::string("\x00\x03\x01\x02\x03", 5), {}, false},
      {"no reply within 5 s", "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock::ManualTime time;
    testutil::IoThread io;
    auto h = std::make_shared<i::testing::FlowHandlerFunc>(
        [c](Context ctx, net::Destination, i::StreamPtr rw) -> boost::asio::awaitable<Error> {
          if (c.end) co_return c.end;
          auto q = co_await rw->ReadMultiBuffer();
          if (!q) co_return q.error();
          if (!c.reply.empty()) co_await rw->WriteMultiBuffer(testutil::FromText(c.reply));
          if (c.hold) co_await ctx.Wait();
          co_return Error();
        });
    struct Wrap final : i::Outbound {
      std::shared_ptr<i::FlowHandler> f;
      std::string tag = "t";
      boost::asio::awaitable<Error> HandleFlow(Context a, net::Destination b,
                                               i::StreamPtr d) override {
        return f->HandleFlow(std::move(a), std::move(b), std::move(d));
      }
      boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                     i::PacketStreamPtr) override {
        co_return Error();
      }
      const std::string& Tag() const override { return tag; }
    };
    auto out = std::make_shared<Wrap>();
    out->f = h;
    auto f = testutil::Start(io.NewStrand(), TestIpv6(Context(), out, "2001:db8::53"));
    if (c.hold) {
      for (int i = 0; i < 5; ++i) io.Drain();
      EXPECT_FALSE(testutil::Ready(f));
      testutil::Advance(io, 5s);
    }
    auto [ok, err] = f.get();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(err) << "a failed exchange is no error";
  }
}

}  // namespace
}  // namespace quarl::util
