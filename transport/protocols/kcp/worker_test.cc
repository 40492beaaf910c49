// The sending and receiving workers and the round-trip estimate, driven directly with a host that
// records what they send.

#include <gtest/gtest.h>

#include "common/testutil/buffers.h"
#include "transport/protocols/kcp/receiving.h"
#include "transport/protocols/kcp/round_trip.h"
#include "transport/protocols/kcp/sending.h"

namespace quarl::kcp {
namespace {

class FakeHost final : public WorkerHost, public SegmentWriter {
 public:
  explicit FakeHost(KcpConfig c = {}) : config(std::move(c)), rtt(100, GetTTIValue(config)) {}

  uint16_t Conversation() const override { return 7; }
  bool IsClosing() const override { return closing; }
  const KcpConfig& Config() const override { return config; }
  RoundTripInfo& RoundTrip() override { return rtt; }
  SegmentWriter& Output() override { return *this; }
  void Ping(uint32_t, Command cmd) override { pings.push_back(cmd); }

  Error Write(const DataSegment& s) override {
    data.push_back(s.Number);
    data_options.push_back(s.Option);
    return {};
  }
  Error Write(const AckSegment& s) override {
    acks.push_back(s);
    return {};
  }
  Error Write(const CmdOnlySegment&) override { return {}; }

