#include "hysteria/core/bbr/sampler.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarl::bbr {
namespace {

using congestion::AckedPacket;
using congestion::kMillisecond;
using congestion::LostPacket;

TEST(RingBufferTest, GrowsByDoublingInOrder) {
  RingBuffer<int> r;
  r.Init(256);
  // Move the head first, so that growing has to unwrap.
  for (int i = 0; i < 10; ++i) r.PushBack(-1);
  for (int i = 0; i < 10; ++i) r.PopFront();
  for (int i = 0; i < 257; ++i) r.PushBack(i);
  EXPECT_EQ(r.Capacity(), 512u);
  ASSERT_EQ(r.Len(), 257u);
  for (size_t i = 0; i < r.Len(); ++i) ASSERT_EQ(r.Offset(i), static_cast<int>(i));
  EXPECT_EQ(r.Front(), 0);
  EXPECT_EQ(r.Back(), 256);
  RingBuffer<int> empty;
  empty.PushBack(7);  // capacity 0 grows to 1
  EXPECT_EQ(empty.Capacity(), 1u);
  EXPECT_EQ(empty.Len(), 1u);
  empty.Clear();
  EXPECT_TRUE(empty.Empty());
}

TEST(RingBufferDeathTest, EmptyReadsAreCallerFaults) {
  RingBuffer<int> r;
  r.Init(4);
  EXPECT_DEATH(r.PopFront(), "");
  EXPECT_DEATH(r.Offset(0), "");
}

TEST(PacketQueueTest, GapsAreAbsentSlots) {
  PacketNumberIndexedQueue<int> q(4);
  EXPECT_FALSE(q.Emplace(-1, 1));
  for (PacketNumber n : {3, 4, 5}) ASSERT_TRUE(q.Emplace(n, static_cast<int>(n)));
  ASSERT_TRUE(q.Emplace(10, 10));
  EXPECT_EQ(q.FirstPacket(), 3);
  EXPECT_EQ(q.LastPacket(), 10);
  EXPECT_EQ(q.EntrySlotsUsed(), 8u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 4u);
  EXPECT_EQ(q.GetEntry(7), nullptr);
  EXPECT_EQ(q.GetEntry(2), nullptr);
  EXPECT_EQ(q.GetEntry(11), nullptr);
  ASSERT_NE(q.GetEntry(10), nullptr);
  EXPECT_FALSE(q.Emplace(9, 9));  // no insertion out of order
  EXPECT_FALSE(q.Emplace(10, 10));

  int seen = 0;
  EXPECT_TRUE(q.Remove(4, [&](const int& v) { seen = v; }));
  EXPECT_EQ(seen, 4);
  EXPECT_FALSE(q.Remove(4));
  // Removing the first packet cleans up the absent slots behind it.
  EXPECT_TRUE(q.Remove(3));
  EXPECT_EQ(q.FirstPacket(), 5);
  EXPECT_TRUE(q.Remove(5));
  EXPECT_EQ(q.FirstPacket(), 10);
  EXPECT_EQ(q.EntrySlotsUsed(), 1u);
  EXPECT_TRUE(q.Remove(10));
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.LastPacket(), -1);
}

TEST(PacketQueueTest, RemoveUpTo) {
  PacketNumberIndexedQueue<int> q(2);
  for (PacketNumber n : {1, 2, 5, 6}) ASSERT_TRUE(q.Emplace(n, 0));
  q.RemoveUpTo(3);
  EXPECT_EQ(q.FirstPacket(), 5);
  EXPECT_EQ(q.NumberOfPresentEntries(), 2u);
  q.RemoveUpTo(100);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.FirstPacket(), -1);
  ASSERT_TRUE(q.Emplace(200, 1));  // an emptied queue starts again anywhere
  EXPECT_EQ(q.FirstPacket(), 200);
}

int Compare(const Bandwidth& a, const Bandwidth& b) { return a > b ? 1 : (a < b ? -1 : 0); }

