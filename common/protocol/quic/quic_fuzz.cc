// The QUIC sniffer reads packets from anyone on the network before any routing decision.
// Properties: no crash or out-of-bounds access; the caller's bytes stay as they were; every pooled
// block goes back; the same bytes give the same answer.
//
// Random bytes almost never pass the AEAD, so an input that starts with 'F' is taken as the frames
// of an Initial, which the harness protects with the test encoder before sniffing: that reaches
// the frame walk, the reassembly and the ClientHello reader.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/bytespool/bytespool.h"
#include "common/protocol/quic/quic.h"
#include "common/protocol/quic/test_packets.h"

namespace {

void Check(std::span<const uint8_t> input) {
  using namespace quarl;
  std::vector<uint8_t> before(input.begin(), input.end());
  int64_t pool_live = bytespool::GetStats().live;
  auto bytes = std::as_bytes(input);

  auto r = quicsniff::SniffQUIC(bytes);
  if (!input.empty() && std::memcmp(before.data(), input.data(), input.size()) != 0) std::abort();
  if (bytespool::GetStats().live != pool_live) std::abort();
  auto again = quicsniff::SniffQUIC(bytes);
  if (r.has_value() != again.has_value()) std::abort();
  if (r ? r->Domain() != again->Domain() : r.error() != again.error()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == 'F') {
    quarl::quicsniff::testing::Bytes frames(data + 1, data + size);
    if (frames.size() > 4000) return 0;  // one packet's 2-byte length field
    Check(quarl::quicsniff::testing::SealInitial(frames, {.pn = 0, .pn_len = 1}));
    return 0;
  }
  Check({data, size});
  return 0;
}
