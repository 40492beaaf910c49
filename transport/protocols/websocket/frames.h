#pragma once

// WebSocket frames (RFC 6455, section 5) as the data of a connection travels in them once the
// handshake is done: the header, the mask, and the frames a message is sent in. A message goes in
// frames of at most kFrameBytes of payload, the first binary (opcode 2), the rest continuations,
// the last with FIN; a client masks each frame with a fresh random key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/errors/errors.h"

namespace quarl::websocket {

// The payload of one frame as written (the 4096-byte write buffer of the connection).
inline constexpr size_t kFrameBytes = 4096;
// The largest frame header: 2 bytes, a 64-bit length, a 4-byte key.
inline constexpr size_t kMaxFrameHeader = 14;

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};
inline bool IsControl(uint8_t opcode) { return (opcode & 0x8) != 0; }

struct FrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  std::array<uint8_t, 4> key{};
  uint64_t len = 0;  // payload bytes
  size_t size = 0;   // header bytes
};

// The header at the start of `b`; none while `b` holds only part of it. A header no peer may send
// (reserved bits, an unknown opcode, a control frame that is fragmented or longer than 125 bytes, a
// length with its top bit set) is an error.
Result<std::optional<FrameHeader>> ParseHeader(std::span<const std::byte> b);

// XORs `b` with `key`, starting `offset` bytes into the key; the offset that follows `b`.
size_t MaskBytes(std::span<std::byte> b, const std::array<uint8_t, 4>& key, size_t offset);
// The same from `src` into `dst` (of src's size) in one pass.
size_t MaskCopy(std::byte* dst, std::span<const std::byte> src, const std::array<uint8_t, 4>& key,
                size_t offset);

// Fresh mask keys, drawn from the system's random generator a batch at a time.
class MaskKeys {
 public:
  std::array<uint8_t, 4> Next();

 private:
  std::array<uint8_t, 256> pool_{};
  size_t used_ = pool_.size();
};

// Writes one frame of `payload` to `dst`, which has room for it and kMaxFrameHeader bytes more:
// masked with a key from `keys`, or unmasked without. The frame's size.
size_t PutFrame(std::byte* dst, uint8_t opcode, bool fin, std::span<const std::byte> payload,
                MaskKeys* keys);
// The same appended to `out`.
void AppendFrame(std::vector<char>& out, uint8_t opcode, bool fin,
                 std::span<const std::byte> payload, MaskKeys* keys);

}  // namespace quarl::websocket
