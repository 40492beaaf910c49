// The server on our QUIC over loopback UDP, time on the manual clock: our client relays TCP
// through it to a handler that echoes, and raw HTTP/3 requests see the masquerade and the bound
// on refused secrets.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/buf/io.h"
#include "common/buf/multi_buffer.h"
#include "common/clock/timer.h"
#include "common/task/task.h"
#include "common/testutil/testutil.h"
#include "common/udp/packet.h"
#include "hysteria/core/hyprotocol/protocol.h"
#include "hysteria/core/hysteria2/client.h"
#include "hysteria/core/hysteria2/errors.h"
#include "hysteria/core/hysteria2/quic_session.h"
#include "hysteria/core/server/server.h"
#include "i/handler.h"
#include "i/user.h"
#include "transport/http3/conn.h"
#include "transport/quic/conn/test_identity.h"
#include "transport/quic/endpoint/driver.h"
#include "transport/security/tls13/config.h"

namespace quarl::hysteria2::server {
namespace {

namespace asio = boost::asio;
namespace ep = quic::endpoint;
using namespace std::chrono_literals;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed + (i >> 10));
  return v;
}

// Echoes every flow; remembers the targets and the users it was handed.
class EchoHandler final : public i::Handler {
 public:
  asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) override {
    targets.push_back(dst.NetAddr());
    auto u = i::UserFromContext(ctx);
    users.push_back(u ? u->Uid() : "");
    for (;;) {
      auto mb = co_await rw->ReadMultiBuffer();
      if (!mb) {
        co_await rw->CloseWrite();
        co_return errors::Is(mb.error(), errors::Eof()) ? Error() : mb.error();
      }
      if (Error e = co_await rw->WriteMultiBuffer(std::move(*mb))) co_return e;
    }
  }
  // Answers each packet with its payload, from its target.
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination dst,
                                          i::PacketStreamPtr rw) override {
    targets.push_back("udp " + dst.NetAddr());
    for (;;) {
      auto p = co_await rw->ReadPacket();
      if (!p) co_return Error();
      udp::Packet back{std::move(p->payload), p->target, p->source};
      if (Error e = co_await rw->WritePacket(std::move(back))) co_return e;
    }
  }
  std::vector<std::string> targets;
  std::vector<std::string> users;
};

class OneUser final : public Authenticator {
 public:
  std::shared_ptr<const i::User> Authenticate(const net::Destination&, std::string_view auth,
                                              uint64_t) override {
    return auth == "s3cret" ? user : nullptr;
  }
  std::shared_ptr<const i::User> user = std::make_shared<i::ConfiguredUser>("bob", "s3cret");
};

struct Rig {
  clock::ManualTime time;
  testutil::IoThread io;
  std::shared_ptr<EchoHandler> echo = std::make_shared<EchoHandler>();
  std::shared_ptr<Server> server;
  ep::PeerAddress addr;
  std::shared_ptr<tls13::ClientConfig> tls;