TEST(WindowedFilterTest, MaximumOverTheWindow) {
  WindowedFilter<Bandwidth, RoundTripCount> f(10, Compare);
  f.Update(100, 0);
  EXPECT_EQ(f.GetBest(), 100u);
  f.Update(80, 3);
  f.Update(60, 6);
  EXPECT_EQ(f.GetBest(), 100u);
  EXPECT_EQ(f.GetSecondBest(), 80u);
  // The second estimate was refreshed a quarter window after the best; the third keeps it until
  // half a window has passed.
  EXPECT_EQ(f.GetThirdBest(), 80u);
  // The best ages out after 10 rounds: the second takes its place.
  f.Update(50, 11);
  EXPECT_EQ(f.GetBest(), 80u);
  // A lower sample 11 rounds after the newest estimate replaces all three.
  f.Update(40, 23);
  EXPECT_EQ(f.GetBest(), 40u);
  EXPECT_EQ(f.GetSecondBest(), 40u);
  EXPECT_EQ(f.GetThirdBest(), 40u);
  f.Update(45, 24);  // a better one replaces at once
  EXPECT_EQ(f.GetBest(), 45u);
  f.Clear();
  EXPECT_EQ(f.GetBest(), 0u);
  f.Update(1, 25);  // the zero best always resets
  EXPECT_EQ(f.GetThirdBest(), 1u);
}

TEST(SamplerTest, FirstAcknowledgementOfAQuietSenderIsASample) {
  BandwidthSampler s(10);
  s.OnPacketSent(1000 * kMillisecond, 1, 1280, 0, true);
  s.OnPacketSent(1001 * kMillisecond, 2, 1280, 1280, true);
  AckedPacket a[] = {{1, 1280, 0}};
  CongestionEventSample e = s.OnCongestionEvent(1100 * kMillisecond, a, {}, 0, 1);
  // 1280 bytes in 100 ms since the packet's own sending.
  EXPECT_EQ(e.sample_max_bandwidth, 1280u * 8 * 10);
  EXPECT_EQ(e.sample_rtt, 100 * kMillisecond);
  EXPECT_TRUE(e.last_packet_send_state.is_valid);
  EXPECT_EQ(e.last_packet_send_state.bytes_in_flight, 1280);
  EXPECT_EQ(s.TotalBytesAcked(), 1280);
}

TEST(SamplerTest, UnrecordedPacketsGiveNothing) {
  BandwidthSampler s(10);
  s.OnPacketSent(1000 * kMillisecond, 1, 40, 0, false);  // an ACK-only packet
  AckedPacket a[] = {{1, 40, 0}};
  CongestionEventSample e = s.OnCongestionEvent(1100 * kMillisecond, a, {}, 0, 1);
  EXPECT_EQ(e.sample_max_bandwidth, 0u);
  EXPECT_EQ(e.sample_rtt, kInfiniteRtt);
  EXPECT_FALSE(e.last_packet_send_state.is_valid);
  EXPECT_EQ(s.TotalBytesSent(), 0);
  EXPECT_EQ(s.TotalBytesAcked(), 0);
}

TEST(SamplerTest, AcknowledgementAtTheReferenceTimeIsNoSample) {
  BandwidthSampler s(10);
  s.OnPacketSent(1000 * kMillisecond, 1, 1280, 0, true);
  AckedPacket a[] = {{1, 1280, 0}};
  CongestionEventSample e = s.OnCongestionEvent(1000 * kMillisecond, a, {}, 0, 1);
  EXPECT_EQ(e.sample_max_bandwidth, 0u);
}

TEST(SamplerTest, LossesOnlyKeepTheLostPacketsState) {
  BandwidthSampler s(10);
  s.OnPacketSent(1000 * kMillisecond, 1, 1280, 0, true);
  s.OnPacketSent(1001 * kMillisecond, 2, 1200, 1280, true);
  LostPacket l[] = {{2, 1200}};
  CongestionEventSample e = s.OnCongestionEvent(1200 * kMillisecond, {}, l, 0, 1);
  EXPECT_EQ(s.TotalBytesLost(), 1200);
  EXPECT_EQ(e.sample_max_bandwidth, 0u);
  EXPECT_EQ(e.extra_acked, 0);
  EXPECT_EQ(e.last_packet_send_state.total_bytes_sent, 2480);
  // Both: the state of the larger packet number wins.
  AckedPacket a[] = {{1, 1280, 0}};
  s.OnPacketSent(1002 * kMillisecond, 3, 1000, 2480, true);
  LostPacket l3[] = {{3, 1000}};
  e = s.OnCongestionEvent(1300 * kMillisecond, a, l3, 0, 2);
  EXPECT_EQ(e.last_packet_send_state.total_bytes_sent, 3480);
}

