#include "transport/protocols/grpc/grpc.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <memory>

#include "common/clock/clock.h"
#include "common/clock/timer.h"
#include "common/testutil/testutil.h"
#include "transport/http1/test_peer.h"
#include "transport/listener/listen.h"
#include "transport/listener/test_util.h"
#include "transport/protocols/grpc/client_conn.h"
#include "transport/protocols/grpc/h2_call.h"
#include "transport/protocols/grpc/message.h"

namespace quarl::grpctransport {
namespace {

namespace asio = boost::asio;
using http1::testing::LoopbackDialer;
using transport::testing::ReadN;

std::span<const std::byte> B(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

GrpcConfig Config(std::string name, bool multi = false) {
  GrpcConfig c;
  c.set_service_name(std::move(name));
  c.set_multi_mode(multi);
  return c;
}

class GrpcTest : public ::testing::Test {
 protected:
  void Start(GrpcConfig c) {
    auto config = std::make_shared<transport::Config>();
    config->protocol = std::make_shared<GrpcConfig>(std::move(c));
    auto l = io_.Run(transport::Listen(transport::testing::Loopback(), config));
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener_ = *l;
    port_ = listener_->Addr().port.Value();
  }
  void TearDown() override {
    if (listener_) listener_->Close();
  }
  net::Destination Dst() { return transport::testing::Loopback(port_); }
  std::shared_ptr<buf::Conn> MustDial(Dialer& d) {
    auto c = io_.Run(d.Dial(Context(), Dst()));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? *c : nullptr;
  }
  std::shared_ptr<buf::Conn> MustAccept() {
    auto c = io_.Run(listener_->Accept());
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? *c : nullptr;
  }

  testutil::IoThread io_;
  std::shared_ptr<LoopbackDialer> socket_ = std::make_shared<LoopbackDialer>();
  std::shared_ptr<i::NetListener> listener_;
  uint16_t port_ = 0;
};

struct ModeCase {
  std::string name;
  GrpcConfig client;
  GrpcConfig server;
};

class Modes : public GrpcTest, public ::testing::WithParamInterface<ModeCase> {};

// Data both ways, then the ends: the client's close ends its sending side only; the server's
// close ends the call, which the client reads as the end of the stream.
TEST_P(Modes, ExchangeAndClose) {
  Start(GetParam().server);
  Dialer dialer(GetParam().client, nullptr, socket_);
  auto client = MustDial(dialer);
  ASSERT_TRUE(client);
  const std::string up(100000, 'u');
  ASSERT_TRUE(io_.Run(client->Write(B(up))).has_value());
  auto server = MustAccept();
  ASSERT_TRUE(server);
  EXPECT_EQ(io_.Run(ReadN(*server, up.size())), up);
  const std::string down = "down data";
  ASSERT_TRUE(io_.Run(server->Write(B(down))).has_value());
  EXPECT_EQ(io_.Run(ReadN(*client, down.size())), down);
  EXPECT_FALSE(client->Close());
  // The server reads the end of the client's side and can still answer.
  EXPECT_EQ(io_.Run(ReadN(*server, 1)), "<" + errors::Eof().Message() + ">");
  const std::string late = "late";
  ASSERT_TRUE(io_.Run(server->Write(B(late))).has_value());
  EXPECT_EQ(io_.Run(ReadN(*client, late.size())), late);
  EXPECT_FALSE(server->Close());
  EXPECT_EQ(io_.Run(ReadN(*client, 1)), "<" + errors::Eof().Message() + ">");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Modes,
    ::testing::Values(
        ModeCase{"single", Config("tunnel"), Config("tunnel")},
        ModeCase{"multi", Config("tunnel", true), Config("tunnel")},
        ModeCase{"custom_up", Config("/api/data/up|down"), Config("/api/data/up|down")},
        ModeCase{"custom_down", Config("/api/data/up|down", true), Config("/api/data/up|down")},
        ModeCase{"shared_single", Config("/api/data/stream"), Config("/api/data/stream")},
        ModeCase{"shared_multi", Config("/api/data/stream", true), Config("/api/data/stream")},
        ModeCase{"spaces", Config("my tunnel?"), Config("my tunnel?")}),
    [](const auto& info) { return info.param.name; });

TEST_F(GrpcTest, WrongServiceNameFailsTheCall) {
  Start(Config("right"));
  Dialer dialer(Config("wrong"), nullptr, socket_);
  auto client = MustDial(dialer);
  ASSERT_TRUE(client);
  std::string got = io_.Run(ReadN(*client, 1));
  EXPECT_NE(got.find("failed to fetch hunk from gRPC tunnel"), std::string::npos) << got;
  EXPECT_NE(got.find("rpc error: code = Unimplemented"), std::string::npos) << got;
}

// Two dials share one connection; after the last close it stays for kIdleClose, a dial within
// that time takes it again, and it goes kIdleClose after the last close.
TEST_F(GrpcTest, SharedClientConnectionAndIdleClose) {
  clock::ManualTime time;
  Start(Config("tunnel"));
  Dialer dialer(Config("tunnel"), nullptr, socket_);
  auto a = MustDial(dialer);
  auto b = MustDial(dialer);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(socket_->Dials(), 1);
  EXPECT_EQ(dialer.ConnCount(Dst()), 2);
  a->Close();
  a->Close();  // a second close releases nothing more
  EXPECT_EQ(dialer.ConnCount(Dst()), 1);
  b->Close();
  EXPECT_EQ(dialer.ConnCount(Dst()), 0);
  testutil::Advance(io_, std::chrono::seconds(3));
  auto c = MustDial(dialer);
  ASSERT_TRUE(c);
  EXPECT_EQ(socket_->Dials(), 1);
  EXPECT_EQ(dialer.ConnCount(Dst()), 1);
  // The cancelled timer does not close the connection under the new flow.
  testutil::Advance(io_, std::chrono::seconds(3));
  EXPECT_EQ(dialer.ConnCount(Dst()), 1);
  const std::string x = "x";
  ASSERT_TRUE(io_.Run(c->Write(B(x))).has_value());
  c.reset();  // dropped without Close: released as well
  EXPECT_EQ(dialer.ConnCount(Dst()), 0);
  testutil::Advance(io_, std::chrono::seconds(4));
  EXPECT_EQ(dialer.ConnCount(Dst()), 0);
  testutil::Advance(io_, std::chrono::seconds(1));
  EXPECT_EQ(dialer.ConnCount(Dst()), -1);
  // The next dial makes a new connection.
  auto d = MustDial(dialer);
  ASSERT_TRUE(d);
  EXPECT_EQ(socket_->Dials(), 2);
  d->Close();
}

// A hundred dials at once to one destination: one TCP connection, one client connection.
TEST_F(GrpcTest, HundredDialsOneConnection) {
  Start(Config("tunnel"));
  Dialer dialer(Config("tunnel"), nullptr, socket_);
  std::vector<std::future<Result<std::shared_ptr<buf::Conn>>>> dials;
  for (int i = 0; i < 100; ++i) {
    dials.push_back(testutil::Start(io_.NewStrand(), dialer.Dial(Context(), Dst())));
  }
  std::vector<std::shared_ptr<buf::Conn>> conns;
  for (auto& f : dials) {
    auto c = f.get();
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    conns.push_back(*c);
  }
  EXPECT_EQ(socket_->Dials(), 1);
  EXPECT_EQ(dialer.ConnCount(Dst()), 100);
  EXPECT_EQ(dialer.Connects(Dst()), 1);
  for (auto& c : conns) c->Close();
  EXPECT_EQ(dialer.ConnCount(Dst()), 0);
}

TEST_F(GrpcTest, FailedDialLeavesTheCount) {
  clock::ManualTime time;
  Start(Config("tunnel"));
  const uint16_t dead = port_;
  listener_->Close();
  listener_.reset();
  Dialer dialer(Config("tunnel"), nullptr, socket_);
  auto dst = transport::testing::Loopback(dead);
  auto r = io_.Run(dialer.Dial(Context(), dst));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("failed to dial gRPC\nCannot dial gRPC\n"))
      << r.error().Message();
  EXPECT_EQ(dialer.ConnCount(dst), 0);
  // In back-off the next call fails at once and leaves the count as it was.
  auto r2 = io_.Run(dialer.Dial(Context(), dst));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(dialer.ConnCount(dst), 0);
  testutil::Advance(io_, kIdleClose);
  EXPECT_EQ(dialer.ConnCount(dst), -1);
}

// The idle close's timer belongs to the loop of the dial that armed it: a dialer destroyed on
// another thread leaves its cancel to that loop, never touching the timer from the wrong thread.
TEST_F(GrpcTest, DestroyedOffTheLoopCancelsTheIdleTimerOnIt) {
  clock::ManualTime time;
  Start(Config("tunnel"));
  auto dialer = std::make_unique<Dialer>(Config("tunnel"), nullptr, socket_);
  auto client = MustDial(*dialer);
  ASSERT_TRUE(client);
  std::promise<void> closed;
  asio::post(io_.Executor(), [&] {
    client->Close();
    closed.set_value();
  });
  closed.get_future().wait();
  ASSERT_EQ(dialer->ConnCount(Dst()), 0);  // the idle close is armed

  // The loop is held while this thread destroys the dialer.
  std::promise<void> holding, release;
  std::future<void> released = release.get_future();
  asio::post(io_.Executor(), [&] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  const size_t armed = clock::detail::ManualWaiting();
  ASSERT_GE(armed, 1u);
  dialer.reset();
  EXPECT_EQ(clock::detail::ManualWaiting(), armed);
  release.set_value();
  io_.Drain();
  EXPECT_LT(clock::detail::ManualWaiting(), armed);
}

TEST_F(GrpcTest, CancelledDialContextEndsTheCall) {
  Start(Config("tunnel"));
  Dialer dialer(Config("tunnel"), nullptr, socket_);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto client = io_.Run(dialer.Dial(ctx, Dst()));
  ASSERT_TRUE(client.has_value());
  auto server = MustAccept();
  ASSERT_TRUE(server);
  cancel();
  std::string got = io_.Run(ReadN(**client, 1));
  EXPECT_NE(got.find("failed to fetch hunk"), std::string::npos) << got;
  server->Close();
}

TEST_F(GrpcTest, ListenOnAPortInUseReturnsTheError) {
  Start(Config("tunnel"));
  auto config = std::make_shared<transport::Config>();
  config->protocol = std::make_shared<GrpcConfig>(Config("tunnel"));
  auto l = io_.Run(transport::Listen(Dst(), config));
  ASSERT_FALSE(l.has_value());
}

// A message over the limit ends the call with RESOURCE_EXHAUSTED; the server keeps none of it.
TEST_F(GrpcTest, OversizeMessageEndsTheCall) {
  Start(Config("tunnel"));
  auto raw = io_.Run(socket_->Dial(Context(), Dst()));
  ASSERT_TRUE(raw.has_value());
  auto ex = io_.NewStrand();
  auto session = http2::Session::Client(*raw, ex);
  ASSERT_TRUE(session.has_value());
  CallHead head{"http", "127.0.0.1", "/tunnel/Tun", "test"};
  auto call = testutil::Start(ex, OpenClientCall(*session, head, ex)).get();
  ASSERT_TRUE(call.has_value());
  // The prefix of a 5 MiB message and a little of its body.
  buf::Buffer b = buf::Buffer::New();
  const uint32_t n = 5 << 20;
  const std::byte prefix[] = {std::byte{0},      std::byte(n >> 24), std::byte(n >> 16),
                              std::byte(n >> 8), std::byte(n),       std::byte{0x0A}};
  b.Write(prefix);
  auto s = testutil::Start(ex, (*call)->Send(buf::MultiBuffer(std::move(b)))).get();
  ASSERT_FALSE(s);
  auto server = MustAccept();
  ASSERT_TRUE(server);
  std::string got = io_.Run(ReadN(*server, 1));
  EXPECT_NE(got.find("grpc: received message larger than max (5242880 vs. 4194304)"),
            std::string::npos)
      << got;
  auto r = testutil::Start(ex, (*call)->Recv()).get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "rpc error: code = ResourceExhausted desc = grpc: received message larger than max "
            "(5242880 vs. 4194304)");
  server->Close();
  (*session)->Close();
}

// Each transport configuration has its own table: a node with other settings to the same
// destination never shares the other's connection.
TEST_F(GrpcTest, DialersDoNotShareConnections) {
  Start(Config("tunnel"));
  GrpcConfig other = Config("tunnel");
  other.set_user_agent("other/1");
  Dialer first(Config("tunnel"), nullptr, socket_);
  Dialer second(other, nullptr, socket_);
  auto a = MustDial(first);
  auto b = MustDial(second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(socket_->Dials(), 2);
  a->Close();
  b->Close();
}

// A connection that stops carrying anything is found by the keepalive ping and closed, which
// ends the calls on it.
class FreezingDialer final : public i::Dialer {
 public:
  class Conn final : public buf::Conn {
   public:
    Conn(std::shared_ptr<buf::Conn> inner, std::shared_ptr<std::atomic<bool>> frozen)
        : inner_(std::move(inner)), frozen_(std::move(frozen)) {}
    asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
      co_return co_await inner_->Read(dst);
    }
    asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
      if (frozen_->load()) co_return src.size();  // lost on the way
      co_return co_await inner_->Write(src);
    }
    asio::awaitable<Error> CloseWrite() override { co_return co_await inner_->CloseWrite(); }
    Error SetReadDeadline(clock::TimePoint t) override { return inner_->SetReadDeadline(t); }
    Error SetWriteDeadline(clock::TimePoint t) override { return inner_->SetWriteDeadline(t); }
    Error Close() override { return inner_->Close(); }

   private:
    std::shared_ptr<buf::Conn> inner_;
    std::shared_ptr<std::atomic<bool>> frozen_;
  };
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                           net::Destination dst) override {
    auto c = co_await inner.Dial(std::move(ctx), std::move(dst));
    if (!c) co_return c;
    co_return std::shared_ptr<buf::Conn>(std::make_shared<Conn>(*c, frozen));
  }
  LoopbackDialer inner;
  std::shared_ptr<std::atomic<bool>> frozen = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(GrpcTest, KeepaliveClosesADeadConnection) {
  clock::ManualTime time;
  Start(Config("tunnel"));
  GrpcConfig c = Config("tunnel");
  c.set_idle_timeout(10);
  c.set_health_check_timeout(2);
  auto socket = std::make_shared<FreezingDialer>();
  Dialer dialer(c, nullptr, socket);
  auto client = MustDial(dialer);
  ASSERT_TRUE(client);
  const std::string x = "x";
  ASSERT_TRUE(io_.Run(client->Write(B(x))).has_value());
  auto server = MustAccept();
  ASSERT_TRUE(server);
  EXPECT_EQ(io_.Run(ReadN(*server, 1)), "x");
  // A ping that is answered keeps the connection. The round trip after it passes the ping's
  // acknowledgement: the ping went out before "z", and its answer before "y".
  auto round_trip = [&](const std::string& up, const std::string& down) {
    ASSERT_TRUE(io_.Run(client->Write(B(up))).has_value());
    EXPECT_EQ(io_.Run(ReadN(*server, up.size())), up);
    ASSERT_TRUE(io_.Run(server->Write(B(down))).has_value());
    EXPECT_EQ(io_.Run(ReadN(*client, down.size())), down);
  };
  testutil::Advance(io_, std::chrono::seconds(10));
  round_trip("z", "y");
  testutil::Advance(io_, std::chrono::seconds(2));
  round_trip("w", "v");
  // From now on nothing reaches the server: the next ping goes unanswered.
  socket->frozen->store(true);
  testutil::Advance(io_, std::chrono::seconds(8));
  testutil::Advance(io_, std::chrono::seconds(2));
  std::string got = io_.Run(ReadN(*client, 1));
  EXPECT_NE(got.find("keepalive ping failed to receive ACK within timeout"), std::string::npos)
      << got;
  server->Close();
}

// The server pings on its own keepalive settings and closes a connection whose client stopped
// answering; the call on it ends.
TEST_F(GrpcTest, ServerKeepaliveClosesADeadConnection) {
  clock::ManualTime time;
  GrpcConfig server_config = Config("tunnel");
  server_config.set_idle_timeout(10);
  server_config.set_health_check_timeout(2);
  Start(server_config);
  auto socket = std::make_shared<FreezingDialer>();
  Dialer dialer(Config("tunnel"), nullptr, socket);
  auto client = MustDial(dialer);
  ASSERT_TRUE(client);
  const std::string x = "x";
  ASSERT_TRUE(io_.Run(client->Write(B(x))).has_value());
  auto server = MustAccept();
  ASSERT_TRUE(server);
  EXPECT_EQ(io_.Run(ReadN(*server, 1)), "x");
  // The client's answers (and everything else it sends) are lost from now on.
  socket->frozen->store(true);
  testutil::Advance(io_, std::chrono::seconds(10));
  testutil::Advance(io_, std::chrono::seconds(2));
  std::string got = io_.Run(ReadN(*server, 1));
  EXPECT_NE(got.find("keepalive ping failed to receive ACK within timeout"), std::string::npos)
      << got;
  server->Close();
  client->Close();
}

// Requests that are not calls of the tunnel get an answer of their own; nothing reaches the
// accept callback.
TEST_F(GrpcTest, RefusesOtherRequests) {
  Start(Config("tunnel"));
  auto raw = io_.Run(socket_->Dial(Context(), Dst()));
  ASSERT_TRUE(raw.has_value());
  auto ex = io_.NewStrand();
  auto session = http2::Session::Client(*raw, ex);
  ASSERT_TRUE(session.has_value());
  struct Case {
    std::string method, path, content_type, encoding;
    int status;
    std::string grpc_status;  // empty: none
  };
  for (const Case& c :
       {Case{"GET", "/tunnel/Tun", "application/grpc", "", 405, ""},
        Case{"POST", "/tunnel/Tun", "text/plain", "", 415, ""},
        Case{"POST", "/tunnel/Tun", "application/grpcx", "", 415, ""},
        Case{"POST", "/other/Tun", "application/grpc", "", 200, "12"},
        Case{"POST", "/tunnel/Tun", "application/grpc", "gzip", 200, "12"},
        Case{"POST", "/tunnel/Tun", "application/grpc+proto", "identity", 200, ""}}) {
    http2::Request req;
    req.method = c.method;
    req.scheme = "http";
    req.authority = "127.0.0.1";
    req.path = c.path;
    req.headers = {{"content-type", c.content_type}, {"te", "trailers"}};
    if (!c.encoding.empty()) req.headers.push_back({"grpc-encoding", c.encoding});
    auto run = [&]() -> asio::awaitable<Result<http2::Response>> {
      auto st = co_await (*session)->Open(req, true);
      if (!st) co_return Err(st.error());
      co_return co_await (*st)->ReadResponse();
    };
    auto r = testutil::Start(ex, run()).get();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.content_type;
    const std::string* gs = http2::FindHeader(r->headers, "grpc-status");
    EXPECT_EQ(gs ? *gs : "", c.grpc_status) << c.path << " " << c.encoding;
  }
  // Only the last case was a call of ours.
  auto accepted = MustAccept();
  ASSERT_TRUE(accepted);
  accepted->Close();
  (*session)->Close();
}

struct AuthorityCase {
  std::string name;
  std::string authority;
  net::Destination dst;
  std::string want;
};

TEST(GrpcNames, Authority) {
  const auto ip = net::TCPDestination(net::ParseIPFromString("192.0.2.1"), 443);
  const auto domain = net::TCPDestination(net::Address::Domain("a.test"), 443);
  for (const auto& c :
       {AuthorityCase{"configured", "x.test", ip, "x.test"}, AuthorityCase{"ip", "", ip, ""},
        AuthorityCase{"domain", "", domain, "a.test"}}) {
    GrpcConfig config;
    config.set_authority(c.authority);
    EXPECT_EQ(AuthorityOf(config, nullptr, c.dst), c.want) << c.name;
  }
  EXPECT_EQ(TargetOf(net::TCPDestination(net::ParseIPFromString("2001:db8::1"), 443)),
            "[2001:db8::1]:443");
  EXPECT_EQ(TargetOf(domain), "a.test:443");
  GrpcConfig ua;
  EXPECT_EQ(UserAgentOf(ua), kDefaultUserAgent);
  ua.set_user_agent("mine/1");
  EXPECT_EQ(UserAgentOf(ua), "mine/1 " + std::string(kDefaultUserAgent));
}

TEST(GrpcBackoff, GrowsToTheCap) {
  Backoff b;
  struct Case {
    int retries;
    double r;
    double want_ms;
  };
  for (const Case& c : {Case{0, 0.0, 500}, Case{0, 0.99, 500}, Case{1, 0.5, 750},
                        Case{2, 0.5, 1125}, Case{1, 0.0, 600}, Case{1, 1.0, 900},
                        Case{20, 0.5, 19000}, Case{100, 0.0, 15200}, Case{100, 1.0, 22800}}) {
    double got = std::chrono::duration<double, std::milli>(BackoffDelay(b, c.retries, c.r)).count();
    EXPECT_NEAR(got, c.want_ms, 0.01) << c.retries << " " << c.r;
  }
}

// Connect attempts on the manual clock: each failure waits out its back-off from the start of the
// attempt; an attempt that hangs is given kMinConnectTimeout; calls fail at once in back-off.
TEST(GrpcClientConn, BacksOffOnTheManualClock) {
  clock::ManualTime time;
  testutil::IoThread io;
  struct Log {
    std::mutex mu;
    std::vector<clock::TimePoint> attempts;
    bool hang = false;
  };
  auto log = std::make_shared<Log>();
  ClientConnOptions opts;
  opts.backoff.jitter = 0;  // exact times
  opts.dialer = [log](Context ctx,
                      std::string) -> asio::awaitable<Result<std::shared_ptr<buf::Conn>>> {
    bool hang;
    {
      std::lock_guard lock(log->mu);
      log->attempts.push_back(clock::Now());
      hang = log->hang;
    }
    if (hang) {
      co_await ctx.Wait();
      co_return Err(ctx.Err());
    }
    co_return Err(errors::New("connection refused"));
  };
  const clock::TimePoint t0 = clock::Now();
  auto cc = ClientConn::New(io.Executor(), "192.0.2.1:443", opts);
  ASSERT_TRUE(cc.has_value());
  auto attempts = [&] {
    std::lock_guard lock(log->mu);
    return log->attempts.size();
  };
  io.Drain();
  EXPECT_EQ(attempts(), 1u);
  EXPECT_EQ((*cc)->GetState(), ConnectivityState::kTransientFailure);
  auto call = io.Run((*cc)->NewCall(Context(), "/tunnel/Tun"));
  ASSERT_FALSE(call.has_value());
  EXPECT_NE(call.error().Message().find("connection refused"), std::string::npos);
  // 500 ms, then 750 ms, then 1125 ms after each attempt's start.
  testutil::Advance(io, std::chrono::milliseconds(499));
  EXPECT_EQ(attempts(), 1u);
  testutil::Advance(io, std::chrono::milliseconds(1));
  EXPECT_EQ(attempts(), 2u);
  {
    std::lock_guard lock(log->mu);
    log->hang = true;
  }
  testutil::Advance(io, std::chrono::milliseconds(750));
  EXPECT_EQ(attempts(), 3u);
  EXPECT_EQ((*cc)->GetState(), ConnectivityState::kConnecting);
  // The hanging attempt gets the minimum connect time-out, not its 1125 ms back-off.
  testutil::Advance(io, std::chrono::milliseconds(4999));
  EXPECT_EQ(attempts(), 3u);
  testutil::Advance(io, std::chrono::milliseconds(1));
  testutil::Advance(io, std::chrono::milliseconds(0));
  EXPECT_EQ(attempts(), 4u);
  {
    std::lock_guard lock(log->mu);
    EXPECT_EQ(log->attempts[1] - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(log->attempts[2] - t0, std::chrono::milliseconds(1250));
    EXPECT_EQ(log->attempts[3] - t0, std::chrono::milliseconds(6250));
  }
  (*cc)->Close();
  EXPECT_EQ((*cc)->GetState(), ConnectivityState::kShutdown);
  auto after = io.Run((*cc)->NewCall(Context(), "/tunnel/Tun"));
  ASSERT_FALSE(after.has_value());
  io.Drain();
}

}  // namespace
}  // namespace quarl::grpctransport
