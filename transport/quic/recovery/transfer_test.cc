// Loss recovery, NewReno and the stream layer together over a simulated path (20 ms each way,
// seeded loss), on simulated time: a bulk stream must arrive intact, and a controller replaced in
// the middle of it must be handed the RTT statistics before anything else and carry the rest.

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "transport/congestion/newreno.h"
#include "transport/quic/recovery/recovery.h"
#include "transport/quic/streams/stream_manager.h"

namespace quarl::quic::recovery {
namespace {

// One way only, so the round trip is 40 ms, the figure handed to `server.Read` below.
constexpr Duration kOneWay = 20 * kMillisecond;
// Must not be 0: the timer check below takes a deadline of 0 as none set, and ReceiveWindow takes
// an epoch start of 0 as not begun.
constexpr Time kStartTime = 1'000 * congestion::kSecond;

// What a watched controller saw; outlives the controller, which the connection owns.
struct Observed {
  std::string first_call;
  int acked = 0;
};

// NewReno that notes which call it got first.
class WatchedNewReno final : public congestion::Controller {
 public:
  // `seen` is borrowed and written on later calls, so it has to live until this controller is
  // destroyed.
  explicit WatchedNewReno(Observed* seen) : seen_(seen) {}
  Time TimeUntilSend(ByteCount f) const override { return inner.TimeUntilSend(f); }
  bool HasPacingBudget(Time now) const override { return inner.HasPacingBudget(now); }
  void OnPacketSent(Time t, ByteCount f, PacketNumber n, ByteCount b, bool r) override {
    Note("sent");
    inner.OnPacketSent(t, f, n, b, r);
  }
  bool CanSend(ByteCount f) const override { return inner.CanSend(f); }
  void MaybeExitSlowStart() override { inner.MaybeExitSlowStart(); }
  void OnPacketAcked(PacketNumber n, ByteCount b, ByteCount p, Time t) override {
    Note("acked");
    ++seen_->acked;
    inner.OnPacketAcked(n, b, p, t);
  }
  void OnCongestionEvent(PacketNumber n, ByteCount b, ByteCount p) override {
    inner.OnCongestionEvent(n, b, p);
  }
  void OnRetransmissionTimeout(bool r) override { inner.OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(ByteCount s) override { inner.SetMaxDatagramSize(s); }
  bool InSlowStart() const override { return inner.InSlowStart(); }
  bool InRecovery() const override { return inner.InRecovery(); }
  ByteCount GetCongestionWindow() const override { return inner.GetCongestionWindow(); }
  void SetRTTStatsProvider(const congestion::RttStats* s) override {
    Note("rtt-stats");
    inner.SetRTTStatsProvider(s);
  }
  void OnCongestionEventEx(ByteCount p, Time t, std::span<const congestion::AckedPacket> a,
                           std::span<const congestion::LostPacket> l) override {
    inner.OnCongestionEventEx(p, t, a, l);
  }

  congestion::NewReno inner;

 private:
  void Note(const char* what) {
    // Only the first note is kept. Sends, acknowledgements and the RTT provider are noted; other
    // calls, such as CanSend, pass through without a trace.
    if (seen_->first_call.empty()) seen_->first_call = what;
  }
  Observed* seen_;
};

struct Packet {
  PacketNumber number;
  std::optional<streams::StreamChunk> chunk;  // none: a probe with no data
};

struct TransferOutcome {
  // Starts false, so each early return from Transfer reads as a failed transfer.
  bool intact = false;
  Duration elapsed = 0;
  int lost = 0;
  int probes = 0;
};

// Sends `size` bytes on one stream from a client to a server; `replace_at` (bytes acknowledged)
// swaps the controller for `replacement` once.
TransferOutcome Transfer(uint64_t seed, double loss, bool reorder, size_t size, size_t replace_at,
                         std::unique_ptr<congestion::Controller> replacement) {
  // One generator decides both drops and delays, so the order of draws matters: an extra draw
  // anywhere changes the rest of the run for the same seed.
  std::mt19937_64 rng(seed);
  std::bernoulli_distribution drop(loss);
  std::printf("transfer seed %llu, loss %.2f\n", static_cast<unsigned long long>(seed), loss);

  streams::Config cc{.is_server = false};
  streams::Config sc{.is_server = true};
  // Each side is given the other's receive windows as its send limits. The stream is opened by the
  // client, hence "remote" in the server's limits here and "local" in the client's below.
  streams::StreamManager client(cc,
                                {.max_data = sc.initial_connection_receive_window,
                                 .max_stream_data_bidi_remote = sc.initial_stream_receive_window,
                                 .max_streams_bidi = 10});
  streams::StreamManager server(sc,
                                {.max_data = cc.initial_connection_receive_window,
                                 .max_stream_data_bidi_local = cc.initial_stream_receive_window});
  Recovery rec(Recovery::Config{.is_server = false});
  rec.SetHandshakeConfirmed(kStartTime);

  std::vector<uint8_t> payload(size);
  // The shifted term makes 4096-byte blocks differ: byte 0 is 0 and byte 4096 is 1, so a block
  // delivered 4096 bytes out of place fails the final comparison.
  for (size_t i = 0; i < size; ++i) payload[i] = uint8_t(i * 7 + (i >> 12));
  const uint64_t id = *client.Open(streams::Dir::kBidi);
  (void)client.Write(id, payload);
  (void)client.Finish(id);

  // In flight on the path: arrival time -> packet (client to server) or ACK (server to client).
  std::multimap<Time, Packet> to_server;
  std::multimap<Time, std::vector<wire::AckRange>> to_client;
  std::multimap<Time, std::vector<wire::Frame>> credit_to_client;
  // An entry lives until its packet is acknowledged or declared lost, whichever comes first.
  // Probes without data have none.
  std::map<PacketNumber, streams::StreamChunk> chunks;  // the frames of each sent packet
  std::set<PacketNumber> received;
  std::vector<uint8_t> got;
  bool fin = false;
  PacketNumber next_pn = 0;
  TransferOutcome r;
  size_t acked_bytes = 0;
  bool replaced = false;

  auto send = [&](Time now, std::optional<streams::StreamChunk> c) {
    Packet p{next_pn++, std::move(c)};
    ByteCount bytes = p.chunk ? ByteCount(p.chunk->data.size() + 40) : 40;
    // Recorded before the drop is drawn, so recovery learns of a loss only from missing
    // acknowledgements, as on a real path. The 40 added above stands for overhead, and is the
    // whole size of an empty probe.
    rec.OnPacketSent(Space::kApp, SentPacket{p.number, now, bytes, true, true});
    if (p.chunk) chunks[p.number] = *p.chunk;
    // With `reorder`, 0, 1 or 2 ms are added. A packet sent at 0 with 2 ms extra arrives at 22 ms,
    // after one sent at 1 ms with none, which arrives at 21 ms.
    if (!drop(rng))
      to_server.emplace(now + kOneWay + (reorder ? Duration(rng() % 3) * kMillisecond : 0), p);
  };
  auto ranges_of = [&] {
    std::vector<wire::AckRange> out;
    // Walks from the highest number down, growing the last range while numbers are adjacent: 1, 2,
    // 3 and 5 received give [5,5] and then [1,3]. The newest ranges come first, so the limit of 32
    // cuts off the oldest.
    for (auto it = received.rbegin(); it != received.rend() && out.size() < 32; ++it) {
      if (!out.empty() && out.back().smallest == uint64_t(*it) + 1) {
        out.back().smallest = uint64_t(*it);
      } else {
        out.push_back({uint64_t(*it), uint64_t(*it)});
      }
    }
    return out;
  };

  Time now = kStartTime;
  std::vector<uint8_t> buf(64 * 1024);
  // Time moves in steps of 250 µs, so events are handled at the first step at or after their due
  // time. The 600 s bound ends a stalled transfer with `fin` unset, which counts as not intact.
  for (; !fin && now < kStartTime + 600 * congestion::kSecond; now += kMillisecond / 4) {
    // Arrivals at the server.
    while (!to_server.empty() && to_server.begin()->first <= now) {
      Packet p = to_server.begin()->second;
      to_server.erase(to_server.begin());
      received.insert(p.number);
      if (p.chunk) {
        wire::Stream f;
        f.stream_id = p.chunk->stream_id;
        f.offset = p.chunk->offset;
        f.data = wire::Bytes(p.chunk->data.data(), p.chunk->data.size());
        f.fin = p.chunk->fin;
        if (server.OnStream(f)) return r;
      }
      bool f_end = false;
      // Reads until the stream has nothing more to give, since one packet filling a gap can
      // release many buffered bytes at once.
      while (auto n = server.Read(id, buf, now, 40 * kMillisecond, &f_end)) {
        if (*n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
      fin |= f_end;
      // Every arriving packet is acknowledged at once, and the ACK may be dropped too. That costs
      // little, because the next one lists the earlier ranges again.
      if (!drop(rng)) to_client.emplace(now + kOneWay, ranges_of());
      auto credit = server.TakeControlFrames();
      // Credit frames skip the drop draw. Nothing here would send a lost one again, and the sender
      // could then stay blocked.
      if (!credit.empty()) credit_to_client.emplace(now + kOneWay, std::move(credit));
    }
    // Arrivals at the client.
    while (!credit_to_client.empty() && credit_to_client.begin()->first <= now) {
      for (const wire::Frame& f : credit_to_client.begin()->second) {
        if (auto* m = std::get_if<wire::MaxData>(&f)) (void)client.OnMaxData(*m);
        if (auto* m = std::get_if<wire::MaxStreamData>(&f)) (void)client.OnMaxStreamData(*m);
      }
      credit_to_client.erase(credit_to_client.begin());
    }
    auto on_lost = [&](const std::vector<SentPacket>& lost) {
      for (const SentPacket& p : lost) {
        ++r.lost;
        // The lost range goes back to the client, which sends it under a new packet number.
        // Erasing the entry keeps the same packet from being reported twice.
        auto it = chunks.find(p.number);
        if (it == chunks.end()) continue;
        client.OnChunkLost(it->second.stream_id, it->second.offset, it->second.data.size(),
                           it->second.fin);
        chunks.erase(it);
      }
    };
    while (!to_client.empty() && to_client.begin()->first <= now) {
      auto ranges = to_client.begin()->second;
      to_client.erase(to_client.begin());
      auto a = rec.OnAckReceived(Space::kApp, ranges, 0, now);
      if (!a) return r;
      for (const SentPacket& p : a->acked) {
        auto it = chunks.find(p.number);
        if (it == chunks.end()) continue;
        // Counts stream data only, without the 40 bytes of overhead, so `replace_at` compares with
        // payload size.
        acked_bytes += it->second.data.size();
        client.OnChunkAcked(it->second.stream_id, it->second.offset, it->second.data.size(),
                            it->second.fin);
        chunks.erase(it);
      }
      on_lost(a->lost);
      // Checked after the whole ACK is accounted for, so the swap falls between two ACKs and never
      // inside one. A null `replacement` turns it off.
      if (!replaced && acked_bytes >= replace_at && replacement) {
        rec.SetController(std::move(replacement));
        replaced = true;
      }
    }
    // Timers.
    if (rec.LossDetectionDeadline() != 0 && rec.LossDetectionDeadline() <= now) {
      TimeoutOutcome t = rec.OnLossDetectionTimeout(now);
      // Losses are handed back before the probes ask for data, so a probe can carry a lost range.
      on_lost(t.lost);
      for (int i = 0; i < t.probes; ++i) {
        ++r.probes;
        // Probes go out without asking the window or the pacer. When the client has no chunk to
        // give, the probe is sent empty.
        send(now, client.NextStreamChunk(1200));
      }
    }
    // Sending, as the window and the pacer allow.
    while (rec.CanSend() && rec.HasPacingBudget(now)) {
      auto c = client.NextStreamChunk(1200);
      if (!c) break;
      send(now, std::move(c));
    }
  }
  r.elapsed = now - kStartTime;
  r.intact = fin && got == payload;
  return r;
}

TEST(TransferTest, BulkArrivesIntactThroughLoss) {
  // Reordering by up to 2 ms makes the packet threshold declare some packets lost that were
  // only late; without it and without loss nothing may be declared lost.
  const struct {
    double loss;
    bool reorder;
    uint64_t seed;
  } cases[] = {{0.0, false, 1}, {0.0, true, 2}, {0.01, true, 3}, {0.05, true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "loss " << c.loss << " seed " << c.seed);
    // 4 MiB in chunks of up to 1200 bytes is at least 3,496 packets, so even 1% loss drops about
    // 35 and the check for some loss below has ample margin.
    TransferOutcome r = Transfer(c.seed, c.loss, c.reorder, 4 << 20, SIZE_MAX, nullptr);
    EXPECT_TRUE(r.intact);
    std::printf("  %.1f s simulated, %d packets declared lost, %d probes\n",
                double(r.elapsed) / congestion::kSecond, r.lost, r.probes);
    if (c.loss == 0 && !c.reorder) {
      EXPECT_EQ(r.lost, 0);
    }
    if (c.loss > 0) {
      EXPECT_GT(r.lost, 0);
    }
  }
}

TEST(TransferTest, ControllerReplacedMidTransfer) {
  // Declared here because the controller is destroyed inside Transfer, while the results are read
  // after it returns.
  Observed seen;
  TransferOutcome r =
      Transfer(5, 0.02, true, 4 << 20, 2 << 20, std::make_unique<WatchedNewReno>(&seen));
  EXPECT_TRUE(r.intact);
  EXPECT_EQ(seen.first_call, "rtt-stats");
  // It carried the second half: about 1,700 packets of 1,200 bytes.
  EXPECT_GT(seen.acked, 1000);
}

}  // namespace
}  // namespace quarl::quic::recovery
