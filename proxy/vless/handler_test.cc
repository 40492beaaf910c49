#include "proxy/vless/handler.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <optional>
#include <string>

#include "common/buf/reader.h"
#include "common/buf/socket_conn.h"
#include "common/buf/test_util.h"
#include "common/clock/clock.h"
#include "common/pipe/link.h"
#include "common/session/session.h"
#include "common/signal/activity_checker.h"
#include "common/task/task.h"
#include "common/uuid/uuid.h"
#include "kivo/transport/security/tls/tls.pb.h"
#include "proxy/vless/encoding.h"
#include "proxy/vless/errors.h"
#include "proxy/vless/xudp/xudp.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/shared.h"
#include "transport/security/tls/test_certs.h"

namespace quarl::vless {
namespace {

namespace asio = boost::asio;
using testutil::TextOfHex;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kIdBytes = TextOfHex("b831381d63244d53ad4f8cda48b30811");

// Hands out one prepared connection (the fake server's other end) and notes where it was asked
// to dial.
class OneConnDialer final : public i::Dialer {
 public:
  explicit OneConnDialer(std::shared_ptr<buf::Conn> c) : conn_(std::move(c)) {}
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context, net::Destination dst) override {
    dialed = dst;
    if (!conn_) co_return Err(errors::New("refused"));
    co_return std::move(conn_);
  }
  net::Destination dialed;

