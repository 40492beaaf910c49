#include "proxy/anytls/frame.h"

#include <algorithm>
#include <cstring>

namespace quarl::anytls {

void PutFrameHeader(std::span<std::byte, kFrameHeaderSize> dst, uint8_t command, uint32_t stream_id,
                    uint16_t length) {
  dst[0] = std::byte(command);
  dst[1] = std::byte(stream_id >> 24);
  dst[2] = std::byte(stream_id >> 16);
  dst[3] = std::byte(stream_id >> 8);
  dst[4] = std::byte(stream_id);
  dst[5] = std::byte(length >> 8);
  dst[6] = std::byte(length);
}

buf::Buffer NewFrame(uint8_t command, uint32_t stream_id, std::span<const std::byte> data) {
  const auto n = int32_t(data.size());
  buf::Buffer b = buf::Buffer::NewForMinWritable(kFrameHeaderSize + n);
  PutFrameHeader(b.Extend(kFrameHeaderSize).first<kFrameHeaderSize>(), command, stream_id,
                 uint16_t(n));
  if (n > 0) std::memcpy(b.Extend(n).data(), data.data(), size_t(n));
  return b;
}

buf::Buffer NewFrame(uint8_t command, uint32_t stream_id, std::string_view text) {
  return NewFrame(command, stream_id, std::as_bytes(std::span(text.data(), text.size())));
}

buf::Buffer NewWasteFrame(int32_t total) {
  const int32_t n = total - kFrameHeaderSize;
  buf::Buffer b = buf::Buffer::NewForMinWritable(total);
  PutFrameHeader(b.Extend(kFrameHeaderSize).first<kFrameHeaderSize>(), kCmdWaste, 0, uint16_t(n));
  if (n > 0) std::memset(b.Extend(n).data(), 0, size_t(n));
  return b;
}

buf::MultiBuffer TakeFront(buf::MultiBuffer& mb, int32_t n) {
  // Whole buffers move in one step (a MultiBuffer drops its front buffers one by one in linear
  // time), then the one that straddles the cut is copied in part.
  auto& v = mb.Buffers();
  size_t whole = 0;
  while (whole < v.size() && v[whole].Len() <= n) n -= v[whole++].Len();
  buf::MultiBuffer out;
  for (size_t i = 0; i < whole; ++i) {
    if (v[i].Len() > 0) {
      out.PushBack(std::move(v[i]));
    } else {
      v[i].Release();
    }
  }
  v.erase(v.begin(), v.begin() + long(whole));
  if (n > 0 && !v.empty()) {
    buf::Buffer part = buf::Buffer::NewForMinWritable(n);
    std::memcpy(part.Extend(n).data(), v.front().Bytes().data(), size_t(n));
    v.front().Advance(n);
    out.PushBack(std::move(part));
  }
  return out;
}

void FrameReader::Push(buf::MultiBuffer mb) {
  pending_len_ += mb.Len();
  for (buf::Buffer& b : mb) pending_.PushBack(std::move(b));
  mb.Buffers().clear();
}

std::optional<Frame> FrameReader::Next() {
  if (pending_len_ < kFrameHeaderSize) return std::nullopt;
  std::byte h[kFrameHeaderSize];
  pending_.Copy(h);
  const int32_t length = (int32_t(h[5]) << 8) | int32_t(h[6]);
  if (pending_len_ < kFrameHeaderSize + length) return std::nullopt;
  auto& v = pending_.Buffers();
  size_t used = 0;
  for (int32_t skip = kFrameHeaderSize; skip > 0;) {
    buf::Buffer& b = v[used];
    const int32_t k = std::min(b.Len(), skip);
    b.Advance(k);
    skip -= k;
    if (b.IsEmpty()) {
      b.Release();
      ++used;
    }
  }
  v.erase(v.begin(), v.begin() + long(used));
  Frame f;
  f.command = uint8_t(h[0]);
  f.stream_id =
      (uint32_t(h[1]) << 24) | (uint32_t(h[2]) << 16) | (uint32_t(h[3]) << 8) | uint32_t(h[4]);
  f.data = TakeFront(pending_, length);
  pending_len_ -= kFrameHeaderSize + length;
  return f;
}

}  // namespace quarl::anytls