  KcpConfig config;
  RoundTripInfo rtt;
  bool closing = false;
  std::vector<uint32_t> data;
  std::vector<SegmentOption> data_options;
  std::vector<AckSegment> acks;
  std::vector<Command> pings;
};

void PushBlocks(SendingWorker& w, int n) {
  for (int i = 0; i < n; ++i) {
    buf::Buffer b = testutil::BufferOf("block");
    ASSERT_TRUE(w.Push(b)) << i;
  }
}

AckSegment Ack(uint32_t receiving_next, std::vector<uint32_t> numbers, uint32_t window = 32,
               uint32_t timestamp = 0) {
  AckSegment a;
  a.ReceivingNext = receiving_next;
  a.ReceivingWindow = window;
  a.Timestamp = timestamp;
  a.NumberList = std::move(numbers);
  return a;
}

DataSegment Data(uint32_t number, uint32_t sending_next = 0, std::string_view text = "d") {
  DataSegment s;
  s.Number = number;
  s.SendingNext = sending_next;
  s.Timestamp = 1000 + number;
  s.payload = testutil::BufferOf(text);
  return s;
}

class WorkerTest : public testutil::LeakCheck {};

TEST_F(WorkerTest, FirstFlushAndWindowLimits) {
  FakeHost host;
  SendingWorker w(host);
  PushBlocks(w, 1554);
  buf::Buffer extra = testutil::BufferOf("no room");
  EXPECT_FALSE(w.Push(extra)) << "at most 1554 blocks wait";
  EXPECT_FALSE(extra.IsNull()) << "a refused block stays with the caller";
  w.Flush(0);
  EXPECT_EQ(host.data.size(), 640u) << "20 x (32 - 0) before the first acknowledgement";
  EXPECT_EQ(host.data.front(), 0u);
  EXPECT_EQ(host.data.back(), 639u);
}

TEST_F(WorkerTest, AckRemovesListedNumbersAndBringsEarlierOnesForward) {
  FakeHost host;
  SendingWorker w(host);
  PushBlocks(w, 11);
  w.Flush(0);  // all sent, due again at 100
  ASSERT_EQ(host.data.size(), 11u);
  w.ProcessSegment(10, Ack(3, {5, 9}, 64, 0), 99);
  const std::vector<std::pair<uint32_t, uint32_t>> want = {{3, 67}, {4, 67}, {6, 67},
                                                           {7, 67}, {8, 67}, {10, 100}};
  EXPECT_EQ(w.Timeouts(), want);
  EXPECT_EQ(w.FirstUnacknowledged(), 3u);
  EXPECT_EQ(w.RemoteNextNumber(), 64u);
  EXPECT_EQ(w.TotalInFlightSize(), 9u);  // 11 sent, 2 acknowledged one by one
  EXPECT_EQ(host.rtt.SmoothedTime(), 50u) << "the 10 ms sample is raised to the TTI";
  // With segments waiting, the data segments of a flush carry the first number; once nothing
  // waits, a changed first number is told to the peer by a ping.
  w.Flush(20);
  EXPECT_TRUE(host.pings.empty());
  w.ProcessSegment(30, Ack(11, {}, 64), 99);
  w.Flush(30);
  EXPECT_EQ(host.pings, std::vector<Command>{CommandPing});
}

TEST_F(WorkerTest, AckWithoutNumbersStillMovesTheWindow) {
  FakeHost host;
  SendingWorker w(host);
  PushBlocks(w, 5);
  w.ProcessSegment(0, Ack(2, {}, 100), 100);
  EXPECT_EQ(w.RemoteNextNumber(), 100u);
  EXPECT_EQ(w.Waiting(), 3u);
  EXPECT_EQ(w.FirstUnacknowledged(), 2u);
  // A lower window never takes the place of a higher one.
  w.ProcessSegment(0, Ack(2, {}, 50), 100);
  EXPECT_EQ(w.RemoteNextNumber(), 100u);
}

TEST_F(WorkerTest, NoRoomAtThePeerStillSendsTheOldest) {
  FakeHost host;
  SendingWorker w(host);
  PushBlocks(w, 40);
  w.ProcessSegment(0, Ack(32, {}, 32), 100);  // remoteNextNumber == firstUnacknowledged
  w.Flush(0);
  EXPECT_EQ(host.data, std::vector<uint32_t>{32});
}

TEST_F(WorkerTest, CloseBitWhileClosingAndCloseWrite) {
  FakeHost host;
  SendingWorker w(host);
  PushBlocks(w, 2);
  host.closing = true;
  w.Flush(0);
  EXPECT_EQ(host.data_options, (std::vector<SegmentOption>{1, 1}));
  w.CloseWrite();
  EXPECT_TRUE(w.IsEmpty());
  w.Release();
  buf::Buffer b = testutil::BufferOf("late");
  EXPECT_FALSE(w.Push(b));
}

TEST_F(WorkerTest, CongestionWindowFollowsTheLossRate) {
  KcpConfig c;
  c.set_congestion(true);
  struct Case {
    std::vector<uint32_t> rates;
    uint32_t want;
  };
  const Case cases[] = {
      {{15}, 145},                           // 194 x 3 / 4
      {{5}, 242},                            // 194 + 194 / 4
      {{10}, 194},                           // unchanged
      {{5, 5, 5, 5, 5}, 388},                // at most twice the in-flight size
      {std::vector<uint32_t>(20, 100), 16},  // at least 16
  };
  for (const auto& k : cases) {
    FakeHost host(c);
    SendingWorker w(host);
    for (uint32_t r : k.rates) w.OnPacketLoss(r);
    EXPECT_EQ(w.ControlWindow(), k.want) << k.rates.front();
  }
  FakeHost off;
  SendingWorker w(off);
  w.OnPacketLoss(100);
  EXPECT_EQ(w.ControlWindow(), 194u) << "congestion off";
}

TEST_F(WorkerTest, RoundTripEstimates) {
  struct Case {
    std::vector<uint32_t> samples;
    uint32_t srtt, variation, rto;
  };
  const Case cases[] = {
      {{80}, 80, 40, 300},             // (80 + 160) x 5/4
      {{0}, 50, 0, 62},                // the floor applies to the first sample too
      {{0, 80}, 53, 7, 75},            // ... and that sample counts as the first
      {{80, 80}, 80, 30, 250},         // (80 + 120) x 5/4
      {{20000}, 20000, 10000, 12500},  // capped at 10000 before the 5/4
      {{0x80000000u}, 0, 0, 100},      // ignored
  };
  for (const auto& c : cases) {
    RoundTripInfo r(100, 50);
    for (uint32_t s : c.samples) r.Update(s, 1);
    EXPECT_EQ(r.SmoothedTime(), c.srtt) << c.samples.front();
    EXPECT_EQ(r.Variation(), c.variation) << c.samples.front();
    EXPECT_EQ(r.Timeout(), c.rto) << c.samples.front();
  }
  RoundTripInfo r(100, 50);
  r.Update(80, 1000);
  r.UpdatePeerRTO(999, 3999);
  EXPECT_EQ(r.Timeout(), 300u) << "within 3 s of its own change";
  r.UpdatePeerRTO(999, 4000);
  EXPECT_EQ(r.Timeout(), 999u);
}

TEST_F(WorkerTest, ReceivingInOrderAndAckSchedule) {
  FakeHost host;
  ReceivingWorker w(host);
  w.ProcessSegment(Data(0));
  w.ProcessSegment(Data(2));
  EXPECT_TRUE(w.IsDataAvailable());
  w.Flush(0);
  ASSERT_EQ(host.acks.size(), 1u);
  EXPECT_EQ(host.acks[0].NumberList, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(host.acks[0].Timestamp, 1002u);
  EXPECT_EQ(host.acks[0].ReceivingNext, 0u);
  EXPECT_EQ(host.acks[0].ReceivingWindow, 776u);
  EXPECT_EQ(testutil::Text(w.ReadMultiBuffer()), "d");
  EXPECT_EQ(w.NextNumber(), 1u);
  EXPECT_FALSE(w.IsDataAvailable());
  // Nothing due before rto / 2.
  w.Flush(49);
  EXPECT_EQ(host.acks.size(), 1u);
  w.Flush(50);
  ASSERT_EQ(host.acks.size(), 2u);
  EXPECT_EQ(host.acks[1].ReceivingNext, 1u);
  // The peer's first unacknowledged number takes the entries out.
  w.ProcessSendingNext(3);
  EXPECT_FALSE(w.UpdateNecessary());
}

TEST_F(WorkerTest, DuplicatesAndSegmentsOutsideTheWindow) {
  FakeHost host;
  ReceivingWorker w(host);
  w.ProcessSegment(Data(1, 0, "first"));
  w.ProcessSegment(Data(1, 0, "again"));  // in the window: acknowledged again, payload dropped
  EXPECT_EQ(w.PendingAcks(), 1u) << "one entry per number";
  w.ProcessSegment(Data(0, 0, "zero"));
  EXPECT_EQ(testutil::Text(w.ReadMultiBuffer()), "zerofirst");
  w.ProcessSegment(Data(1, 0, "old"));  // already handed on
  w.ProcessSegment(Data(776 + 2));      // beyond the window
  EXPECT_EQ(w.PendingAcks(), 2u);
  EXPECT_TRUE(w.ReadMultiBuffer().IsEmpty());
}

TEST_F(WorkerTest, ByteReadsKeepTheRest) {
  FakeHost host;
  ReceivingWorker w(host);
  w.ProcessSegment(Data(0, 0, "abcdef"));
  std::array<std::byte, 4> b;
  ASSERT_EQ(w.Read(b), 4u);
  ASSERT_EQ(w.Read(b), 2u);
  EXPECT_EQ(w.Read(b), 0u);
}

// A peer repeating one held segment gets one entry, acknowledged at most once a flush; a peer that
// never confirms (its first unacknowledged number stays 0) fills at most the receive window.
TEST_F(WorkerTest, TheAckListHoldsEachNumberOnceWithinTheWindow) {
  FakeHost host;
  ReceivingWorker w(host);
  size_t numbers_sent = 0;
  for (int i = 0; i < 50000; ++i) {
    w.ProcessSegment(Data(5));
    if (i % 1000 == 999) {
      w.Flush(uint32_t(i));  // a flush every thousand repeats
      for (const auto& a : host.acks) numbers_sent += a.NumberList.size();
      host.acks.clear();
    }
  }
  EXPECT_EQ(w.PendingAcks(), 1u);
  EXPECT_EQ(numbers_sent, 50u) << "one number a flush";
  for (uint32_t n = 0; n < 3 * 776; ++n) {
    w.ProcessSegment(Data(n));
    (void)w.ReadMultiBuffer();
  }
  EXPECT_EQ(w.PendingAcks(), 776u);
}

TEST_F(WorkerTest, AckSegmentsHoldAtMost128Numbers) {
  FakeHost host;
  ReceivingWorker w(host);
  for (uint32_t n = 1; n <= 200; ++n) w.ProcessSegment(Data(n));
  w.Flush(0);
  ASSERT_EQ(host.acks.size(), 2u);
  EXPECT_EQ(host.acks[0].NumberList.size(), 128u);
  EXPECT_EQ(host.acks[1].NumberList.size(), 72u);
}

}  // namespace
}  // namespace quarl::kcp