 private:
  std::shared_ptr<buf::Conn> conn_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<buf::Conn> conn, std::string flow) {
  auto account = std::make_shared<const MemoryAccount>(protocol::NewID(*uuid::ParseString(kUuid)),
                                                       std::move(flow), "none");
  return std::make_shared<Handler>(ClientSettings{net::Address::Domain("vless.test"), nullptr,
                                                  account, nullptr,
                                                  std::make_shared<OneConnDialer>(conn)});
}

asio::awaitable<std::string> ReadExactly(buf::ByteReader& r, size_t n) {
  std::string s(n, '\0');
  Error e = co_await buf::ReadFull(r, std::as_writable_bytes(std::span(s)));
  if (e) co_return "read failed: " + e.Message();
  co_return s;
}

asio::awaitable<std::string> ReadAll(buf::Reader& r) {
  std::string out;
  for (;;) {
    auto mb = co_await r.ReadMultiBuffer();
    if (!mb) co_return out;
    out += testutil::Text(*mb);
  }
}

asio::awaitable<void> WriteText(buf::Writer& w, std::string s) {
  co_await w.WriteMultiBuffer(testutil::FromText(s));
}

std::string VisionBlock(bool with_id, uint8_t cmd, const std::string& content, uint16_t padding) {
  std::string out = with_id ? kIdBytes : "";
  out.push_back(char(cmd));
  out.push_back(char(content.size() >> 8));
  out.push_back(char(content.size() & 0xff));
  out.push_back(char(padding >> 8));
  out.push_back(char(padding & 0xff));
  return out + content + std::string(padding, '\0');
}

// Reads one Vision block of a client (header first) and returns its command and content.
asio::awaitable<std::pair<int, std::string>> ReadBlock(buf::ByteReader& r, bool with_id) {
  const size_t at = with_id ? 16 : 0;
  std::string head = co_await ReadExactly(r, at + 5);
  if (head.size() < at + 5) co_return std::pair{-1, head};
  const int cmd = uint8_t(head[at]);
  const size_t c = size_t(uint8_t(head[at + 1]) << 8 | uint8_t(head[at + 2]));
  const size_t p = size_t(uint8_t(head[at + 3]) << 8 | uint8_t(head[at + 4]));
  std::string content = co_await ReadExactly(r, c);
  co_await ReadExactly(r, p);
  co_return std::pair{cmd, content};
}

class HandlerTest : public testutil::IoThreadTest {};

// A flow without Vision: the header and the first data leave together, the answer's header is
// taken off, and the inbound sees the end after the answer.
TEST_F(HandlerTest, PlainTcpFlow) {
  auto [c_end, s_end] = pipe::NewLinks(1 << 20, false);
  auto client_conn =
      std::make_shared<pipe::LinkConn>(c_end, net::Destination{}, net::Destination{}, false);
  auto server =
      std::make_shared<pipe::LinkConn>(s_end, net::Destination{}, net::Destination{}, false);
  auto [in_user, in_handler] = pipe::NewLinks(1 << 20, false);
  auto h = NewHandler(client_conn, "");

  auto peer = testutil::Start(
      io.NewStrand(), [](std::shared_ptr<pipe::LinkConn> s) -> asio::awaitable<std::string> {
        std::string got = co_await ReadExactly(*s, 26 + 5);
        co_await s->Write(testutil::BytesOf(TextOfHex("00 00") + "world"));
        co_await s->CloseWrite();
        co_return got;
      }(server));
  auto user = testutil::Start(io.NewStrand(),
                              [](std::shared_ptr<pipe::Link> u) -> asio::awaitable<std::string> {
                                co_await WriteText(*u, "hello");
                                std::string got = co_await ReadAll(*u);
                                co_await u->CloseWrite();
                                co_return got;
                              }(in_user));
  Error e = io.Run(h->HandleFlow(context::Background(),
                                 net::TCPDestination(net::ParseAddress("1.2.3.4"), net::Port(443)),
                                 in_handler));
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(peer.get(),
            TextOfHex("00") + kIdBytes + TextOfHex("00 01 01 BB 01 01 02 03 04") + "hello");
  EXPECT_EQ(user.get(), "world");
  client_conn->Close();
  server->Close();
}

// A UDP flow to a port other than 53 and 443 travels as XUDP: the Mux command without an address,
// then frames that name the target.
TEST_F(HandlerTest, UdpFlowAsXudp) {
  auto [c_end, s_end] = pipe::NewLinks(1 << 20, false);
  auto client_conn =
      std::make_shared<pipe::LinkConn>(c_end, net::Destination{}, net::Destination{}, false);
  auto server =
      std::make_shared<pipe::LinkConn>(s_end, net::Destination{}, net::Destination{}, false);
  auto [in_user, in_handler] = pipe::NewLinks(1 << 20, false);
  auto h = NewHandler(client_conn, "");
  auto peer = testutil::Start(
      io.NewStrand(), [](std::shared_ptr<pipe::LinkConn> s) -> asio::awaitable<std::string> {
        std::string got = co_await ReadExactly(*s, 19 + 14 + 2 + 4);
        co_await s->Write(testutil::BytesOf(
            TextOfHex("00 00 00 0C 00 00 02 01 02 13 88 01 08 08 08 08 00 04") + "pong"));
        co_await s->CloseWrite();
        co_return got;
      }(server));
  auto user = testutil::Start(io.NewStrand(),
                              [](std::shared_ptr<pipe::Link> u) -> asio::awaitable<std::string> {
                                co_await WriteText(*u, "ping");
                                std::string got = co_await ReadAll(*u);
                                co_await u->CloseWrite();
                                co_return got;
                              }(in_user));
  Error e = io.Run(h->HandleFlow(context::Background(),
                                 net::UDPDestination(net::ParseAddress("8.8.8.8"), net::Port(5000)),
                                 in_handler));
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(peer.get(), TextOfHex("00") + kIdBytes + TextOfHex("00 03") +
                            TextOfHex("00 0C 00 00 01 01 02 13 88 01 08 08 08 08 00 04") + "ping");
  EXPECT_EQ(user.get(), "pong");
  client_conn->Close();
  server->Close();
}

// A packet session scripted from a list: its packets are read in order, then the end; what the
// handler writes back is kept.
class ScriptedPackets final : public udp::PacketReaderWriter {
 public:
  explicit ScriptedPackets(std::vector<udp::Packet> in) : in_(std::move(in)) {}
  asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    if (next_ < in_.size()) co_return std::move(in_[next_++]);
    // The end comes only once the answer is in, so the session does not close before it.
    if (!answered_) {
      wake_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return Err(errors::Eof());
  }
  asio::awaitable<Error> WritePacket(udp::Packet p) override {
    out.push_back(testutil::Text(p.payload) + "@" + p.source.NetAddr());
    answered_ = true;
    if (wake_) wake_->cancel();
    co_return Error();
  }
  std::vector<std::string> out;

