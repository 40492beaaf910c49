#include "proxy/wireguard/engine/device.h"

#include <gtest/gtest.h>

#include "common/clock/clock.h"
#include "proxy/wireguard/engine/test_support.h"
#include "proxy/wireguard/engine/testing/responder.h"

namespace quarl::wireguard::engine {
namespace {

using testing::Responder;

Key Filled(uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

// A UDP packet 10.0.0.2 → `dst` with `payload` bytes.
std::vector<uint8_t> Packet4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                             size_t payload) {
  std::vector<uint8_t> p(28 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  return p;
}

// One device and one responder joined by hand: datagrams the device sends wait in `wire` until
// the test delivers them, so each step of a handshake can be watched or lost.
class DeviceTest : public ::testing::Test {
 protected:
  void Build(uint32_t keepalive = 0) {
    DeviceConfig cfg;
    cfg.private_key = Filled(0x21);
    auto& peer = cfg.peers.emplace_back();
    peer.public_key = responder.Public();
    peer.preshared_key = Filled(0x07);
    peer.allowed_ips.push_back(*Prefix::Parse("10.0.0.0/8"));
    peer.allowed_ips.push_back(*Prefix::Parse("fd00::/16"));
    peer.persistent_keepalive = keepalive;
    Environment env;
    env.send = [this](size_t, Bytes d) { wire.emplace_back(d.begin(), d.end()); };
    env.deliver = [this](Bytes p) { delivered.emplace_back(p.begin(), p.end()); };
    env.random = std::ref(rnd);
    env.unix_nanos = [] { return int64_t{1700000000} * 1000000000; };
    auto d = Device::New(cfg, 1420, env);
    ASSERT_TRUE(d) << d.error().Message();
    dev = std::move(*d);
  }
  // Hands every waiting datagram to the responder and its answers back to the device.
  void Exchange() {
    while (!wire.empty()) {
      auto batch = std::move(wire);
      wire.clear();
      for (auto& d : batch) {
        if (auto answer = responder.Handle(d)) dev->Receive(*answer);
      }
    }
  }
  size_t Count(uint32_t type) const {
    size_t n = 0;
    for (auto& d : wire) n += TypeOf(d) == type;
    return n;
  }
  void AdvanceTo(clock::TimePoint t) {
    if (t > clock::Now()) clock::Advance(t - clock::Now());
    dev->Tick();
  }
  void Run(clock::Duration d) {
    // Moves time in steps, running every timer that falls due on the way.
    auto end = clock::Now() + d;
    for (;;) {
      auto next = dev->NextDeadline();
      if (next > end) break;
      AdvanceTo(next);
    }
    AdvanceTo(end);
  }
  std::vector<uint8_t> Ping(size_t n = 10) { return Packet4({10, 0, 0, 2}, {10, 0, 0, 1}, n); }

  clock::ManualTime time;
  test_support::ScriptedRandom rnd;
  Responder responder{std::move(*PrivateKey::FromBytes(Filled(0x31))), Filled(0x07)};
  std::unique_ptr<Device> dev;
  std::vector<std::vector<uint8_t>> wire;
  std::vector<std::vector<uint8_t>> delivered;
};

TEST_F(DeviceTest, FirstPacketWaitsForTheHandshake) {
  Build();
  dev->SendPacket(Ping());
  dev->SendPacket(Ping(20));
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(TypeOf(wire[0]), kInitiation);
  EXPECT_FALSE(dev->HasSession(0));
  Exchange();
  EXPECT_TRUE(dev->HasSession(0));
  ASSERT_EQ(responder.received.size(), 2u);
  EXPECT_EQ(responder.received[0].size(), 48u);  // 38 bytes padded to 16
  EXPECT_EQ(responder.received[1].size(), 48u);
  EXPECT_EQ(dev->Stats(0).handshakes, 1u);

  // Back the other way, with padding stripped by the packet's own length.
  auto reply = Packet4({10, 0, 0, 1}, {10, 0, 0, 2}, 5);
  dev->Receive(*responder.Send(reply));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], reply);
}

TEST_F(DeviceTest, ResponseWithoutQueuedDataIsConfirmedByKeepalive) {
  Build(/*keepalive=*/1);
  dev->Start();
  Exchange();
  EXPECT_TRUE(responder.confirmed);
  ASSERT_EQ(responder.received.size(), 1u);
  EXPECT_TRUE(responder.received[0].empty());
}

TEST_F(DeviceTest, PacketsOutsideAllowedIpsAreNotSentOrDelivered) {
  Build();
  dev->SendPacket(Packet4({10, 0, 0, 2}, {192, 168, 1, 1}, 4));
  EXPECT_TRUE(wire.empty());
  dev->SendPacket(Ping());
  Exchange();
  dev->Receive(*responder.Send(Packet4({192, 168, 1, 1}, {10, 0, 0, 2}, 4)));
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(dev->Stats(0).dropped, 1u);
  // A truncated packet (its header says more than came) is not delivered either.
  auto p = Ping();
  p[3] += 1;
  dev->Receive(*responder.Send(p));
  EXPECT_TRUE(delivered.empty());
}

TEST_F(DeviceTest, ForgedAndReplayedTransportDropped) {
  Build();
  dev->SendPacket(Ping());
  Exchange();
  auto m = *responder.Send(Ping());
  auto forged = m;
  forged.back() ^= 1;
  dev->Receive(forged);
  EXPECT_TRUE(delivered.empty());
  // The forgery did not mark its counter: the real message still gets in, once.
  dev->Receive(m);
  dev->Receive(m);
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(dev->Stats(0).dropped, 2u);
}

TEST_F(DeviceTest, HandshakeRetransmittedThenAbandoned) {
  Build();
  dev->SendPacket(Ping());
  ASSERT_EQ(Count(kInitiation), 1u);
  wire.clear();  // lost
  // Nothing before five seconds; one new initiation at 5 s plus at most 333 ms of jitter.
  Run(std::chrono::milliseconds(4999));
  EXPECT_TRUE(wire.empty());
  Run(std::chrono::milliseconds(334));
  EXPECT_EQ(Count(kInitiation), 1u);
  // Each retransmission has a new ephemeral key; all are lost until 90 s have passed.
  Run(std::chrono::seconds(90));
  size_t tries = Count(kInitiation);
  EXPECT_GE(tries, 16u);
  EXPECT_LE(tries, 18u);
  EXPECT_EQ(dev->Stats(0).gave_up, 1u);
  EXPECT_EQ(dev->Stats(0).dropped, 1u);  // the queued packet
  wire.clear();
  Run(std::chrono::seconds(60));
  EXPECT_TRUE(wire.empty());
  EXPECT_EQ(dev->NextDeadline(), clock::TimePoint::max());
}

TEST_F(DeviceTest, TimestampsOnlyGoUp) {
  Build();
  dev->SendPacket(Ping());
  Run(std::chrono::seconds(12));  // two retransmissions, with the wall clock standing still
  Exchange();
  ASSERT_GE(responder.timestamps.size(), 3u);
  for (size_t i = 1; i < responder.timestamps.size(); ++i) {
    EXPECT_LT(responder.timestamps[i - 1], responder.timestamps[i]);
  }
}

TEST_F(DeviceTest, CookieReplyGivesMac2OnTheNextInitiation) {
  Build();
  responder.under_load = true;
  dev->SendPacket(Ping());
  Exchange();
  EXPECT_EQ(dev->Stats(0).cookies, 1u);
  EXPECT_EQ(responder.responses, 0);
  Run(std::chrono::milliseconds(5334));
  ASSERT_EQ(Count(kInitiation), 1u);
  EXPECT_TRUE(CheckMac2(wire[0], responder.cookie));
  Exchange();
  EXPECT_EQ(responder.responses, 1);
  EXPECT_EQ(responder.received.size(), 1u);
  // A cookie is used for two minutes only.
  responder.under_load = false;
  wire.clear();
  clock::Advance(std::chrono::seconds(121));
  dev->SendPacket(Ping());  // the session is past rekey time: a new initiation
  ASSERT_EQ(Count(kInitiation), 1u);
  for (auto& d : wire) {
    if (TypeOf(d) == kInitiation)
      EXPECT_EQ(std::vector<uint8_t>(d.end() - 16, d.end()), std::vector<uint8_t>(16, 0));
  }
}

TEST_F(DeviceTest, PassiveKeepaliveTenSecondsAfterData) {
  Build();
  dev->SendPacket(Ping());
  Exchange();
  responder.received.clear();
  dev->Receive(*responder.Send(Ping()));
  Run(std::chrono::milliseconds(9999));
  EXPECT_TRUE(wire.empty());
  Run(std::chrono::milliseconds(1));
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0].size(), kKeepaliveSize);
  // Having sent data of its own in between, the device sends no keep-alive.
  wire.clear();
  dev->Receive(*responder.Send(Ping()));
  dev->SendPacket(Ping());
  wire.clear();
  Run(std::chrono::seconds(11));
  EXPECT_EQ(Count(kTransport), 0u);
}