  Rig() {
    auto pc = ep::ListenUdp(io.Executor(), ep::PeerAddress(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(pc);
    addr = (*pc)->LocalAddress();
    Config c;
    c.tag = "hy2-in";
    c.tls.certificates = {quic::conn::testing::Identity().cert};
    c.conn = *pc;
    c.outbound = echo;
    c.authenticator = std::make_shared<OneUser>();
    server = io.Run([&]() -> asio::awaitable<std::shared_ptr<Server>> {
      auto ex = co_await asio::this_coro::executor;
      auto s = NewServer(ex, std::move(c));
      EXPECT_TRUE(s) << s.error().Message();
      co_return s ? *s : nullptr;
    });
    tls = std::make_shared<tls13::ClientConfig>();
    tls->quic = true;
    tls->alpn = {"h3"};
    tls->server_name = "quic.test";
    tls->roots = quic::conn::testing::Identity().roots;
  }
  ~Rig() {
    io.Run([&]() -> asio::awaitable<void> {
      if (server) (void)server->Close();
      co_return;
    });
    testutil::Advance(io, 1s);
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(addr.port()); }

  // A raw HTTP/3 connection to the server; `datagrams`: it takes 1200-byte datagram frames.
  asio::awaitable<Result<std::pair<std::shared_ptr<ep::Client>, std::shared_ptr<http3::Conn>>>>
  Dial(bool datagrams = false) {
    auto ex = co_await asio::this_coro::executor;
    auto pc = ep::ListenUdp(ex, ep::PeerAddress(asio::ip::address_v4::loopback(), 0));
    if (!pc) co_return Err(pc.error());
    quic::conn::Options o;
    if (datagrams) o.max_datagram_frame_size = 1200;
    auto c = co_await ep::Client::Dial(ex, *pc, addr, tls, o);
    if (!c) co_return Err(c.error());
    auto h3 = http3::Conn::Client((*c)->GetSession());
    if (!h3) co_return Err(h3.error());
    co_return std::make_pair(*c, *h3);
  }
};

struct Answer {
  std::string status;
  std::string body;
};

asio::awaitable<Result<Answer>> Ask(std::shared_ptr<http3::Conn> h3, std::string method,
                                    std::string host, std::string path, std::string auth) {
  http3::Headers req{
      {":method", method}, {":scheme", "https"}, {":authority", host}, {":path", path}};
  if (!auth.empty()) req.push_back({"hysteria-auth", auth});
  auto ex = h3->Request(req, true);
  if (!ex) co_return Err(ex.error());
  auto head = co_await (*ex)->ResponseHeaders();
  if (!head) co_return Err(head.error());
  Answer a;
  for (const auto& h : *head) {
    if (h.name == ":status") a.status = h.value;
  }
  std::array<uint8_t, 256> buf;
  for (;;) {
    auto n = co_await (*ex)->ReadBody(buf);
    if (!n) co_return Err(n.error());
    if (*n == 0) break;
    a.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return a;
}

// Coroutines take their state as parameters: a lambda's captures would go with the lambda.
asio::awaitable<void> WriteAll(std::shared_ptr<TCPConn> c, const std::vector<uint8_t>* up) {
  for (size_t at = 0; at < up->size(); at += 60000) {
    size_t n = std::min<size_t>(60000, up->size() - at);
    auto w = co_await c->Write(std::as_bytes(std::span(up->data() + at, n)));
    if (!w) co_return;
  }
  co_await c->CloseWrite();
}

asio::awaitable<void> ReadAll(std::shared_ptr<TCPConn> c, const std::vector<uint8_t>* want,
                              std::shared_ptr<std::vector<Error>> done) {
  std::vector<uint8_t> got;
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      if (errors::Is(n.error(), errors::Eof())) break;
      done->push_back(n.error());
      co_return;
    }
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    got.insert(got.end(), p, p + *n);
  }
  done->push_back(got == *want ? Error()
                               : errors::New("echo differs: " + std::to_string(got.size())));
}

TEST(ServerQuicTest, OurClientRelaysTCPThroughTheServer) {
  Rig rig;
  ASSERT_TRUE(rig.server);
  auto run = [&rig]() -> asio::awaitable<Error> {
    auto ex = co_await asio::this_coro::executor;
    hysteria2::Config cfg;
    cfg.server_addr = rig.Addr();
    cfg.auth = "s3cret";
    QuicConnector connector(ex, rig.tls);
    auto made = co_await Client::New(ex, cfg, connector);
    if (!made) co_return made.error();
    auto client = std::move(made->first);
    // Two streams at once, each echoed whole.
    std::vector<std::shared_ptr<TCPConn>> conns;
    for (const char* target : {"127.0.0.1:7001", "example.com:443"}) {
      auto c = co_await client->TCP(target);
      if (!c) co_return c.error();
      conns.push_back(*c);
    }
    std::vector<uint8_t> up = Pattern(3 * 1024 * 1024, 1);
    for (auto& c : conns) {
      task::Spawn(ex, WriteAll(c, &up), "writer");
    }
    // Both read at once: one connection window is shared by the streams.
    auto done = std::make_shared<std::vector<Error>>();
    for (auto& c : conns) {
      task::Spawn(ex, ReadAll(c, &up, done), "reader");
    }
    clock::Timer tick(ex);
    while (done->size() < conns.size()) {
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    for (const Error& e : *done) {
      if (e) co_return e;
    }
    client->Close();
    co_return Error();
  };
  auto f = asio::co_spawn(rig.io.Executor(), run, asio::use_future);
  Error e = testutil::Await(rig.io, f, 1ms, 6000);
  EXPECT_FALSE(e) << e.Message();
  auto seen = rig.io.Run(
      [&]() -> asio::awaitable<std::pair<std::vector<std::string>, std::vector<std::string>>> {
        co_return std::make_pair(rig.echo->targets, rig.echo->users);
      });
  EXPECT_EQ(seen.first, (std::vector<std::string>{"127.0.0.1:7001", "example.com:443"}));
  EXPECT_EQ(seen.second, (std::vector<std::string>{"bob", "bob"}));
}

TEST(ServerQuicTest, WrongSecretIsAnAuthError) {
  Rig rig;
  ASSERT_TRUE(rig.server);
  auto run = [&rig]() -> asio::awaitable<Error> {
    auto ex = co_await asio::this_coro::executor;
    hysteria2::Config cfg;
    cfg.server_addr = rig.Addr();
    cfg.auth = "nope";
    QuicConnector connector(ex, rig.tls);
    auto made = co_await Client::New(ex, cfg, connector);
    if (made) co_return errors::New("authenticated with a wrong secret");
    co_return made.error();
  };
  auto f = asio::co_spawn(rig.io.Executor(), run, asio::use_future);
  Error e = testutil::Await(rig.io, f, 1ms, 6000);
  ASSERT_TRUE(e);
  const auto* auth = errors::As<AuthError>(e);
  ASSERT_TRUE(auth) << e.Message();
  EXPECT_EQ(auth->status_code, 404);
}

TEST(ServerQuicTest, MasqueradeAndRefusalBound) {
  Rig rig;
  ASSERT_TRUE(rig.server);
  auto run = [&rig]() -> asio::awaitable<Error> {
    // One connection: the masquerade, refusals, then the right secret, then a repeat.
    auto a = co_await rig.Dial();
    if (!a) co_return a.error();
    auto h3 = a->second;
    struct Step {
      const char* method;
      const char* host;
      const char* path;
      const char* auth;
      const char* status;
      const char* body;
    };
    const Step steps[] = {
        {"GET", "quic.test", "/", "", "404", "404 page not found"},
        {"GET", "hysteria", "/auth", "s3cret", "404", "404 page not found"},
        {"POST", "hysteria", "/auth", "wrong", "404", "404 page not found"},
        {"POST", "hysteria", "/auth", "s3cret", "233", ""},
        {"POST", "hysteria", "/auth", "whatever", "233", ""},
    };
    for (const auto& s : steps) {
      auto got = co_await Ask(h3, s.method, s.host, s.path, s.auth);
      if (!got) co_return got.error();
      if (got->status != s.status || got->body != s.body) {
        co_return errors::New(std::string("step ") + s.method + " " + s.path + " " + s.auth + ": " +
                              got->status + " \"" + got->body + "\"");
      }
    }
    // Another connection: eight refusals are answered, then the connection goes with 0x100.
    auto b = co_await rig.Dial();
    if (!b) co_return b.error();
    for (int i = 1; i <= kMaxAuthRefusals; ++i) {
      auto got = co_await Ask(b->second, "POST", "hysteria", "/auth", "guess");
      if (!got) co_return errors::Wrap("refusal {}: {}", i, got.error());
      if (got->status != "404") co_return errors::New("refusal " + std::to_string(i));
    }
    auto session = b->first->GetSession();
    // A ninth attempt finds the connection gone.
    auto ninth = co_await Ask(b->second, "POST", "hysteria", "/auth", "s3cret");
    co_await a->first->Close(0x100, "");
    if (ninth) co_return Error();
    co_return session->Failure();
  };
  auto f = asio::co_spawn(rig.io.Executor(), run, asio::use_future);
  Error e = testutil::Await(rig.io, f, 1ms, 6000);
  ASSERT_TRUE(e) << "the connection stayed open";
  EXPECT_EQ(e.Message(), "quic: closed by peer: application error 0x100");
}

// UDP messages in datagrams: the server reassembles a fragmented one, hands the session to the
// handler, and fragments the 4,000-byte answer at the size its QUIC layer takes.
TEST(ServerQuicTest, UDPSessionOverDatagrams) {
  Rig rig;
  ASSERT_TRUE(rig.server);
  auto run = [&rig]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    auto d = co_await rig.Dial(true);
    if (!d) co_return Err(d.error());
    http3::Headers req{{":method", "POST"},
                       {":scheme", "https"},
                       {":authority", "hysteria"},
                       {":path", "/auth"},
                       {"hysteria-auth", "s3cret"}};
    auto ex = d->second->Request(req, true);
    if (!ex) co_return Err(ex.error());
    auto head = co_await (*ex)->ResponseHeaders();
    if (!head) co_return Err(head.error());
    auto udp = hyprotocol::HeaderValue(*head, "hysteria-udp");
    if (!udp || *udp != "true") co_return Err(errors::New("no UDP offered"));
    std::vector<uint8_t> payload = Pattern(4000, 9);
    hyprotocol::UDPMessage m;
    m.session_id = 3;
    m.addr = "192.0.2.44:5353";
    m.data = payload;
    m.packet_id = 77;
    auto session = d->first->GetSession();
    for (const auto& f : hyprotocol::FragUDPMessage(m, 1100)) {
      std::vector<uint8_t> out(f.Size());
      f.Serialize(out);
      if (Error e = session->SendDatagram(out)) co_return Err(e);
    }
    session->Kick();
    hyprotocol::Defragger defrag;
    for (int i = 0; i < 20; ++i) {
      auto got = co_await session->ReceiveDatagram(clock::Now() + 5s);
      if (!got) co_return Err(got.error());
      if (got->size() > 1200) co_return Err(errors::New("datagram beyond the frame"));
      auto msg = hyprotocol::ParseUDPMessage(*got);
      if (!msg) co_return Err(msg.error());
      if (msg->session_id != 3 || msg->addr != "192.0.2.44:5353") {
        co_return Err(errors::New("reply of another session or source: " + msg->addr));
      }
      auto whole = defrag.Feed(std::move(*msg));
      if (!whole) continue;
      std::vector<uint8_t> back(whole->data.begin(), whole->data.end());
      co_await d->first->Close(0x100, "");
      co_return back;
    }
    co_return Err(errors::New("no whole reply"));
  };
  auto f = asio::co_spawn(rig.io.Executor(), run, asio::use_future);
  auto got = testutil::Await(rig.io, f, 1ms, 6000);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Pattern(4000, 9));
  auto targets = rig.io.Run(
      [&]() -> asio::awaitable<std::vector<std::string>> { co_return rig.echo->targets; });
  EXPECT_EQ(targets, (std::vector<std::string>{"udp 192.0.2.44:5353"}));
}

