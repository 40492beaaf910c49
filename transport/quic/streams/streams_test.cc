#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "transport/quic/streams/errors.h"
#include "transport/quic/streams/flow_control.h"
#include "transport/quic/streams/interval_set.h"
#include "transport/quic/streams/reassembler.h"
#include "transport/quic/streams/send_buffer.h"
#include "transport/quic/streams/stream_limits.h"

namespace quarl::quic::streams {
namespace {

constexpr Duration kMs = 1'000'000;

std::vector<uint8_t> Pattern(uint64_t offset, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((offset + i) * 7 + 3);
  return v;
}

std::vector<uint8_t> ReadAll(Reassembler& r) {
  std::vector<uint8_t> out(r.Readable());
  out.resize(r.Read(out));
  return out;
}

TEST(ReassemblerTest, FramesInAnyOrder) {
  struct Frame {
    uint64_t offset;
    size_t len;
    bool fin;
  };
  struct Case {
    std::string name;
    std::vector<Frame> frames;
    uint64_t want_readable;
    bool want_finished;
  };
  const Case cases[] = {
      {"in order", {{0, 10, false}, {10, 10, true}}, 20, true},
      {"reversed", {{10, 10, true}, {0, 10, false}}, 20, true},
      {"overlaps", {{5, 10, false}, {0, 8, false}, {12, 8, true}}, 20, true},
      {"duplicate", {{0, 10, false}, {0, 10, false}}, 10, false},
      {"gap", {{0, 5, false}, {10, 5, false}}, 5, false},
      {"covering", {{3, 2, false}, {8, 1, false}, {0, 12, false}}, 12, false},
      {"empty fin", {{0, 4, false}, {4, 0, true}}, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    for (const Frame& f : c.frames) {
      ASSERT_FALSE(r.Insert(f.offset, Pattern(f.offset, f.len), f.fin, 1000));
    }
    EXPECT_EQ(r.Readable(), c.want_readable);
    EXPECT_EQ(ReadAll(r), Pattern(0, c.want_readable));
    EXPECT_EQ(r.Finished(), c.want_finished);
    // Data already read is dropped when it comes again.
    ASSERT_FALSE(r.Insert(0, Pattern(0, 2), false, 1000));
    EXPECT_EQ(r.Readable(), 0u);
  }
}

TEST(ReassemblerTest, PeerErrors) {
  struct Case {
    std::string name;
    uint64_t first_offset;
    size_t first_len;
    bool first_fin;
    uint64_t offset;
    size_t len;
    bool fin;
    Error want;
  };
  const Case cases[] = {
      {"beyond the limit", 0, 0, false, 95, 10, false, ErrFlowControl()},
      {"final size moves", 0, 10, true, 0, 12, true, ErrFinalSize()},
      {"data past final size", 0, 10, true, 10, 1, false, ErrFinalSize()},
      {"fin below data seen", 0, 20, false, 0, 10, true, ErrFinalSize()},
      {"offset overflow", 0, 0, false, (uint64_t{1} << 62), 1, false, ErrFlowControl()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    ASSERT_FALSE(r.Insert(c.first_offset, Pattern(0, c.first_len), c.first_fin, 100));
    const uint64_t buffered = r.Buffered();
    Error e = r.Insert(c.offset, Pattern(c.offset, c.len), c.fin, 100);
    EXPECT_TRUE(errors::Is(e, c.want)) << e.Message();
    EXPECT_EQ(r.Buffered(), buffered);
  }
  EXPECT_EQ(CodeOf(ErrFlowControl()), wire::TransportCode::kFlowControlError);
  EXPECT_EQ(CodeOf(ErrStreamLimit()), wire::TransportCode::kStreamLimitError);
  EXPECT_EQ(CodeOf(ErrFinalSize()), wire::TransportCode::kFinalSizeError);
}

TEST(ReassemblerTest, ResetChecksFinalSizeAndDropsData) {
  Reassembler r;
  ASSERT_FALSE(r.Insert(10, Pattern(10, 10), false, 100));
  EXPECT_TRUE(errors::Is(r.Reset(15, 100), ErrFinalSize()));
  EXPECT_TRUE(errors::Is(r.Reset(150, 100), ErrFlowControl()));
  ASSERT_FALSE(r.Reset(30, 100));
  EXPECT_EQ(r.Buffered(), 0u);
  EXPECT_EQ(r.FinalSize(), 30u);
}

// Random frames against a window that moves as the reader reads: what is held never passes the
// window, and what is read is the stream's bytes in order.
TEST(ReassemblerTest, NeverHoldsMoreThanItsWindow) {
  constexpr uint64_t kTotal = 200'000;
  std::mt19937_64 rng(83);
  ReceiveWindow window(16 * 1024, 64 * 1024);
  Reassembler r;
  std::vector<uint8_t> got;
  Time now = 1'000'000'000;
  while (!r.Finished()) {
    uint64_t limit = window.Limit();
    uint64_t lo = r.ReadOffset();
    uint64_t hi = std::min(limit, kTotal);
    uint64_t off = lo + rng() % (hi - lo + 1);
    size_t len = std::min<uint64_t>(rng() % 3000, hi - off);
    bool fin = off + len == kTotal;
    // A sender may also overshoot; that is refused and nothing is stored.
    if (rng() % 10 == 0) {
      EXPECT_TRUE(errors::Is(r.Insert(limit, Pattern(limit, 1), false, limit), ErrFlowControl()));
    }
    Error err = r.Insert(off, Pattern(off, len), fin, limit);
    ASSERT_FALSE(err) << err.Message() << " off=" << off << " len=" << len << " limit=" << limit;
    ASSERT_FALSE(window.OnReceived(r.Highest()));
    ASSERT_LE(r.Buffered(), window.Window());
    ASSERT_LE(r.ReadOffset() + r.Buffered(), window.Limit());
    if (rng() % 2 == 0) {
      size_t before = got.size();
      std::vector<uint8_t> chunk = ReadAll(r);
      got.insert(got.end(), chunk.begin(), chunk.end());
      now += kMs;
      window.OnConsumed(got.size() - before, now, 50 * kMs);
    }
  }
  EXPECT_EQ(got, Pattern(0, kTotal));
}

TEST(ReceiveWindowTest, AnnouncesAtHalfAndAutoTunesToTheMaximum) {
  ReceiveWindow w(1000, 4000);
  EXPECT_TRUE(errors::Is(w.OnReceived(1001), ErrFlowControl()));
  ASSERT_FALSE(w.OnReceived(1000));
  const Time t0 = 1'000'000'000;
  // Less than half read: nothing to announce.
  EXPECT_EQ(w.OnConsumed(400, t0, 100 * kMs), std::nullopt);
  // Half read, quickly (within two RTTs): the window doubles.
  EXPECT_EQ(w.OnConsumed(100, t0 + 10 * kMs, 100 * kMs), 500u + 2000u);
  EXPECT_EQ(w.Window(), 2000u);
  EXPECT_EQ(w.OnConsumed(1000, t0 + 20 * kMs, 100 * kMs), 1500u + 4000u);
  // At the maximum it stays.
  EXPECT_EQ(w.OnConsumed(2000, t0 + 30 * kMs, 100 * kMs), 3500u + 4000u);
  EXPECT_EQ(w.Window(), 4000u);
  // Slow reading does not grow it.
  ReceiveWindow slow(1000, 4000);
  slow.OnConsumed(100, t0, 10 * kMs);
  EXPECT_EQ(slow.OnConsumed(400, t0 + 500 * kMs, 10 * kMs), 1500u);
  EXPECT_EQ(slow.Window(), 1000u);
}

TEST(SendCreditTest, BlockedOncePerLimit) {
  SendCredit c(100);
  EXPECT_EQ(c.TakeBlocked(), std::nullopt);
  c.Consume(100);
  EXPECT_EQ(c.TakeBlocked(), 100u);
  EXPECT_EQ(c.TakeBlocked(), std::nullopt);
  EXPECT_FALSE(c.Raise(50));
  EXPECT_TRUE(c.Raise(200));
  EXPECT_EQ(c.Available(), 100u);
  c.Consume(100);
  EXPECT_EQ(c.TakeBlocked(), 200u);
}

TEST(SendBufferTest, LostRangesGoFirstAndOnlyUnackedPartsAgain) {
  SendBuffer b;
  b.Write(Pattern(0, 3000));
  b.Finish();
  auto c1 = b.Next(1000, 10'000);
  auto c2 = b.Next(1000, 10'000);
  auto c3 = b.Next(1000, 10'000);
  ASSERT_TRUE(c1 && c2 && c3);
  EXPECT_EQ(c3->offset, 2000u);
  EXPECT_TRUE(c3->fin);
  EXPECT_EQ(b.Next(1000, 10'000), std::nullopt);
  // 1000..2000 lost; 1500..2000 then arrives in another copy.
  b.OnAcked(0, 1000, false);
  b.OnLost(1000, 1000, false);
  b.OnAcked(1500, 500, false);
  auto r = b.Next(1000, 10'000);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->retransmission);
  EXPECT_EQ(r->offset, 1000u);
  EXPECT_EQ(r->data, Pattern(1000, 500));
  EXPECT_EQ(b.Next(1000, 10'000), std::nullopt);
  // The FIN packet lost: the last range and the FIN again.
  b.OnLost(2000, 1000, true);
  r = b.Next(1000, 10'000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->offset, 2000u);
  EXPECT_TRUE(r->fin);
  b.OnAcked(1000, 500, false);
  EXPECT_FALSE(b.AllAcked());
  b.OnAcked(2000, 1000, true);
  EXPECT_TRUE(b.AllAcked());
  EXPECT_EQ(b.Held(), 0u);
}

TEST(SendBufferTest, FlowLimitAndResetAndEmptyFin) {
  SendBuffer b;
  b.Write(Pattern(0, 500));
  auto c = b.Next(1000, 200);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data.size(), 200u);
  EXPECT_EQ(b.Next(1000, 200), std::nullopt);
  c = b.Next(1000, 500);
  EXPECT_EQ(c->data.size(), 300u);
  EXPECT_FALSE(c->fin);
  b.Finish();
  c = b.Next(1000, 500);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->data.empty());
  EXPECT_TRUE(c->fin);
  EXPECT_EQ(c->offset, 500u);
  b.OnLost(0, 200, false);
  b.Reset();
  EXPECT_EQ(b.Next(1000, 10'000), std::nullopt);
  EXPECT_EQ(b.Held(), 0u);
  EXPECT_EQ(b.Written(), 500u);
}

// Bytes that differ from one block to the next at the same place in them, so a view into the
// wrong block shows.
std::vector<uint8_t> BlockPattern(uint64_t offset, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = offset + i;
    v[i] = uint8_t(x * 7 + (x >> 8) * 13 + (x >> 13) * 101 + 3);
  }
  return v;
}

// Frames are cut where the held blocks end, so a lost range across a boundary comes back in two
// pieces; acknowledgements release whole blocks and parts of them, and the bytes stay intact.
TEST(SendBufferTest, ViewsStopAtBlockEdgesAndKeepTheBytes) {
  constexpr size_t kBlock = SendBuffer::kBlock;
  SendBuffer b;
  const size_t total = 3 * kBlock + 700;
  // Written in odd pieces, so blocks fill across writes.
  for (size_t at = 0; at < total;) {
    size_t n = std::min<size_t>(1000, total - at);
    b.Write(BlockPattern(at, n));
    at += n;
  }
  b.Finish();
  std::vector<std::pair<uint64_t, size_t>> frames;
  std::vector<uint8_t> sent;
  while (auto v = b.NextView(1500, UINT64_MAX)) {
    EXPECT_EQ(v->offset, sent.size());
    EXPECT_FALSE(v->retransmission);
    // A view lies inside one block.
    EXPECT_EQ(v->offset / kBlock, (v->offset + v->data.size() - 1) / kBlock);
    sent.insert(sent.end(), v->data.begin(), v->data.end());
    frames.emplace_back(v->offset, v->data.size());
    if (v->fin) break;
  }
  EXPECT_EQ(sent, BlockPattern(0, total));
  EXPECT_EQ(frames.back().first + frames.back().second, total);
  // Lost across the first boundary; the first 100 bytes and the second block acknowledged.
  b.OnLost(kBlock - 300, 600, false);
  b.OnAcked(0, 100, false);
  b.OnAcked(kBlock, kBlock, false);
  EXPECT_EQ(b.Held(), total - 100);
  auto r1 = b.NextView(1500, UINT64_MAX);
  ASSERT_TRUE(r1);
  EXPECT_TRUE(r1->retransmission);
  EXPECT_EQ(r1->offset, kBlock - 300);
  EXPECT_EQ(std::vector<uint8_t>(r1->data.begin(), r1->data.end()),
            BlockPattern(kBlock - 300, 300));
  // The part of the lost range the acknowledgement covered is not sent again.
  EXPECT_EQ(b.NextView(1500, UINT64_MAX), std::nullopt);
  // Everything below the third block acknowledged: two whole blocks go.
  b.OnAcked(100, kBlock - 100, false);
  EXPECT_EQ(b.Held(), total - 2 * kBlock);
  // A late loss of the tail reads the bytes of the last, partly filled block.
  b.OnLost(3 * kBlock, 700, true);
  auto r2 = b.NextView(1500, UINT64_MAX);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->offset, 3 * kBlock);
  EXPECT_TRUE(r2->fin);
  EXPECT_EQ(std::vector<uint8_t>(r2->data.begin(), r2->data.end()), BlockPattern(3 * kBlock, 700));
  b.OnAcked(2 * kBlock, kBlock + 700, true);
  EXPECT_TRUE(b.AllAcked());
  EXPECT_EQ(b.Held(), 0u);
  // A buffer moved away keeps nothing and the moved-to one keeps sending.
  SendBuffer c;
  c.Write(BlockPattern(0, kBlock + 10));
  SendBuffer d = std::move(c);
  auto v = d.NextView(kBlock * 2, UINT64_MAX);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->data.size(), kBlock);
  EXPECT_EQ(std::vector<uint8_t>(v->data.begin(), v->data.end()), BlockPattern(0, kBlock));
}

TEST(StreamLimitsTest, OpeningAtTheLimit) {
  StreamLimits l({.is_server = false, .peer_max_bidi = 2, .peer_max_uni = 0});
  EXPECT_EQ(l.Open(Dir::kBidi), 0u);
  EXPECT_EQ(l.Open(Dir::kBidi), 4u);
  auto r = l.Open(Dir::kBidi);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrTooManyOpenStreams()));
  EXPECT_FALSE(errors::Is(r.error(), ErrStreamLimit()));
  EXPECT_TRUE(errors::Is(l.Open(Dir::kUni).error(), ErrTooManyOpenStreams()));
  EXPECT_EQ(l.TakeStreamsBlocked(Dir::kBidi), 2u);
  EXPECT_EQ(l.TakeStreamsBlocked(Dir::kBidi), std::nullopt);
  // Two opens wait; one gives up; MAX_STREAMS grants the other.
  uint64_t a = l.QueueOpen(Dir::kBidi);
  uint64_t b = l.QueueOpen(Dir::kBidi);
  uint64_t c = l.QueueOpen(Dir::kBidi);
  EXPECT_TRUE(l.CancelOpen(b));
  EXPECT_TRUE(l.OnMaxStreams(Dir::kBidi, 1).empty());  // lower: reordered
  auto g = l.OnMaxStreams(Dir::kBidi, 3);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0], std::make_pair(a, uint64_t{8}));
  // A plain open does not jump the queue.
  EXPECT_FALSE(l.Open(Dir::kBidi));
  g = l.OnMaxStreams(Dir::kBidi, 5);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0], std::make_pair(c, uint64_t{12}));
  EXPECT_EQ(l.Open(Dir::kBidi), 16u);
  EXPECT_EQ(StreamLimits({.is_server = true, .peer_max_uni = 1}).Open(Dir::kUni), 3u);
}

TEST(StreamLimitsTest, PeerStreams) {
  StreamLimits l({.is_server = true, .max_incoming_bidi = 3, .max_incoming_uni = 1});
  // Client bidi 8 opens 0, 4 and 8 at once.
  EXPECT_EQ(l.OnPeerStream(8), 3u);
  EXPECT_EQ(l.OnPeerStream(4), 0u);
  EXPECT_TRUE(errors::Is(l.OnPeerStream(12).error(), ErrStreamLimit()));
  EXPECT_EQ(l.OnPeerStream(2), 1u);
  EXPECT_TRUE(errors::Is(l.OnPeerStream(6).error(), ErrStreamLimit()));
  // A server stream we never opened.
  EXPECT_TRUE(errors::Is(l.OnPeerStream(1).error(), ErrStreamState()));
  // Closing one gives the credit back.
  EXPECT_EQ(l.OnPeerStreamClosed(Dir::kBidi), 4u);
  EXPECT_EQ(l.OnPeerStream(12), 1u);
}

// A thousand concurrent streams, each 64 KiB, all in flight at once under one connection window:
// every byte arrives, every stream's credit and limit come back.
TEST(StreamsBookkeepingTest, ThousandConcurrentStreams) {
  constexpr int kStreams = 1000;
  constexpr size_t kSize = 64 * 1024;
  StreamLimits client({.is_server = false, .peer_max_bidi = kStreams});
  StreamLimits server({.is_server = true, .max_incoming_bidi = kStreams});
  ReceiveWindow conn_window(uint64_t{kStreams} * kSize, uint64_t{kStreams} * kSize);
  struct Pair {
    uint64_t id;
    SendBuffer send;
    Reassembler recv;
    ReceiveWindow window{kSize, kSize};
    uint64_t read = 0;
  };
  std::vector<Pair> streams(kStreams);
  for (Pair& p : streams) {
    auto id = client.Open(Dir::kBidi);
    ASSERT_TRUE(id);
    p.id = *id;
    p.send.Write(Pattern(p.id, kSize));
    p.send.Finish();
  }
  EXPECT_FALSE(client.Open(Dir::kBidi));
  std::mt19937 rng(7);
  uint64_t conn_received = 0;
  int done = 0;
  std::vector<int> order(kStreams);
  std::iota(order.begin(), order.end(), 0);
  while (done < kStreams) {
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
      Pair& p = streams[i];
      auto c = p.send.Next(1200, p.window.Limit());
      if (!c) continue;
      // Every fifth frame is lost and resent later.
      if (rng() % 5 == 0) {
        p.send.OnLost(c->offset, c->data.size(), c->fin);
        continue;
      }
      ASSERT_TRUE(server.OnPeerStream(p.id));
      uint64_t before = p.recv.Highest();
      ASSERT_FALSE(p.recv.Insert(c->offset, c->data, c->fin, p.window.Limit()));
      conn_received += p.recv.Highest() - before;
      ASSERT_FALSE(conn_window.OnReceived(conn_received));
      ASSERT_FALSE(p.window.OnReceived(p.recv.Highest()));
      p.send.OnAcked(c->offset, c->data.size(), c->fin);
      std::vector<uint8_t> buf(p.recv.Readable());
      size_t n = p.recv.Read(buf);
      ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), Pattern(p.id + p.read, n));
      p.read += n;
      if (p.recv.Finished() && p.send.AllAcked()) {
        ++done;
        server.OnPeerStreamClosed(Dir::kBidi);
      }
    }
  }
  EXPECT_EQ(conn_received, uint64_t{kStreams} * kSize);
  for (const Pair& p : streams) {
    EXPECT_EQ(p.read, kSize);
    EXPECT_EQ(p.recv.Buffered(), 0u);
    EXPECT_EQ(p.send.Held(), 0u);
  }
  EXPECT_EQ(server.IncomingLimit(Dir::kBidi), uint64_t{2 * kStreams});
}

TEST(IntervalSetTest, AddSubtractCovers) {
  IntervalSet s;
  s.Add(10, 20);
  s.Add(30, 40);
  s.Add(20, 30);
  EXPECT_EQ(s.Count(), 1u);
  EXPECT_TRUE(s.Covers(10, 40));
  s.Subtract(15, 35);
  EXPECT_EQ(s.Count(), 2u);
  EXPECT_TRUE(s.Covers(10, 15));
  EXPECT_FALSE(s.Covers(14, 16));
  EXPECT_EQ(s.Front(), std::make_pair(uint64_t{10}, uint64_t{15}));
  s.Subtract(0, 100);
  EXPECT_TRUE(s.Empty());
}

// Adds that grow, bridge, swallow or repeat ranges, and subtracts between them, against a map of
// single bytes: the same bytes covered and the same number of separate ranges after every step.
TEST(IntervalSetTest, AgreesWithAByteMapOverMixedSteps) {
  constexpr uint64_t kSpan = 200;
  IntervalSet s;
  std::vector<bool> model(kSpan, false);
  uint64_t x = 12345;
  auto next = [&x](uint64_t n) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return (x >> 33) % n;
  };
  for (int step = 0; step < 3000; ++step) {
    uint64_t a = next(kSpan), len = next(24);
    uint64_t b = std::min(kSpan, a + len);
    // Mostly adds, and many of them right behind or inside what is there.
    bool add = next(3) != 0;
    if (add) {
      s.Add(a, b);
    } else {
      s.Subtract(a, b);
    }
    for (uint64_t i = a; i < b; ++i) model[i] = add;
    size_t runs = 0;
    for (uint64_t i = 0; i < kSpan; ++i) {
      ASSERT_EQ(s.Covers(i, i + 1), bool(model[i])) << "step " << step << " byte " << i;
      if (model[i] && (i == 0 || !model[i - 1])) ++runs;
    }
    ASSERT_EQ(s.Count(), runs) << "step " << step;
  }
}

}  // namespace
}  // namespace quarl::quic::streams