 private:
  std::vector<udp::Packet> in_;
  size_t next_ = 0;
  bool answered_ = false;
  std::optional<asio::steady_timer> wake_;
};

// A UDP session to port 5000: one connection with the Mux command, the first frame carrying the
// source's global id, the answer's sender kept.
TEST_F(HandlerTest, PacketSessionAsXudp) {
  auto [c_end, s_end] = pipe::NewLinks(1 << 20, false);
  auto client_conn =
      std::make_shared<pipe::LinkConn>(c_end, net::Destination{}, net::Destination{}, false);
  auto server =
      std::make_shared<pipe::LinkConn>(s_end, net::Destination{}, net::Destination{}, false);
  auto h = NewHandler(client_conn, "");
  const auto dst = net::UDPDestination(net::ParseAddress("8.8.8.8"), net::Port(5000));
  std::vector<udp::Packet> in;
  udp::Packet p;
  p.payload = testutil::BufferOf("ping");
  p.target = dst;
  in.push_back(std::move(p));
  auto session = std::make_shared<ScriptedPackets>(std::move(in));
  auto info = std::make_shared<session::Info>();
  info->source = net::UDPDestination(net::ParseAddress("10.1.1.1"), net::Port(4444));
  Context ctx = session::ContextWithInfo(context::Background(), info);
  const xudp::GlobalID id = xudp::GetGlobalID(ctx);
  auto peer = testutil::Start(
      io.NewStrand(), [](std::shared_ptr<pipe::LinkConn> s) -> asio::awaitable<std::string> {
        std::string got = co_await ReadExactly(*s, 19 + 22 + 2 + 4);
        co_await s->Write(testutil::BytesOf(
            TextOfHex("00 00 00 0C 00 00 02 01 02 13 88 01 08 08 08 08 00 04") + "pong"));
        co_await s->CloseWrite();
        co_return got;
      }(server));
  Error e = io.Run(h->HandlePacketConn(ctx, dst, session));
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(peer.get(), TextOfHex("00") + kIdBytes + TextOfHex("00 03") +
                            TextOfHex("00 14 00 00 01 01 02 13 88 01 08 08 08 08") +
                            std::string(reinterpret_cast<const char*>(id.data()), 8) +
                            TextOfHex("00 04") + "ping");
  EXPECT_NE(id, xudp::GlobalID{});
  ASSERT_EQ(session->out.size(), 1u);
  EXPECT_EQ(session->out[0], "pong@8.8.8.8:5000");
  client_conn->Close();
  server->Close();
}

// Without a flow, a session to port 53 takes the dispatcher road: its target gets a flow of its
// own with command 2 and length-prefixed packets.
TEST_F(HandlerTest, PacketSessionToPort53) {
  auto [c_end, s_end] = pipe::NewLinks(1 << 20, false);
  auto client_conn =
      std::make_shared<pipe::LinkConn>(c_end, net::Destination{}, net::Destination{}, false);
  auto server =
      std::make_shared<pipe::LinkConn>(s_end, net::Destination{}, net::Destination{}, false);
  auto h = NewHandler(client_conn, "");
  const auto dst = net::UDPDestination(net::ParseAddress("8.8.8.8"), net::Port(53));
  std::vector<udp::Packet> in;
  udp::Packet p;
  p.payload = testutil::BufferOf("ping");
  p.target = dst;
  in.push_back(std::move(p));
  auto session = std::make_shared<ScriptedPackets>(std::move(in));
  auto peer = testutil::Start(
      io.NewStrand(), [](std::shared_ptr<pipe::LinkConn> s) -> asio::awaitable<std::string> {
        std::string got = co_await ReadExactly(*s, 26 + 2 + 4);
        co_await s->Write(testutil::BytesOf(TextOfHex("00 00 00 04") + "pong"));
        co_return got;
      }(server));
  Error e = io.Run(h->HandlePacketConn(context::Background(), dst, session));
  EXPECT_TRUE(errors::Is(e, errors::Eof())) << e.Message();
  EXPECT_EQ(peer.get(), TextOfHex("00") + kIdBytes + TextOfHex("00 02 00 35 01 08 08 08 08") +
                            TextOfHex("00 04") + "ping");
  ASSERT_EQ(session->out.size(), 1u);
  EXPECT_EQ(session->out[0], "pong@8.8.8.8:53");
  client_conn->Close();
  server->Close();
}

// A flow on which nothing moves ends at its idle time-out with the idle cause every session
// shares, the one the workers leave out of their failure reports.
TEST_F(HandlerTest, IdleFlowEndsWithTheSharedIdleCause) {
  clock::ManualTime time;
  auto [c_end, s_end] = pipe::NewLinks(1 << 20, false);
  auto client_conn =
      std::make_shared<pipe::LinkConn>(c_end, net::Destination{}, net::Destination{}, false);
  auto server =
      std::make_shared<pipe::LinkConn>(s_end, net::Destination{}, net::Destination{}, false);
  auto [in_user, in_handler] = pipe::NewLinks(1 << 20, false);
  auto h = NewHandler(client_conn, "");
  auto flow = testutil::Start(
      io.NewStrand(),
      h->HandleFlow(context::Background(),
                    net::TCPDestination(net::ParseAddress("1.2.3.4"), net::Port(80)), in_handler));
  // The first payload's wait, then the idle time-out's checks: neither side sends anything.
  for (int i = 0; i < 4 && !testutil::Ready(flow); ++i) {
    testutil::Advance(io, i == 0 ? kFirstPayloadWait : kDefaultTcpIdle);
    io.RunUntilIdle();
  }
  ASSERT_TRUE(testutil::Ready(flow)) << "the idle flow did not end";
  Error e = flow.get();
  EXPECT_TRUE(errors::Is(e, signal::ErrIdle())) << e.Message();
  in_user->Close();
  client_conn->Close();
  server->Close();
}

// Hands out a fresh connection per dial, each served by `serve` on the other end.
class ConnsDialer final : public i::Dialer {
 public:
  using Serve = std::function<asio::awaitable<void>(std::shared_ptr<pipe::LinkConn>)>;
  explicit ConnsDialer(Serve serve) : serve_(std::move(serve)) {}
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context, net::Destination) override {
    ++dials;
    if (on_dial) on_dial();
    if (dials.load() <= fail_first) co_return Err(errors::New("refused"));
    auto [c_end, s_end] = pipe::NewLinks(1 << 20, false);
    auto server =
        std::make_shared<pipe::LinkConn>(s_end, net::Destination{}, net::Destination{}, false);
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex, serve_(server), "test vless server");
    co_return std::shared_ptr<buf::Conn>(
        std::make_shared<pipe::LinkConn>(c_end, net::Destination{}, net::Destination{}, false));
  }
  std::atomic<int> dials{0};
  int fail_first = 0;
  std::function<void()> on_dial;

 private:
  Serve serve_;
};

