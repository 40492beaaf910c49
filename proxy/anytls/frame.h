#pragma once

// Session frames: a command byte, a 4-byte big-endian stream ID, a 2-byte big-endian data length
// and the data. FrameReader cuts frames out of the bytes of a session as they arrive, in pieces of
// any size.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/buf/buffer.h"
#include "common/buf/multi_buffer.h"

namespace quarl::anytls {

enum Command : uint8_t {
  kCmdWaste = 0,                // padding, read and dropped
  kCmdSyn = 1,                  // opens a stream
  kCmdPsh = 2,                  // stream data
  kCmdFin = 3,                  // closes a stream
  kCmdSettings = 4,             // the client's settings
  kCmdAlert = 5,                // a warning text from the server; the session ends
  kCmdUpdatePaddingScheme = 6,  // a new padding scheme from the server
  // Only between peers of version 2:
  kCmdSynAck = 7,           // the server opened the stream (with data: its error text)
  kCmdHeartRequest = 8,     // asks for a kCmdHeartResponse
  kCmdHeartResponse = 9,    //
  kCmdServerSettings = 10,  // the server's settings, its answer to kCmdSettings
};

inline constexpr int32_t kFrameHeaderSize = 7;
inline constexpr int32_t kMaxFrameData = 65535;

// Writes a frame header into `dst`.
void PutFrameHeader(std::span<std::byte, kFrameHeaderSize> dst, uint8_t command, uint32_t stream_id,
                    uint16_t length);
// A frame in one buffer; `data` is at most kMaxFrameData bytes.
buf::Buffer NewFrame(uint8_t command, uint32_t stream_id, std::span<const std::byte> data = {});
buf::Buffer NewFrame(uint8_t command, uint32_t stream_id, std::string_view text);
// A kCmdWaste frame of `total` bytes in all, header included (`total` >= kFrameHeaderSize), its
// data zeros.
buf::Buffer NewWasteFrame(int32_t total);

// Takes exactly the first `n` bytes off `mb` (all of it when it holds fewer): whole buffers where
// they fit, a copy of the part of the buffer that straddles the cut.
buf::MultiBuffer TakeFront(buf::MultiBuffer& mb, int32_t n);

struct Frame {
  uint8_t command = 0;
  uint32_t stream_id = 0;
  buf::MultiBuffer data;
};

class FrameReader {
 public:
  // Appends received bytes.
  void Push(buf::MultiBuffer mb);
  // The next whole frame, or none until more bytes come.
  std::optional<Frame> Next();
  // Bytes held that do not yet make a whole frame.
  int32_t Buffered() const noexcept { return pending_len_; }

 private:
  buf::MultiBuffer pending_;
  int32_t pending_len_ = 0;
};

}  // namespace quarl::anytls
