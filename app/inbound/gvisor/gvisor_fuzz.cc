// Arbitrary packets through the user-space stack inbound's translation into lwIP, over a fake
// device, with the link's tasks, UDP endpoints and sessions and local ICMP answers running.
// Properties: no crash, no leak, and every packet written back into the TUN is a valid IP packet
// whose TCP or UDP checksum verifies. With the first byte's second bit set, the harness mends what
// a fuzzer cannot guess (both packets' checksums, and a TCP second packet's acknowledgement of the
// stack's SYN-ACK), so that connections open and what the stack does with their data runs: queues
// past a gap, trims at the window, a FIN, a reset.

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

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

// Gives `p` valid checksums and, when it is TCP and `ack` is set, that acknowledgement number.
void Mend(std::vector<uint8_t>& p, std::optional<uint32_t> ack) {
  auto v = gtcpip::NewIPPacket(p);
  if (!v) return;
  v->ResetChecksum();
  auto seg = v->Payload();
  if (v->TransportProtocol() == gtcpip::kProtocolTCP && seg.size() >= 20) {
    if (ack) gtcpip::Store32(&seg[8], *ack);
    gtcpip::TCP(seg).ResetChecksum(v->PseudoHeaderChecksum());
  } else if (v->TransportProtocol() == gtcpip::kProtocolUDP && seg.size() >= 8) {
    gtcpip::UDP(seg).ResetChecksum(v->PseudoHeaderChecksum());
  }
}

// The sequence number the last SYN-ACK among `written` acknowledges with, plus one.
std::optional<uint32_t> SynAckReply(const std::vector<std::vector<uint8_t>>& written) {
  std::optional<uint32_t> ack;
  for (const auto& p : written) {
    std::vector<uint8_t> c = p;
    auto v = gtcpip::NewIPPacket(c);
    if (!v || v->TransportProtocol() != gtcpip::kProtocolTCP || v->Payload().size() < 20) continue;
    gtcpip::TCP t(v->Payload());
    const uint8_t synack = gtcpip::kTCPFlagSyn | gtcpip::kTCPFlagAck;
    if ((t.Flags() & synack) == synack) ack = t.SequenceNumber() + 1;
  }
  return ack;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  // The first byte splits the input into two packets, so a connection or session sees a second.
  size_t cut = size > 1 ? (data[0] * size) / 256 : size;
  // With its low bit set, the second packet comes as a device's run of TCP segments would.
  const bool run = size > 1 && (data[0] & 1);
  const bool mend = size > 1 && (data[0] & 2);
  std::optional<uint32_t> ack;
  for (auto [from, to] : {std::pair{size_t(size > 1 ? 1 : 0), cut}, std::pair{cut, size}}) {
    if (from >= to) continue;
    std::vector<uint8_t> packet(data + from,
                                data + from + std::min<size_t>(to - from, buf::kWritable));
    if (mend) Mend(packet, from == cut ? ack : std::nullopt);
    buf::Buffer b = buf::Buffer::New();
    b.Write(std::as_bytes(std::span(packet)));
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
    const auto written = w->dev->TakeWritten();
    for (const auto& p : written) Check(p);
    ack = SynAckReply(written);
  }
  return 0;
}
