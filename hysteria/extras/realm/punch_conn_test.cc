#include "hysteria/extras/realm/punch_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/testutil/testutil.h"
#include "hysteria/extras/realm/errors.h"

namespace quarl::realm {
namespace {

namespace asio = boost::asio;
using quic::endpoint::PacketConn;
using quic::endpoint::PeerAddress;

const std::string kConnNonce = "00112233445566778899aabbccddeeff";
const std::string kConnObfs = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

PeerAddress Loopback() { return PeerAddress(asio::ip::make_address("127.0.0.1"), 0); }

// What QUIC would read from the shared socket: the datagrams that came through, in order.
struct Received {
  std::vector<std::vector<uint8_t>> datagrams;
};

// QUIC's receive loop reads either way: one datagram a call, or what the kernel has queued.
enum class Read { kOne, kBatch };

asio::awaitable<Received> SendAndRead(std::shared_ptr<PunchPacketConn> shared,
                                      std::shared_ptr<PacketConn> peer,
                                      std::vector<std::vector<uint8_t>> sends, size_t expect,
                                      Read how = Read::kOne) {
  for (const auto& d : sends) {
    Error e = co_await peer->WriteTo(d, shared->LocalAddress());
    EXPECT_FALSE(e) << e.Message();
  }
  Received r;
  std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(2048));
  std::vector<quic::wire::MutableBytes> bufs(store.begin(), store.end());
  std::vector<size_t> lens(bufs.size());
  std::vector<PeerAddress> from(bufs.size());
  while (r.datagrams.size() < expect) {
    size_t count = 1;
    if (how == Read::kOne) {
      auto n = co_await shared->ReadFrom(bufs[0], from[0]);
      if (!n) break;
      lens[0] = *n;
    } else {
      auto n = co_await shared->ReadBatch(bufs, lens, from);
      if (!n) break;
      count = *n;
    }
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(from[i], peer->LocalAddress());
      r.datagrams.emplace_back(store[i].begin(), store[i].begin() + lens[i]);
    }
  }
  co_return r;
}

TEST(PunchPacketConnTest, StunRepliesAndPunchPacketsNeverReachQuic) {
  for (Read how : {Read::kOne, Read::kBatch}) {
    SCOPED_TRACE(how == Read::kOne ? "one a call" : "batches");
    asio::io_context io;
    auto raw = quic::endpoint::ListenUdp(io.get_executor(), Loopback());
    auto peer = quic::endpoint::ListenUdp(io.get_executor(), Loopback());
    ASSERT_TRUE(raw && peer);
    auto shared = *PunchPacketConn::New(*raw);
    ASSERT_FALSE(shared->AddPunchAttempt("attempt-1", kConnNonce, kConnObfs));

    const StunTxID tx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto stun_reply = BuildBindingSuccess(tx, *ParseAddrText("203.0.113.7:40001"), true);
    // STUN-shaped (cookie in place) but no binding success: QUIC gets it.
    auto stun_like = stun_reply;
    stun_like[1] = 0x11;
    auto hello = *EncodePunchPacket(kPunchHello, kConnNonce, kConnObfs);
    auto other_attempt =
        *EncodePunchPacket(kPunchHello, "ff112233445566778899aabbccddeeff", kConnObfs);
    std::vector<uint8_t> quic_like(1200, 0xC3);
    const std::vector<std::vector<uint8_t>> sends = {stun_reply, quic_like, hello, stun_like,
                                                     other_attempt};

    auto f = asio::co_spawn(io, SendAndRead(shared, *peer, sends, 3, how), asio::use_future);
    io.run();
    Received r = f.get();

    ASSERT_EQ(r.datagrams.size(), 3u);
    EXPECT_EQ(r.datagrams[0], quic_like);
    EXPECT_EQ(r.datagrams[1], stun_like);
    EXPECT_EQ(r.datagrams[2], other_attempt);
    EXPECT_EQ(shared->Diverted(), 2u);

    auto stun = shared->StunEvents().TryPop();
    ASSERT_TRUE(stun);
    EXPECT_EQ(AddrText(stun->addr), "203.0.113.7:40001");
    EXPECT_EQ(stun->message.transaction_id, tx);
    auto punch = shared->Events().TryPop();
    ASSERT_TRUE(punch);
    EXPECT_EQ(punch->attempt_id, "attempt-1");
    EXPECT_EQ(punch->packet.type, kPunchHello);
    EXPECT_EQ(punch->from, (*peer)->LocalAddress());
    EXPECT_FALSE(shared->Events().TryPop());
  }
}

