// Routed echo through the TUN with a scripted router and outbound: one route per pair, replies
// turned into packets for the application, and routes that expire on the manual clock.

#include "app/inbound/system/icmp.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "app/inbound/system/fake_tun.h"
#include "app/router/router.h"
#include "common/clock/clock.h"
#include "common/sync/wait_queue.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/packet.h"

namespace quarl::system {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An ICMP connection whose replies the test injects.
class FakeIcmpConn final : public udp::UdpConn {
 public:
  std::mutex mu;
  // Guarded by the mutex inside waiters_, as are closed and replies_, because the handler's tasks
  // write while the test reads. The tests index it directly once the loop is idle.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> sent;  // (target, message)
  bool closed = false;

  asio::awaitable<Error> WritePacket(udp::Packet p) override {
    auto b = p.payload.Bytes();
    auto* d = reinterpret_cast<const uint8_t*>(b.data());
    std::lock_guard lock(waiters_.Mutex());
    sent.emplace_back(p.target.address.String(), std::vector<uint8_t>(d, d + b.size()));
    co_return Error();
  }
  asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    // The loop tests the same condition again under the lock after each wake-up, since the state
    // may have changed in between. The lock's inner scope ends before the wait, so Reply and Close
    // can take the mutex while a reader sleeps.
    auto ready = [this] { return closed || !replies_.empty(); };
    for (;;) {
      {
        std::lock_guard lock(waiters_.Mutex());
        if (closed) co_return tl::unexpected(errors::New("use of closed network connection"));
        if (!replies_.empty()) {
          udp::Packet p = std::move(replies_.front());
          replies_.pop_front();
          co_return p;
        }
      }
      auto [ec] = co_await waiters_.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return tl::unexpected(errors::New("cancelled"));
    }
  }
  Error Close() override {
    std::lock_guard lock(waiters_.Mutex());
    closed = true;
    // All readers have to wake here, since closed ends every read; Reply wakes one, as one packet
    // serves one reader.
    waiters_.WakeAll();
    return {};
  }
  void Reply(const char* from, std::vector<uint8_t> msg) {
    udp::Packet p;
    p.payload = buf::Buffer::New();
    p.payload.Write(std::as_bytes(std::span(msg)));
    p.source = net::Destination{net::ParseIPFromString(from), 0, net::Network::ICMP};
    std::lock_guard lock(waiters_.Mutex());
    replies_.push_back(std::move(p));
    waiters_.WakeOne();
  }
  size_t Sent() {
    std::lock_guard lock(waiters_.Mutex());
    return sent.size();
  }

 private:
  sync::WaitQueue waiters_;
  std::deque<udp::Packet> replies_;
};

class IcmpOutbound final : public i::ICMPOutbound {
 public:
  std::atomic<int> opened{0};
  // Connections stay listed in the order they were opened, also after the handler has closed them,
  // so Conn(0) still shows how the first one ended. Conn throws for an index that was not opened.
  std::vector<std::shared_ptr<FakeIcmpConn>> conns;
  std::mutex mu;
  const std::string& Tag() const override { return tag_; }
  bool SupportsICMP() const override { return true; }
  asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> OpenICMP(Context,
                                                                  net::Destination) override {
    opened++;
    auto c = std::make_shared<FakeIcmpConn>();
    std::lock_guard lock(mu);
    conns.push_back(c);
    co_return std::shared_ptr<udp::UdpConn>(c);
  }
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
    co_return Error();
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return Error();
  }
  std::shared_ptr<FakeIcmpConn> Conn(size_t i) {
    std::lock_guard lock(mu);
    return conns.at(i);
  }

 private:
  std::string tag_ = "direct";
};

class ScriptedRouter final : public i::Router {
 public:
  Result<i::OutboundPtr> answer;
  std::atomic<int> asked{0};
  asio::awaitable<Result<i::OutboundPtr>> PickHandler(Context, session::Info& info) override {
    asked++;
    // An EXPECT, since ASSERT_EQ contains a plain return, which a coroutine may not have.
    EXPECT_EQ(info.target.network, net::Network::ICMP);
    co_return answer;
  }
  asio::awaitable<Pick> PickHandlerWithData(Context, session::Info&, i::SessionStream) override {
    co_return Pick{};
  }
};

