#pragma once

// Follows the frames of the byte stream that passes under the WebSocket library, so that a reader
// can tell whether the library's next read would be served from bytes that have already arrived.
// A read then takes every frame that is there in one go, instead of handing on one frame per call,
// and never waits on the socket while it holds data for its caller.
//
// The library hands a message's payload on in order and returns as soon as it has handed some, so
// the count of payload bytes it has returned fixes its position in the stream: just behind the last
// of them. Control frames and empty data frames in between are skipped by the library within a
// read; a close frame ends reads, so a read is never counted on to pass one.
//
// Anything it does not follow (a reserved opcode or bit, an oversized control frame, a client
// handshake reply without an end, more frames waiting than it keeps track of) makes it give up for
// good: Ready() is then false, and every read waits for one frame as the library alone would.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

namespace quarl::websocket {

class FrameTracker {
 public:
  enum class Start : uint8_t {
    kFrames,    // the stream starts with frames (a server: the request head was read apart)
    kHttpHead,  // the stream starts with the handshake reply (a client)
  };
  // The longest handshake reply followed, and the most frames kept that have arrived and are not
  // yet passed.
  static constexpr size_t kMaxHeadBytes = 64 * 1024;
  static constexpr size_t kMaxFrames = 4096;

  explicit FrameTracker(Start start) : head_(start == Start::kHttpHead) {}

  // Bytes that arrived from the peer, in stream order.
  void Arrived(std::span<const std::byte> bytes);
  // The library returned `n` payload bytes of data frames to its reader.
  void Delivered(size_t n);
  // Whether the library's next read returns data or the end of a message without reading from the
  // socket.
  bool Ready() const;
  bool Lost() const { return lost_; }

 private:
  struct Frame {
    uint64_t payload;  // stream offset of the payload
    uint64_t end;      // stream offset behind the frame
    uint8_t opcode;
  };
  static constexpr uint8_t kClose = 0x8;
  static bool IsControl(uint8_t opcode) { return opcode >= 0x8; }
  // Parses the header gathered so far: false while it is incomplete (or the tracker gives up).
  bool TakeHeader();

  bool head_;
  bool lost_ = false;
  uint32_t head_tail_ = 0;  // the last four bytes of the handshake reply, for its blank line
  uint64_t arrived_ = 0;    // bytes arrived
  uint64_t next_ = 0;       // stream offset of the next header to parse
  uint64_t pos_ = 0;        // stream offset the library has read up to, as far as known
  uint8_t hdr_[14] = {};
  size_t hdr_len_ = 0;
  std::deque<Frame> frames_;  // arrived and not passed by the library
};

}  // namespace quarl::websocket
