// Arbitrary packets through the user-space stack inbound's translation into lwIP, over a fake
// device, with the link's tasks, UDP endpoints and sessions and local ICMP answers running.
// Properties: no crash, no leak, and every packet written back into the TUN is a valid IP packet
// whose TCP or UDP checksum verifies.

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/inbound/gvisor/gvisor.h"
#include "app/inbound/system/fake_tun.h"
#include "common/log/log.h"
#include "common/udp/packet.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

class NullHandler final : public i::Handler {
 public:
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr rw) override {
    // Echo one read, so the stack's sending side runs too.
    auto mb = co_await rw->ReadMultiBuffer();
    if (!mb) co_return mb.error();
    co_return co_await rw->WriteMultiBuffer(std::move(*mb));
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                          i::PacketStreamPtr rw) override {
    auto p = co_await rw->ReadPacket();
    if (!p) co_return p.error();
    std::swap(p->source, p->target);
    co_return co_await rw->WritePacket(std::move(*p));
  }
};

struct World {
  asio::io_context io;
  std::shared_ptr<system::FakeTun> dev = std::make_shared<system::FakeTun>();
  std::shared_ptr<gvisor::TunGvisorInbound> inbound;
  World() {
    log::SetLevel(log::Level::kDisabled);
    gvisor::GvisorInboundOption opt;
    opt.handler = std::make_shared<NullHandler>();
    opt.link = gvisor::TunLinkEndpoint::New(
        tun::NewTunDeviceWithInfo(dev, net::ParseIPFromString("10.7.0.1"),
                                  net::ParseIPFromString("fd07::1"), {}),
        0, io.get_executor());
    inbound = gvisor::TunGvisorInbound::New(io.get_executor(), std::move(opt));
    if (inbound->Start()) std::abort();
  }
};

void Check(const std::vector<uint8_t>& p) {
  std::vector<uint8_t> c = p;
  auto v = gtcpip::NewIPPacket(c);
  if (!v) std::abort();
  if (v->TransportProtocol() == gtcpip::kProtocolTCP && v->Payload().size() >= 20 &&
      !gtcpip::TCP(v->Payload()).ChecksumValid(v->PseudoHeaderChecksum())) {
    std::abort();
  }
  if (v->TransportProtocol() == gtcpip::kProtocolUDP && v->Payload().size() >= 8 &&
      !gtcpip::UDP(v->Payload()).ChecksumValid(v->PseudoHeaderChecksum())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  // The first byte splits the input into two packets, so a connection or session sees a second.
  size_t cut = size > 1 ? (data[0] * size) / 256 : size;
  // With its low bit set, the second packet comes as a device's run of TCP segments would.
  const bool run = size > 1 && (data[0] & 1);
  for (auto [from, to] : {std::pair{size_t(size > 1 ? 1 : 0), cut}, std::pair{cut, size}}) {
    if (from >= to) continue;
    buf::Buffer b = buf::Buffer::New();
    b.Write(std::as_bytes(std::span(data + from, std::min<size_t>(to - from, buf::kWritable))));
    std::vector<buf::Buffer> packets;
    if (run && from == cut) {
      const bool six = (data[from] >> 4) == 6;
      packets = gvisor::SplitRun(
          std::move(b), tun::Offload{.gso_type = uint8_t(six ? 4 : 1), .gso_size = uint16_t(536)});
    } else {
      packets.push_back(std::move(b));
    }
    for (auto& p : packets) w->inbound->ProcessPacket(std::move(p));
    w->io.restart();
    while (w->io.poll() != 0) w->io.restart();
  }
  for (const auto& p : w->dev->TakeWritten()) Check(p);
  return 0;
}
