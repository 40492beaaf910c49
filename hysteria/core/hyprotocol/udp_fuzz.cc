// Two halves. Arbitrary datagrams (cut from the input at lengths it chooses) are parsed and fed
// to one session's defragmenter: nothing crashes, and what comes out is a whole message no larger
// than 255 fragments of the datagrams given. Then a payload from the input is fragmented at a
// chosen maximum size, serialized, parsed and fed in an order, with repeats, that the input
// chooses: once every fragment has arrived the payload comes out whole, and never before.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hysteria/core/hyprotocol/protocol.h"

namespace {

namespace hy = quarl::hyprotocol;

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t Short() { return uint16_t(Byte() << 8 | Byte()); }
};

void Datagrams(Input in) {
  hy::Defragger d;
  size_t largest = 0;
  while (in.n > 0) {
    size_t len = std::min<size_t>(in.Short() % 1500, in.n);
    std::vector<uint8_t> datagram(in.p, in.p + len);
    in.p += len;
    in.n -= len;
    largest = std::max(largest, len);
    auto m = hy::ParseUDPMessage(datagram);
    if (!m) continue;
    if (m->addr.empty() || m->addr.size() > hy::kMaxAddressLength || m->data.empty()) std::abort();
    // Readers accept every varint form, so the header may be longer than the shortest.
    if (m->Size() > datagram.size()) std::abort();
    auto out = d.Feed(std::move(*m));
    if (!out) continue;
    if (out->frag_count > 1 && out->frag_id != 0) std::abort();
    if (out->data.size() > 255 * largest) std::abort();
  }
}

void Reassembly(Input in) {
  size_t max = 40 + in.Short() % 1400;
  size_t payload_len = 1 + in.Short() % 20000;
  std::vector<uint8_t> payload(payload_len);
  for (size_t i = 0; i < payload_len; ++i) payload[i] = uint8_t(i * 31 + in.Byte());
  hy::UDPMessage m;
  m.session_id = 9;
  m.packet_id = uint16_t(1 + in.Byte());
  m.addr = "example.com:443";
  m.data = payload;
  auto frags = hy::FragUDPMessage(m, max);
  if (frags.empty()) return;  // more than 255 fragments: the sender gives up
  std::vector<std::vector<uint8_t>> wire;
  for (const auto& f : frags) {
    if (f.Size() > max) std::abort();
    std::vector<uint8_t> d(f.Size());
    if (f.Serialize(d) != ptrdiff_t(d.size())) std::abort();
    wire.push_back(std::move(d));
  }
  std::vector<bool> seen(wire.size());
  size_t missing = wire.size();
  hy::Defragger d;
  // Fragments in the input's order, repeats allowed, then whatever is still missing.
  for (size_t step = 0; missing > 0; ++step) {
    size_t i;
    if (step < 2 * wire.size() && in.n > 0) {
      i = in.Byte() % wire.size();
    } else {
      i = 0;
      while (seen[i]) ++i;
    }
    auto parsed = hy::ParseUDPMessage(wire[i]);
    if (!parsed) std::abort();
    auto out = d.Feed(std::move(*parsed));
    if (!seen[i]) {
      seen[i] = true;
      --missing;
    }
    if (missing > 0) {
      if (out && wire.size() > 1) std::abort();
      continue;
    }
    if (!out) std::abort();
    if (out->data.size() != payload.size() ||
        std::memcmp(out->data.data(), payload.data(), payload.size()) != 0) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    Datagrams(Input{data + 1, size - 1});
  } else {
    Reassembly(Input{data + 1, size - 1});
  }
  return 0;
}