// Gives its packets one at a time, packet i (and the end, as i = their number) once `ready(i)`
// holds, looked at again when an answer comes or `Wake` is called, within a bound of its own.
class OneByOnePackets final : public udp::PacketReaderWriter {
 public:
  OneByOnePackets(std::vector<udp::Packet> in, std::function<bool(size_t)> ready)
      : in_(std::move(in)), ready_(std::move(ready)) {}
  asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready_(next_) && std::chrono::steady_clock::now() < until) {
      wake_.emplace(co_await asio::this_coro::executor, until);
      co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (next_ < in_.size() && ready_(next_)) co_return std::move(in_[next_++]);
    co_return Err(errors::Eof());
  }
  asio::awaitable<Error> WritePacket(udp::Packet p) override {
    out.push_back(testutil::Text(p.payload));
    Wake();
    co_return Error();
  }
  void Wake() {
    if (wake_) wake_->cancel();
  }
  std::vector<std::string> out;

 private:
  std::vector<udp::Packet> in_;
  std::function<bool(size_t)> ready_;
  size_t next_ = 0;
  std::optional<asio::steady_timer> wake_;
};

// On the dispatcher road a target whose flow has ended (here its dial failed) is forgotten: the
// next datagram to it dials again instead of going into the ended flow.
TEST_F(HandlerTest, AnEndedTargetFlowIsDialledAgain) {
  std::shared_ptr<OneByOnePackets> session;
  auto dialer =
      std::make_shared<ConnsDialer>([](std::shared_ptr<pipe::LinkConn> s) -> asio::awaitable<void> {
        co_await ReadExactly(*s, 26 + 2 + 4);  // request header, one packet
        co_await s->Write(testutil::BytesOf(TextOfHex("00 00 00 04") + "pong"));
      });
  dialer->fail_first = 1;
  dialer->on_dial = [&session] { session->Wake(); };
  auto account =
      std::make_shared<const MemoryAccount>(protocol::NewID(*uuid::ParseString(kUuid)), "", "none");
  auto h = std::make_shared<Handler>(
      ClientSettings{net::Address::Domain("vless.test"), nullptr, account, nullptr, dialer});
  const auto dst = net::UDPDestination(net::ParseAddress("8.8.8.8"), net::Port(53));
  std::vector<udp::Packet> in;
  for (int i = 0; i < 2; ++i) {
    udp::Packet p;
    p.payload = testutil::BufferOf("ping");
    p.target = dst;
    in.push_back(std::move(p));
  }
  // The second datagram once the first one's dial has failed, the end once it is answered.
  session = std::make_shared<OneByOnePackets>(std::move(in), [&](size_t i) {
    return i == 0 || (i == 1 && dialer->dials.load() >= 1) || (i == 2 && !session->out.empty());
  });
  Error e = io.Run(h->HandlePacketConn(context::Background(), dst, session));
  EXPECT_TRUE(errors::Is(e, errors::Eof())) << e.Message();
  EXPECT_EQ(session->out, (std::vector<std::string>{"pong"}));
  EXPECT_EQ(dialer->dials.load(), 2);
  session.reset();
}