TEST(SamplerTest, ReferencePointAmongCandidates) {
  struct Case {
    ByteCount g;
    ByteCount chosen;
    size_t left;
  } cases[] = {{250, 200, 2}, {400, 300, 1}, {50, 100, 3}};
  for (const Case& c : cases) {
    BandwidthSampler s(10);
    for (ByteCount total : {100, 200, 300}) s.PushA0Candidate({total, total});
    AckPoint p;
    ASSERT_TRUE(s.ChooseA0Point(c.g, &p));
    EXPECT_EQ(p.total_bytes_acked, c.chosen) << c.g;
    EXPECT_EQ(s.A0CandidateCount(), c.left) << c.g;
  }
  BandwidthSampler none(10);
  AckPoint p;
  EXPECT_FALSE(none.ChooseA0Point(1, &p));
}

TEST(SamplerTest, AckHeightTrackerCountsBurstsBeyondTheBandwidth) {
  MaxAckHeightTracker t(10);
  Bandwidth bw = 8'000'000;                                          // 1 MB/s: 1000 bytes per ms
  EXPECT_EQ(t.Update(bw, false, 1, 1000 * kMillisecond, 20000), 0);  // starts an epoch
  // 10 ms later 10,000 bytes were expected; 20000 + 5000 arrived: 15000 extra.
  EXPECT_EQ(t.Update(bw, false, 1, 1010 * kMillisecond, 5000), 15000);
  EXPECT_EQ(t.Get(), 15000);
  // Fewer than expected starts a new epoch.
  EXPECT_EQ(t.Update(bw, false, 2, 1200 * kMillisecond, 100), 0);
  t.Reset(7, 3);
  EXPECT_EQ(t.Get(), 7);
}

// An aggregation epoch of 25000 bytes in 10 ms at 1000 bytes per ms, then an event at a new rate.
TEST(SamplerTest, AckHeightAfterABandwidthIncrease) {
  struct Case {
    const char* name;
    bool reduce;
    Bandwidth bandwidth;
    bool is_new_max;
    ByteCount height;
  } cases[] = {
      // At 2000 bytes per ms the epoch explains 20000 bytes: 5000 stay extra.
      {"reduced at twice the rate", true, 16'000'000, true, 5000},
      {"dropped when the new rate explains it", true, 24'000'000, true, 0},
      {"kept without the switch", false, 16'000'000, true, 15000},
      {"kept when the rate is no new maximum", true, 16'000'000, false, 15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaxAckHeightTracker t(10);
    t.SetReduceExtraAckedOnBandwidthIncrease(c.reduce);
    t.Update(8'000'000, false, 1, 1000 * kMillisecond, 20000);
    ASSERT_EQ(t.Update(8'000'000, false, 1, 1010 * kMillisecond, 5000), 15000);
    // The new rate explains the epoch so far: this event starts another one.
    EXPECT_EQ(t.Update(c.bandwidth, c.is_new_max, 2, 1020 * kMillisecond, 1000), 0);
    EXPECT_EQ(t.Get(), c.height);
  }
}

TEST(SamplerTest, OverestimateAvoidanceDoublesTheAggregationThreshold) {
  for (bool avoid : {false, true}) {
    BandwidthSampler s(10);
    if (avoid) s.EnableOverestimateAvoidance();
    MaxAckHeightTracker& t = s.Tracker();
    t.Update(8'000'000, false, 1, 1000 * kMillisecond, 20000);
    // 20000 bytes against 10000 expected: extra at the threshold 1, within twice the rate at 2.
    EXPECT_EQ(t.Update(8'000'000, false, 1, 1010 * kMillisecond, 5000), avoid ? 0 : 15000);
  }
}

TEST(SamplerTest, LimitsSaturate) {
  // Near 10 s × the largest rate the product leaves 64 bits: clamped, not wrapped.
  EXPECT_EQ(BytesFromBandwidthAndTime(UINT64_MAX, 10'000 * kMillisecond), INT64_MAX);
  EXPECT_EQ(BytesFromBandwidthAndTime(INT64_MAX, 10'000 * kMillisecond), INT64_MAX);
  EXPECT_EQ(BytesFromBandwidthAndTime(INT64_MAX, 1'000 * kMillisecond), INT64_MAX / 8);
  EXPECT_EQ(BytesFromBandwidthAndTime(10'000'000'000, 1'000 * kMillisecond), 1'250'000'000);
  EXPECT_EQ(BandwidthFromDelta(INT64_MAX, 1), UINT64_MAX);
  EXPECT_EQ(BandwidthFromDelta(1250, 1'000'000), 10'000'000u);
}

}  // namespace
}  // namespace quarl::bbr