TEST(PunchPacketConnTest, BatchesGoOutAsTheyAre) {
  asio::io_context io;
  auto raw = quic::endpoint::ListenUdp(io.get_executor(), Loopback());
  auto peer = quic::endpoint::ListenUdp(io.get_executor(), Loopback());
  ASSERT_TRUE(raw && peer);
  auto shared = *PunchPacketConn::New(*raw);
  EXPECT_EQ(shared->Segmenting(), (*raw)->Segmenting());
  const std::vector<std::vector<uint8_t>> sent = {
      std::vector<uint8_t>(1200, 1), std::vector<uint8_t>(1200, 2), std::vector<uint8_t>(300, 3)};
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<std::vector<uint8_t>>> {
        std::vector<quic::wire::Bytes> batch(sent.begin(), sent.end());
        Error e = co_await shared->WriteBatch(batch, (*peer)->LocalAddress());
        EXPECT_FALSE(e) << e.Message();
        std::vector<std::vector<uint8_t>> got;
        std::vector<uint8_t> buf(2048);
        while (got.size() < sent.size()) {
          PeerAddress from;
          auto n = co_await (*peer)->ReadFrom(buf, from);
          if (!n) break;
          got.emplace_back(buf.begin(), buf.begin() + *n);
        }
        co_return got;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(f.get(), sent);
}

TEST(PunchPacketConnTest, AttemptsComeAndGo) {
  asio::io_context io;
  auto raw = quic::endpoint::ListenUdp(io.get_executor(), Loopback());
  auto peer = quic::endpoint::ListenUdp(io.get_executor(), Loopback());
  auto shared = *PunchPacketConn::New(*raw);
  ASSERT_FALSE(shared->AddPunchAttempt("a", kConnNonce, kConnObfs));
  shared->RemovePunchAttempt("a");
  // Once its attempt is over, a late punch packet is an ordinary datagram.
  auto hello = *EncodePunchPacket(kPunchHello, kConnNonce, kConnObfs);
  auto f = asio::co_spawn(io, SendAndRead(shared, *peer, {hello}, 1), asio::use_future);
  io.run();
  EXPECT_EQ(f.get().datagrams.size(), 1u);
  EXPECT_EQ(shared->Diverted(), 0u);
}

TEST(PunchPacketConnTest, FullQueuesDropButStillConsume) {
  asio::io_context io;
  auto raw = quic::endpoint::ListenUdp(io.get_executor(), Loopback());
  auto peer = quic::endpoint::ListenUdp(io.get_executor(), Loopback());
  auto shared = *PunchPacketConn::New(*raw, 2);
  std::vector<std::vector<uint8_t>> sends;
  for (int i = 0; i < 5; ++i) {
    sends.push_back(BuildBindingSuccess({}, *ParseAddrText("192.0.2.1:1000"), true));
  }
  std::vector<uint8_t> last(100, 0x40);
  sends.push_back(last);
  auto f = asio::co_spawn(io, SendAndRead(shared, *peer, sends, 1), asio::use_future);
  io.run();
  auto r = f.get();
  ASSERT_EQ(r.datagrams.size(), 1u);
  EXPECT_EQ(r.datagrams[0], last);
  EXPECT_EQ(shared->Diverted(), 5u);
  EXPECT_EQ(shared->StunEvents().Size(), 2u);
}

TEST(PunchPacketConnTest, RefusesBadArguments) {
  auto none = PunchPacketConn::New(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "invalid punch attempt: conn is nil");
  asio::io_context io;
  auto shared = *PunchPacketConn::New(*quic::endpoint::ListenUdp(io.get_executor(), Loopback()));
  EXPECT_EQ(shared->AddPunchAttempt("", kConnNonce, kConnObfs).Message(),
            "invalid punch attempt: id is required");
  EXPECT_EQ(shared->AddPunchAttempt("x", kConnNonce.substr(2), kConnObfs).Message(),
            "invalid punch packet: invalid nonce length");
}

}  // namespace
}  // namespace quarl::realm