// A target's flow on the dispatcher road answers every datagram with "pong" until the client ends
// it: the request header and the first datagram, then one datagram at a time.
asio::awaitable<void> PongEachDatagram(std::shared_ptr<pipe::LinkConn> s) {
  std::string got = co_await ReadExactly(*s, 26 + 2 + 4);
  std::string answer = TextOfHex("00 00 00 04") + "pong";  // the response header first
  while (got.rfind("read failed", 0) != 0) {
    co_await s->Write(testutil::BytesOf(answer));
    answer = TextOfHex("00 04") + "pong";
    got = co_await ReadExactly(*s, 2 + 4);
  }
}

udp::Packet PingTo(const net::Destination& dst) {
  udp::Packet p;
  p.payload = testutil::BufferOf("ping");
  p.target = dst;
  return p;
}

// At most 1000 targets have a flow at once: a datagram to one more is dropped, not dialled.
TEST_F(HandlerTest, TheDispatcherKeepsAtMostAThousandTargets) {
  auto dialer = std::make_shared<ConnsDialer>(
      [](std::shared_ptr<pipe::LinkConn> s) -> asio::awaitable<void> {
        std::string got = co_await ReadExactly(*s, 26 + 2 + 4);
        // The answer's header and the first datagram's answer, then silence until the end.
        co_await s->Write(testutil::BytesOf(TextOfHex("00 00 00 04") + "pong"));
        while (got.rfind("read failed", 0) != 0) got = co_await ReadExactly(*s, 2 + 4);
      });
  auto account =
      std::make_shared<const MemoryAccount>(protocol::NewID(*uuid::ParseString(kUuid)), "", "none");
  auto h = std::make_shared<Handler>(
      ClientSettings{net::Address::Domain("vless.test"), nullptr, account, nullptr, dialer});
  std::vector<udp::Packet> in;
  for (int i = 0; i < 1001; ++i) {
    // Port 53: the plain road (another port would go as XUDP over Mux.Cool).
    const std::string ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    in.push_back(PingTo(net::UDPDestination(net::ParseAddress(ip), net::Port(53))));
  }
  std::shared_ptr<OneByOnePackets> session;
  // The end once the first thousand have answered: by then a flow for the one more, had it been
  // made, would have dialled too.
  session = std::make_shared<OneByOnePackets>(
      std::move(in), [&](size_t i) { return i < 1001 || session->out.size() >= 1000; });
  Error e = io.Run(h->HandlePacketConn(
      context::Background(), net::UDPDestination(net::ParseAddress("10.0.0.0"), net::Port(53)),
      session));
  EXPECT_TRUE(errors::Is(e, errors::Eof())) << e.Message();
  EXPECT_EQ(session->out.size(), 1000u);
  EXPECT_EQ(dialer->dials.load(), 1000);
  session.reset();
}

// A target's flow lives on while datagrams go to it and ends 5 s after the last one: the next
// datagram then dials again.
TEST_F(HandlerTest, ATargetFlowEndsFiveSecondsAfterItsLastDatagram) {
  clock::ManualTime time;
  auto dialer = std::make_shared<ConnsDialer>(PongEachDatagram);
  auto account =
      std::make_shared<const MemoryAccount>(protocol::NewID(*uuid::ParseString(kUuid)), "", "none");
  auto h = std::make_shared<Handler>(
      ClientSettings{net::Address::Domain("vless.test"), nullptr, account, nullptr, dialer});
  const auto dst = net::UDPDestination(net::ParseAddress("8.8.8.8"), net::Port(53));
  std::vector<udp::Packet> in;
  for (int i = 0; i < 3; ++i) in.push_back(PingTo(dst));
  // Datagram i (and the end, as i = 3) once the test has allowed that many.
  std::atomic<size_t> allowed{1};
  auto session = std::make_shared<OneByOnePackets>(std::move(in),
                                                   [&](size_t i) { return i < allowed.load(); });
  auto strand = io.NewStrand();
  auto run = testutil::Start(strand, h->HandlePacketConn(context::Background(), dst, session));
  auto answers = [&] {
    std::promise<size_t> n;
    asio::post(strand, [&] { n.set_value(session->out.size()); });
    return n.get_future().get();
  };
  auto allow = [&](size_t n) {
    allowed = n;
    asio::post(strand, [&] { session->Wake(); });
  };
  ASSERT_TRUE(testutil::Eventually([&] { return answers() == 1; }));
  EXPECT_EQ(dialer->dials.load(), 1);

  testutil::Advance(io, std::chrono::seconds(3));
  allow(2);
  ASSERT_TRUE(testutil::Eventually([&] { return answers() == 2; }));
  EXPECT_EQ(dialer->dials.load(), 1) << "a datagram within the time-out reuses the flow";

  testutil::Advance(io, std::chrono::seconds(11));
  io.RunUntilIdle();
  allow(3);
  ASSERT_TRUE(testutil::Eventually([&] { return answers() == 3; }));
  EXPECT_EQ(dialer->dials.load(), 2) << "the flow idle past the time-out was ended";

  allow(4);
  Error e = run.get();
  EXPECT_TRUE(errors::Is(e, errors::Eof())) << e.Message();
  session.reset();
}

