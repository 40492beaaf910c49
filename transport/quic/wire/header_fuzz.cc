// Datagrams from anyone reach the header parser before any key is known.
// Properties: no crash or out-of-bounds access; every parsed packet lies inside its datagram, the
// coalesced packets and the dropped tail add up to the datagram, and the same bytes give the same
// answer. A datagram whose first packet is a v1 Initial is also unprotected with the keys its
// destination identifier gives (on a copy), and its frames decoded when it opens.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/quic/protection/protection.h"
#include "transport/quic/wire/frame.h"
#include "transport/quic/wire/header.h"

namespace {

using namespace quarl::quic;

void CheckInside(const wire::PacketHeader& h, size_t size) {
  if (h.packet_len > size || h.packet_len == 0) std::abort();
  if (h.pn_offset > h.packet_len) std::abort();
  if (h.dcid.size() > wire::kMaxConnectionIdLen) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wire::Bytes in(data, size);
  // The first byte picks the length of our own connection identifiers for short headers.
  size_t short_len = size > 0 ? data[0] % 21 : 0;
  auto h = wire::ParseHeader(in, short_len);
  auto again = wire::ParseHeader(in, short_len);
  if (h.has_value() != again.has_value()) std::abort();
  if (h) {
    CheckInside(*h, size);
    if (h->packet_len != again->packet_len || h->pn_offset != again->pn_offset) std::abort();
  }

  wire::Coalesced c = wire::SplitCoalesced(in, short_len);
  size_t total = c.dropped;
  if (c.packets.size() != c.bytes.size()) std::abort();
  for (size_t i = 0; i < c.packets.size(); ++i) {
    CheckInside(c.packets[i], c.bytes[i].size());
    if (c.bytes[i].data() < data || c.bytes[i].data() + c.bytes[i].size() > data + size) {
      std::abort();
    }
    total += c.bytes[i].size();
  }
  if (total != size) std::abort();
  if (!c.packets.empty() != bool(h)) std::abort();

  auto vn = wire::ParseVersionNegotiation(in);
  if (vn && vn->versions.empty()) std::abort();
  std::array<uint8_t, 16> token;
  wire::StatelessResetToken(in, token);

  if (!c.packets.empty() && c.packets[0].type == wire::PacketType::kInitial &&
      c.packets[0].version == wire::kVersion1) {
    std::vector<uint8_t> copy(c.bytes[0].begin(), c.bytes[0].end());
    auto keys = protection::PacketKeys::Initial(c.packets[0].dcid.Span(), true);
    if (!keys) std::abort();
    auto u = protection::UnprotectPacket(*keys, copy, c.packets[0].pn_offset, -1);
    if (u) {
      wire::Reader r(u->payload);
      while (!r.Empty()) {
        if (!wire::DecodeFrame(r)) break;
      }
    }
  }
  return 0;
}
