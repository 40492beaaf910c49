#include "proxy/freedom/freedom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/create/outbound/outbound.h"
#include "common/context/context.h"
#include "common/pipe/link.h"
#include "common/serial/serial.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"
#include "kivo/outbound/outbound.pb.h"
#include "kivo/proxy/freedom/freedom.pb.h"
#include "proxy/freedom/peers_test.h"
#include "transport/dialer_factory.h"

namespace quarl::freedom {
namespace {

namespace asio = boost::asio;
using domain::DomainStrategy;
using testing::AddressOf;
using testing::Exchange;
using ::testing::HasSubstr;
using testing::HaveIPv6Loopback;
using testing::ReadAll;
using testing::ScriptedResolver;
using ::testing::StartsWith;
using testing::TcpServer;
using testing::UdpServer;

const asio::ip::address kLo4 = asio::ip::make_address("127.0.0.1");
const asio::ip::address kLo6 = asio::ip::make_address("::1");
const net::Address kIP4 = net::Address::LocalHostIP();
const net::Address kIP6 = net::Address::LocalHostIPv6();

// A dialer that counts its calls and fails with `err`.
class FailingDialer final : public i::Dialer {
 public:
  explicit FailingDialer(Error err) : err_(std::move(err)) {}
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context, net::Destination) override {
    calls++;
    co_return Err(err_);
  }
  int calls = 0;

 private:
  Error err_;
};

// A packet listener that records what it was asked for and fails with `err`.
class RecordingListener final : public i::PacketListener {
 public:
  explicit RecordingListener(Error err) : err_(std::move(err)) {}
  asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(
      Context, std::string network, std::string address) override {
    calls++;
    this->network = network;
    this->address = address;
    co_return Err(err_);
  }
  int calls = 0;
  std::string network;
  std::string address;

 private:
  Error err_;
};

// A packet connection that records the targets written to it.
class RecordingConn final : public udp::UdpConn {
 public:
  asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    co_return Err(errors::New("not read here"));
  }
  asio::awaitable<Error> WritePacket(udp::Packet p) override {
    targets.push_back(p.target);
    co_return Error();
  }
  Error Close() override { return {}; }
  std::vector<net::Destination> targets;
};

class FreedomTest : public testutil::IoThreadTest {
 protected:
  // The direct handler over the core's own dialer factory, whose dial chain resolves domains
  // through the scripted resolver.
  std::shared_ptr<FreedomHandler> Direct(DomainStrategy strategy = DomainStrategy::PreferIPv4,
                                         bool with_dns = true) {
    transport::DialerFactoryImp::Options o;
    o.ip_resolver = resolver;
    transport::DialerFactoryImp factory(o);
    auto config = std::make_shared<transport::Config>();
    config->domain_strategy = strategy;
    auto dialer = factory.GetDialer(config);
    auto listener = factory.GetPacketListener(config);
    EXPECT_TRUE(dialer && listener);
    return std::make_shared<FreedomHandler>("direct", *dialer, *listener,
                                            with_dns ? resolver : nullptr);
  }

  // Runs one flow: sends `text` from the client and reads what comes back; the handler's error.
  std::pair<Result<std::string>, Error> Flow(i::Outbound& h, net::Destination dst,
                                             std::string text) {
    auto [near, far] = pipe::NewLinks(64 * 1024, false);
    far->SetReadDeadline(clock::Now() + std::chrono::seconds(20));  // a lost end fails, not hangs
    auto done =
        testutil::Start(io.NewStrand(), h.HandleFlow(context::Background(), dst, std::move(near)));
    auto got = io.Run(Exchange(far, std::move(text)));
    if (!got) {
      // The relay may still wait on the server; it ends once the servers close, before teardown.
      far->Interrupt(got.error());
      return {std::move(got), Error()};
    }
    return {std::move(got), done.get()};
  }

  // One UDP session: the client end, the handler's future.
  struct Session {
    std::shared_ptr<udp::PacketLink> client;
    std::future<Error> done;
  };
  Session OpenSession(FreedomHandler& h, net::Destination dst) {
    auto [near, far] = udp::NewLink(16);
    far->SetReadDeadline(clock::Now() + std::chrono::seconds(20));  // a lost reply fails, not hangs
    auto done = testutil::Start(io.NewStrand(),
                                h.HandlePacketConn(context::Background(), dst, std::move(near)));
    return {far, std::move(done)};
  }
  // Sends `text` to `target` and reads the next datagram that comes back.
  Result<udp::Packet> RoundTrip(Session& s, net::Destination target, std::string_view text) {
    auto send = [&]() -> asio::awaitable<Result<udp::Packet>> {
      udp::Packet p{testutil::BufferOf(text), net::Destination(), target};
      if (Error e = co_await s.client->WritePacket(std::move(p))) co_return Err(e);
      co_return co_await s.client->ReadPacket();
    };
    return io.Run(send);
  }