TEST_F(HandlerTest, Refusals) {
  struct Case {
    std::string name;
    std::string flow;
    net::Destination dst;
    bool packet;
    std::string err;
  };
  const auto tcp = net::TCPDestination(net::ParseAddress("1.2.3.4"), net::Port(443));
  const auto quic = net::UDPDestination(net::ParseAddress("1.2.3.4"), net::Port(443));
  const std::vector<Case> cases = {
      {"vision needs TLS", kXRV, tcp, false,
       "XTLS only supports TLS and REALITY directly for now."},
      {"vision refuses QUIC flows", kXRV, quic, false, "XTLS rejected QUIC traffic"},
      {"udp443 refuses QUIC sessions", kXRVUdp443, quic, true, "XTLS rejected QUIC traffic"},
  };
  for (const auto& c : cases) {
    auto [c_end, s_end] = pipe::NewLinks(1 << 20, false);
    auto conn =
        std::make_shared<pipe::LinkConn>(c_end, net::Destination{}, net::Destination{}, false);
    auto h = NewHandler(conn, c.flow);
    auto [in_user, in_handler] = pipe::NewLinks(1 << 20, false);
    Error e;
    if (c.packet) {
      e = io.Run(h->HandlePacketConn(context::Background(), c.dst, nullptr));
    } else {
      e = io.Run(h->HandleFlow(context::Background(), c.dst, in_handler));
    }
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Message(), c.err) << c.name;
    if (c.err == "XTLS rejected QUIC traffic") {
      EXPECT_TRUE(errors::Is(e, ErrXtlsRejectedQuic()));
    }
    // Nothing was written to the server.
    EXPECT_EQ(s_end->ReadPipe().Len(), 0) << c.name;
  }
  // A failed dial.
  auto h = NewHandler(nullptr, "");
  auto [in_user, in_handler] = pipe::NewLinks(1 << 20, false);
  Error e = io.Run(h->HandleFlow(context::Background(), tcp, in_handler));
  EXPECT_EQ(e.Message(), "failed to find an available destination, refused");
}

// Vision over TLS 1.3 against a scripted server that replays the protocol's blocks: the inner
// ServerHello enables the direct copy, the client's first application data record carries the
// command direct, and the server's direct block arrives together with bytes it sent beneath TLS.
class VisionTlsTest : public HandlerTest {
 protected:
  std::pair<std::shared_ptr<buf::Conn>, std::shared_ptr<buf::Conn>> SocketPair() {
    asio::local::stream_protocol::socket a(io.Context()), b(io.Context());
    asio::local::connect_pair(a, b);
    return {std::make_shared<buf::UnixConn>(std::move(a)),
            std::make_shared<buf::UnixConn>(std::move(b))};
  }
  void SetUp() override {
    HandlerTest::SetUp();
    ca_ = tls::testing::MakeCert({.name = "Test Root", .ca = true});
    leaf_ = tls::testing::MakeCert({.name = "a.test"}, &ca_);
    kivo::transport::security::tls::TlsConfig server;
    auto* cert = server.add_certificates();
    cert->set_certificate(leaf_.cert_pem);
    cert->set_key(leaf_.key_pem);
    kivo::transport::security::tls::TlsConfig client;
    client.set_disable_system_root(true);
    client.add_root_cas(ca_.cert_pem);
    client.set_server_name("a.test");
    server_config_ = *tls::GetTLSConfig(&server, {}, {});
    client_config_ = *tls::GetTLSConfig(&client, {}, {});
  }
  tls::testing::TestCert ca_, leaf_;
  std::shared_ptr<tls::Config> server_config_, client_config_;
};

