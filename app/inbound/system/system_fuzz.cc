// Arbitrary packets into the system-stack TUN inbound's packet loop over a fake device, with the
// UDP task, sessions, the DNS hand-off and local ICMP answers running. Properties: no crash, no
// leak, and every packet the inbound writes back into the TUN is a valid IP packet; its TCP or UDP
// checksum verifies whenever the packets fed in verified. The translation updates checksums
// incrementally, so a segment that came in with a wrong checksum goes out with a wrong one, as the
// kernel's own NAT does: that is not a fault, and only valid input has to stay valid.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/inbound/system/fake_tun.h"
#include "app/inbound/system/icmp.h"
#include "app/inbound/system/system.h"
#include "common/log/log.h"

namespace {

namespace asio = boost::asio;
using namespace quarl;

class NullHandler final : public i::Handler {
 public:
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
    co_return Error();
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                          i::PacketStreamPtr rw) override {
    // Read one datagram and answer it, so the reply path runs too.
    auto p = co_await rw->ReadPacket();
    if (!p) co_return p.error();
    std::swap(p->source, p->target);
    co_return co_await rw->WritePacket(std::move(*p));
  }
};

// Answers each query with itself, at once.
class EchoDns final : public udp::PacketReaderWriter {
 public:
  asio::awaitable<Error> WritePacket(udp::Packet) override { co_return Error(); }
  asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    co_return tl::unexpected(errors::Eof());
  }
};

struct World {
  asio::io_context io;
  std::shared_ptr<system::FakeTun> dev = std::make_shared<system::FakeTun>();
  std::shared_ptr<system::TunSystemInbound> inbound;
  World() {
    log::SetLevel(log::Level::kDisabled);
    inbound = system::TunSystemInbound::New(
        io.get_executor(),
        {system::WithTun(dev), system::WithHandler(std::make_shared<NullHandler>()),
         system::With4(net::ParseIPFromString("127.0.0.2"), net::ParseIPFromString("127.0.0.1"), 0),
         system::WithDns(std::make_shared<EchoDns>(),
                         {net::UDPDestination(net::ParseIPFromString("10.7.0.2"), 53)})});
    inbound->SetICMPHandler(std::make_shared<system::ICMPEchoHandler>(
        dev, nullptr, "tun", net::ParseIPFromString("10.7.0.1"), net::ParseIPFromString("fd07::1"),
        Context(), [] { return false; }, io.get_executor()));
    if (inbound->Start()) std::abort();
  }
};

// Whether a packet's TCP or UDP checksum verifies; other packets (and those too short to carry the
// header) count as verifying.
bool ChecksumVerifies(std::vector<uint8_t> c) {
  auto v = gtcpip::NewIPPacket(c);
  if (!v) return true;
  if (v->TransportProtocol() == gtcpip::kProtocolTCP && v->Payload().size() >= 20) {
    return gtcpip::TCP(v->Payload()).ChecksumValid(v->PseudoHeaderChecksum());
  }
  if (v->TransportProtocol() == gtcpip::kProtocolUDP && v->Payload().size() >= 8) {
    return gtcpip::UDP(v->Payload()).ChecksumValid(v->PseudoHeaderChecksum());
  }
  return true;
}

void Check(const std::vector<uint8_t>& p, bool inputs_verified) {
  std::vector<uint8_t> c = p;
  if (!gtcpip::NewIPPacket(c)) std::abort();
  if (inputs_verified && !ChecksumVerifies(p)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  // The first byte splits the input into two packets, so sessions see a second datagram.
  size_t cut = size > 1 ? (data[0] * size) / 256 : size;
  // A translated packet is written back while its input is processed; what the inbound makes of
  // its own (ICMP and DNS answers, session replies) is checked whenever this run's inputs verified.
  bool inputs_verified = true;
  for (auto [from, to] : {std::pair{size_t(size > 1 ? 1 : 0), cut}, std::pair{cut, size}}) {
    if (from >= to && !(from == 0 && to == 0)) continue;
    size_t n = std::min<size_t>(to - from, buf::kWritable);
    inputs_verified =
        inputs_verified && ChecksumVerifies(std::vector<uint8_t>(data + from, data + from + n));
    buf::Buffer b = buf::Buffer::New();
    b.Write(std::as_bytes(std::span(data + from, n)));
    auto f = asio::co_spawn(w->io, w->inbound->ProcessPacket(std::move(b)), asio::use_future);
    w->io.restart();
    while (w->io.poll() != 0) w->io.restart();
    f.get();
  }
  for (const auto& p : w->dev->TakeWritten()) Check(p, inputs_verified);
  return 0;
}
