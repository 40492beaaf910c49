// Hostile bytes into the session's frame reader, cut into pieces of a size the first byte picks.
// Nothing may crash, read out of bounds or lose a byte: every byte pushed comes out in a frame
// header or frame data, or is still held as an incomplete frame.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/buf/buffer.h"
#include "common/buf/multi_buffer.h"
#include "proxy/anytls/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl;
  if (size < 1) return 0;
  const size_t step = 1 + size_t(data[0]) * 37;
  data += 1;
  size -= 1;
  anytls::FrameReader reader;
  int64_t out = 0;
  for (size_t pos = 0; pos < size; pos += step) {
    const size_t n = std::min(step, size - pos);
    buf::MultiBuffer mb = buf::MergeBytes(
        buf::MultiBuffer(), std::span(reinterpret_cast<const std::byte*>(data + pos), n));
    reader.Push(std::move(mb));
    while (auto f = reader.Next()) {
      out += anytls::kFrameHeaderSize + f->data.Len();
      f->data.Release();
    }
  }
  if (out + reader.Buffered() != int64_t(size)) std::abort();
  // The frame builders take what the reader gave.
  buf::Buffer w = anytls::NewWasteFrame(anytls::kFrameHeaderSize + int32_t(size % 70000 % 65536));
  if (w.Len() < anytls::kFrameHeaderSize) std::abort();
  w.Release();
  return 0;
}