// Builds a 28-byte IPv4 packet: 20 bytes of header and an 8-byte ICMP message. The addresses go to
// offsets 12 and 16, the sequence number to 26, which is offset 6 of the message. Both addresses
// must be IPv4, as each has room for four bytes.
std::vector<uint8_t> EchoRequest(const char* src, const char* dst, uint16_t seq) {
  std::vector<uint8_t> p = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0,    0,    0, 0,
                            0,    0, 0, 0,  0, 0, 8, 0, 0,  0, 0x12, 0x34, 0, 0};
  const net::Address s = net::ParseIPFromString(src);
  const net::Address d = net::ParseIPFromString(dst);
  std::copy(s.IP().begin(), s.IP().end(), p.begin() + 12);
  std::copy(d.IP().begin(), d.IP().end(), p.begin() + 16);
  gtcpip::Store16(&p[26], seq);
  // The checksums come last because they cover the fields filled in above; a later change to the
  // message leaves its checksum stale.
  gtcpip::IPv4(p).ResetChecksum();
  gtcpip::ResetICMPChecksum(gtcpip::Bytes(p).subspan(20), 0);
  return p;
}

class IcmpRouteTest : public testutil::LeakCheck {
 protected:
  void SetUp() override {
    LeakCheck::SetUp();
    dev_ = std::make_shared<FakeTun>();
    out_ = std::make_shared<IcmpOutbound>();
    router_ = std::make_shared<ScriptedRouter>();
    router_->answer = i::OutboundPtr(out_);
    handler_ = std::make_shared<ICMPEchoHandler>(
        dev_, router_, "tun", net::ParseIPFromString("172.19.0.1"), net::Address(), Context(),
        nullptr, io_.Executor());
  }
  void TearDown() override {
    // The handler is closed first so that its tasks can finish, Join waits for them, and only then
    // are the objects they use released. The leak check follows, when these references are gone.
    handler_->Close();
    io_.Join();
    handler_.reset();
    out_.reset();
    router_.reset();
    LeakCheck::TearDown();
  }
  void Ping(const char* dst, uint16_t seq) {
    auto p = EchoRequest("172.19.0.1", dst, seq);
    buf::Buffer b = buf::Buffer::New();
    b.Write(std::as_bytes(std::span(p)));
    auto bytes = b.Bytes();
    auto v =
        gtcpip::NewIPPacket(gtcpip::Bytes(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
    // The view v points into the storage b owns, so both go in together. Running the loop until it
    // is idle lets the route lookup, the opening and the write finish, so callers can assert right
    // after Ping.
    handler_->Handle(std::move(b), *v);
    io_.RunUntilIdle();
  }

  clock::ManualTime time_;
  testutil::IoThread io_;
  std::shared_ptr<FakeTun> dev_;
  std::shared_ptr<IcmpOutbound> out_;
  std::shared_ptr<ScriptedRouter> router_;
  std::shared_ptr<ICMPEchoHandler> handler_;
};

TEST_F(IcmpRouteTest, TwoPingsOfOnePairShareOneRouteAndRepliesReachTheApplication) {
  Ping("8.8.8.8", 1);
  Ping("8.8.8.8", 2);
  EXPECT_EQ(router_->asked.load(), 1);
  ASSERT_EQ(out_->opened.load(), 1);
  auto conn = out_->Conn(0);
  ASSERT_EQ(conn->Sent(), 2u);
  EXPECT_EQ(conn->sent[0].first, "8.8.8.8");
  EXPECT_EQ(conn->sent[0].second[0], 8) << "the request as it came";

  // A reply with its IPv4 header: stripped, its source taken from the header.
  auto reply = EchoRequest("8.8.8.8", "10.0.0.99", 1);
  // Changing the type from 8 to 0 after EchoRequest summed the message makes its checksum wrong.
  // The ICMPChecksumValid check below therefore passes only if the handler corrects it on the way
  // to the TUN.
  reply[20] = 0;  // echo reply
  conn->Reply("0.0.0.0", reply);
  // One from another sender is skipped.
  std::vector<uint8_t> stray = {0, 0, 0, 0, 0x12, 0x34, 0, 9};
  conn->Reply("9.9.9.9", stray);
  io_.RunUntilIdle();
  auto out = dev_->TakeWritten();
  ASSERT_EQ(out.size(), 1u);
  auto v = gtcpip::NewIPPacket(out[0]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->SourceAddress().String(), "8.8.8.8");
  EXPECT_EQ(v->DestinationAddress().String(), "172.19.0.1");
  EXPECT_TRUE(gtcpip::ICMPChecksumValid(v->Payload(), 0));
  EXPECT_EQ(handler_->Routes(), 1u);
}

TEST_F(IcmpRouteTest, ARouteSilentFor30SecondsGoesAndTheNextPingAsksAgain) {
  Ping("8.8.8.8", 1);
  ASSERT_EQ(handler_->Routes(), 1u);
  // The ping at 0 s starts the count: at 29 s the route is still there, at 30 s it is gone and its
  // connection closed.
  testutil::Advance(io_, 29s);
  io_.RunUntilIdle();
  EXPECT_EQ(handler_->Routes(), 1u);
  testutil::Advance(io_, 1s);
  io_.RunUntilIdle();
  EXPECT_EQ(handler_->Routes(), 0u);
  EXPECT_TRUE(out_->Conn(0)->closed);
  Ping("8.8.8.8", 2);
  EXPECT_EQ(router_->asked.load(), 2);
  EXPECT_EQ(out_->opened.load(), 2);
}

// The route's life counts from its destination's last reply; what other senders send on the same
// connection is dropped and does not keep it.
TEST_F(IcmpRouteTest, OnlyTheDestinationsRepliesKeepTheRoute) {
  // Eight bytes of ICMP with no IPv4 header, so here the sender is known from the packet's source
  // alone.
  std::vector<uint8_t> reply = {0, 0, 0, 0, 0x12, 0x34, 0, 1};
  Ping("8.8.8.8", 1);
  auto conn = out_->Conn(0);
  // At 20 s the route has 10 s left of its first 30. The reply moves the end to 50 s; had the
  // stranger at 40 s counted too, the route would last until 70 s and the check at 50 s would
  // fail.
  testutil::Advance(io_, 20s);
  conn->Reply("8.8.8.8", reply);  // kept until 50 s
  io_.RunUntilIdle();
  testutil::Advance(io_, 20s);
  conn->Reply("9.9.9.9", reply);  // a stranger at 40 s
  io_.RunUntilIdle();
  testutil::Advance(io_, 9s);
  io_.RunUntilIdle();
  EXPECT_EQ(handler_->Routes(), 1u) << "at 49 s";
  testutil::Advance(io_, 1s);
  io_.RunUntilIdle();
  EXPECT_EQ(handler_->Routes(), 0u) << "at 50 s, 30 s after the destination's reply";
  EXPECT_EQ(dev_->TakeWritten().size(), 1u) << "only the destination's reply reached the TUN";
}

TEST_F(IcmpRouteTest, NewPairsBeyondTheBoundAreDropped) {
  handler_->SetMaxRoutes(2);
  Ping("8.8.8.8", 1);
  Ping("1.1.1.1", 1);
  Ping("9.9.9.9", 1);
  EXPECT_EQ(handler_->Routes(), 2u);
  EXPECT_EQ(out_->opened.load(), 2) << "no socket for the third pair";
  Ping("8.8.8.8", 2);  // an existing route still carries
  EXPECT_EQ(out_->Conn(0)->Sent(), 2u);
}

TEST_F(IcmpRouteTest, BlockedDestinationsGetNothingAndClearRoutesClosesAll) {
  router_->answer = tl::unexpected(router::ErrBlock());
  Ping("8.8.4.4", 1);
  EXPECT_EQ(out_->opened.load(), 0);
  EXPECT_TRUE(dev_->TakeWritten().empty());
  router_->answer = i::OutboundPtr(out_);
  Ping("8.8.8.8", 1);
  Ping("1.1.1.1", 1);
  EXPECT_EQ(handler_->Routes(), 2u);
  handler_->ClearRoutes();
  io_.RunUntilIdle();
  EXPECT_EQ(handler_->Routes(), 0u);
  EXPECT_TRUE(out_->Conn(0)->closed && out_->Conn(1)->closed);
  Ping("8.8.8.8", 2);
  EXPECT_EQ(out_->opened.load(), 3) << "picked afresh after the routes were cleared";
}

}  // namespace
}  // namespace quarl::system