TEST_F(DeviceTest, PersistentKeepaliveEveryInterval) {
  Build(/*keepalive=*/1);
  dev->Start();
  Exchange();
  for (int s = 0; s < 5; ++s) {
    Run(std::chrono::seconds(1));
    ASSERT_EQ(wire.size(), 1u) << s;
    EXPECT_EQ(wire[0].size(), kKeepaliveSize);
    Exchange();
  }
  EXPECT_EQ(dev->Stats(0).keepalives_sent, 6u);
}

TEST_F(DeviceTest, NoAnswerToDataStartsNewHandshake) {
  Build();
  dev->SendPacket(Ping());
  Exchange();
  dev->SendPacket(Ping());
  wire.clear();  // the peer never answers
  Run(std::chrono::seconds(15));
  EXPECT_EQ(Count(kInitiation), 0u);
  Run(std::chrono::milliseconds(334));
  EXPECT_EQ(Count(kInitiation), 1u);
}

TEST_F(DeviceTest, RekeyAfterTimeOnSendAndRejectAfterTime) {
  Build();
  dev->SendPacket(Ping());
  Exchange();
  struct Step {
    clock::Duration at;  // since the handshake
    size_t initiations;  // that a packet sent then brings
    bool sent_on_old_session;
  } steps[] = {
      {std::chrono::seconds(119), 0, true},
      {std::chrono::seconds(120), 1, true},  // rekey, while the old session still carries it
  };
  auto start = clock::Now();
  for (const auto& s : steps) {
    clock::Advance(start + s.at - clock::Now());
    wire.clear();
    dev->SendPacket(Ping());
    EXPECT_EQ(Count(kInitiation), s.initiations) << s.at.count();
    EXPECT_EQ(Count(kTransport), s.sent_on_old_session ? 1u : 0u);
  }
  // The new handshake is lost; past 180 s the old session is no longer used at all.
  wire.clear();
  clock::Advance(start + std::chrono::seconds(180) - clock::Now());
  EXPECT_FALSE(dev->HasSession(0));
  dev->SendPacket(Ping());
  EXPECT_EQ(Count(kTransport), 0u);
  auto old = *responder.Send(Ping());
  dev->Receive(old);
  EXPECT_TRUE(delivered.empty());
  // The retransmitted initiation gets through; the queued packet goes on the new session.
  responder.received.clear();
  Run(std::chrono::milliseconds(5334));
  EXPECT_GE(Count(kInitiation), 1u);
  Exchange();
  EXPECT_TRUE(dev->HasSession(0));
  EXPECT_EQ(responder.received.size(), 1u);
}

