#include "transport/quic/conn/crypto_stream.h"

#include <gtest/gtest.h>

#include "transport/quic/conn/ack_tracker.h"
#include "transport/quic/conn/range_set.h"

namespace quarl::quic::conn {
namespace {

using namespace std::chrono_literals;

std::string Ranges(const RangeSet& r) {
  std::string out;
  for (auto [lo, hi] : r.Ranges()) out += "[" + std::to_string(lo) + "," + std::to_string(hi) + ")";
  return out;
}

TEST(RangeSetTest, MergesAndSplits) {
  struct Row {
    std::vector<std::pair<uint64_t, uint64_t>> adds;
    std::string want;
  } rows[] = {
      {{{0, 5}, {5, 10}}, "[0,10)"},                // adjacent
      {{{0, 5}, {7, 10}}, "[0,5)[7,10)"},           // gap kept
      {{{7, 10}, {0, 5}, {4, 8}}, "[0,10)"},        // bridge
      {{{2, 3}, {0, 100}}, "[0,100)"},              // swallowed
      {{{10, 20}, {12, 15}}, "[10,20)"},            // inside
      {{{10, 20}, {5, 5}}, "[10,20)"},              // empty ignored
      {{{0, 1}, {2, 3}, {4, 5}, {1, 4}}, "[0,5)"},  // many at once
  };
  for (const auto& row : rows) {
    RangeSet r;
    for (auto [lo, hi] : row.adds) r.Add(lo, hi);
    EXPECT_EQ(Ranges(r), row.want);
  }
  RangeSet r;
  r.Add(0, 10);
  r.Add(20, 30);
  EXPECT_TRUE(r.Covers(2, 10));
  EXPECT_FALSE(r.Covers(5, 21));
  EXPECT_EQ(r.NextIn(12), 20u);
  EXPECT_EQ(r.NextIn(31), UINT64_MAX);
  EXPECT_EQ(r.ContiguousFrom(3), 10u);
  r.RemoveBelow(25);
  EXPECT_EQ(Ranges(r), "[25,30)");
  uint64_t lo = 0, hi = 0;
  ASSERT_TRUE(r.PopLowest(2, lo, hi));
  EXPECT_EQ(lo, 25u);
  EXPECT_EQ(hi, 27u);
  EXPECT_EQ(Ranges(r), "[27,30)");
}

TEST(CryptoReceiverTest, ReassemblesOutOfOrderAndOverlapping) {
  CryptoReceiver r(100);
  EXPECT_TRUE(r.Insert(5, "fghij"));
  EXPECT_EQ(r.Take(), "");
  EXPECT_TRUE(r.HasGap());
  EXPECT_TRUE(r.Insert(0, "abcdefg"));  // overlaps what is held
  EXPECT_EQ(r.Take(), "abcdefghij");
  EXPECT_TRUE(r.Insert(3, "defghijkl"));  // mostly read already
  EXPECT_EQ(r.Take(), "kl");
  EXPECT_EQ(r.ReadOffset(), 12u);
  EXPECT_TRUE(r.Insert(0, "abc"));  // a retransmission of read bytes
  EXPECT_EQ(r.Take(), "");
  EXPECT_FALSE(r.HasGap());
}

TEST(CryptoReceiverTest, BoundsWhatItHolds) {
  // The limit counts from the read point, so reading makes room.
  CryptoReceiver r(10);
  EXPECT_TRUE(r.Insert(0, std::string(10, 'a')));
  EXPECT_FALSE(r.Insert(10, "b"));
  EXPECT_EQ(r.Take().size(), 10u);
  EXPECT_TRUE(r.Insert(10, std::string(10, 'b')));
  EXPECT_FALSE(r.Insert(1000000, "x"));  // far ahead: never buffered
}

TEST(CryptoSenderTest, ResendsOnlyWhatIsUnacknowledged) {
  CryptoSender s;
  s.Append("0123456789");
  auto a = s.Next(4);
  auto b = s.Next(4);
  auto c = s.Next(4);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->data, "0123");
  EXPECT_EQ(b->offset, 4u);
  EXPECT_EQ(c->data, "89");
  EXPECT_FALSE(s.Next(4));
  EXPECT_FALSE(s.HasData());