  std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();
};

// A session that the client ended: the relay reports the end of the client's side.
void ExpectEndedByClient(const Error& err) {
  EXPECT_TRUE(errors::Is(err, udp::ErrClosed())) << err.Message();
}

// A connection that offers only the byte stream operations (as some transport layers do).
class ByteOnlyConn final : public buf::Conn {
 public:
  explicit ByteOnlyConn(std::shared_ptr<buf::Conn> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    return inner_->Read(dst);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    return inner_->Write(src);
  }
  asio::awaitable<Error> CloseWrite() override { return inner_->CloseWrite(); }
  Error Close() override { return inner_->Close(); }
  Error SetReadDeadline(clock::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<buf::Conn> inner_;
};

class ByteOnlyDialer final : public i::Dialer {
 public:
  explicit ByteOnlyDialer(std::shared_ptr<i::Dialer> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                           net::Destination dst) override {
    auto c = co_await inner_->Dial(std::move(ctx), std::move(dst));
    if (!c) co_return c;
    co_return std::make_shared<ByteOnlyConn>(std::move(*c));
  }

 private:
  std::shared_ptr<i::Dialer> inner_;
};

std::string Big(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

// ---- flows ----

TEST_F(FreedomTest, FlowsGoThroughTheDialChainToTheirTarget) {
  const bool v6 = HaveIPv6Loopback();
  TcpServer echo4(io, kLo4);
  std::optional<TcpServer> echo6;
  if (v6) echo6.emplace(io, kLo6);
  resolver->Set4("localhost", {kIP4});
  resolver->Set4("dual.test", {kIP4});
  resolver->Set6("dual.test", {kIP6});
  resolver->Set6("six.test", {kIP6});

  // Each domain case reaches its server only through the address the strategy picks: the other
  // family's loopback has nothing listening on that port.
  struct Case {
    std::string name;
    net::Address address;
    bool to_v6_server;
    DomainStrategy strategy;
    bool needs_v6 = false;
  };
  const std::vector<Case> cases = {
      {"IPv4 address", kIP4, false, DomainStrategy::PreferIPv4},
      {"IPv6 address", kIP6, true, DomainStrategy::PreferIPv4, true},
      {"localhost through the resolver", net::Address::Domain("localhost"), false,
       DomainStrategy::PreferIPv4},
      {"IPv4 only picks the IPv4 answer", net::Address::Domain("dual.test"), false,
       DomainStrategy::IPv4Only},
      {"IPv6 only picks the IPv6 answer", net::Address::Domain("dual.test"), true,
       DomainStrategy::IPv6Only, true},
      {"IPv6 only with only an IPv6 answer", net::Address::Domain("six.test"), true,
       DomainStrategy::IPv6Only, true},
  };
  const std::string text = Big(100 * 1024);  // many buffers each way
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_v6 && !v6) continue;  // no IPv6 loopback on this host
    TcpServer& server = c.to_v6_server ? *echo6 : echo4;
    const int before = server.Accepted();
    auto [got, err] =
        Flow(*Direct(c.strategy), net::TCPDestination(c.address, server.Port()), text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), text.size());
    EXPECT_TRUE(*got == text);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(server.Accepted(), before + 1);
  }
  EXPECT_GT(resolver->any_calls.load() + resolver->v4_calls.load() + resolver->v6_calls.load(), 0);
}

