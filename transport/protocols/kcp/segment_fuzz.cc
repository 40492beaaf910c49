// Arbitrary bytes as the opened contents of a datagram, read segment by segment as the packet
// reader does: no crash, each read consumes bytes, and every segment read serializes to bytes that
// read back as the same segment.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/protocols/kcp/segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl::kcp;
  std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data), size);
  while (!rest.empty()) {
    auto s = ReadSegment(rest);
    if (!s) break;
    const size_t used = rest.size() - s->second.size();
    if (used == 0 || int32_t(used) != ByteSizeOf(s->first)) std::abort();
    // What was read is what is written back, byte for byte.
    std::vector<std::byte> out(used);
    Serialize(s->first, out);
    if (std::memcmp(out.data(), rest.data(), used) != 0) std::abort();
    rest = s->second;
  }
  return 0;
}