  s.OnAcked(4, 4);
  s.ResendUnacked();  // a probe
  auto r1 = s.Next(100);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->offset, 0u);
  EXPECT_EQ(r1->data, "0123");
  auto r2 = s.Next(100);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->data, "89");
  EXPECT_FALSE(s.Next(100));

  // Lost data acknowledged before it went out again is not sent.
  s.OnLost(0, 4);
  s.OnAcked(0, 2);
  auto r3 = s.Next(100);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->data, "23");
  s.OnAcked(0, 10);
  EXPECT_TRUE(s.AllAcked());
  s.ResendUnacked();
  EXPECT_FALSE(s.HasData());
}

TEST(AckTrackerTest, HandshakeSpacesAcknowledgeAtOnce) {
  clock::TimePoint t0{};
  AckTracker a(true);
  a.OnReceived(0, true, t0, 0ms);
  EXPECT_TRUE(a.AckDue(t0));
  a.OnAckSent();
  EXPECT_FALSE(a.AckOwed());
  a.OnReceived(1, false, t0, 0ms);  // an ACK-only packet owes nothing
  EXPECT_FALSE(a.AckDue(t0 + 1h));
  EXPECT_TRUE(a.AckOwed());
}

TEST(AckTrackerTest, ApplicationSpaceDelaysUntilSecondPacketOrTimer) {
  clock::TimePoint t0{};
  AckTracker a(false);
  a.OnReceived(0, true, t0, 25ms);
  EXPECT_FALSE(a.AckDue(t0));
  EXPECT_EQ(a.AckDeadline(), t0 + 25ms);
  EXPECT_TRUE(a.AckDue(t0 + 25ms));
  a.OnReceived(1, true, t0 + 1ms, 25ms);
  EXPECT_TRUE(a.AckDue(t0 + 1ms));  // the second ack-eliciting packet
  a.OnAckSent();
  a.OnReceived(5, true, t0 + 2ms, 25ms);  // after a gap: at once
  EXPECT_TRUE(a.AckDue(t0 + 2ms));
  EXPECT_EQ(a.AckDelayMicros(t0 + 3ms), 1000u);
}

TEST(AckTrackerTest, RangesDuplicatesAndBound) {
  clock::TimePoint t0{};
  AckTracker a(true);
  for (uint64_t pn : {0, 1, 2, 5, 6, 9}) a.OnReceived(pn, true, t0, 0ms);
  auto r = a.Ranges();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].smallest, 9u);
  EXPECT_EQ(r[1].smallest, 5u);
  EXPECT_EQ(r[1].largest, 6u);
  EXPECT_EQ(r[2].largest, 2u);
  EXPECT_TRUE(a.IsDuplicate(5));
  EXPECT_FALSE(a.IsDuplicate(3));
  EXPECT_EQ(a.Largest(), 9);

  // A peer that leaves a gap after every packet cannot grow the ranges without bound; what fell
  // off counts as seen.
  AckTracker b(true);
  for (uint64_t pn = 0; pn < 1000; pn += 2) b.OnReceived(pn, true, t0, 0ms);
  EXPECT_EQ(b.Ranges().size(), AckTracker::kMaxRanges);
  EXPECT_EQ(b.Ranges().front().largest, 998u);
  EXPECT_TRUE(b.IsDuplicate(1));
  EXPECT_FALSE(b.IsDuplicate(997));
}

// Once the peer has an ACK, what it covered is not reported again: without it every ACK of a
// long transfer repeats each gap the peer ever left, up to the bound. A late packet below counts
// as seen; what came after is reported as before.
TEST(AckTrackerTest, RangesThePeerAcknowledgedAreNotReportedAgain) {
  clock::TimePoint t0{};
  AckTracker a(false);
  for (uint64_t pn : {0, 1, 2, 5, 6, 9}) a.OnReceived(pn, true, t0, 0ms);
  a.ForgetBelow(6);  // an ACK of [5, 6] and below was acknowledged
  auto r = a.Ranges();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].smallest, 9u);
  EXPECT_EQ(r[1].smallest, 6u);
  EXPECT_EQ(r[1].largest, 6u);
  EXPECT_TRUE(a.IsDuplicate(3));
  EXPECT_TRUE(a.IsDuplicate(1));
  EXPECT_FALSE(a.IsDuplicate(7));
  a.OnReceived(7, true, t0, 0ms);
  r = a.Ranges();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].smallest, 6u);
  EXPECT_EQ(r[1].largest, 7u);
  // An older acknowledgement moves nothing back.
  a.ForgetBelow(2);
  EXPECT_EQ(a.Ranges().size(), 2u);
  EXPECT_TRUE(a.IsDuplicate(3));
  EXPECT_EQ(a.Largest(), 9);
}

}  // namespace
}  // namespace quarl::quic::conn