TEST_F(DeviceTest, ReceivingLateInSessionRekeysOnce) {
  Build();
  dev->SendPacket(Ping());
  Exchange();
  clock::Advance(std::chrono::seconds(164));
  dev->Receive(*responder.Send(Ping()));
  EXPECT_EQ(Count(kInitiation), 0u);
  clock::Advance(std::chrono::seconds(1));
  dev->Receive(*responder.Send(Ping()));
  EXPECT_EQ(Count(kInitiation), 1u);
  wire.clear();
  dev->Receive(*responder.Send(Ping()));
  EXPECT_EQ(Count(kInitiation), 0u);
}

TEST_F(DeviceTest, PreviousSessionStillReceivesAfterRekey) {
  Build();
  dev->SendPacket(Ping());
  Exchange();
  auto late = *responder.Send(Ping());
  clock::Advance(std::chrono::seconds(120));
  dev->SendPacket(Ping());
  Exchange();
  EXPECT_EQ(dev->Stats(0).handshakes, 2u);
  dev->Receive(late);  // sealed on the first session
  EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(DeviceTest, KeysErasedAfterThreeRejectTimes) {
  Build();
  dev->SendPacket(Ping());
  Exchange();
  auto m = *responder.Send(Ping());
  Run(std::chrono::seconds(540));
  wire.clear();
  dev->Receive(m);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(dev->NextDeadline(), clock::TimePoint::max());
}

TEST_F(DeviceTest, InitiationsFromPeersAreNotAnswered) {
  Build();
  std::vector<uint8_t> init(kInitiationSize, 0);
  WriteLE32(init.data(), kInitiation);
  dev->Receive(init);
  EXPECT_TRUE(wire.empty());
}

TEST(DeviceNew, NeedsAPrivateKey) {
  auto d = Device::New(DeviceConfig{}, 1420, Environment{});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "wireguard: the device has no private key");
}

}  // namespace
}  // namespace quarl::wireguard::engine