std::string ServerHello13() {
  std::string body = TextOfHex("02 00 00 00 03 03") + std::string(32, 'r') + TextOfHex("20") +
                     std::string(32, 's') + TextOfHex("13 01 00 00 2e 00 2b 00 02 03 04") +
                     TextOfHex("00 33 00 24") + std::string(36, 'k');
  std::string rec = TextOfHex("16 03 03");
  rec.push_back(char(body.size() >> 8));
  rec.push_back(char(body.size() & 0xff));
  return rec + body;
}

// The tail: bytes the server sends in the same TLS record right behind its direct block. They
// reach the user once, before the record the server sent beneath TLS, which the switch takes
// undecrypted from the outer TLS.
TEST_F(VisionTlsTest, DirectCopyBothWays) {
  for (const std::string& tail : {std::string(), std::string(9000, 't')}) {
    SCOPED_TRACE("tail of " + std::to_string(tail.size()) + " bytes");
    auto [a, b] = SocketPair();
    auto client_tls = tls::Conn::Client(a, client_config_);
    auto server_tls = tls::Conn::Server(b, server_config_);
    server_tls->SetReadOneRecord(true);
    auto h = NewHandler(client_tls, kXRV);
    auto [in_user, in_handler] = pipe::NewLinks(1 << 20, false);
    const std::string client_hello = TextOfHex("16 03 01 00 30 01") + std::string(48, 'h');
    const std::string app_up = TextOfHex("17 03 03 00 05") + "UPAPP";
    const std::string after_up = TextOfHex("17 03 03 00 04") + "RAW1";
    const std::string app_down = TextOfHex("17 03 03 00 04") + "DOWN";
    const std::string raw_down = TextOfHex("17 03 03 00 04") + "RAW2";

    struct Seen {
      std::string header, hello, app, raw;
      int hello_cmd = -1, app_cmd = -1;
    };
    auto peer_fn = [&]() -> asio::awaitable<Seen> {
      Seen s;
      auto& t = *server_tls;
      s.header = co_await ReadExactly(t, 1 + 16 + 19 + 1 + 2 + 1 + 4);
      auto [c1, hello] = co_await ReadBlock(t, true);
      s.hello_cmd = c1;
      s.hello = hello;
      // The answer: header, the inner ServerHello padded, then the direct block with the first
      // application data, directly followed by a record sent beneath TLS.
      std::string answer = TextOfHex("00 00") + VisionBlock(true, 0, ServerHello13(), 100);
      co_await t.Write(testutil::BytesOf(answer));
      auto [c2, app] = co_await ReadBlock(t, false);
      s.app_cmd = c2;
      s.app = app;
      co_await t.Write(testutil::BytesOf(VisionBlock(false, 2, app_down, 10) + tail));
      co_await t.NetConn()->Write(testutil::BytesOf(raw_down));
      // The client's next bytes come beneath TLS too.
      buf::MultiBuffer pending = t.RawInput();
      std::string raw = testutil::Text(pending);
      pending.Release();
      if (raw.size() < after_up.size()) {
        raw += co_await ReadExactly(*t.NetConn(), after_up.size() - raw.size());
      }
      s.raw = raw;
      co_await t.NetConn()->CloseWrite();
      co_return s;
    };
    auto peer = testutil::Start(io.NewStrand(), peer_fn());
    auto user_fn = [&]() -> asio::awaitable<std::string> {
      auto& u = *in_user;
      co_await WriteText(u, client_hello);
      std::string got;
      while (got.size() < ServerHello13().size()) {
        auto mb = co_await u.ReadMultiBuffer();
        if (!mb) co_return "read failed";
        got += testutil::Text(*mb);
      }
      co_await WriteText(u, app_up);
      std::string down;
      while (down.size() < app_down.size() + tail.size() + raw_down.size()) {
        auto mb = co_await u.ReadMultiBuffer();
        if (!mb) break;
        down += testutil::Text(*mb);
      }
      co_await WriteText(u, after_up);
      co_await u.CloseWrite();
      down += co_await ReadAll(u);
      co_return got + "|" + down;
    };
    auto user = testutil::Start(io.NewStrand(), user_fn());
    Error e = io.Run(h->HandleFlow(
        context::Background(), net::TCPDestination(net::ParseAddress("1.2.3.4"), net::Port(443)),
        in_handler));
    EXPECT_FALSE(e) << e.Message();
    Seen s = peer.get();
    EXPECT_EQ(s.header, TextOfHex("00") + kIdBytes + TextOfHex("12 0A 10") + "xtls-rprx-vision" +
                            TextOfHex("01 01 BB 01 01 02 03 04"));
    EXPECT_EQ(s.hello_cmd, 0);
    EXPECT_EQ(s.hello, client_hello);
    EXPECT_EQ(s.app_cmd, 2);
    EXPECT_EQ(s.app, app_up);
    EXPECT_EQ(s.raw, after_up);
    EXPECT_EQ(user.get(), ServerHello13() + "|" + app_down + tail + raw_down);
    client_tls->Close();
    server_tls->Close();
  }
}

