#include "hysteria/extras/realm/punch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>

#include "common/testutil/testutil.h"
#include "hysteria/extras/realm/errors.h"

namespace quarl::realm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quic::endpoint::PacketConn;
using quic::endpoint::PeerAddress;

const PunchMetadata kMeta{"00112233445566778899aabbccddeeff",
                          "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"};

PeerAddress PunchLoopback() { return PeerAddress(asio::ip::make_address("127.0.0.1"), 0); }

// The QUIC server's reading of the shared socket; counts what reaches it.
asio::awaitable<void> QuicStandIn(std::shared_ptr<PunchPacketConn> conn,
                                  std::shared_ptr<std::atomic<int>> reached) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    PeerAddress from;
    auto n = co_await conn->ReadFrom(buf, from);
    if (!n) co_return;
    reached->fetch_add(1);
  }
}

// Reads a socket and keeps every datagram's type under kMeta (0 when it is no punch packet).
asio::awaitable<void> Collect(std::shared_ptr<PacketConn> conn,
                              std::shared_ptr<std::vector<int>> types,
                              std::shared_ptr<std::mutex> mu) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    PeerAddress from;
    auto n = co_await conn->ReadFrom(buf, from);
    if (!n) co_return;
    auto p = DecodePunchPacket(std::span<const uint8_t>(buf.data(), *n), kMeta.nonce, kMeta.obfs);
    std::lock_guard lock(*mu);
    types->push_back(p ? p->type : 0);
  }
}

TEST(PunchTest, ClientAndServerFindEachOther) {
  testutil::IoThread io;
  auto server_sock =
      *PunchPacketConn::New(*quic::endpoint::ListenUdp(io.Executor(), PunchLoopback()));
  auto client_sock = *quic::endpoint::ListenUdp(io.Executor(), PunchLoopback());
  auto reached = std::make_shared<std::atomic<int>>(0);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto puncher = *ServerPuncher::New(io.Executor(), ctx, server_sock);
  asio::co_spawn(io.Executor(), QuicStandIn(server_sock, reached), asio::detached);

  std::vector<UdpAddr> to_client = {client_sock->LocalAddress()};
  std::vector<UdpAddr> to_server = {server_sock->LocalAddress()};
  auto server =
      asio::co_spawn(io.Executor(), puncher->Respond(ctx, kMeta.nonce, {}, to_client, kMeta, {}),
                     asio::use_future);
  auto client = asio::co_spawn(io.Executor(), Punch(ctx, client_sock, {}, to_server, kMeta, {}),
                               asio::use_future);
  auto c = client.get();
  auto s = server.get();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(c->peer_addr, server_sock->LocalAddress());
  EXPECT_EQ(s->peer_addr, client_sock->LocalAddress());
  // One side got a hello and answered it; punch packets of the attempt never reached QUIC.
  EXPECT_TRUE(c->packet.type == kPunchHello || s->packet.type == kPunchHello);
  EXPECT_EQ(reached->load(), 0);
  cancel();
  server_sock->Close();
  client_sock->Close();
}

TEST(PunchTest, AHelloGetsExactlyOneAckAndAnAckNone) {
  struct Case {
    uint8_t received;
    std::vector<int> answers;
  };
  const Case cases[] = {{kPunchHello, {kPunchAck}}, {kPunchAck, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.received));
    testutil::IoThread io;
    auto puncher_sock = *quic::endpoint::ListenUdp(io.Executor(), PunchLoopback());
    auto peer = *quic::endpoint::ListenUdp(io.Executor(), PunchLoopback());
    std::vector<UdpAddr> to_peer = {peer->LocalAddress()};
    auto punch = asio::co_spawn(io.Executor(),
                                Punch(context::Background(), puncher_sock, {}, to_peer, kMeta, {}),
                                asio::use_future);
    // The peer sends one packet of the case's type and then reads what comes.
    auto packet = *EncodePunchPacket(c.received, kMeta.nonce, kMeta.obfs);
    auto to = puncher_sock->LocalAddress();
    io.Run([peer, packet, to]() -> asio::awaitable<Error> {
      co_return co_await peer->WriteTo(packet, to);
    });
    auto r = punch.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->packet.type, c.received);
    EXPECT_EQ(r->peer_addr, peer->LocalAddress());
    puncher_sock->Close();
    // What the peer got: the first round of hellos, then the answer.
    auto types = std::make_shared<std::vector<int>>();
    auto mu = std::make_shared<std::mutex>();
    asio::co_spawn(io.Executor(), Collect(peer, types, mu), asio::detached);
    ASSERT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(*mu);
      size_t others =
          std::count_if(types->begin(), types->end(), [](int t) { return t != kPunchHello; });
      return !types->empty() && others >= c.answers.size();
    }));
    io.Drain();
    peer->Close();
    io.Join();
    std::vector<int> answers;
    for (int t : *types) {
      if (t != kPunchHello) answers.push_back(t);
    }
    EXPECT_EQ(answers, c.answers);
  }
}

