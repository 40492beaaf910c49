// The engine's transport path beside the bare cipher it runs on: a device sealing IP packets for
// its peer (routing, counters, padding, the header, the timers' bookkeeping) and opening the
// peer's packets (index lookup, replay window, the inner packet's checks), against
// ChaCha20-Poly1305 alone sealing the same sizes. Sizes: a TCP acknowledgement (40 bytes) and a
// full packet of a 1420-byte tunnel. The ratio of the two is what the engine adds per packet.

#include <benchmark/benchmark.h>

#include <vector>

#include "common/clock/clock.h"
#include "common/crypto/cipher.h"
#include "proxy/wireguard/engine/device.h"
#include "proxy/wireguard/engine/testing/responder.h"

namespace quarl::wireguard::engine {
namespace {

Key Filled(uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

std::vector<uint8_t> Packet(size_t size, uint8_t src_last, uint8_t dst_last) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[12] = 10, p[15] = src_last;
  p[16] = 10, p[19] = dst_last;
  return p;
}

struct Pair {
  testing::Responder responder{std::move(*PrivateKey::FromBytes(Filled(0x31))), Filled(0x07)};
  std::unique_ptr<Device> dev;
  std::vector<uint8_t> last;
  size_t delivered = 0;
  Pair() {
    DeviceConfig cfg;
    cfg.private_key = Filled(0x21);
    auto& peer = cfg.peers.emplace_back();
    peer.public_key = responder.Public();
    peer.preshared_key = Filled(0x07);
    peer.allowed_ips.push_back(*Prefix::Parse("10.0.0.0/8"));
    Environment env;
    env.send = [this](size_t, Bytes d) { last.assign(d.begin(), d.end()); };
    env.deliver = [this](Bytes) { ++delivered; };
    dev = std::move(*Device::New(cfg, 1420, env));
    dev->SendPacket(Packet(40, 2, 1));
    if (auto r = responder.Handle(last)) dev->Receive(*r);
    responder.Handle(last);  // the queued packet confirms the session
  }
};

void BM_DeviceSeal(benchmark::State& state) {
  Pair p;
  if (!p.dev->HasSession(0) || !p.responder.confirmed) return state.SkipWithError("no session");
  auto packet = Packet(static_cast<size_t>(state.range(0)), 2, 1);
  for (auto _ : state) {
    p.dev->SendPacket(packet);
    benchmark::DoNotOptimize(p.last.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_DeviceOpen(benchmark::State& state) {
  Pair p;
  if (!p.dev->HasSession(0) || !p.responder.confirmed) return state.SkipWithError("no session");
  auto packet = Packet(static_cast<size_t>(state.range(0)), 1, 2);
  // Messages sealed ahead, each with its own counter (the replay window takes each once).
  std::vector<std::vector<uint8_t>> sealed;
  for (int i = 0; i < 4096; ++i) sealed.push_back(*p.responder.Send(packet));
  size_t i = 0;
  for (auto _ : state) {
    if (i == sealed.size()) {
      state.PauseTiming();
      sealed.clear();
      for (int j = 0; j < 4096; ++j) sealed.push_back(*p.responder.Send(packet));
      i = 0;
      state.ResumeTiming();
    }
    p.dev->Receive(sealed[i++]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  if (p.delivered != static_cast<size_t>(state.iterations()))
    state.SkipWithError("a packet was lost");
}

void BM_BareChacha20Poly1305(benchmark::State& state) {
  auto aead = *crypto::NewChacha20Poly1305(std::vector<std::byte>(32, std::byte{1}));
  std::vector<std::byte> plain(static_cast<size_t>(state.range(0)));
  std::vector<std::byte> out(plain.size() + 16);
  std::vector<std::byte> nonce(12);
  for (auto _ : state) {
    auto r = aead->Seal(out, nonce, plain, {});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_DeviceSeal)->Arg(40)->Arg(1420);
BENCHMARK(BM_DeviceOpen)->Arg(40)->Arg(1420);
BENCHMARK(BM_BareChacha20Poly1305)->Arg(40)->Arg(1420);

}  // namespace
}  // namespace quarl::wireguard::engine