// Vision needs outer TLS 1.3: over TLS 1.2 the header has gone out when the flow fails.
TEST_F(VisionTlsTest, OuterTls12IsRefused) {
  kivo::transport::security::tls::TlsConfig pb_server;
  auto* cert = pb_server.add_certificates();
  cert->set_certificate(leaf_.cert_pem);
  cert->set_key(leaf_.key_pem);
  auto server12 = *tls::GetTLSConfig(&pb_server, {}, {});
  SSL_CTX_set_max_proto_version(server12->SharedState()->ctx, TLS1_2_VERSION);
  auto [a, b] = SocketPair();
  auto client_tls = tls::Conn::Client(a, client_config_);
  auto server_tls = tls::Conn::Server(b, server12);
  auto h = NewHandler(client_tls, kXRV);
  auto [in_user, in_handler] = pipe::NewLinks(1 << 20, false);
  auto peer_fn = [&]() -> asio::awaitable<std::string> {
    std::string header = co_await ReadExactly(*server_tls, 1 + 16 + 19 + 1 + 2 + 1 + 4);
    co_return header;
  };
  auto peer = testutil::Start(io.NewStrand(), peer_fn());
  auto user_fn = [&]() -> asio::awaitable<void> { co_await WriteText(*in_user, "hi"); };
  testutil::Start(io.NewStrand(), user_fn()).get();
  Error e = io.Run(h->HandleFlow(context::Background(),
                                 net::TCPDestination(net::ParseAddress("1.2.3.4"), net::Port(443)),
                                 in_handler));
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("failed to use xtls-rprx-vision, found outer tls version 771"),
            std::string::npos)
      << e.Message();
  EXPECT_EQ(peer.get().substr(0, 17), TextOfHex("00") + kIdBytes);
  client_tls->Close();
  server_tls->Close();
}

// An inbound that sends nothing: after the wait the header leaves with one padding-only block.
TEST_F(VisionTlsTest, PaddingWhenTheClientIsSilent) {
  clock::ManualTime manual;
  auto [a, b] = SocketPair();
  auto client_tls = tls::Conn::Client(a, client_config_);
  auto server_tls = tls::Conn::Server(b, server_config_);
  auto h = NewHandler(client_tls, kXRV);
  auto [in_user, in_handler] = pipe::NewLinks(1 << 20, false);
  auto peer_fn = [&]() -> asio::awaitable<std::string> {
    auto& t = *server_tls;
    std::string header = co_await ReadExactly(t, 1 + 16 + 19 + 1 + 2 + 1 + 4);
    std::string head = co_await ReadExactly(t, 21);
    co_await t.CloseWrite();
    co_return head;
  };
  auto peer = testutil::Start(io.NewStrand(), peer_fn());
  auto flow = testutil::Start(
      io.NewStrand(),
      h->HandleFlow(context::Background(),
                    net::TCPDestination(net::ParseAddress("1.2.3.4"), net::Port(443)), in_handler));
  for (int i = 0; i < 100 && !testutil::Ready(peer); ++i) {
    testutil::Advance(io, std::chrono::milliseconds(100));
    if (!testutil::Ready(peer)) peer.wait_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(testutil::Ready(peer));
  std::string head = peer.get();
  EXPECT_EQ(head.substr(0, 16), kIdBytes);
  EXPECT_EQ(head.substr(16, 3), TextOfHex("00 00 00"));
  const int p = uint8_t(head[19]) << 8 | uint8_t(head[20]);
  EXPECT_GE(p, 900);
  EXPECT_LE(p, 1399);
  in_user->Close();
  client_tls->Close();
  server_tls->Close();
  flow.wait();
}

}  // namespace
}  // namespace quarl::vless