// A bounded flood of wrong secrets, 10,000 requests over 100 connections: every request goes out,
// also after the connection's end; no connection is answered beyond its eighth refusal, and the
// server holds none of them afterwards.
TEST(ServerQuicTest, GuessingFloodLeavesNoConnectionOpen) {
  Rig rig;
  ASSERT_TRUE(rig.server);
  constexpr int kConnections = 100;
  constexpr int kTries = 100;
  auto run = [&rig]() -> asio::awaitable<Result<std::vector<int>>> {
    std::vector<int> answered;
    for (int c = 0; c < kConnections; ++c) {
      auto d = co_await rig.Dial();
      if (!d) co_return Err(d.error());
      int n = 0;
      for (int i = 0; i < kTries; ++i) {
        auto got =
            co_await Ask(d->second, "POST", "hysteria", "/auth", "guess-" + std::to_string(i));
        if (!got) continue;
        if (got->status != "404") co_return Err(errors::New("status " + got->status));
        ++n;
      }
      answered.push_back(n);
    }
    co_return answered;
  };
  auto f = asio::co_spawn(rig.io.Executor(), run, asio::use_future);
  auto answered = testutil::Await(rig.io, f, 1ms, 60000);
  ASSERT_TRUE(answered) << answered.error().Message();
  EXPECT_EQ(*answered, std::vector<int>(kConnections, kMaxAuthRefusals));
  testutil::Advance(rig.io, 1s);
  auto open = rig.io.Run([&]() -> asio::awaitable<size_t> { co_return rig.server->Connections(); });
  EXPECT_EQ(open, 0u);
}

}  // namespace
}  // namespace quarl::hysteria2::server
