#include "transport/protocols/websocket/frames.h"

#include <openssl/rand.h>

#include <cstring>

namespace quarl::websocket {

Result<std::optional<FrameHeader>> ParseHeader(std::span<const std::byte> b) {
  if (b.size() < 2) return std::nullopt;
  const auto b0 = static_cast<uint8_t>(b[0]);
  const auto b1 = static_cast<uint8_t>(b[1]);
  FrameHeader h;
  h.fin = (b0 & 0x80) != 0;
  h.opcode = b0 & 0x0f;
  h.masked = (b1 & 0x80) != 0;
  const uint8_t len7 = b1 & 0x7f;
  const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  h.size = 2 + ext + (h.masked ? 4 : 0);
  if ((b0 & 0x70) != 0) return Err(errors::New("websocket: reserved bits set in a frame"));
  const bool known = h.opcode <= kBinary || (h.opcode >= kClose && h.opcode <= kPong);
  if (!known) return Err(errors::New("websocket: unknown opcode " + std::to_string(h.opcode)));
  if (IsControl(h.opcode) && (!h.fin || len7 > 125)) {
    return Err(errors::New("websocket: bad control frame"));
  }
  if (b.size() < h.size) return std::nullopt;
  h.len = len7;
  if (ext > 0) {
    h.len = 0;
    for (size_t k = 0; k < ext; ++k) h.len = (h.len << 8) | static_cast<uint8_t>(b[2 + k]);
    if (h.len >> 63) return Err(errors::New("websocket: frame length out of range"));
  }
  if (h.masked) std::memcpy(h.key.data(), b.data() + 2 + ext, 4);
  return h;
}

size_t MaskCopy(std::byte* dst, std::span<const std::byte> src, const std::array<uint8_t, 4>& key,
                size_t offset) {
  uint8_t k[8];
  for (size_t i = 0; i < 8; ++i) k[i] = key[(offset + i) % 4];
  uint64_t k8;
  std::memcpy(&k8, k, 8);
  size_t i = 0;
  for (; i + 8 <= src.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, src.data() + i, 8);
    v ^= k8;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < src.size(); ++i) dst[i] = src[i] ^ static_cast<std::byte>(k[i % 8]);
  return (offset + src.size()) % 4;
}

size_t MaskBytes(std::span<std::byte> b, const std::array<uint8_t, 4>& key, size_t offset) {
  return MaskCopy(b.data(), b, key, offset);
}

std::array<uint8_t, 4> MaskKeys::Next() {
  if (used_ + 4 > pool_.size()) {
    // Without the system's generator the keys are still masks, only predictable ones.
    if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) pool_.fill(0x5a);
    used_ = 0;
  }
  std::array<uint8_t, 4> key;
  std::memcpy(key.data(), pool_.data() + used_, 4);
  used_ += 4;
  return key;
}

size_t PutFrame(std::byte* dst, uint8_t opcode, bool fin, std::span<const std::byte> payload,
                MaskKeys* keys) {
  size_t n = 0;
  auto put = [&](uint64_t v) { dst[n++] = static_cast<std::byte>(v); };
  put((fin ? 0x80 : 0) | opcode);
  const uint8_t mask_bit = keys ? 0x80 : 0;
  const uint64_t len = payload.size();
  if (len < 126) {
    put(mask_bit | len);
  } else if (len <= 0xffff) {
    put(mask_bit | 126);
    put(len >> 8);
    put(len);
  } else {
    put(mask_bit | 127);
    for (int s = 56; s >= 0; s -= 8) put(len >> s);
  }
  if (!keys) {
    if (!payload.empty()) std::memcpy(dst + n, payload.data(), payload.size());
    return n + payload.size();
  }
  const std::array<uint8_t, 4> key = keys->Next();
  std::memcpy(dst + n, key.data(), 4);
  n += 4;
  MaskCopy(dst + n, payload, key, 0);
  return n + payload.size();
}

void AppendFrame(std::vector<char>& out, uint8_t opcode, bool fin,
                 std::span<const std::byte> payload, MaskKeys* keys) {
  const size_t at = out.size();
  out.resize(at + payload.size() + kMaxFrameHeader);
  const size_t n =
      PutFrame(reinterpret_cast<std::byte*>(out.data() + at), opcode, fin, payload, keys);
  out.resize(at + n);
}

}  // namespace quarl::websocket
