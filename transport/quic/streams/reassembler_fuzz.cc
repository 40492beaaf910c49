// The receive side of a stream fed what a hostile peer may send: frames at any offset and
// length, FINs and resets with any final size, reads in between, the window moving as it reads.
// Stream bytes are a function of their offset, so overlapping frames agree as a real sender's do.
// Properties: no crash; what is read is the stream's bytes in order and never past a final size;
// what is held never exceeds the window; a refused frame changes nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/quic/streams/errors.h"
#include "transport/quic/streams/reassembler.h"

namespace {

uint8_t ByteAt(uint64_t offset) { return uint8_t(offset * 131 + (offset >> 8)); }

struct Input {
  const uint8_t* p;
  size_t n;
  uint64_t Take(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes && n > 0; ++i, ++p, --n) v = (v << 8) | *p;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl::quic::streams;
  using quarl::Error;
  constexpr uint64_t kWindow = 4096;
  Input in{data, size};
  Reassembler r;
  uint64_t limit = kWindow;
  std::vector<uint8_t> frame;
  std::vector<uint8_t> out;
  bool reset = false;
  for (int ops = 0; in.n > 0 && ops < 4096; ++ops) {
    const uint64_t op = in.Take(1);
    const uint64_t read_before = r.ReadOffset();
    const uint64_t buffered_before = r.Buffered();
    if (op < 170) {
      // A frame near the window, sometimes far beyond it.
      uint64_t offset = in.Take(2);
      if (op & 1) offset = in.Take(8);
      const size_t len = size_t(in.Take(2) % 3000);
      const bool fin = (op & 6) == 6;
      frame.resize(len);
      for (size_t i = 0; i < len; ++i) frame[i] = ByteAt(offset + i);
      Error e = r.Insert(offset, frame, fin, limit);
      if (e && (r.Buffered() != buffered_before || r.ReadOffset() != read_before)) std::abort();
      if (!e && offset + len > limit) std::abort();
    } else if (op < 240) {
      out.resize(size_t(in.Take(2) % 5000));
      const size_t n = r.Read(out);
      for (size_t i = 0; i < n; ++i) {
        if (out[i] != ByteAt(read_before + i)) std::abort();
      }
      if (r.FinalSize() && r.ReadOffset() > *r.FinalSize()) std::abort();
      // The reader gives the bytes back as credit: the window slides.
      limit = r.ReadOffset() + kWindow;
    } else if (!reset) {
      const uint64_t final_size = in.Take(2);
      if (!r.Reset(final_size, limit)) {
        reset = true;
        if (r.Buffered() != 0 || r.FinalSize() != final_size) std::abort();
      }
    }
    if (r.Buffered() > kWindow || r.ReadOffset() + r.Buffered() > limit) std::abort();
    if (r.Readable() > r.Buffered()) std::abort();
  }
  return 0;
}