TEST(PunchTest, NoAnswerTimesOutAfterRoundsOfHellos) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto sock = *quic::endpoint::ListenUdp(io.Executor(), PunchLoopback());
  auto silent = *quic::endpoint::ListenUdp(io.Executor(), PunchLoopback());
  auto types = std::make_shared<std::vector<int>>();
  auto mu = std::make_shared<std::mutex>();
  asio::co_spawn(io.Executor(), Collect(silent, types, mu), asio::detached);
  std::vector<UdpAddr> to = {silent->LocalAddress()};
  PunchConfig cfg{1s, 250ms, AddrFamily::kAny};
  auto f = asio::co_spawn(io.Executor(), Punch(context::Background(), sock, {}, to, kMeta, cfg),
                          asio::use_future);
  auto received = [&] {
    std::lock_guard lock(*mu);
    return types->size();
  };
  for (size_t round = 1; round <= 4; ++round) {
    ASSERT_TRUE(testutil::Eventually([&] { return received() >= round; })) << round;
    EXPECT_EQ(received(), round);
    testutil::Advance(io, 250ms);
  }
  io.Drain();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "punch timed out");
  EXPECT_TRUE(PunchTimedOut.Of(r.error()));
  sock->Close();
  silent->Close();
}

TEST(PunchTest, ConfigurationErrors) {
  asio::io_context io;
  auto sock = *quic::endpoint::ListenUdp(io.get_executor(), PunchLoopback());
  std::vector<UdpAddr> peer = {*ParseAddrText("127.0.0.1:5")};
  struct Case {
    const char* name;
    std::shared_ptr<PacketConn> conn;
    std::vector<UdpAddr> peer;
    PunchMetadata meta;
    PunchConfig cfg;
    const char* error;
  };
  const Case cases[] = {
      {"no socket", nullptr, peer, kMeta, {}, "invalid punch config: conn is nil"},
      {"bad nonce",
       sock,
       peer,
       {"00", kMeta.obfs},
       {},
       "invalid punch packet: invalid nonce length"},
      {"no peers", sock, {}, kMeta, {}, "invalid punch config: no compatible peer addresses"},
      {"IPv6 peers for an IPv4 socket",
       sock,
       {*ParseAddrText("[2001:db8::1]:5")},
       kMeta,
       {},
       "invalid punch config: no compatible peer addresses"},
      {"negative timeout",
       sock,
       peer,
       kMeta,
       {-1s, {}, AddrFamily::kAny},
       "invalid punch config: timeout must not be negative"},
      {"negative interval",
       sock,
       peer,
       kMeta,
       {{}, -1ms, AddrFamily::kAny},
       "invalid punch config: interval must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testutil::RunCo(Punch(context::Background(), c.conn, {}, c.peer, c.meta, c.cfg));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(ServerPuncherTest, DuplicateIdLeavesTheFirstRunning) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto shared = *PunchPacketConn::New(*quic::endpoint::ListenUdp(io.Executor(), PunchLoopback()));
  auto peer = *quic::endpoint::ListenUdp(io.Executor(), PunchLoopback());
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto puncher = *ServerPuncher::New(io.Executor(), ctx, shared);
  auto reached = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(io.Executor(), QuicStandIn(shared, reached), asio::detached);
  std::vector<UdpAddr> to = {peer->LocalAddress()};
  auto first = asio::co_spawn(io.Executor(), puncher->Respond(ctx, "id-1", {}, to, kMeta, {}),
                              asio::use_future);
  io.RunUntilIdle();
  auto second = io.Run(puncher->Respond(ctx, "id-1", {}, to, kMeta, {}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "invalid punch attempt: duplicate id");
  auto empty = io.Run(puncher->Respond(ctx, "", {}, to, kMeta, {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "invalid punch attempt: id is required");
  EXPECT_FALSE(testutil::Ready(first));
  // The first still answers the peer's ack.
  auto ack = *EncodePunchPacket(kPunchAck, kMeta.nonce, kMeta.obfs);
  auto dst = shared->LocalAddress();
  io.Run(
      [peer, ack, dst]() -> asio::awaitable<Error> { co_return co_await peer->WriteTo(ack, dst); });
  auto r = first.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->packet.type, kPunchAck);
  EXPECT_EQ(reached->load(), 0);
  // Once over, the attempt's packets are ordinary datagrams again.
  io.Run(
      [peer, ack, dst]() -> asio::awaitable<Error> { co_return co_await peer->WriteTo(ack, dst); });
  EXPECT_TRUE(testutil::Eventually([&] { return reached->load() == 1; }));
  cancel();
  shared->Close();
  peer->Close();
}

}  // namespace
}  // namespace quarl::realm