TEST_F(FreedomTest, EachSidesEndReachesTheOtherOverEveryKindOfConnection) {
  TcpServer echo(io, kLo4);
  TcpServer greeter(io, kLo4, "hello");
  transport::DialerFactoryImp factory({});
  auto dialer = factory.GetDialer(nullptr);
  auto listener = factory.GetPacketListener(nullptr);
  ASSERT_TRUE(dialer && listener);
  struct Case {
    std::string name;
    std::shared_ptr<i::Dialer> dialer;
  };
  const std::vector<Case> cases = {
      {"socket connection", *dialer},
      {"byte-only connection", std::make_shared<ByteOnlyDialer>(*dialer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreedomHandler h("direct", c.dialer, *listener, resolver);
    // The client ends first: the echo server sees the end only through the half close.
    auto [got, err] = Flow(h, net::TCPDestination(kIP4, echo.Port()), "ping");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "ping");
    EXPECT_FALSE(err) << err.Message();
    // The server ends first: the client reads the end while its own side is still open.
    auto [near, far] = pipe::NewLinks(64 * 1024, false);
    far->SetReadDeadline(clock::Now() + std::chrono::seconds(20));
    auto done = testutil::Start(
        io.NewStrand(), h.HandleFlow(context::Background(),
                                     net::TCPDestination(kIP4, greeter.Port()), std::move(near)));
    auto greeting = io.Run(ReadAll(far));
    if (!greeting) far->Interrupt(greeting.error());
    ASSERT_TRUE(greeting) << greeting.error().Message();
    EXPECT_EQ(*greeting, "hello");
    EXPECT_FALSE(testutil::Ready(done));  // the client's direction is still open
    EXPECT_FALSE(io.Run(far->CloseWrite()));
    EXPECT_FALSE(done.get());
  }
}

TEST_F(FreedomTest, FlowFailuresNameTheDestinationAndKeepTheCause) {
  const Error refused = errors::New("connection refused");
  struct Case {
    std::string name;
    net::Destination dst;
    std::string want;
    int want_dials;
  };
  const std::vector<Case> cases = {
      {"network unknown", net::Destination{kIP4, 80, net::Network::Unknown},
       "freedom.Client does not know the request destination", 0},
      {"no address", net::Destination{net::Address(), 80, net::Network::TCP},
       "freedom.Client does not know the request destination", 0},
      {"IP target", net::TCPDestination(kIP4, 9),
       "failed to open connection to 127.0.0.1:9, connection refused", 1},
      {"IPv6 target", net::TCPDestination(kIP6, 9),
       "failed to open connection to [::1]:9, connection refused", 1},
      {"domain target", net::TCPDestination(net::Address::Domain("example.test"), 443),
       "failed to open connection to example.test:443, connection refused", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialer = std::make_shared<FailingDialer>(refused);
    FreedomHandler h("direct", dialer, std::make_shared<RecordingListener>(Error()), resolver);
    auto [near, far] = pipe::NewLinks(1024, false);
    Error err = io.Run(h.HandleFlow(context::Background(), c.dst, std::move(near)));
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(dialer->calls, c.want_dials);
    if (c.want_dials > 0) {
      EXPECT_TRUE(errors::Is(err, refused));
    }
  }
}

// ---- UDP sessions ----

TEST_F(FreedomTest, OneSessionReachesSeveralDestinations) {
  UdpServer a(io, kLo4, "A:");
  UdpServer b(io, kLo4, "B:");
  UdpServer other(io, kLo4, "C:", /*reply_from_other=*/true);
  resolver->Set4("b.test", {kIP4});
  auto h = Direct();
  auto s = OpenSession(*h, a.Addr());  // an IPv4 session

  auto b_by_name = net::UDPDestination(net::Address::Domain("b.test"), b.Addr().port);
  struct Step {
    std::string name;
    net::Destination target;
    std::string text;
    net::Destination want_source;
    std::string want_text;
  };
  const std::vector<Step> steps = {
      {"the session's own destination", a.Addr(), "1", a.Addr(), "A:1"},
      {"another address", b.Addr(), "2", b.Addr(), "B:2"},
      {"a domain: the reply comes from its IP", b_by_name, "3", b.Addr(), "B:3"},
      {"the same domain again", b_by_name, "4", b.Addr(), "B:4"},
      {"a reply from a host not sent to", other.Addr(), "5", other.ReplyAddr(), "C:5"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    auto reply = RoundTrip(s, st.target, st.text);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(testutil::Text(reply->payload), st.want_text);
    EXPECT_EQ(reply->source, st.want_source);
  }
  EXPECT_NE(other.ReplyAddr(), other.Addr());
  EXPECT_EQ(resolver->v4_calls.load(), 1);  // the answer is kept for the session
  EXPECT_EQ(resolver->v6_calls.load(), 0);
  EXPECT_EQ(b.Received(), 3);

  s.client->Close();  // the client ends the session
  ExpectEndedByClient(s.done.get());
}

TEST_F(FreedomTest, ADomainTargetTakesIPv4FirstAndIPv6OnlyWithoutIPv4) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
  UdpServer four(io, kLo4, "v4:");
  UdpServer six(io, kLo6, "v6:", false, four.Addr().port.Value());  // the same port on ::1
  struct Case {
    std::string domain;
    i::IPList v4;
    i::IPList v6;
    std::string want_reply;
    int want_v6_lookups;
  };
  const std::vector<Case> cases = {
      {"both.test", {kIP4}, {kIP6}, "v4:x", 0},
      {"four.test", {kIP4}, {}, "v4:x", 0},
      {"six.test", {}, {kIP6}, "v6:x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    resolver = std::make_shared<ScriptedResolver>();
    resolver->Set4(c.domain, c.v4);
    resolver->Set6(c.domain, c.v6);
    auto h = Direct();
    // A session opened for a domain listens on both families.
    auto s = OpenSession(*h, net::UDPDestination(net::Address::Domain(c.domain), 53));
    auto reply =
        RoundTrip(s, net::UDPDestination(net::Address::Domain(c.domain), four.Addr().port), "x");
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(testutil::Text(reply->payload), c.want_reply);
    EXPECT_EQ(resolver->v4_calls.load(), 1);
    EXPECT_EQ(resolver->v6_calls.load(), c.want_v6_lookups);
    s.client->Close();
    ExpectEndedByClient(s.done.get());
  }
}

TEST_F(FreedomTest, AFailedSendEndsTheSessionWithItsError) {
  UdpServer a(io, kLo4, "A:");
  resolver->Fail("bad.test");
  struct Case {
    std::string name;
    net::Destination session;
    net::Destination target;
    bool with_dns;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"IPv6 target on an IPv4 session", a.Addr(), net::UDPDestination(kIP6, a.Addr().port), true,
       "failed to write to PacketConn"},
      {"lookup fails", a.Addr(), net::UDPDestination(net::Address::Domain("bad.test"), 53), true,
       "failed to resolve domain bad.test, lookup failed"},
      {"no address at all", a.Addr(), net::UDPDestination(net::Address::Domain("none.test"), 53),
       true, "no ip found for domain none.test"},
      {"no resolver", a.Addr(), net::UDPDestination(net::Address::Domain("x.test"), 53), false,
       "failed to resolve domain x.test, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Direct(DomainStrategy::PreferIPv4, c.with_dns);
    auto s = OpenSession(*h, c.session);
    // A packet that goes through first: the session is up.
    auto ok = RoundTrip(s, a.Addr(), "ok");
    ASSERT_TRUE(ok) << ok.error().Message();
    auto send = [&]() -> asio::awaitable<Error> {
      udp::Packet p{testutil::BufferOf("y"), net::Destination(), c.target};
      co_return co_await s.client->WritePacket(std::move(p));
    };
    EXPECT_FALSE(io.Run(send));
    Error err = s.done.get();
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
  }
}

// ---- UDP flows whose client side is a datagram port ----

// A client side that is a datagram port over a link (the test holds the other end): it hands the
// datagrams given at its making to the first attachment, records what is delivered and whether
// the outbound detached; `refuse` makes it turn attachments down (as a port on another loop does).
class FakePort final : public buf::ReaderWriter, public i::DatagramPort {
 public:
  FakePort(std::shared_ptr<pipe::Link> link, std::vector<std::string> queued, bool refuse)
      : link_(std::move(link)), queued_(std::move(queued)), refuse_(refuse) {}

  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    return link_->ReadMultiBuffer();
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    return link_->WriteMultiBuffer(std::move(mb));
  }
  asio::awaitable<Error> CloseWrite() override { return link_->CloseWrite(); }

  asio::awaitable<Result<buf::MultiBuffer>> Attach(std::shared_ptr<i::DatagramSink> sink) override {
    if (refuse_) co_return Err(errors::New("not on this loop"));
    buf::MultiBuffer mb;
    for (auto& q : queued_) mb.PushBack(testutil::BufferOf(q));
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
    co_return mb;
  }
  void Detach() override {
    std::lock_guard lock(mu_);
    sink_.reset();
    detached_ = true;
  }
  void Deliver(buf::MultiBuffer mb) override {
    std::lock_guard lock(mu_);
    for (auto& b : mb) delivered_.push_back(testutil::Text(b));
  }

  std::shared_ptr<i::DatagramSink> Sink() {
    std::lock_guard lock(mu_);
    return sink_;
  }
  std::vector<std::string> Delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  bool Detached() {
    std::lock_guard lock(mu_);
    return detached_;
  }

 private:
  const std::shared_ptr<pipe::Link> link_;
  std::vector<std::string> queued_;
  const bool refuse_;
  std::mutex mu_;
  std::shared_ptr<i::DatagramSink> sink_;
  std::vector<std::string> delivered_;
  bool detached_ = false;
};

// A layer over a client side that counts the bytes read from and written to it, and may be
// unwrapped only when `unwrap` says so.
class WatchingLayer final : public buf::ReaderWriter,
                            public buf::UnwrapReader,
                            public buf::UnwrapWriter,
                            public buf::Watcher {
 public:
  WatchingLayer(i::StreamPtr inner, buf::Unwrap unwrap)
      : inner_(std::move(inner)), unwrap_(unwrap) {}

  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    auto r = co_await inner_->ReadMultiBuffer();
    WatchRead(r);
    co_return r;
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    WatchWrite(mb);
    co_return co_await inner_->WriteMultiBuffer(std::move(mb));
  }
  asio::awaitable<Error> CloseWrite() override { return inner_->CloseWrite(); }

  buf::UnwrapReader* AsUnwrapReader() override { return this; }
  buf::Unwrap OkayToUnwrapReader() override { return unwrap_; }
  buf::Reader* InnerReader() override { return inner_.get(); }
  buf::UnwrapWriter* AsUnwrapWriter() override { return this; }
  buf::Unwrap OkayToUnwrapWriter() override { return unwrap_; }
  buf::Writer* InnerWriter() override { return inner_.get(); }
  buf::Watcher* AsWatcher() override { return this; }
  void WatchRead(const Result<buf::MultiBuffer>& r) override {
    if (r) read += r->Len();
  }
  void WatchWrite(const buf::MultiBuffer& mb) override { written += mb.Len(); }
  void WatchCloseWrite() override {}
  void WatchPulled(int64_t, bool) override {}

  std::atomic<int64_t> read{0};
  std::atomic<int64_t> written{0};

 private:
  const i::StreamPtr inner_;
  const buf::Unwrap unwrap_;
};

TEST_F(FreedomTest, AUdpFlowOverADatagramPortSkipsTheRelayWhenEverythingAllows) {
  UdpServer server(io, kLo4, "A:");
  transport::DialerFactoryImp factory({});
  auto dialer = factory.GetDialer(nullptr);
  auto listener = factory.GetPacketListener(nullptr);
  ASSERT_TRUE(dialer && listener);
  struct Case {
    std::string name;
    std::vector<buf::Unwrap> layers;  // outermost first
    bool byte_only_dial = false;
    bool refuse = false;
    bool want_attached = true;
  };
  const std::vector<Case> cases = {
      {"the port itself", {}},
      {"under layers that only watch", {buf::Unwrap::kNow, buf::Unwrap::kNow}},
      {"under a layer that must stay",
       {buf::Unwrap::kNow, buf::Unwrap::kNever},
       false,
       false,
       false},
      {"a dial that gives no UDP socket", {buf::Unwrap::kNow}, true, false, false},
      {"a port that turns the attachment down", {buf::Unwrap::kNow}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<i::Dialer> d = *dialer;
    if (c.byte_only_dial) d = std::make_shared<ByteOnlyDialer>(d);
    FreedomHandler h("direct", d, *listener, resolver);
    auto [near, far] = pipe::NewLinks(64 * 1024, false);
    far->SetReadDeadline(clock::Now() + std::chrono::seconds(20));  // a lost reply fails, not hangs
    auto port = std::make_shared<FakePort>(near, std::vector<std::string>{"q1"}, c.refuse);
    i::StreamPtr client = port;
    std::vector<std::shared_ptr<WatchingLayer>> layers;
    for (auto it = c.layers.rbegin(); it != c.layers.rend(); ++it) {
      layers.push_back(std::make_shared<WatchingLayer>(client, *it));
      client = layers.back();
    }
    auto [ctx, cancel] = context::WithCancel(context::Background());
    // A failed expectation below still ends the flow before the next case.
    std::shared_ptr<void> end_flow(nullptr, [cancel = cancel](void*) { cancel(); });
    const int received_before = server.Received();
    auto done = testutil::Start(io.NewStrand(), h.HandleFlow(ctx, server.Addr(), client));
    std::vector<std::string> replies;
    if (c.want_attached) {
      ASSERT_TRUE(testutil::Eventually([&] { return port->Sink() != nullptr; }));
      // The datagram the port held comes first, then one sent as it is dispatched.
      auto sink = port->Sink();
      EXPECT_FALSE(io.Run([&]() -> asio::awaitable<Error> {
        co_return sink->SendDatagram(testutil::BufferOf("q22"));
      }));
      ASSERT_TRUE(testutil::Eventually([&] { return port->Delivered().size() == 2; }));
      replies = port->Delivered();
      EXPECT_EQ(far->ReadPipe().Len(), 0);  // nothing went through the stream
    } else {
      // The relay carries the stream: the datagram the port held is not taken.
      ASSERT_FALSE(io.Run(far->WriteMultiBuffer(testutil::MbOf({"q1"}))));
      ASSERT_FALSE(io.Run(far->WriteMultiBuffer(testutil::MbOf({"q22"}))));
      while (replies.size() < 2) {
        auto r = io.Run(far->ReadMultiBuffer());
        ASSERT_TRUE(r) << r.error().Message();
        for (auto& b : *r) replies.push_back(testutil::Text(b));
      }
      EXPECT_TRUE(port->Delivered().empty());
    }
    EXPECT_EQ(replies, (std::vector<std::string>{"A:q1", "A:q22"}));
    EXPECT_EQ(server.Received(), received_before + 2);
    // Every layer saw what passed, whichever way it went.
    for (auto& l : layers) {
      EXPECT_EQ(l->read.load(), 5);
      EXPECT_EQ(l->written.load(), 9);
    }
    cancel(errors::New("over"));
    Error err = done.get();
    if (c.want_attached) {
      EXPECT_EQ(err.Message(), "context canceled:over");
      EXPECT_TRUE(port->Detached());
      EXPECT_EQ(port->Sink(), nullptr);
    } else {
      EXPECT_TRUE(err);
      EXPECT_FALSE(port->Detached());
    }
  }
}

TEST_F(FreedomTest, AnAttachedFlowToAClosedPortEndsWithTheSocketsError) {
  // A port nobody listens on: the kernel answers the first datagram with "connection refused".
  uint16_t closed_port = 0;
  {
    asio::ip::udp::socket s(io.Executor(), asio::ip::udp::endpoint(kLo4, 0));
    closed_port = s.local_endpoint().port();
  }
  auto h = Direct();
  auto [near, far] = pipe::NewLinks(64 * 1024, false);
  near->SetReadDeadline(clock::Now() + std::chrono::seconds(20));  // a relay would fail, not hang
  auto port = std::make_shared<FakePort>(near, std::vector<std::string>{"q1"}, false);
  auto done = testutil::Start(
      io.NewStrand(),
      h->HandleFlow(context::Background(), net::UDPDestination(kIP4, closed_port), port));
  Error err = done.get();
  EXPECT_THAT(err.Message(), HasSubstr("onnection refused"));
  EXPECT_TRUE(errors::RightToLeftError.Of(err) || errors::LeftToRightError.Of(err))
      << err.Message();
  EXPECT_TRUE(port->Detached());
  EXPECT_TRUE(port->Delivered().empty());
}

// ---- the domain answers of one session ----

TEST_F(FreedomTest, DomainAnswersAreLookedUpOnceAndKept) {
  resolver->Set4("both.test",
                 {net::Address::IPv4({10, 0, 0, 1}), net::Address::IPv4({10, 0, 0, 2})});
  resolver->Set6("both.test", {kIP6});
  resolver->Set6(
      "six.test",
      {net::Address::IPv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), kIP6});
  resolver->Fail("bad.test");
  struct Case {
    std::string name;
    std::vector<net::Destination> targets;
    std::vector<net::Destination> want_written;
    std::string want_error;  // of the last write
    int want_v4;
    int want_v6;
  };
  auto d = [](std::string name, uint16_t port) {
    return net::UDPDestination(net::Address::Domain(std::move(name)), port);
  };
  const auto first4 = net::Address::IPv4({10, 0, 0, 1});
  const auto first6 =
      net::Address::IPv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const std::vector<Case> cases = {
      {"an IP target is written unchanged",
       {net::UDPDestination(kIP6, 5)},
       {net::UDPDestination(kIP6, 5)},
       "",
       0,
       0},
      {"both families: the first IPv4 address, the port kept",
       {d("both.test", 53)},
       {net::UDPDestination(first4, 53)},
       "",
       1,
       0},
      {"only IPv6: the first IPv6 address",
       {d("six.test", 53)},
       {net::UDPDestination(first6, 53)},
       "",
       1,
       1},
      {"the same domain on other ports: one lookup",
       {d("both.test", 53), d("both.test", 54), d("both.test", 55)},
       {net::UDPDestination(first4, 53), net::UDPDestination(first4, 54),
        net::UDPDestination(first4, 55)},
       "",
       1,
       0},
      {"a failed lookup",
       {d("bad.test", 53)},
       {},
       "failed to resolve domain bad.test, lookup failed",
       1,
       0},
      {"no address", {d("none.test", 53)}, {}, "no ip found for domain none.test", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver->v4_calls = 0;
    resolver->v6_calls = 0;
    auto inner = std::make_shared<RecordingConn>();
    DomainToIpPacketConn conn(inner, resolver, context::Background());
    Error last;
    for (const auto& t : c.targets) {
      last = io.Run(conn.WritePacket(udp::Packet{testutil::BufferOf("p"), net::Destination(), t}));
    }
    EXPECT_EQ(inner->targets, c.want_written);
    EXPECT_EQ(last.Message(), c.want_error);
    EXPECT_EQ(resolver->v4_calls.load(), c.want_v4);
    EXPECT_EQ(resolver->v6_calls.load(), c.want_v6);
  }
}

TEST_F(FreedomTest, AFailedIPv6LookupAfterAnEmptyIPv4AnswerFailsTheWrite) {
  // Only the IPv6 lookup fails: the IPv4 table has an empty answer for the domain.
  class SixFails final : public i::IPResolver {
   public:
    asio::awaitable<Result<i::IPList>> LookupIP(Context, std::string) override {
      co_return i::IPList();
    }
    asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context, std::string) override {
      co_return i::IPList();
    }
    asio::awaitable<Result<i::IPList>> LookupIPv4(Context, std::string) override {
      co_return i::IPList();
    }
    asio::awaitable<Result<i::IPList>> LookupIPv6(Context, std::string) override {
      co_return Err(errors::New("server failure"));
    }
  };
  auto inner = std::make_shared<RecordingConn>();
  DomainToIpPacketConn conn(inner, std::make_shared<SixFails>(), context::Background());
  Error err = io.Run(
      conn.WritePacket(udp::Packet{testutil::BufferOf("p"), net::Destination(),
                                   net::UDPDestination(net::Address::Domain("x.test"), 53)}));
  EXPECT_EQ(err.Message(), "failed to resolve domain x.test, server failure");
  EXPECT_TRUE(inner->targets.empty());
}

// ---- sockets asked of the packet listener ----

TEST_F(FreedomTest, PacketSocketsAskForTheFamilyOfTheDestination) {
  const Error refused = errors::New("no sockets");
  struct Case {
    std::string name;
    net::Destination dst;
    std::string want_network;
  };
  const std::vector<Case> cases = {
      {"IPv4", net::UDPDestination(kIP4, 53), "udp4"},
      {"IPv6", net::UDPDestination(kIP6, 53), "udp6"},
      {"domain", net::UDPDestination(net::Address::Domain("a.test"), 53), "udp"},
      {"no address", net::Destination(), "udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = std::make_shared<RecordingListener>(refused);
    FreedomHandler h("direct", std::make_shared<FailingDialer>(Error()), listener, resolver);
    auto [near, far] = udp::NewLink(4);
    Error err = io.Run(h.HandlePacketConn(context::Background(), c.dst, std::move(near)));
    EXPECT_EQ(err.Message(), "failed to dial packet conn: no sockets");
    EXPECT_TRUE(errors::Is(err, refused));
    EXPECT_EQ(listener->network, c.want_network);
    EXPECT_EQ(listener->address, "");
  }
}

TEST_F(FreedomTest, ICMPSocketsNeedAnIPDestination) {
  const Error refused = errors::New("operation not permitted");
  struct Case {
    std::string name;
    net::Destination dst;
    std::string want_error;
    std::string want_network;  // empty: the listener is not asked
    std::string want_address;
  };
  const std::vector<Case> cases = {
      {"no address", net::Destination{net::Address(), 0, net::Network::ICMP},
       "freedom: invalid icmp destination", "", ""},
      {"network unknown", net::Destination{kIP4, 0, net::Network::Unknown},
       "freedom: invalid icmp destination", "", ""},
      {"domain", net::Destination{net::Address::Domain("a.test"), 0, net::Network::ICMP},
       "freedom: icmp requires ip destination", "", ""},
      {"IPv4", net::Destination{kIP4, 0, net::Network::ICMP},
       "freedom listen icmp: operation not permitted", "ip4:icmp", "0.0.0.0"},
      {"IPv6", net::Destination{kIP6, 0, net::Network::ICMP},
       "freedom listen icmp: operation not permitted", "ip6:ipv6-icmp", "::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = std::make_shared<RecordingListener>(refused);
    FreedomHandler h("direct", std::make_shared<FailingDialer>(Error()), listener, resolver);
    EXPECT_TRUE(h.SupportsICMP());
    auto r = io.Run(h.OpenICMP(context::Background(), c.dst));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want_error);
    EXPECT_EQ(listener->calls, c.want_network.empty() ? 0 : 1);
    EXPECT_EQ(listener->network, c.want_network);
    EXPECT_EQ(listener->address, c.want_address);
  }
}

TEST_F(FreedomTest, TheHandlerOffersICMPThroughItsWrappers) {
  i::OutboundPtr h = Direct();
  EXPECT_EQ(h->Tag(), "direct");
  auto icmp = i::AsICMPOutbound(h);
  ASSERT_NE(icmp, nullptr);
  EXPECT_TRUE(icmp->SupportsICMP());
}

// ---- built by the handler builder ----

// A node whose protocol settings are a FreedomConfig, built with the clients this build has.
Result<i::OutboundPtr> BuildDirect(testutil::IoThread& io, std::shared_ptr<i::IPResolver> resolver,
                                   kivo::outbound::DomainStrategy strategy) {
  kivo::outbound::OutboundHandlerConfig config;
  config.set_tag("direct");
  config.set_domain_strategy(strategy);
  *config.mutable_protocol() = serial::PackAny(kivo::proxy::freedom::FreedomConfig());
  transport::DialerFactoryImp::Options o;
  o.ip_resolver = resolver;
  create::outbound::HandlerBuildSettings settings;
  settings.dialer_factory = std::make_shared<transport::DialerFactoryImp>(o);
  settings.ip_resolver = resolver;  // may be null: the host's own resolution stands in
  settings.executor = io.Executor();
  return create::outbound::NewOutHandler(&config, settings);
}

TEST_F(FreedomTest, TheBuilderMakesADirectHandlerThatCarriesFlows) {
  const bool v6 = HaveIPv6Loopback();
  TcpServer echo4(io, kLo4);
  std::optional<TcpServer> echo6;
  if (v6) echo6.emplace(io, kLo6);
  resolver->Set4("localhost", {kIP4});
  resolver->Set4("dual.test", {kIP4});
  resolver->Set6("dual.test", {kIP6});
  struct Case {
    std::string name;
    net::Address address;
    kivo::outbound::DomainStrategy strategy;
    bool to_v6_server;
  };
  const std::vector<Case> cases = {
      {"by IP", kIP4, kivo::outbound::PreferIPv4, false},
      {"localhost by name", net::Address::Domain("localhost"), kivo::outbound::PreferIPv4, false},
      {"the node's strategy picks IPv4", net::Address::Domain("dual.test"),
       kivo::outbound::IPv4Only, false},
      {"the node's strategy picks IPv6", net::Address::Domain("dual.test"),
       kivo::outbound::IPv6Only, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.to_v6_server && !v6) continue;  // no IPv6 loopback on this host
    auto h = BuildDirect(io, resolver, c.strategy);
    ASSERT_TRUE(h) << h.error().Message();
    // The direct handler itself, with no wrapper around it.
    ASSERT_NE(std::dynamic_pointer_cast<FreedomHandler>(*h), nullptr);
    EXPECT_EQ((*h)->Tag(), "direct");
    TcpServer& server = c.to_v6_server ? *echo6 : echo4;
    auto [got, err] = Flow(**h, net::TCPDestination(c.address, server.Port()), "ping");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "ping");
    EXPECT_FALSE(err) << err.Message();
  }
}

TEST_F(FreedomTest, TheBuiltHandlerResolvesUDPTargetsWithTheHandedResolverOrTheHosts) {
  UdpServer echo(io, kLo4, "U:");
  resolver->Set4("udp.test", {kIP4});
  struct Case {
    std::string name;
    std::shared_ptr<i::IPResolver> resolver;
    std::string domain;
    int want_lookups;
  };
  const std::vector<Case> cases = {
      {"the handed resolver", resolver, "udp.test", 1},
      {"none handed: the host's own", nullptr, "localhost", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver->v4_calls = 0;
    auto h = BuildDirect(io, c.resolver, kivo::outbound::PreferIPv4);
    ASSERT_TRUE(h) << h.error().Message();
    auto direct = std::dynamic_pointer_cast<FreedomHandler>(*h);
    ASSERT_NE(direct, nullptr);
    auto s = OpenSession(*direct, echo.Addr());
    auto reply =
        RoundTrip(s, net::UDPDestination(net::Address::Domain(c.domain), echo.Addr().port), "q");
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(testutil::Text(reply->payload), "U:q");
    EXPECT_EQ(reply->source, echo.Addr());
    EXPECT_EQ(resolver->v4_calls.load(), c.want_lookups);
    s.client->Close();
    ExpectEndedByClient(s.done.get());
  }
}

}  // namespace
}  // namespace quarl::freedom
