// Arbitrary bytes as one SOCKS UDP datagram. Properties: no crash, no read past the datagram, and a
// datagram that parses encodes back to one that parses to the same target and payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/buf/buffer.h"
#include "common/udp/rw.h"
#include "proxy/socks/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl;
  if (size > size_t(udp::kMaxDatagram)) return 0;  // larger than any datagram the core reads
  buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(size));
  b.Write(std::span(reinterpret_cast<const std::byte*>(data), size));
  auto req = socks::DecodeUDPPacket(b);
  if (!req) {
    if (req.error().Message().empty()) std::abort();
    return 0;
  }
  if (b.Len() < 0 || size_t(b.Len()) > size) std::abort();
  const net::Destination dst = req->Destination();
  auto again = socks::EncodeUDPPacketFromAddress(dst, b.Bytes());
  if (!again) return 0;
  auto req2 = socks::DecodeUDPPacket(*again);
  if (!req2 || req2->Destination() != dst) std::abort();
  if (again->Len() != b.Len() ||
      !std::equal(again->Bytes().begin(), again->Bytes().end(), b.Bytes().begin())) {
    std::abort();
  }
  return 0;
}
