// Frames come out of packets that decrypted, from a peer that may be hostile.
// Properties: no crash or out-of-bounds access; a decoded frame stays inside the input, encodes
// again (every decoded value is in range), and its encoding decodes to a frame that encodes to the
// same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/quic/wire/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl::quic::wire;
  Reader r(Bytes(data, size));
  for (int frames = 0; !r.Empty() && frames < 1000; ++frames) {
    size_t before = r.Position();
    uint64_t type = 0;
    auto f = DecodeFrame(r, &type);
    if (!f) break;
    if (r.Position() <= before || r.Position() > size) std::abort();
    if (FrameTypeOf(*f) != type && !std::holds_alternative<Stream>(*f) &&
        !std::holds_alternative<Padding>(*f)) {
      std::abort();
    }
    std::vector<uint8_t> once(FrameSize(*f));
    Writer w(once);
    if (EncodeFrame(w, *f) || w.Written() != once.size()) std::abort();
    Reader r2(once);
    auto f2 = DecodeFrame(r2);
    if (!f2 || !r2.Empty()) std::abort();
    std::vector<uint8_t> twice(FrameSize(*f2));
    Writer w2(twice);
    if (EncodeFrame(w2, *f2) || twice != once) std::abort();
  }
  return 0;
}
