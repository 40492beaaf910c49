// Hostile datagrams into both ends of a WireGuard handshake: the test tree's responder (which
// decodes initiations) and a device that has an initiation of its own in flight and a session
// with that responder (which decodes responses, cookie replies and transport data). Neither may
// crash, read out of bounds or take a forgery. The first byte picks who gets the datagram and how
// its header is steered: as it came, with the type word set, or with the type word and the index
// the device expects set too, so that the fuzzer reaches the checks behind the index lookup.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/clock/clock.h"
#include "proxy/wireguard/engine/device.h"
#include "proxy/wireguard/engine/test_support.h"
#include "proxy/wireguard/engine/testing/responder.h"

namespace {

using namespace quarl::wireguard::engine;

Key Filled(uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

struct Setup {
  test_support::ScriptedRandom rnd;
  testing::Responder responder{std::move(*PrivateKey::FromBytes(Filled(0x31))), Filled(0x07)};
  std::unique_ptr<Device> dev;
  std::vector<std::vector<uint8_t>> wire;
  size_t delivered = 0;
  uint32_t pending_index = 0;  // the device's index of its initiation in flight
  uint32_t session_index = 0;  // the device's index of its session

  Setup() {
    DeviceConfig cfg;
    cfg.private_key = Filled(0x21);
    auto& peer = cfg.peers.emplace_back();
    peer.public_key = responder.Public();
    peer.preshared_key = Filled(0x07);
    peer.allowed_ips.push_back(*Prefix::Parse("0.0.0.0/0"));
    Environment env;
    env.send = [this](size_t, Bytes d) { wire.emplace_back(d.begin(), d.end()); };
    env.deliver = [this](Bytes) { ++delivered; };
    env.random = std::ref(rnd);
    env.unix_nanos = [] { return int64_t{1700000000} * 1000000000; };
    dev = std::move(*Device::New(cfg, 1420, env));
    // One session, then one initiation lost in flight.
    std::vector<uint8_t> ping(28, 0);
    ping[0] = 0x45;
    ping[3] = 28;
    ping[16] = 10;
    dev->SendPacket(ping);
    session_index = ReadLE32(wire[0].data() + 4);
    if (auto r = responder.Handle(wire[0])) dev->Receive(*r);
    wire.clear();
    quarl::clock::Advance(std::chrono::seconds(121));
    dev->SendPacket(ping);
    for (auto& d : wire) {
      if (TypeOf(d) == kInitiation) pending_index = ReadLE32(d.data() + 4);
    }
    wire.clear();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quarl::clock::ManualTime time;
  static Setup s;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> d(data + 1, data + size);
  const uint32_t types[] = {kInitiation, kResponse, kCookieReply, kTransport};
  if ((mode & 3) != 0 && d.size() >= 4) WriteLE32(d.data(), types[(mode >> 2) & 3]);
  if ((mode & 3) == 2 && d.size() >= 12) {
    // The receiver index sits at 8 in a response and at 4 in a cookie reply and transport data.
    const uint32_t type = ReadLE32(d.data());
    const uint32_t index = (mode & 0x10) ? s.session_index : s.pending_index;
    WriteLE32(d.data() + (type == kResponse ? 8 : 4), index);
  }
  if (mode & 0x80) {
    (void)s.responder.Handle(d);
  } else {
    const size_t before = s.delivered;
    s.dev->Receive(d);
    // Nothing the fuzzer makes is authentic: nothing may come through.
    if (s.delivered != before) __builtin_trap();
    s.dev->Tick();
  }
  s.wire.clear();
  return 0;
}
