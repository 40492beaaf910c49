// One acknowledgement of 10 packets through each controller, in the order the connection drives
// it: 10 `OnPacketSent`, then for the 10 packets acknowledged (sent five rounds earlier, so 50
// stay in flight) one `OnPacketAcked` each and one `OnCongestionEventEx`. NewReno, the default
// controller, reacts in `OnPacketAcked`; Brutal and BBR in `OnCongestionEventEx`. "Ack10" times
// the whole round, "Event10" the acknowledgement alone. In the "Loss" rows every fifth round
// reports one of its packets lost instead.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "hysteria/core/bbr/bbr.h"
#include "hysteria/core/brutal/brutal.h"
#include "transport/congestion/newreno.h"
#include "transport/congestion/testing/fake_rtt.h"

namespace {

using quarl::congestion::AckedPacket;
using quarl::congestion::ByteCount;
using quarl::congestion::Controller;
using quarl::congestion::kMillisecond;
using quarl::congestion::kSecond;
using quarl::congestion::LostPacket;
using quarl::congestion::PacketNumber;
using quarl::congestion::Time;

constexpr int kPerAck = 10;
constexpr int kRoundsInFlight = 5;
constexpr ByteCount kSize = 1280;

enum class Kind { kNewReno, kBrutal, kBbrStandard, kBbrConservative };

std::unique_ptr<Controller> MakeController(Kind kind) {
  switch (kind) {
    case Kind::kNewReno:
      return std::make_unique<quarl::congestion::NewReno>(kSize);
    case Kind::kBrutal:
      return std::make_unique<quarl::brutal::BrutalSender>(12'500'000, false,
                                                           quarl::brutal::Options{});
    case Kind::kBbrStandard:
    case Kind::kBbrConservative:
      return std::make_unique<quarl::bbr::BbrSender>(
          kSize, 32 * kSize, 20000 * kSize,
          kind == Kind::kBbrStandard ? "standard" : "conservative", quarl::bbr::Options{});
  }
  return nullptr;
}

// A steady flow: a round every millisecond, each acknowledging the packets of five rounds before.
class Flow {
 public:
  Flow(Kind kind, bool with_loss) : cc_(MakeController(kind)), with_loss_(with_loss) {
    rtt_.min = kRoundsInFlight * kMillisecond;
    rtt_.smoothed = kRoundsInFlight * kMillisecond;
    cc_->SetRTTStatsProvider(&rtt_);
    for (int r = 0; r < kRoundsInFlight; ++r) Send();
  }

  void Send() {
    now_ += kMillisecond;
    for (int i = 0; i < kPerAck; ++i) {
      cc_->OnPacketSent(now_, in_flight_, next_, kSize, true);
      ++next_;
      in_flight_ += kSize;
    }
  }

  void Acknowledge() {
    PacketNumber first = next_ - kPerAck * (kRoundsInFlight + 1);
    int lost = with_loss_ && first % (5 * kPerAck) == 0 ? 1 : 0;
    for (int i = 0; i < kPerAck - lost; ++i) acked_[i] = {first + lost + i, kSize, 0};
    LostPacket lost_packet{first, kSize};
    std::span<const AckedPacket> acked(acked_.data(), kPerAck - lost);
    std::span<const LostPacket> losses(&lost_packet, lost);
    ByteCount prior = in_flight_;
    if (lost) cc_->OnCongestionEvent(first, kSize, prior);
    for (const AckedPacket& a : acked) cc_->OnPacketAcked(a.number, a.bytes, prior, now_);
    cc_->OnCongestionEventEx(prior, now_, acked, losses);
    in_flight_ -= kPerAck * kSize;
  }

  Controller& cc() { return *cc_; }

 private:
  quarl::congestion::testing::FakeRttStats rtt_;
  std::unique_ptr<Controller> cc_;
  bool with_loss_;
  std::array<AckedPacket, kPerAck> acked_{};
  Time now_ = 10 * kSecond;
  PacketNumber next_ = 0;
  ByteCount in_flight_ = 0;
};

void BM_Ack10(benchmark::State& state, Kind kind, bool with_loss) {
  Flow flow(kind, with_loss);
  for (auto _ : state) {
    flow.Send();
    flow.Acknowledge();
  }
  benchmark::DoNotOptimize(flow.cc().GetCongestionWindow());
  state.SetItemsProcessed(state.iterations() * kPerAck);
}

// The acknowledgement alone (the per-packet calls and the event), timed by the steady clock around
// it; the two clock reads add some tens of nanoseconds to each figure.
void BM_Event10(benchmark::State& state, Kind kind, bool with_loss) {
  Flow flow(kind, with_loss);
  for (auto _ : state) {
    flow.Send();
    auto start = std::chrono::steady_clock::now();
    flow.Acknowledge();
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kPerAck);
}

BENCHMARK_CAPTURE(BM_Ack10, NewReno, Kind::kNewReno, false);
BENCHMARK_CAPTURE(BM_Ack10, Brutal, Kind::kBrutal, false);
BENCHMARK_CAPTURE(BM_Ack10, BbrStandard, Kind::kBbrStandard, false);
BENCHMARK_CAPTURE(BM_Ack10, BbrConservative, Kind::kBbrConservative, false);
BENCHMARK_CAPTURE(BM_Ack10, NewRenoLoss, Kind::kNewReno, true);
BENCHMARK_CAPTURE(BM_Ack10, BrutalLoss, Kind::kBrutal, true);
BENCHMARK_CAPTURE(BM_Ack10, BbrStandardLoss, Kind::kBbrStandard, true);
BENCHMARK_CAPTURE(BM_Ack10, BbrConservativeLoss, Kind::kBbrConservative, true);
BENCHMARK_CAPTURE(BM_Event10, NewReno, Kind::kNewReno, false)->UseManualTime();
BENCHMARK_CAPTURE(BM_Event10, Brutal, Kind::kBrutal, false)->UseManualTime();
BENCHMARK_CAPTURE(BM_Event10, BbrStandard, Kind::kBbrStandard, false)->UseManualTime();
BENCHMARK_CAPTURE(BM_Event10, BbrConservative, Kind::kBbrConservative, false)->UseManualTime();
BENCHMARK_CAPTURE(BM_Event10, NewRenoLoss, Kind::kNewReno, true)->UseManualTime();
BENCHMARK_CAPTURE(BM_Event10, BrutalLoss, Kind::kBrutal, true)->UseManualTime();
BENCHMARK_CAPTURE(BM_Event10, BbrStandardLoss, Kind::kBbrStandard, true)->UseManualTime();
BENCHMARK_CAPTURE(BM_Event10, BbrConservativeLoss, Kind::kBbrConservative, true)->UseManualTime();

}  // namespace
