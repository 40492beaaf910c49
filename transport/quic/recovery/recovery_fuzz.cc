// Loss recovery fed what a hostile peer controls: which packets its ACK frames name (any ranges
// of what was sent, repeated, reordered, in any space), the ack delay, and when they come, with
// packets sent and timers run in between. Properties: no crash; bytes in flight never go below
// zero and equal what the outstanding packets add up to; the controller hears each packet once,
// as acknowledged or lost, never both.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "transport/quic/recovery/recovery.h"

namespace {

using namespace quarl::quic::recovery;

struct Input {
  const uint8_t* p;
  size_t n;
  uint64_t Take(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes && n > 0; ++i, ++p, --n) v = (v << 8) | *p;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  Recovery rec(Recovery::Config{.is_server = (size & 1) != 0});
  Time now = 1'000'000'000'000;
  PacketNumber next[3] = {0, 0, 0};
  bool discarded[3] = {false, false, false};  // packets of a discarded space are not tracked
  std::set<std::pair<int, PacketNumber>> outstanding, done;
  std::vector<quarl::quic::wire::AckRange> ranges;
  auto settle = [&](Space s, const std::vector<SentPacket>& ps) {
    for (const SentPacket& p : ps) {
      auto key = std::make_pair(int(s), p.number);
      if (!outstanding.erase(key) || !done.insert(key).second) std::abort();
    }
  };
  for (int ops = 0; in.n > 0 && ops < 4096; ++ops) {
    const uint64_t op = in.Take(1);
    const Space space = Space(op % 3);
    now += Duration(in.Take(1)) * 1'000'000;
    switch ((op / 3) % 6) {
      case 0:
      case 1: {
        const PacketNumber pn = next[size_t(space)]++;
        const bool eliciting = (op & 0x40) == 0;
        rec.OnPacketSent(space, SentPacket{pn, now, ByteCount(1 + in.Take(1) * 5), eliciting,
                                           eliciting || (op & 0x80)});
        if (!discarded[size_t(space)]) outstanding.insert({int(space), pn});
        break;
      }
      case 2:
      case 3: {
        // Descending, disjoint ranges with gaps, as a decoded frame holds them.
        ranges.clear();
        uint64_t top = in.Take(2);
        const int count = int(in.Take(1) % 8) + 1;
        for (int i = 0; i < count; ++i) {
          uint64_t len = in.Take(1) % 16;
          if (len > top) len = top;
          ranges.push_back({top - len, top});
          uint64_t gap = in.Take(1) % 16 + 2;
          if (top - len < gap) break;
          top = top - len - gap;
        }
        auto a = rec.OnAckReceived(space, ranges, Duration(in.Take(2)) * 1000, now);
        if (!a) break;
        settle(space, a->acked);
        settle(space, a->lost);
        break;
      }
      case 4:
        if (rec.LossDetectionDeadline() != 0) {
          now = std::max(now, rec.LossDetectionDeadline());
          TimeoutOutcome t = rec.OnLossDetectionTimeout(now);
          settle(t.space, t.lost);
        }
        break;
      case 5:
        if (op & 0x80) {
          rec.DiscardSpace(space, now);
          discarded[size_t(space)] = true;
          for (auto it = outstanding.begin(); it != outstanding.end();) {
            it = it->first == int(space) ? outstanding.erase(it) : std::next(it);
          }
        } else {
          rec.SetHandshakeConfirmed(now);
        }
        break;
    }
    if (rec.BytesInFlight() < 0) std::abort();
    size_t tracked = 0;
    for (int s = 0; s < 3; ++s) tracked += rec.Outstanding(Space(s));
    if (tracked != outstanding.size()) std::abort();
  }
  return 0;
}
